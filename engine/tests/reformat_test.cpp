// Cards quick-formatted again, by a camera or a computer, with another file
// system or another cluster size: the old files stay in what is now free
// space, off the new volume's cluster grid, and the old volume's metadata
// may still lie there with its own geometry. Made by the real tools.
#include "scan.h"
#include "support.h"

#include <cstring>
#include <iostream>
#include <map>

namespace qv {
namespace {

using test::FuseMount;
using test::run;
using test::TempDir;

bool is_root() { return ::geteuid() == 0; }

// Made once per run and kept until it ends.
TempDir& store()
{
    static TempDir dir;
    return dir;
}

struct Media {
    std::string name;
    std::string local;  // the file as the tools made it
    std::vector<std::uint8_t> bytes;
};

// Photos of a few sizes and two short videos, as a camera card holds them.
const std::vector<Media>& media()
{
    static const std::vector<Media> made = [] {
        std::vector<Media> out;
        TempDir& dir = store();
        for (int i = 0; i < 24; ++i) {
            Media m;
            m.name = "IMG_" + std::to_string(1000 + i) + ".JPG";
            m.local = dir.file(m.name);
            const int width = 160 + 40 * (i % 9);
            run("convert -size " + std::to_string(width) + "x" + std::to_string(width * 3 / 4) + " -seed " + std::to_string(i + 1)
                + " plasma:fractal -quality 90 " + m.local);
            out.push_back(std::move(m));
        }
        for (int i = 0; i < 2; ++i) {
            Media m;
            m.name = "MVI_" + std::to_string(2000 + i) + ".MP4";
            m.local = dir.file(m.name);
            run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=duration=" + std::to_string(2 + i)
                + ":size=320x240:rate=15 -c:v mpeg4 -q:v 3 " + m.local);
            out.push_back(std::move(m));
        }
        for (Media& m : out) m.bytes = test::read_file(m.local);
        return out;
    }();
    return made;
}

enum class Fs {
    fat32,
    exfat,
    ntfs
};

struct Format {
    Fs fs;
    std::uint32_t cluster_bytes;
};

std::string format_command(const Format& f, const std::string& image)
{
    const std::string size = std::to_string(f.cluster_bytes);
    switch (f.fs) {
    case Fs::fat32: return "mkfs.vfat -F 32 -s " + std::to_string(f.cluster_bytes / 512) + " " + image;
    case Fs::exfat: return "mkfs.exfat -c " + size + " " + image;
    case Fs::ntfs: return "mkntfs -q -F -Q -c " + size + " " + image;
    }
    return "false";
}

// Bytes written first, so that the media lie beyond what a new file system
// of any of these kinds writes when it is made (its tables and bitmap).
const std::string& filler()
{
    static const std::string path = [] {
        const std::string file = store().file("FILLER.BIN");
        test::write_file(file, test::random_bytes(16 << 20, 99));
        return file;
    }();
    return path;
}

// Fills a freshly made volume with the media, in a camera's folder.
void fill(const Format& f, const std::string& image)
{
    if (f.fs == Fs::fat32) {
        const std::string mtools = "MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 TZ=UTC ";
        run(mtools + "mcopy -i " + image + " " + filler() + " ::/FILLER.BIN");
        run(mtools + "mmd -i " + image + " ::/DCIM");
        run(mtools + "mmd -i " + image + " ::/DCIM/100CAMRA");
        for (const Media& m : media()) run(mtools + "mcopy -i " + image + " " + m.local + " ::/DCIM/100CAMRA/" + m.name);
        return;
    }
    FuseMount mount(image, f.fs == Fs::exfat ? "mount.exfat-fuse" : "ntfs-3g", store().file("mnt"));
    ASSERT_TRUE(mount.mounted()) << image;
    std::filesystem::copy_file(filler(), mount.path("FILLER.BIN"));
    std::filesystem::create_directories(mount.path("DCIM/100CAMRA"));
    for (const Media& m : media()) std::filesystem::copy_file(m.local, mount.path("DCIM/100CAMRA/" + m.name));
}

bool holds(const std::vector<std::uint8_t>& image, const std::vector<std::uint8_t>& bytes)
{
    return ::memmem(image.data(), image.size(), bytes.data(), bytes.size()) != nullptr;
}

TEST(Reformatted, OldFilesComeBackOnceAndExact)
{
    if (!is_root()) GTEST_SKIP() << "needs root for loop devices and FUSE";
    struct Case {
        const char* name;
        Format before;
        Format after;
        int mib;  // FAT32 with 4 KiB clusters needs 65,525 of them
        bool names;  // the new volume's scanner reads the old metadata, so the files keep their names
    };
    const Case cases[] = {
        {"FAT32 4 KiB, then exFAT 128 KiB", {Fs::fat32, 4096}, {Fs::exfat, 131072}, 272, false},
        {"exFAT 128 KiB, then FAT32 4 KiB", {Fs::exfat, 131072}, {Fs::fat32, 4096}, 272, false},
        {"NTFS 4 KiB, then NTFS 1 KiB", {Fs::ntfs, 4096}, {Fs::ntfs, 1024}, 64, true},
        {"NTFS 1 KiB, then NTFS 4 KiB", {Fs::ntfs, 1024}, {Fs::ntfs, 4096}, 64, true},
        {"FAT32 4 KiB, then FAT32 1 KiB", {Fs::fat32, 4096}, {Fs::fat32, 1024}, 272, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = store().file("card.img");
        run("rm -f " + image + " && truncate -s " + std::to_string(c.mib) + "M " + image);
        run(format_command(c.before, image));
        fill(c.before, image);
        run(format_command(c.after, image));

        // Only files whose bytes the new volume's own structures left alone
        // can come back whole.
        const std::vector<std::uint8_t> disk = test::read_file(image);
        std::vector<const Media*> intact;
        for (const Media& m : media()) {
            if (holds(disk, m.bytes)) intact.push_back(&m);
        }

        auto source = FileSource::open(image);
        ASSERT_TRUE(source.has_value());
        const auto found = scan_source(*source);
        ASSERT_TRUE(found.has_value());
        std::map<const Media*, int> copies;
        std::map<const Media*, int> named;
        for (const FoundFile& f : *found) {
            SCOPED_TRACE(f.path);
            EXPECT_EQ(f.path.find('$'), std::string::npos) << "the file system's own file listed";
            for (const Media* m : intact) {
                if (f.size != m->bytes.size() || test::content(*source, f) != m->bytes) continue;
                ++copies[m];
                if (f.origin != Origin::carved && f.path.ends_with("/" + m->name)) ++named[m];
            }
        }
        std::size_t exact = 0;
        std::size_t with_names = 0;
        for (const Media* m : intact) {
            SCOPED_TRACE(m->name);
            EXPECT_EQ(copies[m], 1) << "an intact old file must come back exactly once";
            if (c.names) {
                EXPECT_EQ(named[m], 1) << "read with the wrong geometry";
            }
            exact += copies[m] == 1;
            with_names += named[m] == 1;
        }
        EXPECT_GE(intact.size(), media().size() * 3 / 4) << "the new volume took more than a quick format writes";
        std::cout << c.name << ": " << exact << "/" << intact.size() << " intact old files found exact (" << media().size()
                  << " planted), " << with_names << " of them with their names; " << found->size() << " listed\n";
    }
}

}  // namespace
}  // namespace qv
