/*
 * Turns what the scanning thread reports into JSON text that other threads can take mid-scan, and
 * lets them pause or cancel it. One mutex guards both texts and their counts.
 */
#include "feed.h"

namespace qv {

namespace {

void append_items(std::string& pending, std::uint64_t& count, std::span<const FoundFile> files)
{
    if (files.empty()) return;
    // Commas inside a batch come from append_files_json, so only the joint needs one here. After a
    // batch of 3, the next starts at index 3.
    if (!pending.empty()) pending += ',';
    append_files_json(pending, files, count);
    count += files.size();
}

}  // namespace

void ScanControl::named(std::span<const FoundFile> files)
{
    const std::lock_guard hold(m_lock);
    append_items(m_named, m_named_count, files);
}

void ScanControl::settled(std::span<const FoundFile> files)
{
    const std::lock_guard hold(m_lock);
    append_items(m_settled, m_settled_count, files);
}

std::string ScanControl::take()
{
    std::string named;
    std::string settled;
    {
        const std::lock_guard hold(m_lock);
        named.swap(m_named);
        settled.swap(m_settled);
    }
    return "{\"ok\":true,\"named\":[" + named + "],\"files\":[" + settled + "]}";
}

void ScanControl::pause() { m_paused.store(true, std::memory_order_release); }

void ScanControl::resume()
{
    {
        // Stored under the lock so the change can't fall between the waiter's test and its sleep,
        // which would lose the wakeup.
        const std::lock_guard hold(m_lock);
        m_paused.store(false, std::memory_order_release);
    }
    m_wake.notify_all();
}

void ScanControl::cancel()
{
    {
        const std::lock_guard hold(m_lock);
        m_cancelled.store(true, std::memory_order_relaxed);
    }
    m_wake.notify_all();
}

bool ScanControl::wait_while_paused()
{
    std::unique_lock hold(m_lock);
    m_wake.wait(hold, [this] { return !m_paused.load(std::memory_order_acquire) || cancelled(); });
    return !cancelled();
}

}  // namespace qv
