// Putting a carved file back together when it was written in pieces: the
// content itself says where a piece stops being the file and which of the
// following free blocks carries on with it.
#pragma once

#include "carve.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace qv {

// Where the pieces of a file may lie: block positions start + k * step below
// end whose block is_free says is unallocated, outside the claimed ranges
// (pieces already given to other files, sorted by offset).
struct JoinArea {
    BlockSource& source;
    std::uint64_t start = 0;
    std::uint64_t step = 1;
    std::uint64_t end = 0;
    FreeTest is_free;
    const std::vector<Extent>& claimed;
    // Bytes of coded data the searches may still decode, shared by every
    // join of one carver: what each join decodes is taken from it.
    std::uint64_t& budget;
};

// The pieces of a JPEG starting at at whose coded data breaks off at a block
// boundary: the first piece from at, then each continuing piece, the last
// one cut after the end-of-image marker. Nothing when the image decodes
// whole without a join, when its coding is one the decoder does not follow
// (progressive, arithmetic, several scans), or when no bounded search finds
// pieces with which every block decodes up to the end-of-image marker.
std::optional<std::vector<Extent>> join_jpeg(JoinArea& area, std::uint64_t at);

}  // namespace qv
