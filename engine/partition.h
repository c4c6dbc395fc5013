// How a disk is divided: a whole-disk file system, an MBR, a GPT disk's
// protective MBR, or nothing recognisable.
#pragma once

#include "device.h"

#include <cstdint>
#include <vector>

namespace qv {

enum class Scheme { none, mbr, gpt, unrecognised };
enum class FileSystem { exfat, fat32, fat16, ntfs, unknown };

struct Volume {
    std::uint64_t index = 0;         // MBR slot 0..3; 0 for a whole-disk file system
    std::uint64_t start_lba = 0;     // 512-byte sectors from the start of the source
    std::uint64_t sector_count = 0;  // 512-byte sectors
    FileSystem file_system = FileSystem::unknown;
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

// Reads sector 0 and the first sector of each usable MBR entry, nothing else.
Result<Layout> read_layout(BlockSource& source);

}  // namespace qv
