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
    using K = qv::CarveKind;
    constexpr K kinds[] = {K::Jpeg,      K::Png,      K::Gif,    K::Pdf,  K::IsoMedia, K::Zip,      K::Ole,    K::Tiff,
                           K::QuickTime, K::Riff,     K::Mp3,    K::Flac, K::Ogg,      K::Matroska, K::MpegTs, K::MpegPs,
                           K::Bmp,       K::SevenZip, K::Sqlite, K::Raf,  K::Mrw,      K::Gzip};
    for (const qv::CarveKind kind : kinds) {
        qv::Window window{source, 0, size};
        qv::Reader reader{window};
        (void)qv::measure(kind, reader);
    }
    (void)qv::identify(std::span<const std::uint8_t>(data, size < 16 ? size : 16));

    const std::uint64_t half = size / 2;
    const std::vector<qv::Extent> extents{{half, size - half}, {0, half}};
    for (const char* name :
         {"a.jpg",  "a.png", "a.gif", "a.pdf", "a.mp4", "a.docx", "a.doc", "a.tif",    "a.mov", "a.wav", "a.mp3",
          "a.flac", "a.ogg", "a.mkv", "a.mts", "a.mpg", "a.bmp",  "a.7z",  "a.sqlite", "a.raf", "a.mrw", "a.gz"}) {
        const qv::FoundFile file{name, size, extents};
        (void)qv::passes_format_check(source, file);
    }
    return 0;
}
