// Any bytes as a disk, scanned whole: layout, every scanner, carving, the
// content check and the listing document.
#include "found.h"
#include "scan.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qv::MemSource source{std::vector<std::uint8_t>(data, data + size)};
    auto files = qv::scan_source(source);
    if (files.has_value()) (void)qv::files_json(*files);
    return 0;
}
