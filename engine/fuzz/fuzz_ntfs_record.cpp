// Any bytes as one NTFS file record (1, 2 or 4 KiB, chosen by the first
// byte) and as mapping pairs.
#include "ntfs.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::size_t record_size = std::size_t{1024} << (data[0] % 3);
    std::vector<std::uint8_t> record(data + 1, data + size);
    record.resize(record_size);
    (void)qv::parse_record(record);
    (void)qv::decode_runs(std::span<const std::uint8_t>(data + 1, size - 1), data[0]);
    return 0;
}
