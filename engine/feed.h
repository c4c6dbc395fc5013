// What a running scan hands out before it ends: the names its metadata walks
// met, the files it has settled, and the host's hold on its reading thread.
#pragma once

#include "found.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

namespace qv {

// Told about files on the scanning thread, in the middle of a scan.
class ScanFeed {
public:
    virtual ~ScanFeed() = default;
    // Files a volume's metadata walk named, before its free space is read.
    // They are early news: where their bytes lie and how good they are is
    // settled only once the volume is done, and a name may come again
    // (or not at all) among the settled files.
    virtual void named(std::span<const FoundFile> files) = 0;
    // Files in their final form, each exactly once; together they are the
    // listing, in another order.
    virtual void settled(std::span<const FoundFile> files) = 0;
};

// A ScanFeed that the host reads from its own threads while the scan runs,
// and the switch that holds the scanning thread between two reads.
class ScanControl final : public ScanFeed {
public:
    void named(std::span<const FoundFile> files) override;
    void settled(std::span<const FoundFile> files) override;

    // {"ok":true,"named":[...],"files":[...]}: what came since the last call,
    // items as in the listing, each array numbered on from the previous call.
    std::string take();

    void pause();
    void resume();
    void cancel();
    bool cancelled() const { return m_cancelled.load(std::memory_order_relaxed); }

    // On the scanning thread before each read: returns at once unless paused,
    // then waits for resume() or cancel(). False once cancelled.
    bool may_read()
    {
        if (!m_paused.load(std::memory_order_acquire)) return !cancelled();
        return wait_while_paused();
    }

private:
    bool wait_while_paused();

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_cancelled{false};
    // The items not yet taken, comma-joined, and how many were written before.
    std::string m_named;
    std::string m_settled;
    std::uint64_t m_named_count = 0;
    std::uint64_t m_settled_count = 0;
};

}  // namespace qv
