// save_bench: what saving found files costs, in figures.
//
//   save_bench [WORK_DIR]     (default /tmp/qv-save-bench; emptied first)
//
// 1. 50,000 files of 16 KiB in 500 folders, copied out of an image file.
// 2. 12,000 files of one name in one folder, with one saver (one session).
// 3. One 256 MiB file of which three quarters are runs without stored data:
//    time, and the bytes the destination allocated for it.
// Not part of the test suite.
#include "found.h"

#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv)
{
    const std::filesystem::path work = argc > 1 ? argv[1] : "/tmp/qv-save-bench";
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    const std::string image_path = (work / "disk.img").string();
    {
        // The block ends with the file closed, so all 64 MiB are flushed before the image is
        // opened for reading.
        std::FILE* f = std::fopen(image_path.c_str(), "wb");
        if (f == nullptr) return 1;
        std::vector<char> chunk(1 << 20);
        // The multiplication binds before the shift, and the cast keeps the low byte, so each byte
        // is bits 24 to 31 of the product: i = 1 gives 0x9E, i = 2 gives 0x3C. This fills the
        // chunk with varied bytes instead of zeros.
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 2654435761u >> 24);
        for (int i = 0; i < 64; ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
        std::fclose(f);
    }
    auto image = qv::FileSource::open(image_path);
    if (!image.has_value()) return 1;

    {
        constexpr int files = 50000;
        const std::string out = (work / "many").string();
        // One saver serves the whole loop, so anything it remembers between files counts in the
        // figure.
        qv::Saver saver;
        const auto start = Clock::now();
        int failed = 0;
        for (int i = 0; i < files; ++i) {
            char path[64];
            // File 1234 becomes DCIM/234MEDIA/IMG_01234.JPG, and each of the 500 folders gets 100
            // files.
            std::snprintf(path, sizeof path, "DCIM/%03dMEDIA/IMG_%05d.JPG", i % 500, i);
            // The modulus keeps at + 16384 within the image. It equals 4,095 pieces of 16 KiB, so
            // file 4095 starts at offset 0 again and the same data is read about twelve times.
            const std::uint64_t at = (static_cast<std::uint64_t>(i) * 16384) % (image->size() - 16384);
            if (!saver.save(*image, qv::FoundFile{path, 16384, {{at, 16384}}}, out).has_value()) ++failed;
        }
        const double s = seconds_since(start);
        std::printf("many files:   %d files of 16 KiB in 500 folders: %.2f s, %.0f files/s, %d failed\n", files, s, files / s,
                    failed);
    }
    {
        constexpr int files = 12000;
        const std::string out = (work / "same").string();
        qv::Saver saver;
        const auto start = Clock::now();
        int failed = 0;
        for (int i = 0; i < files; ++i) {
            // Every file asks for the same name in the same folder. Trying all names from the
            // first each time would take 12,000 * 12,001 / 2 = 72,006,000 tries, which is the
            // figure to hold names_tried against.
            if (!saver.save(*image, qv::FoundFile{"SAME.TXT", 100, {{0, 100}}}, out).has_value()) ++failed;
        }
        const double s = seconds_since(start);
        std::printf("one name:     %d files named SAME.TXT: %.2f s, %llu names tried, %d failed\n", files, s,
                    static_cast<unsigned long long>(saver.names_tried()), failed);
    }
    {
        constexpr std::uint64_t mib = 1 << 20;
        std::vector<qv::Extent> extents;
        // 64 rounds of 1 MiB data and a 3 MiB hole give 256 MiB, 192 MiB of it holes. The data
        // offsets run through the 64 MiB image once.
        for (std::uint64_t i = 0; i < 64; ++i) {
            extents.push_back({i * mib % image->size(), mib});
            extents.push_back({qv::Extent::no_data, 3 * mib});
        }
        const qv::FoundFile sparse{"sparse.bin", 256 * mib, extents};
        const auto start = Clock::now();
        const auto written = qv::save_under(*image, sparse, (work / "sparse").string());
        const double s = seconds_since(start);
        struct stat st {};
        if (!written.has_value() || ::stat(written->c_str(), &st) != 0) return 1;
        // st_blocks counts units of 512 bytes whatever the file system's block size. About 64 MiB
        // means the holes took no space; about 256 MiB means they were written out.
        std::printf("sparse file:  256 MiB, 192 MiB of it holes: %.2f s, %.1f MiB allocated\n", s,
                    static_cast<double>(st.st_blocks) * 512 / mib);
    }
    std::filesystem::remove_all(work);
    return 0;
}
