// Peak memory, time and stored bytes of whole scans of volumes whose
// metadata claims far more than they hold. Each scan runs `qv-engine scan
// --peak` in a child, which reports its own peak; the stored bytes come from
// the same scan run in this process.
//
//   hostile_bench [QV_ENGINE]
#include "hostile_images.h"
#include "scan.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

// What one child run yields. The starting values stand for "not measured" and remain when the
// child fails.
struct Figures {
    long peak_kib = -1;
    double seconds = 0;
};

// Runs the tool with its listing thrown away and its stderr sent to the file note, then looks
// there for "peak " and reads the number after it. If the text holds "peak 20480", the result is
// 20480 KiB, printed later as 20.0 MiB. A child that fails leaves -1 and 0, which the table shows
// as -0.0 and 0.00.
Figures child_scan(const char* tool, const std::string& image, const std::string& note)
{
    Figures f;
    const auto start = std::chrono::steady_clock::now();
    const std::string command = std::string(tool) + " scan --peak '" + image + "' >/dev/null 2>'" + note + "'";
    if (std::system(command.c_str()) != 0) return f;
    // The time includes starting the shell and the child, but not reading the note.
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::vector<std::uint8_t> bytes = qv::test::read_file(note);
    const std::string text(bytes.begin(), bytes.end());
    const auto at = text.find("peak ");
    if (at != std::string::npos) f.peak_kib = std::atol(text.c_str() + at + 5);
    return f;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* tool = argc > 1 ? argv[1] : QV_ENGINE_TOOL;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    // Each make writes its image to the path it is given, so a new case needs a name and a writer
    // and no change to the loop.
    const Case cases[] = {
        {"FAT32 40 MiB, 2,000 claiming records", [](const std::string& p) { qv::test::write_hostile_fat(p, 2000, false); }},
        {"FAT32 40 MiB, 20,000 claiming records", [](const std::string& p) { qv::test::write_hostile_fat(p, 20000, false); }},
        {"FAT32 40 MiB, 20,000 records, lost folders", [](const std::string& p) { qv::test::write_hostile_fat(p, 20000, true); }},
        {"NTFS 64 MiB, stray records", [](const std::string& p) { qv::test::write_hostile_ntfs(p); }},
        {"exFAT, one folder of 860 k entries", [](const std::string& p) { qv::test::write_hostile_exfat(p, 860000); }},
    };
    qv::test::TempDir dir;
    std::printf("%-46s %10s %8s %8s %12s %12s %6s\n", "image", "peak MiB", "time s", "files", "stored MiB", "image MiB", "ratio");
    for (const Case& c : cases) {
        // Every case uses the same two paths in the temporary folder, so figures have to be taken
        // before the next round.
        const std::string image = dir.file("hostile.img");
        c.make(image);
        const Figures f = child_scan(tool, image, dir.file("peak.txt"));
        auto source = qv::FileSource::open(image);
        if (!source.has_value()) return 1;
        const auto files = qv::scan_source(*source);
        if (!files.has_value()) return 1;
        std::uint64_t stored = 0;
        for (const qv::FoundFile& file : *files) {
            for (const qv::Extent& e : file.extents) {
                // Holes have a length but no bytes on the image, so they are left out. With
                // extents that lie inside the image, a ratio above 1.00 means some bytes are
                // listed more than once: 60 MiB stored from a 40 MiB image gives 1.50.
                if (e.offset != qv::Extent::no_data) stored += e.length;
            }
        }
        std::printf("%-46s %10.1f %8.2f %8zu %12.1f %12.1f %6.2f\n", c.name, f.peak_kib / 1024.0, f.seconds, files->size(),
                    stored / 1048576.0, source->size() / 1048576.0,
                    static_cast<double>(stored) / static_cast<double>(source->size()));
    }
    return 0;
}
