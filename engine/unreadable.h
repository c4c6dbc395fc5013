// The parts of a disk that a scan asked for and the disk would not give.
#pragma once

#include <cstdint>
#include <map>

namespace qv {

// A union of byte ranges: a range read again (metadata first, then the
// sweep over free space) counts once.
class UnreadableRanges {
public:
    void add(std::uint64_t offset, std::uint64_t size);
    std::uint64_t bytes() const { return m_bytes; }

private:
    // Disjoint, non-touching ranges, by start: start -> end.
    std::map<std::uint64_t, std::uint64_t> m_ranges;
    std::uint64_t m_bytes = 0;
};

}  // namespace qv
