// exfat_bench: how long one exFAT scan with carving takes beside reading the
// same image with cat, and how much of the heap the scan reads.
//
//   exfat_bench IMAGE     scan an existing bare exFAT image
//   exfat_bench           make a 2 GiB card image (needs root: loop device and
//                         FUSE mount), fill it with files, delete half, scan it
#include "carve.h"
#include "device.h"
#include "exfat.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Counts what the scan reads, split into the heap and everything before it.
class CountingSource final : public qv::BlockSource {
public:
    // The wrapped source is held by reference, so it has to outlive this object.
    explicit CountingSource(qv::BlockSource& inner) : m_inner(inner) {}
    std::uint64_t size() const override { return m_inner.size(); }
    qv::Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) override
    {
        // The count goes up before the read is passed on, so a read that fails is counted too, at
        // the size asked for. A read is booked whole by where it starts: one that begins below the
        // heap and runs into it adds all its bytes to other_bytes.
        ++reads;
        (offset >= heap ? heap_bytes : other_bytes) += out.size();
        return m_inner.read_at(offset, out);
    }
    std::uint64_t heap = 0;
    std::uint64_t reads = 0;
    std::uint64_t heap_bytes = 0;
    std::uint64_t other_bytes = 0;

private:
    qv::BlockSource& m_inner;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// std::system gives 0 when the shell ran and the command exited with 0. A non-zero exit, a signal
// or a shell that could not start all end up as false with the command printed.
bool sh(const std::string& command)
{
    if (std::system(command.c_str()) == 0) return true;
    std::fprintf(stderr, "exfat_bench: failed: %s\n", command.c_str());
    return false;
}

// 2 GiB, 32 KiB clusters (what mkfs.exfat chooses at this size); about 1.6 GiB
// of files of 1 to 40 MiB, every other one deleted.
bool make_image(const std::string& folder, const std::string& image)
{
    // losetup and the mount in the script below need root, so this stops before a folder or image
    // is made.
    if (::geteuid() != 0) {
        std::fputs("exfat_bench: making the image needs root; pass an image instead\n", stderr);
        return false;
    }
    const std::string mnt = folder + "/mnt";
    std::filesystem::create_directories(mnt);
    // truncate sets the length without writing data, so the 2 GiB image starts out sparse. The &&
    // keeps mkfs.exfat from running on a file that could not be sized.
    if (!sh("truncate -s 2G " + image + " && mkfs.exfat " + image + " >/dev/null")) return false;
    // The trap unmounts and detaches on every exit that set -e causes, and detaching is retried 50
    // times, 0.2 s apart, as the device can stay busy after umount. Sizes follow (i * 7) % 40 + 1,
    // so 1, 8, 15 MiB and so on, and 40 files in a row use each size from 1 to 40 once, 820 MiB
    // together. The loop ends after F78 with 1,606 MiB. The first sync puts the data on the image
    // before rm takes the 40 files with an even last digit.
    const std::string script = "set -e; loop=$(losetup --find --show " + image
                             + "); "
                               "cleanup() { set +e; umount "
                             + mnt
                             + " 2>/dev/null; "
                               "for i in $(seq 50); do losetup -d $loop 2>/dev/null && break; sleep 0.2; done; }; "
                               "trap cleanup EXIT; "
                               "mount.exfat-fuse $loop "
                             + mnt + "; mkdir -p " + mnt
                             + "/DCIM; "
                               "i=0; total=0; while [ $total -lt 1600 ]; do n=$(( (i * 7) % 40 + 1 )); "
                               "head -c ${n}M /dev/urandom > "
                             + mnt
                             + "/DCIM/F$i.bin; total=$((total + n)); i=$((i + 1)); done; "
                               "sync; rm -f "
                             + mnt + "/DCIM/F*[02468].bin; sync";
    const std::string script_file = folder + "/make.sh";
    FILE* out = std::fopen(script_file.c_str(), "w");
    if (out == nullptr) return false;
    std::fputs(script.c_str(), out);
    // Closing flushes the buffered text, which has to be in the file before bash reads it.
    std::fclose(out);
    return sh("bash " + script_file);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "qv-exfat-bench";
    std::string image;
    if (argc > 1) {
        image = argv[1];
    } else {
        // Clears what a run that ended early left behind. With an image given as argument the
        // folder is not touched.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        image = (folder / "card.img").string();
        std::puts("making a 2 GiB exFAT image ...");
        if (!make_image(folder.string(), image)) return 1;
    }

    auto start = Clock::now();
    // This pass also pulls the image into the page cache, as far as memory allows, so the scan and
    // the second cat run on a warmer cache than this one did.
    if (!sh("cat '" + image + "' > /dev/null")) return 1;
    const double cat_first = seconds_since(start);

    auto file = qv::FileSource::open(image);
    if (!file.has_value()) {
        std::fprintf(stderr, "exfat_bench: %s: %s\n", image.c_str(), file.error().text().c_str());
        return 1;
    }
    // The volume reads through source, and source through *file. Declared in this order, they are
    // destroyed in reverse, so no reference outlives its target.
    CountingSource source{*file};
    start = Clock::now();
    // A bare image has no partition table, so the volume starts at 0 and its length is the whole
    // file in 512-byte sectors: 4,194,304 for 2 GiB.
    auto volume = qv::ExFat::open(source, 0, source.size() / 512);
    if (!volume.has_value()) {
        std::fprintf(stderr, "exfat_bench: %s\n", volume.error().text().c_str());
        return 1;
    }
    source.heap = volume->heap_offset();
    const auto found = volume->scan_and_carve();
    // Taken before the result is checked or printed, so the figure covers opening the volume and
    // scanning it, nothing else.
    const double scan = seconds_since(start);
    if (!found.has_value()) {
        std::fprintf(stderr, "exfat_bench: scan failed: %s\n", found.error().text().c_str());
        return 1;
    }

    start = Clock::now();
    sh("cat '" + image + "' > /dev/null");
    const double cat_again = seconds_since(start);

    const double mib = 1024.0 * 1024.0;
    // Both factors are turned into double first, so the product cannot wrap in integer arithmetic.
    const double heap = static_cast<double>(volume->cluster_count()) * static_cast<double>(volume->cluster_size());
    std::printf("image            %.0f MiB, cluster %llu KiB, heap %.0f MiB\n", static_cast<double>(source.size()) / mib,
                static_cast<unsigned long long>(volume->cluster_size() / 1024), heap / mib);
    std::printf("found            %zu files\n", found->size());
    // A factor of 1.000 means as many bytes were read as the heap holds; more than that means some
    // were read again.
    std::printf("heap read        %.1f MiB (%.3f x the heap)\n", static_cast<double>(source.heap_bytes) / mib,
                static_cast<double>(source.heap_bytes) / heap);
    std::printf("other reads      %.1f KiB; %llu reads in all\n", static_cast<double>(source.other_bytes) / 1024,
                static_cast<unsigned long long>(source.reads));
    std::printf("cat (first)      %.2f s\n", cat_first);
    std::printf("scan_and_carve   %.2f s  (%.0f MiB/s)\n", scan, static_cast<double>(source.size()) / mib / scan);
    std::printf("cat (again)      %.2f s  (%.0f MiB/s)\n", cat_again, static_cast<double>(source.size()) / mib / cat_again);
    if (argc <= 1) std::filesystem::remove_all(folder);
    return 0;
}
