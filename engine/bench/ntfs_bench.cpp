// Scan time and peak memory of the NTFS scanner on one image, beside the
// time of reading the same image sequentially. Not a test: it prints figures.
//   ntfs_bench IMAGE
#include "ntfs.h"
#include "scan.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Exits with 2 for wrong usage and 1 when opening, reading or the NTFS scan fails. The sequential
// read goes first and fills the page cache, so the scans after it may find much of the image in
// memory.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: ntfs_bench IMAGE\n");
        return 2;
    }
    auto source = qv::FileSource::open(argv[1]);
    if (!source.has_value()) {
        std::fprintf(stderr, "%s\n", source.error().text().c_str());
        return 1;
    }

    // Sequential read of the whole image in 4 MiB pieces: what cat does.
    auto start = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> buffer(4u << 20);
    for (std::uint64_t at = 0; at < source->size(); at += buffer.size()) {
        // The last piece is cut to what remains, so no read goes past the end: a 10 MiB image is
        // read as 4, 4 and 2 MiB.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), source->size() - at));
        if (!source->read_at(at, std::span(buffer.data(), n)).has_value()) return 1;
    }
    const double read_time = seconds_since(start);

    // The clock restarts before open, so the scan time includes reading the volume's own
    // description.
    start = std::chrono::steady_clock::now();
    auto volume = qv::Ntfs::open(*source, 0, source->size() / 512);
    if (!volume.has_value()) {
        std::fprintf(stderr, "%s\n", volume.error().text().c_str());
        return 1;
    }
    auto found = volume->scan_and_carve();
    const double ntfs_time = seconds_since(start);
    if (!found.has_value()) {
        std::fprintf(stderr, "%s\n", found.error().text().c_str());
        return 1;
    }
    // Indexed by the numeric value of origin, so the enumerators have to stay within 0 to 2 and in
    // the order the printf names them: deleted, orphaned, carved.
    std::size_t counts[3] = {};
    for (const qv::FoundFile& file : *found) ++counts[static_cast<int>(file.origin)];

    start = std::chrono::steady_clock::now();
    // The first result is still held while this scan runs, so the peak below can include both
    // listings. A failure here does not end the run; it prints as 0 files.
    auto whole = qv::scan_source(*source);
    const double driver_time = seconds_since(start);

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in KiB and is the highest value since the process started, so it
    // covers the read buffer and both scans.
    std::printf("image: %s, %.0f MiB\n", argv[1], static_cast<double>(source->size()) / (1 << 20));
    std::printf("sequential read (4 MiB pieces): %.2f s\n", read_time);
    std::printf("NTFS scan_and_carve: %.2f s (%zu deleted, %zu orphaned, %zu carved)\n", ntfs_time, counts[0], counts[1],
                counts[2]);
    std::printf("scan_source (with content checks and sort): %.2f s, %zu files\n", driver_time,
                whole.has_value() ? whole->size() : 0);
    std::printf("peak resident memory: %ld MiB\n", usage.ru_maxrss / 1024);
    return 0;
}
