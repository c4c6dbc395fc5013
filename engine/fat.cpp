#include "fat.h"

#include "carve.h"
#include "fat_records.h"
#include "feed.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>
#include <tuple>
#include <unordered_map>

namespace qv {

namespace {

// FAT32 boot sector, little-endian:
//   off size field
//    11   2  bytes per sector        512, 1024, 2048 or 4096
//    13   1  sectors per cluster     a power of two
//    14   2  reserved sectors        before the first table; never 0 (the boot sector is one)
//    16   1  number of tables        1 to 4
//    19   2  total sectors (16-bit)  used when the 32-bit count is 0
//    32   4  total sectors (32-bit)
//    36   4  sectors per table
//    44   4  first cluster of the root folder
//    82   8  "FAT32   "
//   510   2  55 AA
// FAT12 and FAT16 boot sectors share bytes 11 to 32 and differ after:
//    17   2  root folder records     the fixed root region, 32 bytes each
//    22   2  sectors per table       0 on FAT32, whose count is at 36
//    54   8  "FAT12   " or "FAT16   "
// A volume with a 16-bit table count is FAT12 below 4085 clusters and FAT16
// from there; the label is only a hint.
constexpr std::uint32_t max_cluster_count = 0x0FFFFFEF;
constexpr std::uint64_t fat12_cluster_limit = 4085;
constexpr std::uint64_t fat16_cluster_limit = 65525;
// Table entries are 28-bit; the top four bits are reserved.
constexpr std::uint32_t table_entry_mask = 0x0FFFFFFF;

// Ceiling of every cluster chain followed as a folder.
constexpr std::size_t max_chain_clusters = 65536;
// A FAT folder holds at most 65,536 records. A folder chain that claims more
// is a cross-link into some file's data: reading 65,536 clusters of 32 KiB
// would take 2 GiB of memory for nothing.
constexpr std::uint64_t max_folder_bytes = 65536 * record_size;
// A folder is entered only while its depth below the root stays under this.
constexpr std::uint64_t max_depth = 64;
// Ceiling of the climb through lost folders' parent links, which may loop.
constexpr std::size_t max_parent_steps = 64;
// The sweep reads the data area in pieces of this size.
constexpr std::uint64_t sweep_chunk_bytes = 4 << 20;
// Clusters in use between two free runs are read along with them up to this
// many bytes, rather than costing a read of their own.
constexpr std::uint64_t sweep_gap_bytes = 16 << 10;
// A lost folder left by an earlier volume with another cluster size: the
// sizes tried for it (512 bytes to 256 KiB) and how many of its files are
// looked at to decide between them.
constexpr unsigned foreign_size_steps = 10;
constexpr std::size_t foreign_probe_files = 16;

bool test_bit(const std::vector<std::uint64_t>& bits, std::uint64_t i) { return ((bits[i >> 6] >> (i & 63)) & 1) != 0; }
void set_bit(std::vector<std::uint64_t>& bits, std::uint64_t i) { bits[i >> 6] |= std::uint64_t{1} << (i & 63); }
void clear_bit(std::vector<std::uint64_t>& bits, std::uint64_t i) { bits[i >> 6] &= ~(std::uint64_t{1} << (i & 63)); }

std::uint32_t record_cluster(std::span<const std::uint8_t> record)
{
    return (std::uint32_t{record[20]} << 16) | (std::uint32_t{record[21]} << 24) | record[26] | (std::uint32_t{record[27]} << 8);
}
std::uint32_t record_size_field(std::span<const std::uint8_t> record)
{
    return record[28] | (std::uint32_t{record[29]} << 8) | (std::uint32_t{record[30]} << 16) | (std::uint32_t{record[31]} << 24);
}

bool all_zero(std::span<const std::uint8_t> bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool has_end_record(std::span<const std::uint8_t> bytes)
{
    for (std::size_t at = 0; bytes.size() - at >= record_size; at += record_size) {
        if (bytes[at] == 0) return true;
    }
    return false;
}

// Position of the first never-used record, or the length when there is none.
std::uint64_t end_marker(std::span<const std::uint8_t> bytes)
{
    for (std::size_t at = 0; bytes.size() - at >= record_size; at += record_size) {
        if (bytes[at] == 0) return at;
    }
    return bytes.size();
}

bool is_dot_record(std::span<const std::uint8_t> record, std::string_view name)
{
    return std::memcmp(record.data(), name.data(), 11) == 0 && (record[11] & attr_folder) != 0;
}

// A cluster that begins a folder: "." pointing at the cluster itself, then "..".
bool looks_like_folder_start(std::span<const std::uint8_t> cluster, std::uint32_t number)
{
    if (cluster.size() < 2 * record_size) return false;
    const auto dot = cluster.subspan(0, record_size);
    const auto dotdot = cluster.subspan(record_size, record_size);
    return is_dot_record(dot, ".          ") && is_dot_record(dotdot, "..         ") && record_cluster(dot) == number;
}

// Where an earlier volume kept its clusters, as one of its folders tells.
struct ForeignGeometry {
    std::uint64_t data_start = 0;
    std::uint64_t cluster_size = 0;
};

// A folder whose "." record names another cluster than the one it lies in
// was written by an earlier volume: the two numbers fix that volume's data
// area once its cluster size is known, and the cluster size is the one
// under which most of the folder's files have the content their names claim.
// Nothing when no size gives any such file. The earlier data area may begin
// before ours (its tables were smaller), so only the source's start bounds it.
std::optional<ForeignGeometry> foreign_geometry(BlockSource& source, std::uint64_t folder_at, std::uint32_t dot_cluster,
                                                const std::vector<FatEntry>& entries, std::uint64_t area_end)
{
    if (dot_cluster < 2) return std::nullopt;
    std::optional<ForeignGeometry> best;
    std::size_t best_passes = 0;
    std::vector<std::uint8_t> cache;
    for (unsigned step = 0; step < foreign_size_steps; ++step) {
        const std::uint64_t cluster_size = std::uint64_t{512} << step;
        const auto before = checked_mul(std::uint64_t{dot_cluster} - 2, cluster_size);
        if (!before || *before > folder_at) continue;
        const std::uint64_t data_start = folder_at - *before;
        std::size_t probed = 0;
        std::size_t passes = 0;
        for (const FatEntry& entry : entries) {
            if (probed >= foreign_probe_files) break;
            if (entry.folder || entry.size == 0 || entry.cluster < 2) continue;
            ++probed;
            const std::uint64_t at = data_start + (std::uint64_t{entry.cluster} - 2) * cluster_size;  // 32-bit times 2^18
            if (at >= area_end || area_end - at < entry.size) continue;
            FoundFile probe;
            probe.path = entry.name;
            probe.size = entry.size;
            probe.extents = {{at, entry.size}};
            if (passes_format_check(source, probe, cache) == true) ++passes;
        }
        if (passes > best_passes) {
            best_passes = passes;
            best = ForeignGeometry{data_start, cluster_size};
        }
    }
    return best;
}

std::string join_path(const std::string& folder, const std::string& name) { return folder.empty() ? name : folder + "/" + name; }

// A folder waiting to be examined by the tree walk.
struct Directory {
    std::vector<std::uint8_t> bytes;
    std::string path;  // empty for the root
    std::uint64_t depth = 0;
    std::uint32_t first_cluster = 0;
    bool lost = false;  // deleted itself, or inside a deleted folder
};

// A deleted file is reported once, however many folders still list it.
using ReportKey = std::tuple<std::uint32_t, std::uint32_t, std::string>;

struct LostFolder {
    std::uint32_t cluster = 0;
    std::vector<FatEntry> entries;
    std::optional<std::uint32_t> dot;  // the cluster its "." record names, when it starts with one
    // The cluster its ".." record names (0: the root), for a folder found by
    // its "." and ".." records.
    std::optional<std::uint32_t> parent;
};

}  // namespace

Result<Fat32> Fat32::open(BlockSource& source, std::uint64_t start_lba, std::uint64_t sector_count)
{
    QV_TRY(const Sector boot, source.read_sector(start_lba));
    const bool fat32_label = std::memcmp(boot.data() + 82, "FAT32   ", 8) == 0;
    const bool small_label = std::memcmp(boot.data() + 54, "FAT12", 5) == 0 || std::memcmp(boot.data() + 54, "FAT16", 5) == 0;
    if (boot[510] != 0x55 || boot[511] != 0xAA || !(fat32_label || small_label)) {
        return invalid_data("not a FAT32 boot sector");
    }
    LeReader r{boot};
    const std::uint64_t bytes_per_sector = r.u16(11);
    const std::uint64_t sectors_per_cluster = r.u8(13);
    const std::uint64_t reserved_sectors = r.u16(14);
    const std::uint64_t table_copies = r.u8(16);
    const std::uint64_t root_records = r.u16(17);
    const std::uint64_t sectors_per_table16 = r.u16(22);
    const bool fixed_root = sectors_per_table16 != 0;
    const std::uint64_t sectors_per_table = fixed_root ? sectors_per_table16 : r.u32(36);
    const bool geometry_ok = (bytes_per_sector == 512 || bytes_per_sector == 1024 || bytes_per_sector == 2048
                              || bytes_per_sector == 4096)
                          && reserved_sectors != 0 && is_power_of_two(sectors_per_cluster) && table_copies >= 1
                          && table_copies <= 4 && sectors_per_table != 0 && (!fixed_root || root_records != 0);
    if (!geometry_ok) return invalid_data("FAT32 boot sector has impossible geometry");
    if (start_lba >= (std::uint64_t{1} << 55)) return invalid_data("volume offset overflow");

    const std::uint64_t volume_offset = start_lba * sector_size;
    const std::uint64_t volume_length = sector_count > (UINT64_MAX / sector_size) ? UINT64_MAX : sector_count * sector_size;
    const std::uint64_t limit = std::min(source.size(), saturating_add(volume_offset, volume_length));
    // These products are small (16-bit and 32-bit fields times at most 4096).
    const auto table_start = checked_add(volume_offset, reserved_sectors * bytes_per_sector);
    const std::uint64_t table_bytes = sectors_per_table * bytes_per_sector;
    const auto root_start = table_start ? checked_add(*table_start, table_copies * table_bytes) : std::nullopt;
    // The fixed root region fills whole sectors.
    const std::uint64_t root_bytes = fixed_root
                                       ? (root_records * record_size + bytes_per_sector - 1) / bytes_per_sector * bytes_per_sector
                                       : 0;
    const auto data_start = root_start ? checked_add(*root_start, root_bytes) : std::nullopt;
    if (!data_start || *data_start >= limit) return invalid_data("FAT32 regions lie outside the volume");

    const std::uint64_t cluster_size = sectors_per_cluster * bytes_per_sector;
    const std::uint32_t total32 = r.u32(32);
    const std::uint64_t total_sectors = total32 != 0 ? total32 : r.u16(19);
    const std::uint64_t claimed_bytes = total_sectors * bytes_per_sector;
    const std::uint64_t metadata_bytes = *data_start - volume_offset;
    const std::uint64_t claimed_clusters = claimed_bytes > metadata_bytes ? (claimed_bytes - metadata_bytes) / cluster_size : 0;
    const std::uint64_t fitting_clusters = (limit - *data_start) / cluster_size;
    const int table_bits = !fixed_root ? 32 : claimed_clusters < fat12_cluster_limit ? 12 : 16;
    // A 12- or 16-bit table cannot number more clusters than its end markers leave.
    const std::uint64_t most_clusters = table_bits == 12 ? fat12_cluster_limit - 1
                                      : table_bits == 16 ? fat16_cluster_limit - 1
                                                         : max_cluster_count;
    const std::uint64_t cluster_count = std::min({claimed_clusters, fitting_clusters, most_clusters});
    if (cluster_count == 0) return invalid_data("FAT32 volume has no clusters");

    Fat32 fat{source};
    fat.m_cluster_size = cluster_size;
    fat.m_data_start = *data_start;
    fat.m_limit = limit;
    fat.m_cluster_count = static_cast<std::uint32_t>(cluster_count);
    fat.m_root_cluster = fixed_root ? 0 : r.u32(44);
    fat.m_root_offset = *root_start;
    fat.m_root_bytes = root_bytes;
    fat.m_table_bits = table_bits;

    // Only the first copy of the table is read, in one piece, straight into
    // its final storage, then decoded in place. 12- and 16-bit entries are
    // shorter than their storage, so they are decoded from the end down.
    const std::uint64_t entries = std::min(cluster_count + 2, table_bytes * 8 / static_cast<std::uint64_t>(table_bits));
    const std::uint64_t raw_bytes = (entries * static_cast<std::uint64_t>(table_bits) + 7) / 8;
    fat.m_table.resize(entries);
    const std::span<std::uint8_t> raw{reinterpret_cast<std::uint8_t*>(fat.m_table.data()), raw_bytes};
    QV_CHECK(source.read_at(*table_start, raw));
    fat.m_free.assign(entries / 64 + 1, 0);
    for (std::uint64_t i = entries; i-- > 0;) {
        std::uint32_t value = 0;
        if (table_bits == 32) {
            const std::uint8_t* b = raw.data() + i * 4;
            value = (b[0] | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24))
                  & table_entry_mask;
        } else if (table_bits == 16) {
            const std::uint8_t* b = raw.data() + i * 2;
            value = b[0] | (std::uint32_t{b[1]} << 8);
        } else {
            // Two 12-bit entries share three bytes; the odd one takes the high bits.
            const std::uint64_t at = i * 3 / 2;
            const std::uint32_t pair = raw[at] | (at + 1 < raw_bytes ? std::uint32_t{raw[at + 1]} << 8 : 0);
            value = (i & 1) != 0 ? pair >> 4 : pair & 0xFFF;
        }
        fat.m_table[i] = value;
        if (value == 0) {
            set_bit(fat.m_free, i);
            ++fat.m_free_count;
        }
    }
    fat.m_marks.assign(cluster_count / 64 + 1, 0);
    return fat;
}

std::size_t Fat32::table_memory() const
{
    return m_table.capacity() * sizeof(std::uint32_t) + (m_free.capacity() + m_marks.capacity()) * sizeof(std::uint64_t);
}

std::uint64_t Fat32::next_free(std::uint64_t from, std::uint64_t to) const
{
    const std::uint64_t end = std::min<std::uint64_t>(to, m_table.size());
    for (std::uint64_t c = from; c < end;) {
        const std::uint64_t word = m_free[c >> 6] >> (c & 63);
        if (word != 0) {
            const std::uint64_t found = c + static_cast<std::uint64_t>(std::countr_zero(word));
            return found < end ? found : to;
        }
        c = (c | 63) + 1;
    }
    return to;
}

std::uint64_t Fat32::next_used(std::uint64_t from, std::uint64_t to) const
{
    const std::uint64_t end = std::min<std::uint64_t>(to, m_table.size());
    for (std::uint64_t c = from; c < end;) {
        const std::uint64_t word = ~m_free[c >> 6] >> (c & 63);
        if (word != 0) {
            const std::uint64_t found = c + static_cast<std::uint64_t>(std::countr_zero(word));
            return std::min(found, end);
        }
        c = (c | 63) + 1;
    }
    // Clusters beyond the loaded table count as in use.
    return std::max(from, end);
}

Result<std::vector<std::uint8_t>> Fat32::read_cluster(std::uint32_t cluster)
{
    std::vector<std::uint8_t> bytes(m_cluster_size);
    QV_CHECK(m_source->read_at(cluster_offset(cluster), bytes));
    return bytes;
}

Status Fat32::read_runs(const std::vector<FatRun>& runs, std::vector<std::uint8_t>& out)
{
    for (const FatRun& run : runs) {
        const std::size_t at = out.size();
        out.resize(at + run.count * m_cluster_size);
        QV_CHECK(m_source->read_at(cluster_offset(run.first), std::span<std::uint8_t>(out).subspan(at)));
    }
    return {};
}

Result<FatFolder> Fat32::read_live_dir(std::uint32_t first_cluster) { return read_chain(first_cluster, nullptr); }

Result<FatFolder> Fat32::read_deleted_dir(std::uint32_t first_cluster) { return read_consecutive(first_cluster, nullptr); }

Result<FatFolder> Fat32::read_chain(std::uint32_t first_cluster, const std::vector<std::uint64_t>* visited)
{
    const std::uint64_t max_clusters = std::clamp<std::uint64_t>(max_folder_bytes / m_cluster_size, 1, max_chain_clusters);
    FatFolder folder;
    std::vector<FatRun> runs;
    for (std::uint64_t c = first_cluster; valid(c) && folder.clusters.size() < max_clusters;) {
        if (test_bit(m_marks, c - 2)) break;  // the chain loops back
        if (visited != nullptr && !folder.clusters.empty() && test_bit(*visited, c - 2)) break;
        set_bit(m_marks, c - 2);
        folder.clusters.push_back(static_cast<std::uint32_t>(c));
        if (!runs.empty() && runs.back().first + runs.back().count == c) {
            ++runs.back().count;
        } else {
            runs.push_back({static_cast<std::uint32_t>(c), 1});
        }
        if (c >= m_table.size() || m_table[c] < 2) break;
        c = m_table[c];
    }
    for (const std::uint32_t c : folder.clusters) clear_bit(m_marks, c - 2);
    QV_CHECK(read_runs(runs, folder.bytes));
    return folder;
}

Result<FatFolder> Fat32::read_consecutive(std::uint32_t first_cluster, const std::vector<std::uint64_t>* visited)
{
    const std::uint64_t max_clusters = std::clamp<std::uint64_t>(max_folder_bytes / m_cluster_size, 1, max_chain_clusters);
    FatFolder folder;
    QV_TRY(folder.bytes, read_cluster(first_cluster));
    folder.clusters.push_back(first_cluster);
    while (folder.clusters.size() < max_clusters) {
        const auto last = std::span<const std::uint8_t>(folder.bytes).last(m_cluster_size);
        if (has_end_record(last)) break;
        const std::uint64_t next = std::uint64_t{folder.clusters.back()} + 1;
        if (!valid(next) || !is_free(next)) break;
        if (visited != nullptr && test_bit(*visited, next - 2)) break;
        QV_TRY(const std::vector<std::uint8_t> more, read_cluster(static_cast<std::uint32_t>(next)));
        const auto first = std::span<const std::uint8_t>(more).first(record_size);
        if (!is_long_name_record(first) && !plausible_short_entry(first)) break;
        folder.bytes.insert(folder.bytes.end(), more.begin(), more.end());
        folder.clusters.push_back(static_cast<std::uint32_t>(next));
    }
    return folder;
}

std::optional<FoundFile> Fat32::to_found(const FatEntry& entry, std::uint32_t hint, std::string path, Origin origin) const
{
    FoundFile file;
    file.path = std::move(path);
    file.found_name = entry.found_name;
    file.size = entry.size;
    file.modified = entry.modified;
    file.origin = origin;
    file.quality = Quality::good;
    const std::uint64_t needed = (std::uint64_t{entry.size} + m_cluster_size - 1) / m_cluster_size;
    if (needed == 0) return file;

    // Some systems clear the upper half of the cluster field when deleting; a
    // file usually lies near its folder, so the folder's upper half is tried.
    std::uint64_t c = entry.cluster;
    bool guessed = false;
    if (c <= 0xFFFF && !(valid(c) && is_free(c))) {
        const std::uint64_t upper = hint & 0xFFFF0000u;
        const std::uint64_t guess = c + upper;
        if (upper != 0 && valid(guess) && is_free(guess)) {
            c = guess;
            guessed = true;
        }
    }
    if (!valid(c)) return std::nullopt;

    const std::uint64_t volume_end = std::uint64_t{m_cluster_count} + 2;
    if (!is_free(c)) {
        if (volume_end - c < needed) return std::nullopt;
        file.extents.push_back({cluster_offset(c), needed * m_cluster_size});
        file.quality = Quality::overwritten;
        return file;
    }
    const auto claimed = [this](std::uint64_t cluster) { return m_claims.test(cluster - 2); };

    // Free clusters from the first upwards, stepping over those in use. Many
    // records may claim the same long stretch, or more than the volume
    // holds: each search stops at what its file needs, and a claim beyond
    // every free cluster is refused at once.
    if (needed > m_free_count) return std::nullopt;
    // The search also stops at a cluster an earlier file was given: thousands
    // of records claiming the same free clusters are cut there at once, rather
    // than each stepping through every free run of the volume.
    std::uint64_t taken = 0;
    for (std::uint64_t at = c; taken < needed;) {
        const std::uint64_t run_start = next_free(at, volume_end);
        if (run_start >= volume_end) return std::nullopt;
        if (claimed(run_start)) break;
        std::uint64_t run_end = next_used(run_start, std::min(volume_end, run_start + (needed - taken)));
        run_end = m_claims.first_set(run_start - 2, run_end - 2) + 2;
        file.extents.push_back({cluster_offset(run_start), (run_end - run_start) * m_cluster_size});
        taken += run_end - run_start;
        at = run_end;
    }
    if (taken < needed) {
        file.extents.push_back({Extent::no_data, (needed - taken) * m_cluster_size});
        file.quality = Quality::overwritten;
        return file;
    }
    // Stepping over clusters in use is how the file system placed the file
    // when they were in use already then; its content says whether they were.
    const bool around_checked = !guessed && file.extents.size() > 1 && passes_format_check(*m_source, file) == true;
    file.quality = guessed || (file.extents.size() > 1 && !around_checked) ? Quality::uncertain : Quality::good;
    return file;
}

FoundFile Fat32::live_found(const FatEntry& entry, std::string path)
{
    FoundFile file;
    file.path = std::move(path);
    file.size = entry.size;
    file.modified = entry.modified;
    // No table names the volume any more, so its live files are found as
    // lost ones with no deletion behind them.
    file.origin = Origin::orphaned;
    file.quality = Quality::good;
    file.lost_volume = true;
    const std::uint64_t needed = (std::uint64_t{entry.size} + m_cluster_size - 1) / m_cluster_size;
    // The chain is followed no further than the size needs (a 32-bit size
    // over the cluster size), and the marks stop a chain that loops back.
    std::uint64_t taken = 0;
    for (std::uint64_t c = entry.cluster; taken < needed && valid(c) && !test_bit(m_marks, c - 2);) {
        set_bit(m_marks, c - 2);
        append_extent(file.extents, {cluster_offset(c), m_cluster_size});
        ++taken;
        if (c >= m_table.size() || m_table[c] < 2) break;
        c = m_table[c];
    }
    // The marks are cleared through the extents: each covers consecutive clusters.
    for (const Extent& extent : file.extents) {
        const std::uint64_t first = (extent.offset - m_data_start) / m_cluster_size + 2;
        for (std::uint64_t c = first; c < first + extent.length / m_cluster_size; ++c) clear_bit(m_marks, c - 2);
    }
    if (taken < needed) {
        file.extents.push_back({Extent::no_data, (needed - taken) * m_cluster_size});
        file.quality = Quality::damaged;
    }
    return file;
}

Result<std::vector<FoundFile>> Fat32::scan()
{
    std::vector<FoundFile> found;
    ScanBudget budget{m_limit - m_data_start};
    QV_CHECK(scan_impl(nullptr, found, budget));
    return found;
}

Result<std::vector<FoundFile>> Fat32::scan_and_carve()
{
    std::vector<FoundFile> found;
    ScanBudget budget{m_limit - m_data_start};
    QV_CHECK(scan_into(found, budget));
    return found;
}

Status Fat32::scan_into(std::vector<FoundFile>& out, ScanBudget& budget)
{
    Carver carver{*m_source, m_data_start, free_space_step, std::min(m_source->size(), m_limit), m_cluster_size};
    QV_CHECK(scan_impl(&carver, out, budget));
    merge_carved(*m_source, out, carver.take_found());
    return {};
}

void Fat32::keep(FoundFile file, std::vector<FoundFile>& found, ScanBudget& budget)
{
    claim_clusters(file, m_claims, m_data_start, m_cluster_size);
    if (budget.take(file)) found.push_back(std::move(file));
}

Status Fat32::scan_impl(Carver* carver, std::vector<FoundFile>& found, ScanBudget& budget)
{
    m_claims = ClusterBits{m_cluster_count};
    // Every record examined leaves a key behind; past the file budget no
    // more are taken, and the rest of the volume is only carved.
    const auto room = [&](const std::set<ReportKey>& keys) {
        if (budget.has_room() && keys.size() < budget.file_limit()) return true;
        budget.mark_reached();
        return false;
    };
    // Folder clusters already read, by the walk or the sweep: each is read once.
    std::vector<std::uint64_t> visited(m_cluster_count / 64 + 1, 0);
    const auto is_visited = [&](std::uint64_t c) { return test_bit(visited, c - 2); };
    const auto visit = [&](const std::vector<std::uint32_t>& clusters) {
        for (const std::uint32_t c : clusters) set_bit(visited, c - 2);
    };
    std::set<ReportKey> reported;
    // Deleted records, placed on clusters once all are known.
    struct Pending {
        FatEntry entry;
        std::string path;
        std::uint32_t hint = 0;
        Origin origin = Origin::deleted;
        bool untrusted = false;  // its cluster numbers count another volume's clusters
    };
    std::vector<Pending> pending;
    std::vector<FoundFile> live;  // reported after the deleted ones, which the budget serves first

    // The tree, live and deleted folders alike. Every push needs an unvisited
    // first cluster that then becomes visited, so the walk ends.
    std::vector<Directory> stack;
    // Every folder the walk entered, by first cluster: lost folders whose ".."
    // names one of them are listed inside it.
    std::unordered_map<std::uint32_t, std::string> walked;
    if (m_root_bytes != 0) {
        std::vector<std::uint8_t> root(m_root_bytes);
        QV_CHECK(m_source->read_at(m_root_offset, root));
        stack.push_back({std::move(root), {}, 0, 0, false});
    } else if (valid(m_root_cluster)) {
        QV_TRY(FatFolder root, read_chain(m_root_cluster, &visited));
        visit(root.clusters);
        stack.push_back({std::move(root.bytes), {}, 0, m_root_cluster, false});
    }
    while (!stack.empty()) {
        const Directory item = std::move(stack.back());
        stack.pop_back();
        if (item.first_cluster != 0) walked.try_emplace(item.first_cluster, item.path);
        const std::uint64_t end = end_marker(item.bytes);
        for (const FatEntry& entry : parse_entries(item.bytes)) {
            std::string path = join_path(item.path, entry.name);
            const bool beyond_end = entry.position > end;
            const bool gone = entry.deleted || item.lost || beyond_end;
            if (entry.folder) {
                const std::uint64_t depth = item.depth + 1;
                if (!valid(entry.cluster) || depth >= max_depth || is_visited(entry.cluster)) continue;
                Result<FatFolder> folder = FatFolder{};
                if (gone) {
                    if (!is_free(entry.cluster)) continue;
                    folder = read_consecutive(entry.cluster, &visited);
                } else {
                    folder = read_chain(entry.cluster, &visited);
                }
                if (!folder.has_value()) continue;
                visit(folder->clusters);
                stack.push_back({std::move(folder->bytes), std::move(path), depth, entry.cluster, gone});
                continue;
            }
            if (!gone) {
                // Live files are reported only when the whole volume was lost.
                if (!m_live_files) continue;
                if (live.size() >= budget.file_limit())
                    budget.mark_reached();
                else
                    live.push_back(live_found(entry, std::move(path)));
                continue;
            }
            if (!room(reported)) continue;
            if (!reported.emplace(entry.cluster, entry.size, entry.name).second) continue;
            const Origin origin = beyond_end ? Origin::orphaned : Origin::deleted;
            pending.push_back({entry, std::move(path), item.first_cluster, origin});
        }
    }

    if (m_names != nullptr) {
        std::vector<FoundFile> named;
        named.reserve(pending.size());
        for (const Pending& p : pending) {
            named.push_back({.path = p.path,
                             .size = p.entry.size,
                             .modified = p.entry.modified,
                             .origin = p.origin,
                             .quality = Quality::uncertain});
        }
        m_names->named(named);
    }

    // The sweep: the data area once, in large pieces, looking in free clusters
    // that no walk reached for folders, and feeding the carver the same bytes.
    std::vector<std::uint32_t> folder_starts;
    std::vector<std::uint32_t> folder_contents;
    const auto acceptable_content = [&](std::span<const std::uint8_t> cluster) {
        // Nothing may follow a never-used record, so a cluster that starts with
        // one holds no record at all: the common case of a cleared card.
        if (cluster[0] == 0) return false;
        bool any_short = false;
        bool ended = false;
        for (std::size_t at = 0; cluster.size() - at >= record_size; at += record_size) {
            const auto record = cluster.subspan(at, record_size);
            if (ended || record[0] == 0) {
                if (!all_zero(record)) return false;
                ended = true;
                continue;
            }
            if (is_long_name_record(record)) {
                const std::uint8_t sequence = record[0] & lfn_sequence_mask;
                if (record[0] != deleted_mark && (sequence < 1 || sequence > max_lfn_sequence)) return false;
                continue;
            }
            const std::uint32_t first = record_cluster(record);
            const std::uint32_t size = record_size_field(record);
            const bool folder = (record[11] & attr_folder) != 0;
            if ((record[11] & attr_volume_label) != 0 || !plausible_short_entry(record) || first == 1 || (folder && size != 0)
                || (first != 0 && !valid(first)) || size > std::uint64_t{m_cluster_count} * m_cluster_size) {
                return false;
            }
            any_short = true;
        }
        return any_short;
    };
    const auto free_at = [this](std::uint64_t offset) {
        return offset >= m_data_start && is_free((offset - m_data_start) / m_cluster_size + 2);
    };
    const std::uint64_t chunk_clusters = std::max<std::uint64_t>(1, sweep_chunk_bytes / m_cluster_size);
    const std::uint64_t gap_clusters = sweep_gap_bytes / m_cluster_size;
    std::optional<BulkBuffer> buffer(std::in_place, std::min<std::uint64_t>(chunk_clusters, m_cluster_count) * m_cluster_size);
    for (std::uint64_t first = 2; first - 2 < m_cluster_count;) {
        const std::uint64_t chunk_first = first;
        const std::uint64_t chunk_end = chunk_first + std::min<std::uint64_t>(chunk_clusters, m_cluster_count - (first - 2));
        first = chunk_end;
        // Only free clusters are looked at, so only runs of them are read;
        // clusters in use between two runs are read through when there are
        // few of them, one call costing more than copying a few clusters.
        for (std::uint64_t run_first = next_free(chunk_first, chunk_end); run_first < chunk_end;) {
            std::uint64_t run_end = next_used(run_first, chunk_end);
            for (std::uint64_t following; run_end < chunk_end; run_end = next_used(following, chunk_end)) {
                following = next_free(run_end, chunk_end);
                if (following == chunk_end || following - run_end > gap_clusters) break;
            }
            const std::span<std::uint8_t> piece(buffer->span().data() + (run_first - chunk_first) * m_cluster_size,
                                                (run_end - run_first) * m_cluster_size);
            const std::uint64_t piece_first = run_first;
            run_first = next_free(run_end, chunk_end);
            if (!m_source->read_at(cluster_offset(piece_first), piece).has_value()) continue;
            for (std::uint64_t c = piece_first; c < run_end; ++c) {
                if (!is_free(c) || is_visited(c)) continue;
                const auto cluster = std::span<const std::uint8_t>(piece).subspan((c - piece_first) * m_cluster_size,
                                                                                  m_cluster_size);
                if (m_cluster_size >= 2 * record_size && looks_like_folder_start(cluster, static_cast<std::uint32_t>(c))) {
                    folder_starts.push_back(static_cast<std::uint32_t>(c));
                } else if (acceptable_content(cluster)) {
                    folder_contents.push_back(static_cast<std::uint32_t>(c));
                }
            }
            if (carver != nullptr) carver->feed(cluster_offset(piece_first), piece, free_at);
        }
    }
    buffer.reset();

    // The records of lost folders are held until their family trees are
    // known; no more are held than the file budget could still report.
    std::vector<LostFolder> lost;
    std::uint64_t held = 0;
    for (const auto* list : {&folder_starts, &folder_contents}) {
        for (const std::uint32_t c : *list) {
            if (held >= budget.file_limit()) {
                budget.mark_reached();
                break;
            }
            if (is_visited(c)) continue;  // read already as part of an earlier lost folder
            Result<FatFolder> folder = read_consecutive(c, &visited);
            if (!folder.has_value()) continue;
            visit(folder->clusters);
            std::optional<std::uint32_t> dot;
            const auto first = std::span<const std::uint8_t>(folder->bytes).first(std::min(folder->bytes.size(), record_size));
            if (first.size() == record_size && is_dot_record(first, ".          ")) dot = record_cluster(first);
            std::optional<std::uint32_t> dotdot;
            if (list == &folder_starts)
                dotdot = record_cluster(std::span<const std::uint8_t>(folder->bytes).subspan(record_size, record_size));
            lost.push_back({c, parse_entries(folder->bytes), dot, dotdot});
            held += lost.back().entries.size();
        }
    }

    // Lost folders are linked through their folder records into family trees;
    // each tree hangs below the folder at its top.
    std::unordered_map<std::uint32_t, std::pair<std::uint32_t, const std::string*>> parent;
    for (const LostFolder& folder : lost) {
        for (const FatEntry& entry : folder.entries) {
            if (entry.folder) parent.try_emplace(entry.cluster, folder.cluster, &entry.name);
        }
    }
    std::unordered_map<std::uint32_t, std::uint32_t> dotdot;  // lost folder -> the cluster its ".." names
    for (const LostFolder& folder : lost) {
        // A folder an earlier volume wrote names clusters of that volume.
        const bool foreign = folder.dot && *folder.dot != folder.cluster;
        if (folder.parent && !foreign) dotdot.try_emplace(folder.cluster, *folder.parent);
    }
    // A family's top folder lost its own record, but its ".." still tells the
    // folder it was made in: when that is the root or a folder of the walk,
    // the family is listed there under a found folder's name. Only where no
    // parent is known does it stay below "_orphan".
    const auto folder_path = [&](std::uint32_t cluster) {
        std::vector<std::string> names;
        std::uint32_t top = cluster;
        std::optional<std::string> above;
        while (names.size() < max_parent_steps) {
            if (const auto link = parent.find(top); link != parent.end()) {
                names.push_back(*link->second.second);
                top = link->second.first;
                continue;
            }
            const auto up = dotdot.find(top);
            if (up == dotdot.end()) break;
            const std::uint32_t p = up->second;
            if (p == 0 || p == m_root_cluster) {
                above = std::string{};
            } else if (const auto known = walked.find(p); known != walked.end()) {
                above = known->second;
            } else if (!dotdot.contains(p) && !parent.contains(p)) {
                break;
            }
            names.push_back(found_folder_name(top));
            top = p;
            if (above) break;
        }
        std::string path = above ? *above : "_orphan/cluster-" + std::to_string(top);
        for (auto name = names.rbegin(); name != names.rend(); ++name) path = join_path(path, *name);
        return path;
    };
    // Files of lost folders that an earlier volume wrote, placed with its geometry.
    std::vector<FoundFile> elsewhere;
    for (const LostFolder& folder : lost) {
        bool foreign = false;
        std::optional<ForeignGeometry> geometry;
        if (folder.dot && *folder.dot != folder.cluster) {
            foreign = true;
            geometry = foreign_geometry(*m_source, cluster_offset(folder.cluster), *folder.dot, folder.entries,
                                        std::min(m_source->size(), m_limit));
        }
        std::optional<std::string> path;
        for (const FatEntry& entry : folder.entries) {
            if (entry.folder || !room(reported)) continue;
            if (!reported.emplace(entry.cluster, entry.size, entry.name).second) continue;
            if (!path) path = folder_path(folder.cluster);
            std::string file_path = join_path(*path, entry.name);
            if (geometry) {
                // The earlier volume's table is gone: its files are taken to
                // lie in consecutive clusters, as a fresh card writes them.
                FoundFile file;
                file.path = std::move(file_path);
                file.size = entry.size;
                file.modified = entry.modified;
                file.origin = Origin::orphaned;
                file.quality = Quality::uncertain;
                const std::uint64_t at = geometry->data_start + (std::uint64_t{entry.cluster} - 2) * geometry->cluster_size;
                const std::uint64_t end = std::min(m_source->size(), m_limit);
                if (entry.size != 0) {
                    if (entry.cluster < 2 || at >= end || end - at < entry.size) continue;
                    file.extents = {{at, entry.size}};
                }
                if (budget.take(file)) elsewhere.push_back(std::move(file));
                continue;
            }
            pending.push_back({entry, std::move(file_path), folder.cluster, Origin::orphaned, foreign});
        }
    }

    // Clusters go to the newest record that claims them: of two deleted files
    // on the same clusters, the later one was written over the other.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const Pending& a, const Pending& b) { return newer(a.entry.modified, b.entry.modified); });
    for (Pending& p : pending) {
        auto file = to_found(p.entry, p.hint, std::move(p.path), p.origin);
        if (!file) continue;
        // Undecided, the file is placed as if the clusters were ours but
        // never trusted, so that it hides no carved copy of the same bytes.
        if (p.untrusted) file->quality = Quality::damaged;
        keep(std::move(*file), found, budget);
    }
    for (FoundFile& file : elsewhere) found.push_back(std::move(file));
    for (FoundFile& file : live) {
        if (budget.take(file)) found.push_back(std::move(file));
    }

    std::stable_sort(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) { return a.path < b.path; });
    return {};
}

}  // namespace qv
