// Any bytes as exFAT folder data or a piece of the heap: File, Stream
// Extension and File Name entries in any order and any state.
#include "exfat.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    for (const qv::exfat::EntrySet& set : qv::exfat::parse_sets(std::span<const std::uint8_t>(data, size))) {
        // A set starts with its File entry, 32-byte aligned, inside the buffer.
        if (set.offset % 32 != 0 || set.offset + 32 > size) __builtin_trap();
    }
    return 0;
}
