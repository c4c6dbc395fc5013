// How a disk is divided: a whole-disk file system, an MBR, a GPT disk's
// protective MBR, or nothing recognisable.
#pragma once

#include "device.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace qv {

// The scheme of a whole disk, and the table a volume came from: ebr for a
// logical volume inside an extended MBR entry.
// search for a volume found by its boot sector after the table was lost.
enum class Scheme {
    none,
    mbr,
    gpt,
    unrecognised,
    ebr,
    search
};
enum class FileSystem {
    exfat,
    fat32,
    fat16,
    ntfs,
    fat12,
    unknown
};

struct Volume {
    std::uint64_t index =
        0;  // MBR slot 0..3, GPT entry number, 4 + n for the n-th logical volume; 0 for a whole-disk file system
    std::uint64_t start_lba = 0;  // 512-byte sectors from the start of the source
    std::uint64_t sector_count = 0;  // 512-byte sectors
    FileSystem file_system = FileSystem::unknown;
    Scheme scheme = Scheme::none;  // the table that described it
    // Where its boot sector was read: the volume's first sector, or a
    // backup copy when the search found the first sector gone.
    std::optional<std::uint64_t> backup_boot_lba;
};

struct Layout {
    std::vector<Volume> volumes;
    Scheme scheme = Scheme::unrecognised;
};

const char* scheme_name(Scheme scheme);
const char* file_system_name(FileSystem file_system);

// What a boot sector announces; unknown when it carries no signature or no
// recognised label.
FileSystem identify_boot_sector(const Sector& sector);

// When no table gives a volume (sector 0 cleared, or a GPT whose both headers
// are gone), the disk's first sectors are searched for the boot sectors of
// volumes the table described, at the alignments partitioning tools use.
// Reads sector 0, the GPT headers and entry arrays of a disk whose MBR is
// protective, the extended boot records of extended MBR entries, and the
// first sector of each volume they list.
Result<Layout> read_layout(BlockSource& source);

}  // namespace qv
