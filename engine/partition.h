// How a disk is divided: a whole-disk file system, an MBR, a GPT disk's
// protective MBR, or nothing recognisable.
#pragma once

#include "device.h"

#include <cstdint>
#include <vector>

namespace qv {

// The scheme of a whole disk, and the table a volume came from: ebr for a
// logical volume inside an extended MBR entry.
enum class Scheme { none, mbr, gpt, unrecognised, ebr };
enum class FileSystem { exfat, fat32, fat16, ntfs, fat12, unknown };

struct Volume {
    std::uint64_t index = 0;         // MBR slot 0..3, GPT entry number, 4 + n for the n-th logical volume; 0 for a whole-disk file system
    std::uint64_t start_lba = 0;     // 512-byte sectors from the start of the source
    std::uint64_t sector_count = 0;  // 512-byte sectors
    FileSystem file_system = FileSystem::unknown;
    Scheme scheme = Scheme::none;    // the table that described it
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

// Reads sector 0, the GPT headers and entry arrays of a disk whose MBR is
// protective, the extended boot records of extended MBR entries, and the
// first sector of each volume they list.
Result<Layout> read_layout(BlockSource& source);

}  // namespace qv
