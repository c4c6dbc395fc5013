#include "fat.h"

namespace qv {

// No reader yet: the driver carves these volumes instead.
Result<Fat32> Fat32::open(BlockSource&, std::uint64_t, std::uint64_t) { return EngineError::kind(ErrorKind::unsupported); }

Result<std::vector<FoundFile>> Fat32::scan_and_carve() { return EngineError::kind(ErrorKind::unsupported); }

}  // namespace qv
