// The scan driver and the progress-reporting source a session scans through.
#pragma once

#include "device.h"
#include "feed.h"
#include "found.h"
#include "qv_engine.h"
#include "unreadable.h"

#include <vector>

namespace qv {

// Wraps the session's source: reports forward movement to the host's callback
// and, once the host answered false, fails every read without touching the
// device, so every scanner falls through quickly. A control, when given,
// holds each read while the scan is paused and cancels it as the callback does.
class Watched final : public BlockSource {
public:
    Watched(BlockSource& source, qv_progress_fn callback, void* user_data, ScanControl* control = nullptr);
    std::uint64_t size() const override { return m_source.size(); }
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    bool cancelled() const { return m_cancelled; }
    std::uint64_t step() const { return m_step; }
    // Bytes of reads the disk failed: a failing disk, told apart from reads
    // past its end and from the cancellation.
    std::uint64_t unreadable_bytes() const { return m_unreadable.bytes(); }

private:
    BlockSource& m_source;
    qv_progress_fn m_callback;
    void* m_user_data;
    ScanControl* m_control;
    std::uint64_t m_step;
    std::uint64_t m_last = 0;
    bool m_cancelled = false;
    UnreadableRanges m_unreadable;
};

// Why part of a volume was only carved although its file system was read.
enum class Shortfall {
    budget,  // its metadata claimed more than the volume can hold
    memory,  // memory ran out
    failed,  // the scan stopped on an error, a read error among them
};
const char* shortfall_name(Shortfall shortfall);

struct VolumeNote {
    std::uint64_t volume = 0;  // the layout's volume index
    Shortfall shortfall = Shortfall::failed;
};

// The whole source as one list of found files, sorted by path bytes. Fails
// only when the partition layout cannot be read; every later trouble is
// absorbed by carving. A scanner that stops part way keeps what it found, and
// the rest of its volume is carved; notes, when given, say which volumes.
// A feed, when given, hears each volume's names before its free space is
// read and its settled files once it is done.
Result<std::vector<FoundFile>> scan_source(BlockSource& source, std::vector<VolumeNote>* notes = nullptr,
                                           ScanFeed* feed = nullptr);

}  // namespace qv
