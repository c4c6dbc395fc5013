// Any bytes as a FAT folder's records: short records, long-name runs, and
// the names and times decoded from them.
#include "fat.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);
    for (const qv::FatEntry& entry : qv::parse_entries(bytes)) {
        // Positions must point at a whole record inside the folder.
        if (entry.position % 32 != 0 || entry.position + 32 > size) __builtin_trap();
    }
    for (std::size_t at = 0; at + 32 <= size; at += 32) (void)qv::plausible_short_entry(bytes.subspan(at, 32));
    return 0;
}
