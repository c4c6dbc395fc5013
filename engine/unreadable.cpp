#include "unreadable.h"

#include "device.h"

#include <algorithm>
#include <iterator>

namespace qv {

// A dying disk can fail every other read; past this many separate ranges a
// new one is counted without being remembered, so a range that fails again
// may count twice. A disk that bad is told to be imaged either way.
constexpr std::size_t max_unreadable_ranges = 1 << 16;

void UnreadableRanges::add(std::uint64_t offset, std::uint64_t size)
{
    if (size == 0) return;
    std::uint64_t start = offset;
    std::uint64_t end = saturating_add(offset, size);
    // The first range that could touch [start, end): the one before start
    // when it reaches start.
    auto it = m_ranges.upper_bound(start);
    if (it != m_ranges.begin() && std::prev(it)->second >= start) --it;
    if (it == m_ranges.end() || it->first > end) {
        if (m_ranges.size() >= max_unreadable_ranges) {
            m_bytes = saturating_add(m_bytes, end - start);
            return;
        }
    }
    // Every range merged is at most the map's size, which the ceiling bounds.
    while (it != m_ranges.end() && it->first <= end) {
        start = std::min(start, it->first);
        end = std::max(end, it->second);
        m_bytes -= it->second - it->first;
        it = m_ranges.erase(it);
    }
    m_ranges.emplace(start, end);
    m_bytes = saturating_add(m_bytes, end - start);
}

}  // namespace qv
