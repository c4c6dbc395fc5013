#include "exfat.h"

#include "carve.h"
#include "feed.h"
#include "text.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <utility>

namespace qv {

using exfat::EntrySet;
using exfat::Run;

namespace exfat {

namespace {

// Directory entries are 32 bytes; the type byte's 0x80 bit means "in use".
constexpr std::size_t entry_size = 32;
constexpr std::uint8_t in_use_bit = 0x80;
constexpr std::uint8_t type_file = 0x05;
constexpr std::uint8_t type_stream = 0x40;
constexpr std::uint8_t type_name = 0x41;
// A file needs a Stream Extension and at least one File Name entry; 255 name
// characters take 17 File Name entries.
constexpr unsigned min_secondary_count = 2;
constexpr unsigned max_secondary_count = 18;
constexpr unsigned name_units_per_entry = 15;

// The published SetChecksum: a 16-bit rotate-right-and-add over the whole set
// except the checksum field itself. Each entry's type byte is taken with its
// in-use bit forced on, so a set deleted after its checksum was written (the
// only change deletion makes) still verifies.
std::uint16_t set_checksum(std::span<const std::uint8_t> set)
{
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < set.size(); ++i) {
        if (i == 2 || i == 3) continue;
        std::uint8_t b = set[i];
        if (i % entry_size == 0) b |= in_use_bit;
        sum = static_cast<std::uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + b);
    }
    return sum;
}

// File entry, the first of a set:
//   off size field
//     0   1  type            0x85 in use, 0x05 deleted
//     1   1  SecondaryCount
//     2   2  SetChecksum
//     4   2  FileAttributes  0x10 directory
//    0C   4  LastModifiedTimestamp  date in the high 16 bits, time in the low
//    15   1  LastModified10msIncrement  0..199
//    17   1  LastModifiedUtcOffset  bit 7: valid; low 7 bits: signed quarter hours
// Stream Extension entry, the second:
//     0   1  type            0xC0 / 0x40
//     1   1  GeneralSecondaryFlags  0x02 NoFatChain
//     3   1  NameLength      in UTF-16 code units
//    14   4  FirstCluster
//    18   8  DataLength
// File Name entries (0xC1 / 0x41): bytes 2..31 hold 15 UTF-16 code units.
std::optional<StoredTime> modified_time(LeReader& file)
{
    const std::uint32_t stamp = file.u32(0x0C);
    std::optional<StoredTime> t = StoredTime::from_dos(static_cast<std::uint16_t>(stamp >> 16),
                                                       static_cast<std::uint16_t>(stamp));
    if (!t) return std::nullopt;
    // The increment adds up to 1.99 s to the two-second field; only whole seconds are kept.
    if (file.u8(0x15) >= 100) t->second = static_cast<std::uint8_t>(t->second + 1);
    const std::uint8_t offset = file.u8(0x17);
    if (offset & 0x80) {
        const int quarters = (offset & 0x40) ? static_cast<int>(offset & 0x7F) - 128 : (offset & 0x7F);
        t->utc_offset_minutes = static_cast<std::int16_t>(15 * quarters);
    }
    return t;
}

std::optional<EntrySet> parse_set_at(std::span<const std::uint8_t> bytes, std::size_t p)
{
    const std::uint8_t type = bytes[p];
    if ((type & ~in_use_bit) != type_file) return std::nullopt;
    const std::uint8_t in_use = type & in_use_bit;
    const unsigned secondary = bytes[p + 1];
    if (secondary < min_secondary_count || secondary > max_secondary_count) return std::nullopt;
    const std::size_t length = (secondary + 1) * entry_size;
    if (length > bytes.size() - p) return std::nullopt;
    const std::span<const std::uint8_t> set = bytes.subspan(p, length);
    if (set[entry_size] != (type_stream | in_use)) return std::nullopt;
    for (unsigned i = 2; i <= secondary; ++i) {
        if (set[i * entry_size] != (type_name | in_use)) return std::nullopt;
    }
    LeReader file{set.first(entry_size)};
    if (set_checksum(set) != file.u16(2)) return std::nullopt;
    LeReader stream{set.subspan(entry_size, entry_size)};
    const unsigned name_length = stream.u8(3);
    if (name_length == 0 || name_length > name_units_per_entry * (secondary - 1)) return std::nullopt;

    std::vector<std::uint16_t> units;
    units.reserve(name_length);
    for (unsigned i = 0; i < name_length; ++i) {
        const std::size_t at = (2 + i / name_units_per_entry) * entry_size + 2 + 2 * (i % name_units_per_entry);
        units.push_back(static_cast<std::uint16_t>(set[at] | (set[at + 1] << 8)));
    }
    EntrySet out;
    out.name = path_piece(utf16_to_utf8(units));
    out.offset = p;
    out.size = stream.u64(0x18);
    out.start_cluster = stream.u32(0x14);
    out.deleted = in_use == 0;
    out.is_dir = (file.u8(4) & 0x10) != 0;
    out.no_fat_chain = (stream.u8(1) & 0x02) != 0;
    out.modified = modified_time(file);
    return out;
}

}  // namespace

std::vector<EntrySet> parse_sets(std::span<const std::uint8_t> bytes) { return parse_sets(bytes, SIZE_MAX); }

std::vector<EntrySet> parse_sets(std::span<const std::uint8_t> bytes, std::size_t max_sets)
{
    std::vector<EntrySet> sets;
    std::size_t p = 0;
    while (bytes.size() - p >= entry_size && sets.size() < max_sets) {
        if (std::optional<EntrySet> set = parse_set_at(bytes, p)) {
            p += (bytes[p + 1] + 1u) * entry_size;
            sets.push_back(std::move(*set));
        } else {
            p += entry_size;
        }
    }
    return sets;
}

}  // namespace exfat

namespace {

// The root directory's chain may hold at most 256 MiB, as may every other
// directory's data and chain.
constexpr std::uint64_t max_directory_bytes = std::uint64_t{1} << 28;
// Directories are followed to this depth below the root (depth 0).
constexpr unsigned max_directory_depth = 63;
// An orphan's folder path is rebuilt through at most this many orphaned folders.
constexpr unsigned max_orphan_ancestors = 64;
// The heap is swept in chunks of this size (at least one cluster).
constexpr std::uint64_t sweep_chunk_bytes = std::uint64_t{1} << 22;
// Cluster numbers 0xFFFFFFF7 and up are marks (bad cluster, end of chain).
constexpr std::uint64_t max_cluster_count = 0xFFFFFFFD;
// FAT entries are fetched in blocks of this size.
constexpr std::uint64_t fat_block_bytes = 4096;

std::uint64_t div_ceil(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// Boot sector, little-endian (sectors here are 2^BytesPerSectorShift bytes):
//   off size field
//     3   8  FileSystemName            "EXFAT   "
//   0x50  4  FatOffset                 sectors from the volume start
//   0x54  4  FatLength                 sectors
//   0x58  4  ClusterHeapOffset         sectors from the volume start
//   0x5C  4  ClusterCount
//   0x60  4  FirstClusterOfRootDirectory
//   0x6C  1  BytesPerSectorShift       9..12
//   0x6D  1  SectorsPerClusterShift    the cluster is at most 32 MiB
//  0x1FE  2  55 AA
// The number of FATs, the volume flags and the boot checksum are not read:
// only the first FAT is used.
constexpr std::uint64_t max_volume_start_lba = std::uint64_t{1} << 55;

}  // namespace

// The allocation bitmap with a running count of its set bits, so that
// whether any cluster of a run is in use costs the same for a run of one
// cluster as for a run over the whole heap.
class ExFat::InUse {
public:
    explicit InUse(std::vector<std::uint8_t> bits) : m_bits(std::move(bits)), m_before(m_bits.size() / block_bytes + 1, 0)
    {
        for (std::size_t b = 0; b + 1 < m_before.size(); ++b) {
            std::uint64_t n = 0;
            for (std::size_t i = b * block_bytes; i < (b + 1) * block_bytes; ++i)
                n += static_cast<unsigned>(std::popcount(m_bits[i]));
            m_before[b + 1] = m_before[b] + n;
        }
    }
    // Bit index (cluster - 2); indexes beyond the bitmap count as free.
    bool test(std::uint64_t index) const { return index / 8 < m_bits.size() && ((m_bits[index / 8] >> (index % 8)) & 1) != 0; }
    bool any(std::uint64_t first, std::uint64_t count) const { return rank(saturating_add(first, count)) > rank(first); }

private:
    static constexpr std::size_t block_bytes = 64;
    // Set bits below index.
    std::uint64_t rank(std::uint64_t index) const
    {
        index = std::min<std::uint64_t>(index, std::uint64_t{m_bits.size()} * 8);
        const std::uint64_t block = index / 8 / block_bytes;
        std::uint64_t n = m_before[block];
        for (std::uint64_t i = block * block_bytes; i < index / 8; ++i) n += static_cast<unsigned>(std::popcount(m_bits[i]));
        if (index % 8 != 0)
            n += static_cast<unsigned>(std::popcount(static_cast<std::uint8_t>(m_bits[index / 8] & ((1u << (index % 8)) - 1))));
        return n;
    }
    std::vector<std::uint8_t> m_bits;
    std::vector<std::uint64_t> m_before;  // set bits in the blocks before each block
};

struct ExFat::Scan {
    Scan(std::uint64_t clusters, std::vector<FoundFile>& out, ScanBudget& limits)
        : found(out), budget(limits), walked(clusters), claims(clusters)
    {
    }
    std::vector<FoundFile>& found;
    ScanBudget& budget;
    ClusterBits walked;  // bit c - 2: the walk read cluster c as a directory
    ClusterBits claims;  // bit c - 2: cluster c belongs to a file already kept
    std::set<std::tuple<std::uint32_t, std::uint64_t, std::string>> recorded;
    std::optional<InUse> bitmap;
    struct Orphan {
        EntrySet set;
        std::uint32_t cluster = 0;  // holds the set's File entry
    };
    std::vector<Orphan> orphans;
    // Live files of a lost volume: their clusters are theirs, so they take
    // part in no claim and are kept after the others.
    std::vector<FoundFile> live;

    // Every set examined leaves a key behind; past the file budget no more
    // are taken, and the rest of the volume is only carved.
    bool record(const EntrySet& set)
    {
        if (!budget.has_room() || recorded.size() >= budget.file_limit()) {
            budget.mark_reached();
            return false;
        }
        return recorded.emplace(set.start_cluster, set.size, set.name).second;
    }
    // Sets a parse may still hand over.
    std::size_t sets_left() const { return budget.has_room() ? budget.file_limit() : 0; }
};

namespace {

bool marked_in_use(const std::optional<ExFat::InUse>& bitmap, std::uint64_t cluster)
{
    return bitmap && bitmap->test(cluster - 2);
}

}  // namespace

Result<ExFat> ExFat::open(BlockSource& source, std::uint64_t start_lba, std::uint64_t sector_count)
{
    QV_TRY(const Sector boot, source.read_sector(start_lba));
    LeReader r{boot};
    if (std::memcmp(boot.data() + 3, "EXFAT   ", 8) != 0 || r.u8(0x1FE) != 0x55 || r.u8(0x1FF) != 0xAA) {
        return invalid_data("not an exFAT boot sector");
    }
    const unsigned sector_shift = r.u8(0x6C);
    const unsigned cluster_shift = r.u8(0x6D);
    if (sector_shift < 9 || sector_shift > 12 || sector_shift + cluster_shift > 25) {
        return invalid_data("exFAT boot sector has impossible sector or cluster size");
    }
    if (start_lba >= max_volume_start_lba) return invalid_data("volume offset overflow");
    const std::uint64_t volume_start = start_lba * sector_size;
    const std::uint64_t volume_length = sector_count > (UINT64_MAX >> 9) ? UINT64_MAX : sector_count * sector_size;
    const std::uint64_t limit = std::min(saturating_add(volume_start, volume_length), source.size());

    const std::uint64_t sector_bytes = std::uint64_t{1} << sector_shift;
    ExFat v{source};
    v.m_cluster_size = std::uint64_t{1} << (sector_shift + cluster_shift);
    // 32-bit sector counts times at most 4096 cannot overflow; the sums can.
    v.m_fat_offset = saturating_add(volume_start, r.u32(0x50) * sector_bytes);
    v.m_heap_offset = saturating_add(volume_start, r.u32(0x58) * sector_bytes);
    if (v.m_fat_offset >= limit || v.m_heap_offset >= limit) return invalid_data("exFAT regions lie outside the volume");
    const std::uint64_t fitting = (limit - v.m_heap_offset) / v.m_cluster_size;
    const std::uint64_t declared = r.u32(0x5C);
    if (std::min(fitting, declared) == 0) return invalid_data("exFAT volume has no clusters");
    v.m_cluster_count = static_cast<std::uint32_t>(std::min({fitting, declared, max_cluster_count}));
    v.m_fat_entries = std::min(r.u32(0x54) * sector_bytes, limit - v.m_fat_offset) / 4;
    v.m_chain_guard = ClusterBits{v.m_cluster_count};
    v.m_root_cluster = r.u32(0x60);
    return v;
}

bool ExFat::fits_contiguously(std::uint64_t start, std::uint64_t count) const
{
    return count > 0 && valid_cluster(start) && start + count <= (std::uint64_t{1} << 32) && start + count - 3 < m_cluster_count;
}

Result<std::uint32_t> ExFat::read_fat_entry(std::uint32_t cluster)
{
    // The caller made sure cluster < fat_entries, so the entry lies inside the
    // readable FAT; the cached block is cut to that FAT too.
    const std::uint64_t at = std::uint64_t{cluster} * 4;
    const std::uint64_t block = at / fat_block_bytes * fat_block_bytes;
    if (block != m_fat_block_start) {
        m_fat_block.resize(std::min(fat_block_bytes, m_fat_entries * 4 - block));
        if (m_source->read_at(m_fat_offset + block, m_fat_block).has_value()) {
            m_fat_block_start = block;
        } else {
            // Part of the block may still be readable: ask for the entry alone.
            m_fat_block_start = UINT64_MAX;
            std::array<std::uint8_t, 4> entry{};
            QV_CHECK(m_source->read_at(m_fat_offset + at, entry));
            return LeReader{entry}.u32(0);
        }
    }
    return LeReader{m_fat_block}.u32(at - block);
}

Result<std::vector<Run>> ExFat::fat_runs(std::uint32_t first, std::uint64_t max_clusters)
{
    std::vector<Run> runs;
    if (first < 2) return runs;
    // The guard is scratch space for one walk at a time; walks never nest.
    assert(!m_chain_guard_taken);
    m_chain_guard_taken = true;
    std::optional<EngineError> failure;
    std::uint64_t followed = 0;
    // The chain ends at max_clusters, at an invalid cluster number (the end
    // mark among them), at a FAT entry outside the FAT, where it loops, or
    // when the scan has used up its steps.
    for (std::uint32_t c = first; valid_cluster(c) && followed < max_clusters;) {
        if (m_chain_guard.test(c - 2)) break;
        m_chain_guard.set(c - 2);
        if (!runs.empty() && std::uint64_t{runs.back().start} + runs.back().count == c) {
            ++runs.back().count;
        } else {
            runs.push_back({c, 1});
        }
        if (c >= m_fat_entries || m_chain_steps == 0) break;
        --m_chain_steps;
        Result<std::uint32_t> next = read_fat_entry(c);
        if (!next.has_value()) {
            failure = next.error();
            break;
        }
        if (*next < 2) break;
        ++followed;
        c = *next;
    }
    for (const Run& run : runs) {
        for (std::uint32_t i = 0; i < run.count; ++i) m_chain_guard.clear(run.start - 2 + i);
    }
    m_chain_guard_taken = false;
    if (failure) return *failure;
    return runs;
}

Result<std::optional<ExFat::Placement>> ExFat::runs_for(const EntrySet& set, std::uint64_t max_bytes)
{
    const std::uint64_t needed = div_ceil(std::min(set.size, max_bytes), m_cluster_size);
    if (needed == 0) return std::optional<Placement>{Placement{}};
    if (needed > m_cluster_count) return std::optional<Placement>{};
    const auto contiguous = [&](bool guessed) -> std::optional<Placement> {
        if (!fits_contiguously(set.start_cluster, needed)) return std::nullopt;
        return Placement{{{set.start_cluster, static_cast<std::uint32_t>(needed)}}, guessed};
    };
    if (set.no_fat_chain) return contiguous(false);
    QV_TRY(std::vector<Run> runs, fat_runs(set.start_cluster, needed));
    std::uint64_t total = 0;
    for (const Run& run : runs) total += run.count;
    if (!runs.empty() && total == needed) return std::optional<Placement>{Placement{std::move(runs), false}};
    // The chain is broken or too short (a deleted file's FAT entries are
    // usually cleared): assume the data was contiguous.
    return contiguous(true);
}

Result<std::vector<std::uint8_t>> ExFat::read_runs(const std::vector<Run>& runs, std::uint64_t max_bytes)
{
    std::uint64_t clusters = 0;
    for (const Run& run : runs) clusters += run.count;
    const std::uint64_t total = std::min(clusters * m_cluster_size, max_bytes);  // clusters < 2^33, size <= 2^25
    std::vector<std::uint8_t> bytes(total);
    std::uint64_t filled = 0;
    for (const Run& run : runs) {
        const std::uint64_t n = std::min(run.count * m_cluster_size, total - filled);
        if (n == 0) break;
        QV_CHECK(m_source->read_at(m_heap_offset + (run.start - 2) * m_cluster_size,
                                   std::span<std::uint8_t>(bytes).subspan(filled, n)));
        filled += n;
    }
    return bytes;
}

Result<std::optional<FoundFile>> ExFat::to_found(const EntrySet& set, const std::string& path, Origin origin,
                                                 const std::optional<InUse>& bitmap)
{
    QV_TRY(const std::optional<Placement> placement, runs_for(set, UINT64_MAX));
    if (!placement) return std::optional<FoundFile>{};
    FoundFile file;
    file.path = path;
    file.size = set.size;
    file.modified = set.modified;
    file.origin = origin;
    bool overwritten = false;
    for (const Run& run : placement->runs) {
        file.extents.push_back({m_heap_offset + (run.start - 2) * m_cluster_size, run.count * m_cluster_size});
        overwritten = overwritten || (bitmap && bitmap->any(run.start - 2, run.count));
    }
    if (bitmap && placement->guessed) {
        file.quality = Quality::uncertain;
        settle_guess(file, set, *bitmap, overwritten);
    } else if (!bitmap) {
        file.quality = Quality::uncertain;
    } else {
        file.quality = overwritten ? Quality::overwritten : Quality::good;
    }
    return std::optional<FoundFile>{std::move(file)};
}

// A deleted file whose chain is gone keeps its first cluster and size. The
// file system gave it the free clusters from there on in order: either they
// follow one another, or they went around clusters that were in use then and
// most likely still are. A placement is kept, and trusted, only when the
// content has the structure its name claims; otherwise the guess stays
// contiguous and uncertain.
void ExFat::settle_guess(FoundFile& file, const EntrySet& set, const InUse& bitmap, bool contiguous_overwritten)
{
    // Clusters in use stepped over in search of the free ones the file needs.
    constexpr std::uint64_t max_stepped_over = 1 << 16;
    // A name that claims no checkable kind leaves nothing to decide by.
    const std::size_t dot = file.path.rfind('.');
    if (dot == std::string::npos || file.path.find('/', dot) != std::string::npos
        || !kind_for_extension(std::string_view{file.path}.substr(dot + 1))) {
        return;
    }
    if (!contiguous_overwritten && passes_format_check(*m_source, file) == true) {
        file.quality = Quality::good;
        return;
    }
    // A first cluster in use is another file's now, or this file's while it
    // is still live: there is nothing to go around.
    if (!valid_cluster(set.start_cluster) || bitmap.test(set.start_cluster - 2)) return;
    const std::uint64_t needed = div_ceil(set.size, m_cluster_size);
    std::vector<Extent> around;
    std::uint64_t taken = 0;
    std::uint64_t stepped = 0;
    for (std::uint64_t c = set.start_cluster; taken < needed && valid_cluster(c) && stepped <= max_stepped_over;) {
        if (bitmap.test(c - 2)) {
            ++c;
            ++stepped;
            continue;
        }
        std::uint64_t end = c + 1;
        while (taken + (end - c) < needed && valid_cluster(end) && !bitmap.test(end - 2)) ++end;
        around.push_back({m_heap_offset + (c - 2) * m_cluster_size, (end - c) * m_cluster_size});
        taken += end - c;
        c = end;
    }
    if (taken < needed || around.size() < 2) return;
    FoundFile trial = file;
    trial.extents = std::move(around);
    if (passes_format_check(*m_source, trial) != true) return;
    file.extents = std::move(trial.extents);
    file.quality = Quality::good;
}

// Allocation Bitmap entry (type 0x81) of the root directory:
//   off size field
//    14   4  FirstCluster
//    18   8  DataLength   bytes; bit c - 2 is set when cluster c is in use
Status ExFat::read_bitmap(Scan& scan, std::span<const std::uint8_t> root)
{
    for (std::size_t p = 0; root.size() - p >= 32 && root[p] != 0x00; p += 32) {
        if (root[p] != 0x81) continue;
        LeReader entry{root.subspan(p, 32)};
        const std::uint64_t bytes = std::min(entry.u64(0x18), (std::uint64_t{m_cluster_count} + 7) / 8);
        const std::uint64_t needed = div_ceil(bytes, m_cluster_size);
        const std::uint32_t first = entry.u32(0x14);
        QV_TRY(std::vector<Run> runs, fat_runs(first, needed));
        std::uint64_t total = 0;
        for (const Run& run : runs) total += run.count;
        if (total != needed) {
            // The bitmap is normally contiguous and flagged so, with no FAT chain.
            if (!fits_contiguously(first, needed)) return {};
            runs = {{first, static_cast<std::uint32_t>(needed)}};
        }
        QV_TRY(std::vector<std::uint8_t> bitmap, read_runs(runs, bytes));
        scan.bitmap.emplace(std::move(bitmap));
        return {};
    }
    return {};
}

Status ExFat::walk(Scan& scan)
{
    struct Directory {
        std::vector<Run> runs;
        std::string path;  // empty for the root
        unsigned depth = 0;
        bool deleted = false;  // it or an ancestor was deleted or stale
    };
    if (!valid_cluster(m_root_cluster)) return {};
    QV_TRY(std::vector<Run> root_runs, fat_runs(m_root_cluster, div_ceil(max_directory_bytes, m_cluster_size)));
    std::vector<Directory> stack;
    stack.push_back({std::move(root_runs), "", 0, false});
    while (!stack.empty()) {
        Directory dir = std::move(stack.back());
        stack.pop_back();
        if (dir.runs.empty() || scan.walked.test(dir.runs.front().start - 2)) continue;
        // A directory is cut where it runs into clusters the walk has already
        // read, so overlapping directories on a damaged volume cannot make
        // the walk read the same clusters over and over.
        std::vector<Run> fresh;
        for (const Run& run : dir.runs) {
            std::uint32_t i = 0;
            while (i < run.count && !scan.walked.test(run.start - 2 + i)) scan.walked.set(run.start - 2 + i++);
            if (i > 0) fresh.push_back({run.start, i});
            if (i < run.count) break;
        }
        Result<std::vector<std::uint8_t>> read = read_runs(fresh, max_directory_bytes);
        if (!read.has_value()) continue;  // an unreadable directory is skipped
        const std::vector<std::uint8_t>& data = *read;
        if (dir.depth == 0) QV_CHECK(read_bitmap(scan, data));

        std::uint64_t end = data.size();
        for (std::size_t p = 0; data.size() - p >= 32; p += 32) {
            if (data[p] == 0x00) {
                end = p;
                break;
            }
        }
        for (const EntrySet& set : exfat::parse_sets(data, scan.sets_left())) {
            const std::string path = dir.path.empty() ? set.name : dir.path + "/" + set.name;
            const bool behind = set.offset > end;  // stale: after the end-of-directory marker
            const bool lost = set.deleted || dir.deleted || behind;
            if (set.is_dir) {
                if (dir.depth >= max_directory_depth) continue;
                QV_TRY(std::optional<Placement> placement, runs_for(set, max_directory_bytes));
                if (placement) stack.push_back({std::move(placement->runs), path, dir.depth + 1, lost});
                continue;
            }
            if (!lost) {
                if (!m_live_files) continue;
                if (scan.live.size() >= scan.sets_left()) {
                    scan.budget.mark_reached();
                    continue;
                }
                QV_TRY(std::optional<FoundFile> file, to_found(set, path, Origin::orphaned, scan.bitmap));
                if (!file) continue;
                // In use is what a live file's clusters should be.
                if (file->quality == Quality::overwritten) file->quality = Quality::good;
                file->lost_volume = true;
                scan.live.push_back(std::move(*file));
                continue;
            }
            if (!scan.record(set)) continue;
            QV_TRY(std::optional<FoundFile> file, to_found(set, path, behind ? Origin::orphaned : Origin::deleted, scan.bitmap));
            if (file) keep(scan, std::move(*file));
        }
    }
    return {};
}

void ExFat::sweep(Scan& scan, Carver* carver)
{
    const std::uint64_t step = std::max<std::uint64_t>(1, sweep_chunk_bytes / m_cluster_size);
    BulkBuffer chunk(step * m_cluster_size);
    const auto is_free = [&](std::uint64_t at) {
        if (at < m_heap_offset) return true;
        return !marked_in_use(scan.bitmap, (at - m_heap_offset) / m_cluster_size + 2);
    };
    for (std::uint64_t first = 0; first < m_cluster_count;) {
        const std::uint64_t n = std::min<std::uint64_t>(step, m_cluster_count - first);
        const std::span<std::uint8_t> bytes = chunk.first(n * m_cluster_size);
        const std::uint64_t offset = m_heap_offset + first * m_cluster_size;
        first += n;
        if (!m_source->read_at(offset, bytes).has_value()) continue;  // an unreadable chunk is skipped
        const std::uint64_t chunk_cluster = (offset - m_heap_offset) / m_cluster_size + 2;
        // Orphans wait for their folders to be known; no more wait than the
        // file budget could report.
        const std::size_t room = scan.sets_left() > scan.orphans.size() ? scan.sets_left() - scan.orphans.size() : 0;
        for (EntrySet& set : exfat::parse_sets(bytes, room)) {
            const std::uint64_t cluster = chunk_cluster + set.offset / m_cluster_size;
            if (scan.walked.test(cluster - 2) || marked_in_use(scan.bitmap, cluster)) continue;
            scan.orphans.push_back({std::move(set), static_cast<std::uint32_t>(cluster)});
        }
        if (room == 0) scan.budget.mark_reached();
        if (carver != nullptr) carver->feed(offset, bytes, is_free);
    }
}

Status ExFat::rebuild_orphans(Scan& scan)
{
    // Which orphaned folder each cluster belonged to; the first claim wins.
    // Only clusters that hold an orphaned set are ever asked about, so only
    // those are claimed, each once: many folders claiming one long stretch
    // cost no more than one.
    std::vector<std::uint32_t> holders;
    for (const Scan::Orphan& orphan : scan.orphans) holders.push_back(orphan.cluster);
    std::sort(holders.begin(), holders.end());
    holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
    constexpr std::size_t unclaimed = SIZE_MAX;
    std::vector<std::size_t> owner(holders.size(), unclaimed);
    // next[k]: the first holder at or after k that no folder has claimed yet.
    std::vector<std::size_t> next(holders.size() + 1);
    for (std::size_t k = 0; k < next.size(); ++k) next[k] = k;
    const auto first_unclaimed = [&](std::size_t k) {
        std::size_t root = k;
        while (next[root] != root) root = next[root];
        while (next[k] != root) k = std::exchange(next[k], root);
        return root;
    };
    for (std::size_t i = 0; i < scan.orphans.size(); ++i) {
        if (!scan.orphans[i].set.is_dir) continue;
        QV_TRY(const std::optional<Placement> placement, runs_for(scan.orphans[i].set, max_directory_bytes));
        if (!placement) continue;
        for (const Run& run : placement->runs) {
            const std::uint64_t end = std::uint64_t{run.start} + run.count;
            std::size_t k = first_unclaimed(
                static_cast<std::size_t>(std::lower_bound(holders.begin(), holders.end(), run.start) - holders.begin()));
            for (; k < holders.size() && holders[k] < end; k = first_unclaimed(k + 1)) {
                owner[k] = i;
                next[k] = k + 1;
            }
        }
    }
    const auto owner_of = [&](std::uint32_t cluster) {
        const auto at = std::lower_bound(holders.begin(), holders.end(), cluster);
        return at != holders.end() && *at == cluster ? owner[static_cast<std::size_t>(at - holders.begin())] : unclaimed;
    };
    for (const Scan::Orphan& orphan : scan.orphans) {
        if (orphan.set.is_dir || !scan.record(orphan.set)) continue;
        std::vector<std::string> names;
        std::uint32_t c = orphan.cluster;
        // Folders that claim each other's clusters repeat their names until
        // the ceiling ends the climb.
        for (unsigned step = 0; step < max_orphan_ancestors; ++step) {
            const std::size_t folder = owner_of(c);
            if (folder == unclaimed) break;
            names.push_back(scan.orphans[folder].set.name);
            c = scan.orphans[folder].cluster;
        }
        std::string path = "_orphan/cluster-" + std::to_string(c);
        for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + *it;
        path += "/" + orphan.set.name;
        QV_TRY(std::optional<FoundFile> file, to_found(orphan.set, path, Origin::orphaned, scan.bitmap));
        if (file) keep(scan, std::move(*file));
    }
    return {};
}

void ExFat::keep(Scan& scan, FoundFile file) const
{
    if (scan.budget.take(file)) scan.found.push_back(std::move(file));
}

Status ExFat::scan_impl(Carver* carver, std::vector<FoundFile>& found, ScanBudget& budget)
{
    // Each chain walk has its ceiling, yet thousands of entry sets pointing
    // into one long chain would walk it thousands of times. On a sound volume
    // the chains walked are disjoint and together shorter than the heap, so
    // a few times the cluster count is never reached; past it, chains end
    // where they are and their files are placed by guessing.
    m_chain_steps = 8 * std::uint64_t{m_cluster_count} + (1u << 16);
    const std::size_t first = found.size();
    Scan scan{m_cluster_count, found, budget};
    QV_CHECK(walk(scan));
    if (m_names != nullptr) m_names->named(std::span<const FoundFile>(found).subspan(first));
    sweep(scan, carver);
    QV_CHECK(rebuild_orphans(scan));
    claim_newest_first(found, first, scan.claims, m_heap_offset, m_cluster_size);
    for (FoundFile& file : scan.live) keep(scan, std::move(file));
    std::stable_sort(found.begin() + static_cast<std::ptrdiff_t>(first), found.end(),
                     [](const FoundFile& a, const FoundFile& b) { return a.path < b.path; });
    return {};
}

Result<std::vector<FoundFile>> ExFat::scan()
{
    std::vector<FoundFile> found;
    ScanBudget budget{std::uint64_t{m_cluster_count} * m_cluster_size};
    QV_CHECK(scan_impl(nullptr, found, budget));
    return found;
}

Result<std::vector<FoundFile>> ExFat::scan_and_carve()
{
    std::vector<FoundFile> found;
    ScanBudget budget{std::uint64_t{m_cluster_count} * m_cluster_size};
    QV_CHECK(scan_into(found, budget));
    return found;
}

Status ExFat::scan_into(std::vector<FoundFile>& out, ScanBudget& budget)
{
    const std::uint64_t heap_end = m_heap_offset + std::uint64_t{m_cluster_count} * m_cluster_size;  // inside the source
    Carver carver{*m_source, m_heap_offset, free_space_step, heap_end, m_cluster_size};
    QV_CHECK(scan_impl(&carver, out, budget));
    merge_carved(*m_source, out, carver.take_found());
    return {};
}

}  // namespace qv
