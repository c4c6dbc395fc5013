// What one volume's metadata scan may produce. A disk's metadata is written
// by whoever had it last, so what it claims decides nothing: the number of
// files and of extents a scan keeps scales with the volume's size, and the
// clusters a file is given are given to no other file.
#pragma once

#include "found.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qv {

// One bit per cluster, stored in pages that exist only once a bit in them is
// set: a volume with billions of clusters costs memory only where it is used.
class ClusterBits {
public:
    explicit ClusterBits(std::uint64_t count);
    bool test(std::uint64_t index) const;
    void set(std::uint64_t index);
    void clear(std::uint64_t index);
    // Every bit in [first, end).
    void set_range(std::uint64_t first, std::uint64_t end);
    // The first set bit in [first, end), or end.
    std::uint64_t first_set(std::uint64_t first, std::uint64_t end) const;

private:
    static constexpr std::uint64_t page_bits = 1u << 16;
    std::vector<std::unique_ptr<std::uint64_t[]>> m_pages;
};

class ScanBudget {
public:
    // Files a scan keeps: one per 2 KiB of the volume (a few hundred bytes
    // of memory each, listing included), never fewer than 4,096, never more
    // than 4 M.
    static constexpr std::uint64_t min_files = 1u << 12;
    static constexpr std::uint64_t max_files = 1u << 22;
    static constexpr std::uint64_t bytes_per_file = 2048;
    // Extents (and on-disk runs held while a scan reads) per scan: one per
    // 256 bytes of the volume, between 128 Ki and 16 M. Sixteen bytes each.
    static constexpr std::uint64_t min_extents = 1u << 17;
    static constexpr std::uint64_t max_extents = 1u << 24;
    static constexpr std::uint64_t bytes_per_extent = 256;

    explicit ScanBudget(std::uint64_t volume_bytes);

    // Counts a file and its extents; false, with the budget marked reached,
    // when they do not fit any more.
    bool take(const FoundFile& file);
    // Counts n extents or runs held for later; false when they do not fit.
    bool take_extents(std::uint64_t n);
    std::uint64_t file_limit() const { return m_max_files; }
    // Returns extents taken with take_extents once what they held is let go.
    void release_extents(std::uint64_t n) { m_extents -= std::min(n, m_extents); }
    // Whether one more file still fits.
    bool has_room() const { return m_files < m_max_files; }
    // Some metadata was left unread, its part of the volume only carved.
    bool reached() const { return m_reached; }
    void mark_reached() { m_reached = true; }

private:
    std::uint64_t m_max_files;
    std::uint64_t m_max_extents;
    std::uint64_t m_files = 0;
    std::uint64_t m_extents = 0;
    bool m_reached = false;
};

// Gives a metadata file the clusters its extents cover, unless an earlier
// file has them: at the first cluster already given, the file is cut, the
// rest becomes a hole and it is graded overwritten, so no bytes of the disk
// are listed twice. Extents are cluster-aligned inside [area_start, ...);
// holes and anything outside the area are left as they are.
void claim_clusters(FoundFile& file, ClusterBits& claims, std::uint64_t area_start, std::uint64_t cluster_size);

// Whether a comes before b when the newest go first: times in calendar
// order (zones ignored), no time last.
bool newer(const std::optional<StoredTime>& a, const std::optional<StoredTime>& b);

// claim_clusters over files[first, end): files graded good (placed from
// their own chain or runs, not guessed) first, then the newest first, since
// of two deleted files on the same clusters the later one was written over
// the other. Files without a time come last; ties keep list order.
void claim_newest_first(std::vector<FoundFile>& files, std::size_t first, ClusterBits& claims, std::uint64_t area_start,
                        std::uint64_t cluster_size);

// Appends an extent, joined to the last one when it continues it.
void append_extent(std::vector<Extent>& extents, Extent extent);

}  // namespace qv
