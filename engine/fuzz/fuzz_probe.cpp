// Any bytes as a disk: reading the partition layout must answer or fail
// cleanly, never fault.
#include "partition.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qv::MemSource source{std::vector<std::uint8_t>(data, data + size)};
    (void)qv::read_layout(source);
    return 0;
}
