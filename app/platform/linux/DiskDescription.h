// One block device as the system describes it, before any judgement: the
// inventory is computed from a list of these, so it can be tested on records
// made by hand. Whatever could not be read is absent.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace quorvik {

struct DiskDescription {
    std::optional<QString> mediaBSDName;     // kernel name: sdb, sdb1, loop3p2
    std::optional<bool> mediaWhole;          // a whole disk, not a partition
    std::optional<std::int64_t> mediaSize;   // bytes
    std::optional<QString> mediaPath;
    std::optional<QString> mediaContent;     // partition type: GPT GUID in upper case or an MBR type name
    std::optional<QString> mediaName;
    std::optional<bool> mediaEncrypted;
    std::optional<QString> deviceVendor;
    std::optional<QString> deviceModel;
    std::optional<QString> deviceProtocol;   // "USB", "Secure Digital", "Thunderbolt", "Disk Image"
    std::optional<bool> deviceInternal;
    std::optional<QString> volumeKind;       // "msdos", "exfat", "ntfs", "apfs", "hfs" or another type
    std::optional<QString> volumeType;       // "MS-DOS FAT32", "MS-DOS FAT16", "MS-DOS FAT12"
    std::optional<QString> volumeName;
    std::optional<QString> volumePath;       // mount point
    std::optional<QString> mediumType;       // "Solid State" or "Rotational"

    bool operator==(const DiskDescription&) const = default;
};

} // namespace quorvik
