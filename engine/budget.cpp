/*
 * Bounds what a scan of one volume's metadata may keep, and settles which file gets a cluster that
 * several name. claim_newest_first ranks the files and passes them one by one to claim_clusters,
 * which looks up and marks clusters in a shared ClusterBits, so the order of calls decides who
 * keeps a cluster. The extents of each file are rebuilt through append_extent, which merges
 * neighbours. ScanBudget works apart from this: it counts files and extents against limits set by
 * the volume's size, and a refusal leaves it marked as reached.
 */
#include "budget.h"

#include <algorithm>
#include <bit>
#include <numeric>
#include <tuple>

namespace qv {

// The extra page covers a partly filled last one: 100,000 clusters need 2 pages of 65,536 bits.
// The bounds checks below work on whole pages, so an index past count but within the last page is
// accepted.
ClusterBits::ClusterBits(std::uint64_t count) : m_pages(count / page_bits + 1) {}

bool ClusterBits::test(std::uint64_t index) const
{
    const std::uint64_t page = index / page_bits;
    // A page that does not exist stands for 65,536 clear bits, and an index past the last page
    // also reads as clear.
    if (page >= m_pages.size() || !m_pages[page]) return false;
    const std::uint64_t bit = index % page_bits;
    return (m_pages[page][bit / 64] >> (bit % 64)) & 1;
}

void ClusterBits::set(std::uint64_t index)
{
    const std::uint64_t page = index / page_bits;
    if (page >= m_pages.size()) return;
    if (!m_pages[page]) m_pages[page] = std::make_unique<std::uint64_t[]>(page_bits / 64);  // zeroed
    const std::uint64_t bit = index % page_bits;
    m_pages[page][bit / 64] |= std::uint64_t{1} << (bit % 64);
}

void ClusterBits::clear(std::uint64_t index)
{
    const std::uint64_t page = index / page_bits;
    if (page >= m_pages.size() || !m_pages[page]) return;
    const std::uint64_t bit = index % page_bits;
    m_pages[page][bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
}

void ClusterBits::set_range(std::uint64_t first, std::uint64_t end)
{
    // The whole-word branch indexes m_pages without a check of its own and relies on this limit.
    end = std::min(end, std::uint64_t{m_pages.size()} * page_bits);
    for (std::uint64_t i = first; i < end;) {
        // Aligned stretches are filled a word at a time, the ragged ends bit by bit. For [60, 200)
        // bits 60 to 63 are set singly, then two words up to 191, then 192 to 199 singly. A page
        // is a multiple of 64 bits, so a word lies in one page.
        if (i % 64 == 0 && end - i >= 64) {
            const std::uint64_t page = i / page_bits;
            if (!m_pages[page]) m_pages[page] = std::make_unique<std::uint64_t[]>(page_bits / 64);
            m_pages[page][i % page_bits / 64] = UINT64_MAX;
            i += 64;
        } else {
            set(i++);
        }
    }
}

std::uint64_t ClusterBits::first_set(std::uint64_t first, std::uint64_t end) const
{
    const std::uint64_t stop = std::min(end, std::uint64_t{m_pages.size()} * page_bits);
    for (std::uint64_t i = first; i < stop;) {
        const std::uint64_t page = i / page_bits;
        if (!m_pages[page]) {
            i = (page + 1) * page_bits;
            continue;
        }
        // The shift drops the bits below i, so the count of trailing zeros is the distance from i.
        // With i = 70 and bit 75 set, the word shifted by 6 has 5 trailing zeros, giving 75.
        const std::uint64_t word = m_pages[page][i % page_bits / 64] >> (i % 64);
        if (word != 0) {
            const std::uint64_t found = i + static_cast<std::uint64_t>(std::countr_zero(word));
            // The word can reach past end, and a bit found there does not belong to the range.
            return std::min(found, end);
        }
        // Moves to the start of the next word: 70 becomes 127, then 128.
        i = (i | 63) + 1;
    }
    return end;
}

// A 2 GiB volume gets 1,048,576 files and 8,388,608 extents. A 4 MiB volume would come to 2,048
// files and 16,384 extents, so both are raised to their minimums.
ScanBudget::ScanBudget(std::uint64_t volume_bytes)
    : m_max_files(std::clamp(volume_bytes / bytes_per_file, min_files, max_files)),
      m_max_extents(std::clamp(volume_bytes / bytes_per_extent, min_extents, max_extents))
{
}

bool ScanBudget::take(const FoundFile& file)
{
    // Room for the file is checked first, so a refusal for either reason leaves both counters as
    // they were.
    if (!has_room() || !take_extents(file.extents.size())) {
        m_reached = true;
        return false;
    }
    ++m_files;
    return true;
}

bool ScanBudget::take_extents(std::uint64_t n)
{
    // m_extents stays at or below its limit, so the subtraction cannot wrap, whereas m_extents + n
    // could for a huge n.
    if (n > m_max_extents - m_extents) {
        m_reached = true;
        return false;
    }
    m_extents += n;
    return true;
}

void append_extent(std::vector<Extent>& extents, Extent extent)
{
    if (extent.length == 0) return;
    if (!extents.empty()) {
        Extent& last = extents.back();
        const bool both_holes = last.offset == Extent::no_data && extent.offset == Extent::no_data;
        const bool continues = last.offset != Extent::no_data && extent.offset != Extent::no_data
                            && last.offset + last.length == extent.offset;
        // {4096, 4096} followed by {8192, 4096} becomes {4096, 8192}. Data and holes are not
        // joined to each other, and a sum that reaches UINT64_MAX stays as two extents.
        if ((both_holes || continues) && saturating_add(last.length, extent.length) != UINT64_MAX) {
            last.length += extent.length;
            return;
        }
    }
    extents.push_back(extent);
}

void claim_clusters(FoundFile& file, ClusterBits& claims, std::uint64_t area_start, std::uint64_t cluster_size)
{
    if (cluster_size == 0) return;
    std::vector<Extent> kept;
    std::uint64_t cut_bytes = 0;  // bytes after the cut, to become one hole
    bool cut = false;
    for (const Extent& extent : file.extents) {
        if (cut) {
            cut_bytes = saturating_add(cut_bytes, extent.length);
            continue;
        }
        // Holes, extents before the area and unaligned ones are copied without claiming anything.
        const bool in_area = extent.offset != Extent::no_data && extent.offset >= area_start
                          && (extent.offset - area_start) % cluster_size == 0;
        if (!in_area) {
            append_extent(kept, extent);
            continue;
        }
        const std::uint64_t first = (extent.offset - area_start) / cluster_size;
        // Rounds up, since a partly used last cluster is claimed whole; adding cluster_size - 1
        // first could overflow.
        const std::uint64_t count = extent.length / cluster_size + (extent.length % cluster_size != 0);
        const std::uint64_t end = saturating_add(first, count);
        // With 4,096-byte clusters and the area at 0, offset 8192 and length 10000 cover clusters
        // 2 to 4. If 4 is taken, 8,192 bytes are kept and 1,808 become a hole. Clusters this same
        // file claimed earlier count as taken too, so a run that loops back is cut.
        const std::uint64_t taken = claims.first_set(first, end);
        claims.set_range(first, taken);
        if (taken == end) {
            append_extent(kept, extent);
            continue;
        }
        const std::uint64_t kept_bytes = (taken - first) * cluster_size;  // below extent.length
        // If the very first cluster was taken, this has length 0 and append_extent drops it.
        append_extent(kept, {extent.offset, kept_bytes});
        cut_bytes = extent.length - kept_bytes;
        cut = true;
    }
    if (!cut) {
        file.extents = std::move(kept);
        return;
    }
    // The hole stands for everything after the cut, so the extents still add up to the same
    // length. Clusters named after the cut were not claimed and stay free for later files.
    append_extent(kept, {Extent::no_data, cut_bytes});
    file.extents = std::move(kept);
    if (file.quality != Quality::damaged) file.quality = Quality::overwritten;
}

bool newer(const std::optional<StoredTime>& a, const std::optional<StoredTime>& b)
{
    // Two missing times, like two equal ones, compare as false both ways, which the sort needs to
    // treat them as ties.
    if (!a || !b) return a.has_value() && !b.has_value();
    return std::tie(a->year, a->month, a->day, a->hour, a->minute, a->second)
         > std::tie(b->year, b->month, b->day, b->hour, b->minute, b->second);
}

void claim_newest_first(std::vector<FoundFile>& files, std::size_t first, ClusterBits& claims, std::uint64_t area_start,
                        std::uint64_t cluster_size)
{
    // The min keeps the subtraction from wrapping when first is past the end; the order is then
    // empty.
    std::vector<std::size_t> order(files.size() - std::min(first, files.size()));
    std::iota(order.begin(), order.end(), first);
    // Indexes are sorted, not files, so the list keeps its order and only the order of claiming
    // changes.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const bool a_sure = files[a].quality == Quality::good;
        const bool b_sure = files[b].quality == Quality::good;
        if (a_sure != b_sure) return a_sure;
        return newer(files[a].modified, files[b].modified);
    });
    for (const std::size_t i : order) claim_clusters(files[i], claims, area_start, cluster_size);
}

}  // namespace qv
