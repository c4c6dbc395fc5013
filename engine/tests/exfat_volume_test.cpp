// Volumes made by mkfs.exfat and written through the FUSE driver on a loop
// device, then scanned the way the application scans a card.
#include "exfat.h"

#include "carve.h"
#include "exfat_builders.h"
#include "scan.h"
#include "support.h"

#include <unistd.h>

#include <fstream>

namespace qv {
namespace {

using test::content;
using test::VectorSink;

// An image attached to a loop device and mounted through FUSE; unmounted and
// detached when it goes away, also when a test fails half-way.
class FuseExFat {
public:
    FuseExFat(const std::string& image, const std::string& mount_point) : m_loop(image), m_mount_point(mount_point)
    {
        std::filesystem::create_directories(mount_point);
        if (!m_loop.attached()) return;
        // The driver stores times in the zone it runs in.
        test::run("TZ=UTC mount.exfat-fuse " + m_loop.path() + " '" + mount_point + "'");
        m_mounted = true;
    }
    ~FuseExFat() { unmount(); }
    FuseExFat(const FuseExFat&) = delete;
    FuseExFat& operator=(const FuseExFat&) = delete;

    void unmount()
    {
        if (!m_mounted) return;
        m_mounted = false;
        if (test::run("umount '" + m_mount_point + "'", false).find("busy") != std::string::npos) {
            test::run("fusermount -u -z '" + m_mount_point + "'", false);
        }
    }
    std::string path(const std::string& relative) const { return m_mount_point + "/" + relative; }

private:
    test::LoopDevice m_loop;
    std::string m_mount_point;
    bool m_mounted = false;
};

void append(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

const FoundFile* find(const std::vector<FoundFile>& files, const std::string& path)
{
    for (const FoundFile& f : files) {
        if (f.path == path) return &f;
    }
    return nullptr;
}

// Deletes a root file the way Windows does: only the in-use bits of its
// entry set and its bits in the allocation bitmap are cleared, the FAT chain
// stays. The FUSE driver clears the chain as well, so a fragmented file it
// deleted can only be placed by guessing.
void delete_leaving_chain(const std::string& image, const std::string& name)
{
    std::vector<std::uint8_t> bytes = test::read_file(image);
    LeReader boot{bytes};
    const unsigned sector_shift = boot.u8(0x6C);
    const std::uint64_t cluster = std::uint64_t{1} << (sector_shift + boot.u8(0x6D));
    const std::uint64_t fat = std::uint64_t{boot.u32(0x50)} << sector_shift;
    const std::uint64_t heap = std::uint64_t{boot.u32(0x58)} << sector_shift;
    const std::uint64_t root = heap + (boot.u32(0x60) - 2) * cluster;
    const std::span<std::uint8_t> root_bytes = std::span<std::uint8_t>(bytes).subspan(root, cluster);
    std::uint64_t bitmap = 0;
    for (std::size_t p = 0; p < cluster; p += 32) {
        if (root_bytes[p] == 0x81) bitmap = heap + (LeReader{root_bytes}.u32(p + 0x14) - 2) * cluster;
    }
    ASSERT_NE(bitmap, 0u);
    for (const exfat::EntrySet& set : exfat::parse_sets(root_bytes)) {
        if (set.name != name) continue;
        for (std::size_t i = 0; i <= root_bytes[set.offset + 1]; ++i) root_bytes[set.offset + 32 * i] &= 0x7F;
        std::uint32_t c = set.start_cluster;
        for (std::uint64_t i = 0; i < (set.size + cluster - 1) / cluster; ++i) {
            bytes[bitmap + (c - 2) / 8] &= static_cast<std::uint8_t>(~(1 << ((c - 2) % 8)));
            c = LeReader{bytes}.u32(fat + 4 * std::uint64_t{c});
        }
        test::write_file(image, bytes);
        return;
    }
    ADD_FAILURE() << name << " not found in the root";
}

struct Expected {
    std::string path;
    std::vector<std::uint8_t> bytes;
    Origin origin;
    Quality quality;
    // The byte range that must come back as written: all of it, or what was
    // not reused or not guessed.
    std::uint64_t intact_from = 0;
    std::uint64_t intact_to = UINT64_MAX;
};

TEST(ExFatVolume, DeletedFilesComeBackFromRealVolumes)
{
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices and FUSE mounts need root";
    for (const char* size : {"4K", "32K", "128K"}) {
        SCOPED_TRACE(size);
        const std::uint64_t c = std::stoull(size) * 1024;
        test::TempDir dir;
        const std::string image = dir.file("card.img");
        test::run("truncate -s 64M " + image + " && mkfs.exfat -c " + size + " " + image);
        const auto data = [&](std::uint64_t n, std::uint32_t seed) { return test::random_bytes(n, seed); };
        std::vector<Expected> expected;
        {
            FuseExFat card{image, dir.file("mnt")};
            test::write_file(card.path("live.bin"), data(c * 5 / 2, 3));
            // A real photo: the scan checks that a file called .jpg is one.
            test::run("convert -size 400x300 plasma:fractal -seed 4 -quality 85 " + dir.file("photo.jpg"));
            const std::vector<std::uint8_t> photo = test::read_file(dir.file("photo.jpg"));
            test::write_file(card.path("삭제된 사진.jpg"), photo);
            test::run("TZ=UTC touch -d '2023-05-06 07:08:09' '" + card.path("삭제된 사진.jpg") + "'");
            expected.push_back({"삭제된 사진.jpg", photo, Origin::deleted, Quality::good});
            std::filesystem::create_directories(card.path("문서"));
            test::write_file(card.path("문서/keep.txt"), data(100, 5));
            test::write_file(card.path("문서/지운 메모.txt"), data(100, 6));
            expected.push_back({"문서/지운 메모.txt", data(100, 6), Origin::deleted, Quality::good});
            std::filesystem::create_directories(card.path("gone/inner"));
            test::write_file(card.path("gone/a.bin"), data(3 * c + 1, 7));
            test::write_file(card.path("gone/inner/b.bin"), data(1000, 8));
            expected.push_back({"gone/a.bin", data(3 * c + 1, 7), Origin::deleted, Quality::good});
            expected.push_back({"gone/inner/b.bin", data(1000, 8), Origin::deleted, Quality::good});
            // Two files grown in turns: their chains interleave.
            for (std::uint32_t i = 0; i < 3; ++i) {
                append(card.path("frag1"), data(c, 10 + i));
                test::run("sync");
                append(card.path("frag2"), data(c, 20 + i));
                test::run("sync");
            }
            std::vector<std::uint8_t> frag1, frag2;
            for (std::uint32_t i = 0; i < 3; ++i) {
                const auto a = data(c, 10 + i);
                const auto b = data(c, 20 + i);
                frag1.insert(frag1.end(), a.begin(), a.end());
                frag2.insert(frag2.end(), b.begin(), b.end());
            }
            // The driver clears frag1's chain: its data is guessed to be
            // contiguous, and is cut where frag2's own chain begins.
            expected.push_back({"frag1", frag1, Origin::deleted, Quality::overwritten, 0, c});
            expected.push_back({"frag2", frag2, Origin::deleted, Quality::good});
            // Written last, so that its clusters are the first free ones
            // when it is gone: the new file takes half of them.
            std::filesystem::create_directories(card.path("old"));
            test::write_file(card.path("old/victim.bin"), data(4 * c, 1));
            test::run("sync");
            test::run("rm " + card.path("old/victim.bin") + " && sync");
            test::write_file(card.path("new.bin"), data(2 * c, 2));
            test::run("sync");
            expected.push_back({"old/victim.bin", data(4 * c, 1), Origin::deleted, Quality::overwritten, 2 * c, 4 * c});
            test::run("rm -r '" + card.path("삭제된 사진.jpg") + "' '" + card.path("문서/지운 메모.txt") + "' '"
                      + card.path("gone") + "' " + card.path("frag1") + " && sync");
            card.unmount();
        }
        delete_leaving_chain(image, "frag2");

        auto source = FileSource::open(image);
        ASSERT_TRUE(source.has_value());
        const auto found = scan_source(*source);
        ASSERT_TRUE(found.has_value());
        std::string listed;
        for (const FoundFile& f : *found) listed += f.path + " ";
        SCOPED_TRACE(listed);
        for (const char* live : {"new.bin", "live.bin", "문서/keep.txt"}) EXPECT_EQ(find(*found, live), nullptr) << live;
        for (const Expected& e : expected) {
            SCOPED_TRACE(e.path);
            const FoundFile* f = find(*found, e.path);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->size, e.bytes.size());
            EXPECT_EQ(f->origin, e.origin);
            EXPECT_EQ(f->quality, e.quality);
            ASSERT_TRUE(f->modified.has_value());
            EXPECT_EQ(f->modified->utc_offset_minutes, std::optional<std::int16_t>{0});
            const std::vector<std::uint8_t> bytes = content(*source, *f);
            ASSERT_EQ(bytes.size(), e.bytes.size());
            if (e.intact_to == UINT64_MAX) {
                EXPECT_TRUE(bytes == e.bytes);
            } else {
                EXPECT_FALSE(bytes == e.bytes);
                const auto from = static_cast<std::ptrdiff_t>(e.intact_from);
                const auto to = static_cast<std::ptrdiff_t>(e.intact_to);
                EXPECT_TRUE(std::equal(bytes.begin() + from, bytes.begin() + to, e.bytes.begin() + from));
            }
        }
        const FoundFile* photo = find(*found, "삭제된 사진.jpg");
        ASSERT_NE(photo, nullptr);
        EXPECT_EQ(photo->modified, (StoredTime{2023, 5, 6, 7, 8, 9, 0}));
        EXPECT_EQ(photo->extents.size(), 1u);
    }
}

TEST(ExFatVolume, QuickFormattedCardGivesOrphansWithNames)
{
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices and FUSE mounts need root";
    test::TempDir dir;
    const std::string image = dir.file("card.img");
    test::run("truncate -s 64M " + image + " && mkfs.exfat -c 32K " + image);
    const std::vector<std::uint8_t> photo = test::random_bytes(100000, 1);
    const std::vector<std::uint8_t> clip = test::random_bytes(70000, 2);
    {
        FuseExFat card{image, dir.file("mnt")};
        // Takes the first free cluster, which the new file below takes again.
        test::write_file(card.path("first.txt"), test::random_bytes(10, 4));
        test::run("sync");
        std::filesystem::create_directories(card.path("DCIM/여행"));
        test::write_file(card.path("DCIM/IMG_0001.JPG"), photo);
        test::write_file(card.path("DCIM/여행/바다.mp4"), clip);
        test::run("sync");
    }
    // A quick format writes a new bitmap, up-case table and root; the old
    // folders' clusters are left as they were.
    test::run("mkfs.exfat -c 32K " + image);
    {
        FuseExFat card{image, dir.file("mnt")};
        test::write_file(card.path("new.txt"), test::random_bytes(10, 3));
    }
    auto source = FileSource::open(image);
    ASSERT_TRUE(source.has_value());
    auto volume = ExFat::open(*source, 0, source->size() / 512);
    ASSERT_TRUE(volume.has_value());
    const auto found = volume->scan();
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), 2u);
    const FoundFile& a = (*found)[0];
    const FoundFile& b = (*found)[1];
    EXPECT_TRUE(a.path.starts_with("_orphan/cluster-")) << a.path;
    EXPECT_TRUE(a.path.ends_with("/IMG_0001.JPG")) << a.path;
    EXPECT_EQ(b.path, a.path.substr(0, a.path.size() - 12) + "여행/바다.mp4");
    for (const FoundFile* f : {&a, &b}) {
        EXPECT_EQ(f->origin, Origin::orphaned);
        EXPECT_EQ(f->quality, Quality::good);
    }
    EXPECT_TRUE(content(*source, a) == photo);
    EXPECT_TRUE(content(*source, b) == clip);
}

TEST(ExFatVolume, FormerFat32CardGivesItsOldFilesCarved)
{
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices and FUSE mounts need root";
    test::TempDir dir;
    const std::string image = dir.file("card.img");
    // 4 KiB clusters both times: the old files start on the new volume's
    // cluster boundaries. FAT32 needs 65525 clusters at least.
    test::run("truncate -s 300M " + image + " && mkfs.vfat -F 32 -s 8 " + image);
    // mkfs.exfat clears its FAT region, here the first 2 MiB: the photos lie beyond.
    test::write_file(dir.file("filler"), test::random_bytes(3 << 20, 9));
    test::run("mcopy -i " + image + " " + dir.file("filler") + " ::/FILLER.BIN");
    std::vector<std::vector<std::uint8_t>> photos;
    for (int i = 0; i < 4; ++i) {
        const std::string name = dir.file("p" + std::to_string(i) + ".jpg");
        test::run("convert -size 640x480 plasma:fractal -seed " + std::to_string(i + 1) + " -quality 90 " + name);
        photos.push_back(test::read_file(name));
        test::run("mcopy -i " + image + " " + name + " ::/P" + std::to_string(i) + ".JPG");
    }
    test::run("mkfs.exfat -c 4K " + image);
    {
        FuseExFat card{image, dir.file("mnt")};
        test::write_file(card.path("new.bin"), test::random_bytes(100000, 1));
    }
    auto source = FileSource::open(image);
    ASSERT_TRUE(source.has_value());
    const auto found = scan_source(*source);
    ASSERT_TRUE(found.has_value());
    std::size_t intact = 0;
    for (const FoundFile& f : *found) {
        EXPECT_EQ(f.origin, Origin::carved) << f.path;
        EXPECT_TRUE(f.path.starts_with("_carved/jpg/")) << f.path;
        const std::vector<std::uint8_t> bytes = content(*source, f);
        for (const auto& photo : photos) intact += bytes == photo;
    }
    EXPECT_EQ(intact, photos.size());
}

}  // namespace
}  // namespace qv
