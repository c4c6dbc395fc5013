#include "ntfs.h"

namespace qv {

// No reader yet: the driver carves these volumes instead.
Result<Ntfs> Ntfs::open(BlockSource&, std::uint64_t, std::uint64_t) { return EngineError::kind(ErrorKind::unsupported); }

Result<std::vector<FoundFile>> Ntfs::scan_and_carve() { return EngineError::kind(ErrorKind::unsupported); }

}  // namespace qv
