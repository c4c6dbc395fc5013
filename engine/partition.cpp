#include "partition.h"

#include <algorithm>
#include "carve_rules.h"

#include <cstring>
#include <optional>

namespace qv {

namespace {

bool has_boot_signature(const Sector& s) { return s[510] == 0x55 && s[511] == 0xAA; }

bool bytes_equal(const Sector& s, std::size_t offset, const char* text)
{
    return std::memcmp(s.data() + offset, text, std::strlen(text)) == 0;
}

// The label tests, in the order they are tried. NTFS and exFAT do not look at
// the jump byte; labels elsewhere are not recognised.
std::optional<FileSystem> match_label(const Sector& s)
{
    if (bytes_equal(s, 3, "NTFS    ")) return FileSystem::ntfs;
    if (bytes_equal(s, 3, "EXFAT   ")) return FileSystem::exfat;
    const bool jump = s[0] == 0xE9 || s[0] == 0xEB;
    if (jump && bytes_equal(s, 82, "FAT32   ")) return FileSystem::fat32;
    if (jump && bytes_equal(s, 54, "FAT16")) return FileSystem::fat16;
    if (jump && bytes_equal(s, 54, "FAT12")) return FileSystem::fat12;
    return std::nullopt;
}

// MBR partition entry, 16 bytes at 446 + 16 * slot, little-endian:
//   off size field
//     4   1  partition type
//     8   4  first sector (LBA)
//    12   4  sector count
constexpr std::size_t mbr_table = 446;
constexpr std::size_t mbr_entry_size = 16;
constexpr std::uint8_t gpt_protective_type = 0xEE;

struct MbrEntry {
    std::uint8_t type = 0;
    std::uint64_t start = 0;
    std::uint64_t count = 0;
};

MbrEntry mbr_entry(const Sector& sector, std::uint64_t slot)
{
    LeReader entry{std::span<const std::uint8_t>(sector).subspan(mbr_table + slot * mbr_entry_size, mbr_entry_size)};
    return {entry.u8(4), entry.u32(8), entry.u32(12)};
}

bool is_extended(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

bool listed(const std::vector<Volume>& volumes, std::uint64_t start_lba)
{
    return std::any_of(volumes.begin(), volumes.end(), [&](const Volume& v) { return v.start_lba == start_lba; });
}

// Extended boot record: an MBR-shaped sector at the start of an extended
// entry and at each link of its chain. Slot 0 is the logical volume, its
// start counted from this record; slot 1 is the next record, its start
// counted from the extended entry's first sector. The chain is a linked list
// on the disk, so it may loop or run on without end.
constexpr std::size_t max_logical_volumes = 128;

Status add_logical_volumes(BlockSource& source, std::uint64_t extended_start, std::uint64_t total_sectors,
                           std::vector<Volume>& logical, const std::vector<Volume>& primary)
{
    std::vector<std::uint64_t> visited;
    for (std::uint64_t record = extended_start; visited.size() < max_logical_volumes;) {
        if (std::find(visited.begin(), visited.end(), record) != visited.end()) break;
        visited.push_back(record);
        QV_TRY(const Sector ebr, source.read_sector(record));
        if (!has_boot_signature(ebr)) break;
        const MbrEntry volume = mbr_entry(ebr, 0);
        const MbrEntry next = mbr_entry(ebr, 1);
        // record < 2^33 and the counts are 32-bit, so the sums cannot overflow.
        const std::uint64_t start = record + volume.start;
        if (volume.type != 0 && volume.start != 0 && volume.count != 0 && start + volume.count <= total_sectors
            && !listed(primary, start) && !listed(logical, start)) {
            QV_TRY(const Sector boot, source.read_sector(start));
            logical.push_back(Volume{4 + visited.size() - 1, start, volume.count, identify_boot_sector(boot), Scheme::ebr});
        }
        if (!is_extended(next.type) || next.start == 0 || extended_start + next.start >= total_sectors) break;
        record = extended_start + next.start;
    }
    return {};
}

// GPT header, little-endian, in the block after the protective MBR (the
// primary) or in the disk's last block (the backup); a block is 512 bytes,
// or 4096 on disks of 4 KiB sectors:
//   off size field
//     0   8  "EFI PART"
//    12   4  header size                92 up to one block
//    16   4  CRC-32 of the header's bytes, this field counted as zero
//    24   8  block of this header
//    72   8  first block of the entry array
//    80   4  number of entries
//    84   4  bytes per entry            128 times a power of two
//    88   4  CRC-32 of the entry array
// GPT entry:
//     0  16  type GUID                  all zero: the entry is unused
//    32   8  first block
//    40   8  last block, inclusive
constexpr std::uint64_t gpt_min_header = 92;
constexpr std::uint64_t gpt_min_entry = 128;
constexpr std::uint64_t gpt_max_entry = 4096;
// Tools write 128 entries of 128 bytes; anything past 1 MiB of entries is
// not a table anyone wrote.
constexpr std::uint64_t max_gpt_array_bytes = 1 << 20;

std::uint32_t crc32_with_field_cleared(std::span<const std::uint8_t> bytes, std::size_t field)
{
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(field), 4, std::uint8_t{0});
    return carve_detail::crc32_update(0, copy);
}

struct GptTable {
    std::uint64_t block = 0;  // bytes per block
    std::vector<std::uint8_t> entries;
    std::uint64_t entry_size = 0;
};

// The header in block header_block and its entry array, or nothing when
// either fails a check or cannot be read.
std::optional<GptTable> read_gpt_copy(BlockSource& source, std::uint64_t block, std::uint64_t header_block)
{
    const std::uint64_t total_blocks = source.size() / block;
    if (header_block >= total_blocks) return std::nullopt;
    std::vector<std::uint8_t> header(block);
    if (!source.read_at(header_block * block, header).has_value()) return std::nullopt;
    LeReader r{header};
    if (std::memcmp(header.data(), "EFI PART", 8) != 0) return std::nullopt;
    const std::uint64_t header_size = r.u32(12);
    if (header_size < gpt_min_header || header_size > block) return std::nullopt;
    if (crc32_with_field_cleared(std::span<const std::uint8_t>(header).first(header_size), 16) != r.u32(16)) return std::nullopt;
    if (r.u64(24) != header_block) return std::nullopt;
    const std::uint64_t array_block = r.u64(72);
    const std::uint64_t count = r.u32(80);
    const std::uint64_t entry_size = r.u32(84);
    if (entry_size < gpt_min_entry || entry_size > gpt_max_entry || !is_power_of_two(entry_size / gpt_min_entry)
        || entry_size % gpt_min_entry != 0) {
        return std::nullopt;
    }
    const std::uint64_t array_bytes = count * entry_size;  // both 32-bit
    if (array_bytes > max_gpt_array_bytes || array_block == 0 || array_block >= total_blocks
        || array_bytes > (total_blocks - array_block) * block) {
        return std::nullopt;
    }
    GptTable table{block, std::vector<std::uint8_t>(array_bytes), entry_size};
    if (!source.read_at(array_block * block, table.entries).has_value()) return std::nullopt;
    if (carve_detail::crc32_update(0, table.entries) != r.u32(88)) return std::nullopt;
    return table;
}

// The primary table, else the backup at the disk's end; 512-byte blocks are
// tried before 4 KiB ones.
std::optional<GptTable> read_gpt(BlockSource& source)
{
    for (const std::uint64_t block : {std::uint64_t{512}, std::uint64_t{4096}}) {
        if (auto primary = read_gpt_copy(source, block, 1)) return primary;
        const std::uint64_t total_blocks = source.size() / block;
        if (total_blocks < 2) continue;
        if (auto backup = read_gpt_copy(source, block, total_blocks - 1)) return backup;
    }
    return std::nullopt;
}

Status add_gpt_volumes(BlockSource& source, const GptTable& table, std::uint64_t total_sectors, std::vector<Volume>& volumes)
{
    const std::uint64_t per_block = table.block / sector_size;
    const std::uint64_t count = table.entries.size() / table.entry_size;
    for (std::uint64_t i = 0; i < count; ++i) {
        LeReader entry{std::span<const std::uint8_t>(table.entries).subspan(i * table.entry_size, table.entry_size)};
        const bool used = entry.u64(0) != 0 || entry.u64(8) != 0;
        const std::uint64_t first = entry.u64(32);
        const std::uint64_t last = entry.u64(40);
        // Checked against the disk's size first, so the products below fit.
        if (!used || first == 0 || last < first || last >= total_sectors / per_block) continue;
        const std::uint64_t start = first * per_block;
        if (listed(volumes, start)) continue;
        QV_TRY(const Sector boot, source.read_sector(start));
        volumes.push_back(Volume{i, start, (last - first + 1) * per_block, identify_boot_sector(boot), Scheme::gpt});
    }
    return {};
}

// The search for volumes whose table is gone. Partitioning tools start volumes
// at multiples of 2048 sectors (1 MiB) or, on old disks, of 63; a backup boot
// sector sits 6 sectors into a FAT32 volume, 12 into an exFAT one, and in the
// last sector of an NTFS one, which ends just before such a multiple or at the
// disk's end.
constexpr std::uint64_t search_bytes = 256 << 20;
constexpr std::uint64_t search_chunk_bytes = 1 << 20;
constexpr std::size_t max_found_volumes = 64;

bool aligned(std::uint64_t lba) { return lba % 2048 == 0 || lba % 63 == 0; }

// The file system and size in 512-byte sectors that a boot sector announces,
// when its geometry is possible.
std::optional<std::pair<FileSystem, std::uint64_t>> search_boot(const std::uint8_t* bytes)
{
    Sector s;
    std::copy_n(bytes, sector_size, s.begin());
    if (!has_boot_signature(s)) return std::nullopt;
    const auto label = match_label(s);
    if (!label) return std::nullopt;
    LeReader r{s};
    const std::uint64_t bytes_per_sector = r.u16(11);
    const bool sector_ok = bytes_per_sector >= 512 && bytes_per_sector <= 4096 && is_power_of_two(bytes_per_sector);
    std::uint64_t sectors = 0;
    switch (*label) {
    case FileSystem::ntfs:
        // The count leaves out the backup boot sector after it.
        if (!sector_ok || r.u64(40) == 0 || r.u64(40) > (std::uint64_t{1} << 40)) return std::nullopt;
        sectors = (r.u64(40) + 1) * (bytes_per_sector / sector_size);
        break;
    case FileSystem::exfat: {
        const unsigned shift = r.u8(108);
        if (shift < 9 || shift > 12 || r.u8(109) > 25 - shift || r.u64(72) == 0 || r.u64(72) > (std::uint64_t{1} << 40))
            return std::nullopt;
        sectors = r.u64(72) << (shift - 9);
        break;
    }
    default: {
        const std::uint64_t total = r.u16(19) != 0 ? r.u16(19) : r.u32(32);
        if (!sector_ok || !is_power_of_two(r.u8(13)) || r.u16(14) == 0 || r.u8(16) == 0 || r.u8(16) > 4 || total == 0) {
            return std::nullopt;
        }
        sectors = total * (bytes_per_sector / sector_size);
    }
    }
    return std::pair{*label, sectors};
}

void search_volumes(BlockSource& source, std::uint64_t total_sectors, std::vector<Volume>& found)
{
    const auto inside_found = [&](std::uint64_t lba) {
        return std::any_of(found.begin(), found.end(),
                           [&](const Volume& v) { return lba >= v.start_lba && lba - v.start_lba < v.sector_count; });
    };
    const auto add = [&](std::uint64_t start, std::uint64_t boot, FileSystem fs, std::uint64_t sectors) {
        if (found.size() >= max_found_volumes || start >= total_sectors || inside_found(start)) return;
        Volume v{found.size(), start, std::min(sectors, total_sectors - start), fs, Scheme::search};
        if (boot != start) v.backup_boot_lba = boot;
        found.push_back(v);
    };
    // Looks at sector lba as a first sector and as each kind of backup.
    const auto examine = [&](std::uint64_t lba, const std::uint8_t* bytes) {
        if (inside_found(lba)) return;
        const auto boot = search_boot(bytes);
        if (!boot) return;
        const auto [fs, sectors] = *boot;
        if (aligned(lba)) return add(lba, lba, fs, sectors);
        if (lba >= 6 && aligned(lba - 6) && (fs == FileSystem::fat32)) return add(lba - 6, lba, fs, sectors);
        if (lba >= 12 && aligned(lba - 12) && fs == FileSystem::exfat) return add(lba - 12, lba, fs, sectors);
        if (fs == FileSystem::ntfs && (aligned(lba + 1) || lba + 1 == total_sectors) && sectors - 1 <= lba) {
            add(lba - (sectors - 1), lba, fs, sectors);
        }
    };
    const std::uint64_t end = std::min(source.size() / sector_size * sector_size, search_bytes);
    std::vector<std::uint8_t> chunk(search_chunk_bytes);
    for (std::uint64_t at = 0; at < end; at += search_chunk_bytes) {
        const std::span<std::uint8_t> piece(chunk.data(), std::min(search_chunk_bytes, end - at));
        // A chunk that cannot be read holds nothing to find.
        if (!source.read_at(at, piece).has_value()) continue;
        for (std::uint64_t off = 0; off < piece.size(); off += sector_size) examine((at + off) / sector_size, piece.data() + off);
    }
    // An NTFS volume at the disk's end keeps its backup in the disk's last sector.
    if (total_sectors > search_bytes / sector_size) {
        Sector last;
        if (source.read_at((total_sectors - 1) * sector_size, last).has_value()) examine(total_sectors - 1, last.data());
    }
    std::sort(found.begin(), found.end(), [](const Volume& a, const Volume& b) { return a.start_lba < b.start_lba; });
    for (std::size_t i = 0; i < found.size(); ++i) found[i].index = i;
}

}  // namespace

const char* scheme_name(Scheme scheme)
{
    switch (scheme) {
    case Scheme::none: return "none";
    case Scheme::mbr: return "mbr";
    case Scheme::gpt: return "gpt";
    case Scheme::ebr: return "ebr";
    case Scheme::search: return "search";
    case Scheme::unrecognised: break;
    }
    return "unrecognised";
}

const char* file_system_name(FileSystem file_system)
{
    switch (file_system) {
    case FileSystem::exfat: return "exFAT";
    case FileSystem::fat32: return "FAT32";
    case FileSystem::fat16: return "FAT16";
    case FileSystem::fat12: return "FAT12";
    case FileSystem::ntfs: return "NTFS";
    case FileSystem::unknown: break;
    }
    return "unknown";
}

FileSystem identify_boot_sector(const Sector& sector)
{
    if (!has_boot_signature(sector)) return FileSystem::unknown;
    return match_label(sector).value_or(FileSystem::unknown);
}

namespace {

Result<Layout> read_tables(BlockSource& source)
{
    const std::uint64_t total_sectors = source.size() / sector_size;
    QV_TRY(const Sector first, source.read_sector(0));

    Layout layout;
    if (!has_boot_signature(first)) {
        // A cleared sector 0 in front of a GPT whose headers survive.
        if (const auto gpt = read_gpt(source)) {
            layout.scheme = Scheme::gpt;
            QV_CHECK(add_gpt_volumes(source, *gpt, total_sectors, layout.volumes));
        }
        return layout;
    }

    // A file system written from sector 0 wins over whatever bytes 446..509 hold.
    if (const auto whole = match_label(first)) {
        layout.scheme = Scheme::none;
        layout.volumes.push_back(Volume{0, 0, total_sectors, *whole, Scheme::none});
        return layout;
    }

    layout.scheme = Scheme::mbr;
    std::vector<Volume> logical;
    for (std::uint64_t slot = 0; slot < 4; ++slot) {
        const MbrEntry entry = mbr_entry(first, slot);
        if (entry.type == 0) continue;
        if (entry.type == gpt_protective_type) {
            layout.scheme = Scheme::gpt;
            continue;
        }
        if (entry.start == 0 || entry.count == 0) continue;
        // Both fit in 32 bits, so the sum cannot overflow.
        if (entry.start + entry.count > total_sectors) continue;
        // Entries that start at the same sector describe one volume: it is
        // listed, read and scanned once, under the first slot naming it.
        if (listed(layout.volumes, entry.start)) continue;
        if (is_extended(entry.type)) {
            // The extended entry itself is a container, not a volume; it is
            // listed (and so carved) only when its chain gives no volume.
            const std::size_t before = logical.size();
            QV_CHECK(add_logical_volumes(source, entry.start, total_sectors, logical, layout.volumes));
            if (logical.size() > before) continue;
        }
        // The type byte is ignored: the partition's first sector decides.
        QV_TRY(const Sector boot, source.read_sector(entry.start));
        layout.volumes.push_back(Volume{slot, entry.start, entry.count, identify_boot_sector(boot), Scheme::mbr});
    }
    for (Volume& v : logical) {
        if (!listed(layout.volumes, v.start_lba)) layout.volumes.push_back(v);
    }

    // A hybrid MBR lists some volumes in both tables: the MBR's entry is kept
    // and the GPT entry starting at the same sector is dropped.
    if (layout.scheme == Scheme::gpt) {
        if (const auto gpt = read_gpt(source)) {
            QV_CHECK(add_gpt_volumes(source, *gpt, total_sectors, layout.volumes));
        }
    }
    return layout;
}

}  // namespace

Result<Layout> read_layout(BlockSource& source)
{
    QV_TRY(Layout layout, read_tables(source));
    if (layout.volumes.empty()) search_volumes(source, source.size() / sector_size, layout.volumes);
    return layout;
}

}  // namespace qv
