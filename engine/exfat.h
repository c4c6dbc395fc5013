// The exFAT scanner: deleted and orphaned files from the volume's metadata,
// with the volume's free space carved in the same pass.
#pragma once

#include "device.h"
#include "found.h"

#include <cstdint>
#include <vector>

namespace qv {

class ExFat {
public:
    // Reads nothing outside the volume [start_lba, start_lba + sector_count).
    static Result<ExFat> open(BlockSource& source, std::uint64_t start_lba, std::uint64_t sector_count);
    Result<std::vector<FoundFile>> scan_and_carve();
};

}  // namespace qv
