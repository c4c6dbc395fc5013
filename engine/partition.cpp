#include "partition.h"

#include <algorithm>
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
// the jump byte; FAT12 and labels elsewhere are not recognised.
std::optional<FileSystem> match_label(const Sector& s)
{
    if (bytes_equal(s, 3, "NTFS    ")) return FileSystem::ntfs;
    if (bytes_equal(s, 3, "EXFAT   ")) return FileSystem::exfat;
    const bool jump = s[0] == 0xE9 || s[0] == 0xEB;
    if (jump && bytes_equal(s, 82, "FAT32   ")) return FileSystem::fat32;
    if (jump && bytes_equal(s, 54, "FAT16")) return FileSystem::fat16;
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

bool listed(const Layout& layout, std::uint64_t start_lba)
{
    return std::any_of(layout.volumes.begin(), layout.volumes.end(), [&](const Volume& v) { return v.start_lba == start_lba; });
}

}  // namespace

const char* scheme_name(Scheme scheme)
{
    switch (scheme) {
    case Scheme::none: return "none";
    case Scheme::mbr: return "mbr";
    case Scheme::gpt: return "gpt";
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

Result<Layout> read_layout(BlockSource& source)
{
    const std::uint64_t total_sectors = source.size() / sector_size;
    QV_TRY(const Sector first, source.read_sector(0));

    Layout layout;
    if (!has_boot_signature(first)) return layout;

    // A file system written from sector 0 wins over whatever bytes 446..509 hold.
    if (const auto whole = match_label(first)) {
        layout.scheme = Scheme::none;
        layout.volumes.push_back(Volume{0, 0, total_sectors, *whole});
        return layout;
    }

    layout.scheme = Scheme::mbr;
    for (std::uint64_t slot = 0; slot < 4; ++slot) {
        LeReader entry{std::span<const std::uint8_t>(first).subspan(mbr_table + slot * mbr_entry_size, mbr_entry_size)};
        const std::uint8_t type = entry.u8(4);
        const std::uint64_t start = entry.u32(8);
        const std::uint64_t count = entry.u32(12);
        if (type == 0) continue;
        if (type == gpt_protective_type) {
            layout.scheme = Scheme::gpt;
            continue;
        }
        if (start == 0 || count == 0) continue;
        // Both fit in 32 bits, so the sum cannot overflow.
        if (start + count > total_sectors) continue;
        // Entries that start at the same sector describe one volume: it is
        // listed, read and scanned once, under the first slot naming it.
        if (listed(layout, start)) continue;
        // The type byte is ignored: the partition's first sector decides.
        QV_TRY(const Sector boot, source.read_sector(start));
        layout.volumes.push_back(Volume{slot, start, count, identify_boot_sector(boot)});
    }
    return layout;
}

}  // namespace qv
