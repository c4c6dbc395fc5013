// fat_bench: what the FAT32 scanner costs, in figures.
//
//   fat_bench [WORK_DIR]      (default /tmp/qv-fat-bench; images are kept there and reused)
//
// 1. The allocation table of a 32 GB card formatted with 32 KiB clusters:
//    clusters and the bytes the scanner holds for its tables.
// 2. A 2 GiB FAT32 image with 50,000 files in 500 folders, a third of them
//    deleted: scan time beside `cat` of the same image, bytes the scan read,
//    files found. Cold runs drop the image's pages from the page cache first
//    (for this file only); warm runs read it from the cache.
//
// Needs mkfs.vfat, mtools and Python (tools/bench/make-image.sh makes the
// image). Not part of the test suite.
#include "fat.h"

#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Counts the bytes read through it.
class Counting final : public qv::BlockSource {
public:
    explicit Counting(qv::BlockSource& inner) : m_inner(inner) {}
    std::uint64_t size() const override { return m_inner.size(); }
    qv::Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) override
    {
        bytes += out.size();
        return m_inner.read_at(offset, out);
    }
    std::uint64_t bytes = 0;

private:
    qv::BlockSource& m_inner;
};

bool shell(const std::string& command)
{
    const int status = std::system(command.c_str());
    if (status != 0) std::fprintf(stderr, "fat_bench: failed (%d): %s\n", status, command.c_str());
    return status == 0;
}

// Evicts the file's pages so the next read comes from the disk.
void drop_from_cache(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

int card_table(const std::string& dir)
{
    const std::string image = dir + "/card-32GB.img";
    if (!std::filesystem::exists(image)
        && !shell("truncate -s 32000000000 " + image + " && mkfs.vfat -F 32 -s 64 " + image + " >/dev/null")) {
        return 1;
    }
    auto source = qv::FileSource::open(image);
    if (!source.has_value()) return 1;
    auto fat = qv::Fat32::open(*source, 0, source->size() / 512);
    if (!fat.has_value()) {
        std::fprintf(stderr, "fat_bench: %s\n", fat.error().text().c_str());
        return 1;
    }
    std::printf("32 GB card, 32 KiB clusters: %u clusters, tables in memory %.2f MiB (allocation table %.2f MiB)\n",
                fat->cluster_count(), mib(fat->table_memory()), mib(fat->table_entries() * 4));
    return 0;
}

// The benchmark suite's FAT32 image: 50,000 files of 1 to 40 KiB in 500
// nested folders, every third deleted.
bool make_busy_image(const std::string& image) { return shell(std::string(QV_MAKE_IMAGE) + " fat32 " + image + " 2G 50000 40"); }

int busy_image(const std::string& dir)
{
    const std::string image = dir + "/busy-2GiB.img";
    if (!std::filesystem::exists(image)) {
        std::printf("making %s (50,000 files) ...\n", image.c_str());
        std::fflush(stdout);
        if (!make_busy_image(image)) return 1;
    }
    auto file = qv::FileSource::open(image);
    if (!file.has_value()) return 1;

    const auto time_cat = [&] {
        const auto start = Clock::now();
        shell("cat " + image + " > /dev/null");
        return seconds_since(start);
    };
    struct Scan {
        double seconds = 0;
        std::uint64_t bytes = 0;
        std::size_t found = 0;
        std::size_t memory = 0;
    };
    const auto time_scan = [&] {
        Scan s;
        Counting counting{*file};
        const auto start = Clock::now();
        auto fat = qv::Fat32::open(counting, 0, file->size() / 512);
        if (!fat.has_value()) return s;
        const auto files = fat->scan_and_carve();
        s.seconds = seconds_since(start);
        s.bytes = counting.bytes;
        s.found = files.has_value() ? files->size() : 0;
        s.memory = fat->table_memory();
        return s;
    };

    drop_from_cache(image);
    const double cat_cold = time_cat();
    drop_from_cache(image);
    const Scan cold = time_scan();
    const double cat_warm = time_cat();
    const Scan warm = time_scan();

    std::printf("2 GiB image, 50,000 files, a third deleted: %zu files found, tables %.2f MiB\n", cold.found, mib(cold.memory));
    std::printf("  read by the scan: %.1f MiB of %.1f MiB image (%.3f x)\n", mib(cold.bytes), mib(file->size()),
                static_cast<double>(cold.bytes) / static_cast<double>(file->size()));
    std::printf("  cold cache: scan %.2f s, cat %.2f s\n", cold.seconds, cat_cold);
    std::printf("  warm cache: scan %.2f s, cat %.2f s\n", warm.seconds, cat_warm);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string dir = argc > 1 ? argv[1] : "/tmp/qv-fat-bench";
    std::filesystem::create_directories(dir);
    if (card_table(dir) != 0) return 1;
    return busy_image(dir);
}
