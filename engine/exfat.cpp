#include "exfat.h"

namespace qv {

// No reader yet: the driver carves these volumes instead.
Result<ExFat> ExFat::open(BlockSource&, std::uint64_t, std::uint64_t) { return EngineError::kind(ErrorKind::unsupported); }

Result<std::vector<FoundFile>> ExFat::scan_and_carve() { return EngineError::kind(ErrorKind::unsupported); }

}  // namespace qv
