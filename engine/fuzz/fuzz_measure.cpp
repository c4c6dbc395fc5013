// Any bytes measured as every carvable kind, through a plain window and
// through a found file's extents split in two: a measurement answers or
// gives up, never reads out of bounds or runs away.
#include "carve.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qv::MemSource source{std::vector<std::uint8_t>(data, data + size)};
    constexpr qv::CarveKind kinds[] = {qv::CarveKind::Jpeg, qv::CarveKind::Png,  qv::CarveKind::Gif, qv::CarveKind::Pdf,
                                       qv::CarveKind::IsoMedia, qv::CarveKind::Zip, qv::CarveKind::Ole, qv::CarveKind::Tiff};
    for (const qv::CarveKind kind : kinds) {
        qv::Window window{source, 0, size};
        qv::Reader reader{window};
        (void)qv::measure(kind, reader);
    }
    (void)qv::identify(std::span<const std::uint8_t>(data, size < 16 ? size : 16));

    const std::uint64_t half = size / 2;
    const std::vector<qv::Extent> extents{{half, size - half}, {0, half}};
    for (const char* name : {"a.jpg", "a.png", "a.gif", "a.pdf", "a.mp4", "a.docx", "a.doc", "a.tif"}) {
        const qv::FoundFile file{name, size, extents};
        (void)qv::passes_format_check(source, file);
    }
    return 0;
}
