// One block device as the system describes it, before any judgement: the
// inventory is computed from a list of these, so it can be tested on records
// made by hand. Whatever could not be read is absent.
#pragma once

#include "DiskFacts.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace quorvik {

struct DiskDescription {
    std::optional<QString> mediaKernelName;     // kernel name: sdb, sdb1, loop3p2
    std::optional<bool> mediaWhole;          // a whole disk, not a partition
    std::optional<std::int64_t> mediaSize;   // bytes
    // What the partition's type code says it holds; what the volume's own
    // first sectors say (volumeKind) decides over it.
    std::optional<FileSystemKind> partitionHint;
    std::optional<QString> mediaName;
    std::optional<bool> mediaEncrypted;
    std::optional<QString> deviceVendor;
    std::optional<QString> deviceModel;
    std::optional<Connection> deviceConnection;   // how it is attached; deviceInternal decides over it
    std::optional<bool> deviceInternal;
    std::optional<FileSystemKind> volumeKind;
    std::optional<QString> volumeName;
    std::optional<QString> volumePath;       // mount point
    std::optional<MediumKind> medium;

    bool operator==(const DiskDescription&) const = default;
};

} // namespace quorvik
