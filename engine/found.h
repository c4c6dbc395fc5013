// Found files: the one record that every scanner and the carver produce, the
// listing document written from them, and the writer that copies them out.
#pragma once

#include "device.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct Extent {
    // An offset with all bits set marks a run with no stored data: it reads as zeros.
    static constexpr std::uint64_t no_data = UINT64_MAX;
    std::uint64_t offset = 0;  // from the start of the whole source, not the volume
    std::uint64_t length = 0;
    bool operator==(const Extent&) const = default;
};

struct StoredTime {
    std::uint16_t year = 0;
    std::uint8_t month = 0;
    std::uint8_t day = 0;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::optional<std::int16_t> utc_offset_minutes;  // absent: local time without a zone

    // The 16-bit date and time words of FAT and exFAT entries; absent when a
    // field is out of range. 31 February is accepted.
    static std::optional<StoredTime> from_dos(std::uint16_t date, std::uint16_t time);
    bool operator==(const StoredTime&) const = default;
};

enum class Origin { deleted, orphaned, carved };
enum class Quality { good, overwritten, uncertain, damaged };

const char* origin_name(Origin origin);
const char* quality_name(Quality quality);

struct FoundFile {
    std::string path;  // relative, "/"-separated, never empty
    std::uint64_t size = 0;
    std::vector<Extent> extents;  // in file order; may be longer than size (whole clusters)
    std::optional<StoredTime> modified;
    Origin origin = Origin::deleted;
    Quality quality = Quality::good;
};

// The comma-joined file objects, numbered from 0 in list order.
std::string files_json(const std::vector<FoundFile>& files);
// The same, added to the end of out.
void append_files_json(std::string& out, const std::vector<FoundFile>& files);

// Recovery writer.

// The cleaned, non-empty components of a found file's path: control
// characters become "_", white space is trimmed, "", "." and ".." are dropped.
std::vector<std::string> safe_components(std::string_view path);

// A copy's buffer, made the first time it is needed: a copy that goes from
// disk to file inside the kernel never needs it.
class CopyBuffer {
public:
    explicit CopyBuffer(std::size_t size) : m_size(size) {}
    std::size_t size() const { return m_size; }
    // The first n (at most size()) bytes, uncleared.
    std::span<std::uint8_t> first(std::size_t n)
    {
        if (!m_bytes) m_bytes = std::make_unique_for_overwrite<std::uint8_t[]>(m_size);
        return {m_bytes.get(), std::min(n, m_size)};
    }

private:
    std::size_t m_size;
    std::unique_ptr<std::uint8_t[]> m_bytes;
};

// Anything that takes the copied bytes.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual Status write(std::span<const std::uint8_t> bytes) = 0;
    // The n bytes at offset of the source, carried through scratch; a sink
    // that can take them by a shorter road does, and never needs scratch.
    virtual Status write_from(BlockSource& source, std::uint64_t offset, std::size_t n, CopyBuffer& scratch)
    {
        const std::span<std::uint8_t> piece = scratch.first(n);
        QV_CHECK(source.read_at(offset, piece));
        return write(piece);
    }
};

// Writes exactly file.size bytes of the file's content into sink.
Status copy_out(BlockSource& source, const FoundFile& file, ByteSink& sink);

// Copies the file below folder at its cleaned path, never overwriting; answers
// the path written. A failed copy leaves no file behind.
Result<std::string> save_under(BlockSource& source, const FoundFile& file, const std::string& folder);

}  // namespace qv
