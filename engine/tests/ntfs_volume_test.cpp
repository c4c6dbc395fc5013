// NTFS volumes made by mkntfs and written through ntfs-3g on a loop device.
#include "ntfs.h"
#include "partition.h"
#include "scan.h"
#include "support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>

namespace qv {
namespace {

using test::content;
using test::VectorSink;

using test::LoopDevice;
using test::random_bytes;
using test::run;
using test::TempDir;

bool is_root() { return ::geteuid() == 0; }

// An ntfs-3g mount of a loop device, unmounted when it goes away (before the
// loop device it sits on is detached).
class Mount {
public:
    // A constructor cannot use ASSERT macros, so failure is left in m_mounted and each test checks
    // mounted() before it writes. Without that check the files would land in the plain folder
    // beneath the mount point.
    Mount(const std::string& device, const std::string& folder, const std::string& options) : m_folder(folder)
    {
        std::filesystem::create_directories(folder);
        run("ntfs-3g " + (options.empty() ? "" : "-o " + options + " ") + device + " " + folder);
        // mountpoint -q prints nothing itself, so the echo supplies the text to look for.
        m_mounted = run("mountpoint -q " + folder + " && echo yes", false).find("yes") != std::string::npos;
    }
    ~Mount() { unmount(); }
    // A copy would unmount the same folder a second time.
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    bool mounted() const { return m_mounted; }
    // Clearing the flag makes a second call do nothing, so a test may unmount early and still let
    // the destructor run. Unmounting also writes out what ntfs-3g holds back, so it has to come
    // before the image is read.
    void unmount()
    {
        if (!m_mounted) return;
        run("umount " + m_folder, false);
        m_mounted = false;
    }
    std::string path(const std::string& name) const { return m_folder + "/" + name; }

private:
    std::string m_folder;
    bool m_mounted = false;
};

// The recorded modification time of a file, as UTC fields.
StoredTime utc_mtime(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    std::tm tm{};
    ::gmtime_r(&st.st_mtim.tv_sec, &tm);
    // tm_year counts from 1900 and tm_mon from 0: 126 and 0 become 2026 and 1. Fractions of a
    // second are dropped.
    return StoredTime{static_cast<std::uint16_t>(tm.tm_year + 1900),
                      static_cast<std::uint8_t>(tm.tm_mon + 1),
                      static_cast<std::uint8_t>(tm.tm_mday),
                      static_cast<std::uint8_t>(tm.tm_hour),
                      static_cast<std::uint8_t>(tm.tm_min),
                      static_cast<std::uint8_t>(tm.tm_sec),
                      std::int16_t{0}};
}

// Writes at a given offset without moving the file position. Ranges that are skipped between calls
// are left as holes, which the sparse and fragmented files below rely on.
void pwrite_all(int fd, const std::vector<std::uint8_t>& bytes, off_t at)
{
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
}

struct Expected {
    std::vector<std::uint8_t> bytes;  // empty: content not compared
    StoredTime modified;
    Quality quality = Quality::good;
};

// ADD_FAILURE is used because the ASSERT macros only work in functions that return void. After a
// failed scan the caller goes on with an empty list.
std::vector<FoundFile> scan_image(BlockSource& source)
{
    auto found = scan_source(source);
    if (!found.has_value()) {
        ADD_FAILURE() << found.error().text();
        return {};
    }
    return *found;
}

// Returns copies, so callers can pass the temporary result of scan_image and keep pointers into
// the list they get back.
std::vector<FoundFile> metadata_only(const std::vector<FoundFile>& files)
{
    std::vector<FoundFile> out;
    for (const FoundFile& f : files) {
        if (f.origin != Origin::carved) out.push_back(f);
    }
    return out;
}

// The parameter is the cluster size in bytes.
class NtfsVolume : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(NtfsVolume, DeletedFilesComeBack)
{
    if (!is_root()) GTEST_SKIP() << "needs root for loop devices and FUSE";
    const std::uint64_t cs = GetParam();
    TempDir dir;
    const std::string image = dir.file("ntfs.img");
    // With 64 KiB clusters the 600 small files alone take 37.5 MiB and the written half of
    // extents.bin another 18.75 MiB, more than the 24 MiB that is enough for the smaller sizes.
    run("truncate -s " + std::string(cs == 65536 ? "96M" : "24M") + " " + image);
    run("mkntfs -q -F -Q -c " + std::to_string(cs) + " " + image);
    std::map<std::string, Expected> deleted;
    std::vector<std::string> live;
    {
        LoopDevice loop(image);
        ASSERT_TRUE(loop.attached());
        // NTFS compresses only on volumes with clusters of at most 4096 bytes.
        const bool compression = cs <= 4096;
        Mount mount(loop.path(), dir.file("mnt"), compression ? "compression" : "");
        ASSERT_TRUE(mount.mounted());

        // What each file should contain, by its path in the volume. Entries are turned into
        // expectations just before the files are deleted, and live.txt is left out there.
        std::map<std::string, std::vector<std::uint8_t>> written;
        const auto put = [&](const std::string& name, std::vector<std::uint8_t> bytes) {
            test::write_file(mount.path(name), bytes);
            written[name] = std::move(bytes);
        };
        std::filesystem::create_directories(mount.path("tree/sub"));
        std::filesystem::create_directories(mount.path("문서"));
        put("live.txt", random_bytes(2000, 1));
        put("small.txt", random_bytes(300, 2));
        // Resident, and long enough to run over the record's first sector end.
        put("crossing.txt", random_bytes(600, 3));
        put("문서/보고서 초안.txt", random_bytes(3000, 4));
        put("tree/a.txt", random_bytes(5000, 5));
        put("tree/sub/b.bin", random_bytes(20000, 6));
        {
            // Holes between two written stretches.
            const int fd = ::open(mount.path("sparse.bin").c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            // The expected content is zero wherever nothing is written. The file has data at 1 MiB
            // and at 3 MiB, and its size is 3145828 bytes, set by the last write.
            std::vector<std::uint8_t> bytes(3 * 1048576 + 100, 0);
            const auto first = random_bytes(4096, 7);
            const auto last = random_bytes(100, 8);
            pwrite_all(fd, first, 1048576);
            pwrite_all(fd, last, 3 * 1048576);
            std::copy(first.begin(), first.end(), bytes.begin() + 1048576);
            std::copy(last.begin(), last.end(), bytes.begin() + 3 * 1048576);
            ::close(fd);
            written["sparse.bin"] = bytes;
        }
        {
            // Every other cluster written: so many runs that they spill into
            // extension records.
            const int fd = ::open(mount.path("extents.bin").c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            // 300 written clusters with 299 holes between them. The last piece starts at cluster
            // 598, so the file ends with cluster 599 and has no hole at its end.
            std::vector<std::uint8_t> bytes(599 * cs, 0);
            for (std::uint64_t i = 0; i < 300; ++i) {
                // Each piece has its own seed, so runs put together in the wrong order would show
                // up in the comparison.
                const auto piece = random_bytes(cs, 100 + static_cast<std::uint32_t>(i));
                pwrite_all(fd, piece, static_cast<off_t>(2 * i * cs));
                std::copy(piece.begin(), piece.end(), bytes.begin() + static_cast<std::ptrdiff_t>(2 * i * cs));
            }
            ::close(fd);
            written["extents.bin"] = bytes;
        }
        if (compression) {
            std::filesystem::create_directories(mount.path("packed"));
            // This has to be done before c.txt is created, because a new file takes its
            // compression state from the folder.
            run("setfattr -n system.ntfs_attrib_be -v 0x00000810 " + mount.path("packed"));
            std::string text;
            while (text.size() < 100000) text += "compressible text ";
            put("packed/c.txt", std::vector<std::uint8_t>(text.begin(), text.end()));
        }
        // Fragmentation: fill the volume with small files and one large one,
        // free every other small file, and write a file into the gaps.
        const std::uint64_t pad = std::max<std::uint64_t>(cs, 2048);
        for (int i = 0; i < 600; ++i) {
            const std::string name = "pad/" + std::to_string(i);
            if (i == 0) std::filesystem::create_directories(mount.path("pad"));
            test::write_file(mount.path(name), std::vector<std::uint8_t>(pad, 'p'));
        }
        {
            const int fd = ::open(mount.path("large.bin").c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            std::vector<std::uint8_t> bytes;
            // The loop has no count: the first failed or short write ends it, and that is how the
            // volume is known to be full.
            for (std::uint32_t i = 0;; ++i) {
                const auto piece = random_bytes(pad, 5000 + i);
                if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
                bytes.insert(bytes.end(), piece.begin(), piece.end());
            }
            ::close(fd);
            // A short last write may have stored part of a piece.
            bytes.resize(static_cast<std::size_t>(std::filesystem::file_size(mount.path("large.bin"))));
            written["large.bin"] = bytes;
        }
        // Leaves 300 gaps of pad bytes, each bounded by a small file that stays. With the rest of
        // the volume full, frag.bin has to be spread over them. It needs 280 of the 300.
        for (int i = 0; i < 600; i += 2) std::filesystem::remove(mount.path("pad/" + std::to_string(i)));
        put("frag.bin", random_bytes(280 * pad, 9));

        // Deleting starts only after everything is written, so no later file can take the clusters
        // of one that is expected back whole.
        for (const auto& [name, bytes] : written) {
            if (name == "live.txt") continue;
            const bool packed = name.rfind("packed/", 0) == 0;
            // The time has to be read while the file still exists. For the packed file the content
            // stays empty, so below only its grade and time are compared.
            deleted[name] = Expected{packed ? std::vector<std::uint8_t>{} : bytes, utc_mtime(mount.path(name)),
                                     packed ? Quality::damaged : Quality::good};
            std::filesystem::remove(mount.path(name));
        }
        // Its files are gone by now, so this removes the folders. The expected paths still begin
        // with tree/, so they must be rebuilt from deleted folder records.
        std::filesystem::remove_all(mount.path("tree"));
        // One ordinary file and two odd-numbered small ones, which the loop above left in place.
        live = {"live.txt", "pad/1", "pad/599"};
        mount.unmount();
    }

    auto source = FileSource::open(image);
    ASSERT_TRUE(source.has_value());
    const auto found = metadata_only(scan_image(*source));
    std::map<std::string, const FoundFile*> by_path;
    for (const FoundFile& f : found) {
        EXPECT_EQ(f.origin, Origin::deleted) << f.path;
        by_path[f.path] = &f;
    }
    // Files that still exist must not be offered for recovery.
    for (const std::string& name : live) EXPECT_EQ(by_path.count(name), 0u) << name;
    const std::set<std::string> many_runs{"extents.bin", "large.bin", "frag.bin"};
    for (const auto& [name, expected] : deleted) {
        SCOPED_TRACE(name);
        auto it = by_path.find(name);
        // Only these three may lack their name. For any other file a missing path is a failure.
        if (it == by_path.end() && many_runs.count(name) != 0) {
            // With this many runs ntfs-3g moves the name into an extension
            // record, and removes it there when deleting; the data is still
            // fully mapped, so the file comes back without its name.
            it = std::find_if(by_path.begin(), by_path.end(), [&](const auto& entry) {
                return entry.first.rfind("_unnamed/record-", 0) == 0 && entry.second->size == expected.bytes.size();
            });
        }
        ASSERT_NE(it, by_path.end());
        const FoundFile& file = *it->second;
        EXPECT_EQ(file.quality, expected.quality);
        EXPECT_EQ(file.modified, expected.modified);
        if (expected.bytes.empty()) continue;
        EXPECT_EQ(file.size, expected.bytes.size());
        EXPECT_TRUE(content(*source, file) == expected.bytes);
        // 600 bytes cannot fit on either side of the first sector's end in a 1024-byte record.
        // NTFS replaces the last two bytes of that sector and keeps the originals in the record's
        // update sequence array. So the content is read as the part before them, the two saved
        // bytes, and the part after.
        if (name == "crossing.txt") {
            EXPECT_EQ(file.extents.size(), 3u);
        }
        if (name == "frag.bin") {
            EXPECT_GT(file.extents.size(), 20u);
        }
    }
    // The freed small files come back too, with whatever now fills their clusters.
    for (int i = 0; i < 600; i += 2) EXPECT_EQ(by_path.count("pad/" + std::to_string(i)), 1u) << i;
    // The 300 are the even-numbered small files. deleted holds 10 names where compression is on
    // and 9 at 64 KiB clusters, giving 310 or 309. The removed folders tree and tree/sub must not
    // be counted as files.
    EXPECT_EQ(found.size(), deleted.size() + 300);
}

// 512 is smaller than a file record, so a record spans two clusters. 65536 runs without
// compression and on the larger image.
INSTANTIATE_TEST_SUITE_P(ClusterSizes, NtfsVolume, ::testing::Values(512, 4096, 65536));

TEST(NtfsVolumeReformat, OldRecordsComeBackAsOrphans)
{
    if (!is_root()) GTEST_SKIP() << "needs root for loop devices and FUSE";
    TempDir dir;
    const std::string image = dir.file("ntfs.img");
    run("truncate -s 24M " + image);
    run("mkntfs -q -F -Q -c 4096 " + image);
    std::map<std::string, std::vector<std::uint8_t>> old_files;
    {
        LoopDevice loop(image);
        ASSERT_TRUE(loop.attached());
        {
            Mount mount(loop.path(), dir.file("mnt"), "");
            ASSERT_TRUE(mount.mounted());
            // The first records are taken again by the new file table; the
            // folder and its files come later and lie beyond it.
            for (int i = 0; i < 20; ++i) test::write_file(mount.path("early" + std::to_string(i)), random_bytes(100, 1));
            std::filesystem::create_directories(mount.path("old"));
            for (int i = 0; i < 60; ++i) {
                const std::string name = "old/사진 " + std::to_string(i) + ".txt";
                // 5000 bytes do not fit in a file record, so each old file has two clusters of its
                // own that can survive the format.
                old_files[name] = random_bytes(5000, 200 + static_cast<std::uint32_t>(i));
                test::write_file(mount.path(name), old_files[name]);
            }
        }
        // -Q skips clearing the volume, so old records and contents stay wherever the new metadata
        // does not overwrite them.
        run("mkntfs -q -F -Q -c 4096 " + loop.path());
        Mount mount(loop.path(), dir.file("mnt"), "");
        ASSERT_TRUE(mount.mounted());
        test::write_file(mount.path("new.txt"), random_bytes(3000, 2));
        test::write_file(mount.path("new2.bin"), random_bytes(20000, 3));
    }

    auto source = FileSource::open(image);
    ASSERT_TRUE(source.has_value());
    const auto found = metadata_only(scan_image(*source));
    std::size_t back = 0;
    // Nothing was deleted on the new volume, so whatever the metadata yields must come from the
    // old one.
    for (const FoundFile& f : found) {
        SCOPED_TRACE(f.path);
        EXPECT_EQ(f.origin, Origin::orphaned);
        EXPECT_NE(f.path, "new.txt");
        EXPECT_NE(f.path, "new2.bin");
        const auto it = old_files.find(f.path);
        // Early files whose records survived may be listed as well. Only their origin is checked.
        if (it == old_files.end()) continue;
        // Clusters that the new files took are graded so; the rest is intact.
        if (f.quality == Quality::overwritten) continue;
        ++back;
        EXPECT_EQ(f.quality, Quality::good);
        EXPECT_TRUE(content(*source, f) == it->second);
    }
    // Of the 60 files, up to 15 may be lost or overwritten. The new files take about six clusters,
    // and the second format writes metadata of its own.
    EXPECT_GE(back, 45u);
}

TEST(NtfsVolumeDamaged, NoBitmapInAPartition)
{
    if (!is_root()) GTEST_SKIP() << "needs root for loop devices and FUSE";
    TempDir dir;
    const std::string image = dir.file("disk.img");
    run("truncate -s 40M " + image);
    // Sector 2048 times 512 bytes is 1048576, the offset given to losetup and used again as volume
    // below.
    run("echo 'start=2048, type=07' | sfdisk -q " + image);
    const auto gone = random_bytes(8000, 11);
    const auto kept = random_bytes(5000, 12);
    {
        // The partition alone on its own loop device.
        const std::string device = test::run("losetup --find --show -o 1048576 " + image);
        // losetup prints the device path followed by a newline. If there is none, find gives npos
        // and the whole text is kept.
        const std::string loop_path = device.substr(0, device.find('\n'));
        ASSERT_EQ(loop_path.rfind("/dev/loop", 0), 0u);
        // Declared before the mount, so it is destroyed after it: the device is detached once the
        // volume is unmounted, also when an ASSERT leaves the test early.
        struct Detach {
            std::string path;
            ~Detach() { run("losetup -d " + path, false); }
        } detach{loop_path};
        run("mkntfs -q -F -Q -c 4096 " + loop_path);
        Mount mount(loop_path, dir.file("mnt"), "");
        ASSERT_TRUE(mount.mounted());
        test::write_file(mount.path("kept.txt"), kept);
        test::write_file(mount.path("gone.bin"), gone);
        std::filesystem::remove(mount.path("gone.bin"));
    }
    // Break record 6's signature so the allocation bitmap cannot be read.
    auto bytes = test::read_file(image);
    const std::uint64_t volume = 1048576;
    LeReader boot{std::span<const std::uint8_t>(bytes).subspan(volume, 512)};
    // The boot sector holds the file table's first cluster at 0x30. A value of 4 would give
    // 1048576 + 4 * 4096 + 6 * 1024 = 1071104. The factors hold for the 4096-byte clusters chosen
    // above and 1024-byte records.
    const std::uint64_t record6 = volume + boot.u64(0x30) * 4096 + 6 * 1024;
    // Checks that the computed place really is a file record before it is damaged. A wrong offset
    // would otherwise leave the bitmap readable.
    ASSERT_EQ(std::string(bytes.begin() + record6, bytes.begin() + record6 + 4), "FILE");
    bytes[record6] = 'X';
    MemSource source{bytes};
    const auto found = metadata_only(scan_image(source));
    std::map<std::string, const FoundFile*> by_path;
    // The first of equal paths: the file table's, before the sweep's.
    for (const FoundFile& f : found) by_path.try_emplace(f.path, &f);
    ASSERT_EQ(by_path.count("gone.bin"), 1u);
    const FoundFile& deleted = *by_path["gone.bin"];
    EXPECT_EQ(deleted.origin, Origin::deleted);
    // Without the bitmap nothing says whether the clusters were taken again, so the grade is
    // uncertain even though the content is intact.
    EXPECT_EQ(deleted.quality, Quality::uncertain);
    EXPECT_TRUE(content(source, deleted) == gone);
    ASSERT_EQ(by_path.count("kept.txt"), 1u);
    // kept.txt was not deleted, yet on this damaged volume it is listed as orphaned, and its
    // content must still be right.
    EXPECT_EQ(by_path["kept.txt"]->origin, Origin::orphaned);
    EXPECT_TRUE(content(source, *by_path["kept.txt"]) == kept);
}

TEST(NtfsVolumeCarving, FreeSpaceIsCarvedAndMerged)
{
    if (!is_root()) GTEST_SKIP() << "needs root for loop devices and FUSE";
    TempDir dir;
    // Each picture gets its own seed, so the three differ and a result can be matched to one of
    // them by content alone.
    int seed = 1;
    for (const char* name : {"live", "deleted", "lost"}) {
        run("convert -size 320x240 -seed " + std::to_string(seed++) + " plasma:fractal " + dir.file(std::string(name) + ".jpg"));
    }
    const auto live = test::read_file(dir.file("live.jpg"));
    const auto deleted = test::read_file(dir.file("deleted.jpg"));
    const auto lost = test::read_file(dir.file("lost.jpg"));
    const std::string image = dir.file("ntfs.img");
    run("truncate -s 24M " + image);
    run("mkntfs -q -F -Q -c 4096 " + image);
    {
        LoopDevice loop(image);
        ASSERT_TRUE(loop.attached());
        Mount mount(loop.path(), dir.file("mnt"), "");
        ASSERT_TRUE(mount.mounted());
        test::write_file(mount.path("live.jpg"), live);
        test::write_file(mount.path("deleted.jpg"), deleted);
        test::write_file(mount.path("lost.jpg"), lost);
        std::filesystem::remove(mount.path("deleted.jpg"));
        std::filesystem::remove(mount.path("lost.jpg"));
    }
    // Wipe lost.jpg's file record: only its content is left, in free clusters.
    auto bytes = test::read_file(image);
    const std::u16string name = u"lost.jpg";
    // NTFS stores names as UTF-16LE, so the search uses the 16 raw bytes of the name. They match
    // on a little-endian host.
    const std::string needle(reinterpret_cast<const char*>(name.data()), name.size() * 2);
    const std::string view(bytes.begin(), bytes.end());
    bool wiped = false;
    // The name can also occur outside its record, such as in a folder index or the journal, so
    // every occurrence is looked at. view is a copy made before wiping, so clearing records does
    // not disturb the search.
    for (std::size_t at = view.find(needle); at != std::string::npos; at = view.find(needle, at + 1)) {
        // Rounds down to the 1024-byte block: an occurrence at 17000 gives 16384. The volume
        // starts at byte 0 of the image, so records lie on these boundaries. Only blocks that
        // begin with FILE are cleared.
        const std::size_t record = at / 1024 * 1024;
        if (view.compare(record, 4, "FILE") == 0) {
            std::fill(bytes.begin() + record, bytes.begin() + record + 1024, 0);
            wiped = true;
        }
    }
    ASSERT_TRUE(wiped);
    MemSource source{bytes};
    const auto found = scan_image(source);

    std::size_t lost_found = 0;
    for (const FoundFile& f : found) {
        SCOPED_TRACE(f.path);
        // With lost.jpg's record wiped and live.jpg still present, deleted.jpg is the only file
        // the metadata may give.
        if (f.origin != Origin::carved) {
            EXPECT_EQ(f.path, "deleted.jpg");
            EXPECT_EQ(f.quality, Quality::good);
            EXPECT_TRUE(content(source, f) == deleted);
            continue;
        }
        const auto bytes_of = content(source, f);
        // Neither the live file (allocated) nor the deleted one (known from
        // its record) is carved again.
        EXPECT_FALSE(bytes_of == live);
        EXPECT_FALSE(bytes_of == deleted);
        if (bytes_of == lost) {
            ++lost_found;
            EXPECT_EQ(f.quality, Quality::good);
            EXPECT_EQ(f.path.rfind("_carved/jpg/", 0), 0u);
        }
    }
    // The picture must be carved exactly once and match byte for byte, so its end has to be found
    // correctly too. Other carved files are allowed.
    EXPECT_EQ(lost_found, 1u);
}

// A deleted folder tree whose folder record a new file then took: its files
// point at a record that is no folder any more, and only the entry that the
// parent folder's index kept in its unused space still names it. A first
// file whose long name sorts before the folder is deleted before it, so the
// folder's entry is copied whole into that space, as ordinary use does.
TEST(NtfsVolumeIndexes, FolderWhoseRecordWasReused)
{
    if (!is_root()) GTEST_SKIP() << "needs root for loop devices and FUSE";
    TempDir dir;
    const std::string image = dir.file("ntfs.img");
    run("truncate -s 24M " + image);
    run("mkntfs -q -F -Q -c 4096 " + image);
    std::map<std::string, std::vector<std::uint8_t>> gone;
    {
        LoopDevice loop(image);
        ASSERT_TRUE(loop.attached());
        Mount mount(loop.path(), dir.file("mnt"), "");
        ASSERT_TRUE(mount.mounted());
        std::filesystem::create_directories(mount.path("docs"));
        const std::string first = "docs/aaaa " + std::string(60, 'a') + ".txt";
        test::write_file(mount.path(first), random_bytes(100, 1));
        // Each of these names has 52 characters, or 104 bytes in UTF-16. The 24 together need 2496
        // bytes, more than a 1024-byte record holds.
        for (int i = 0; i < 24; ++i) {  // enough names for the folder's index to need a buffer of its own
            test::write_file(mount.path("docs/keep " + std::to_string(10 + i) + " " + std::string(40, 'k') + ".txt"),
                             random_bytes(10, 2));
        }
        std::filesystem::create_directories(mount.path("docs/trip/sub"));
        for (const auto& [name, seed] : {std::pair<std::string, std::uint32_t>{"docs/trip/photo 1.bin", 3},
                                         {"docs/trip/photo 2.bin", 4},
                                         {"docs/trip/sub/notes.bin", 5}}) {
            // 20000 bytes lie outside the file record, so the content can survive on its own after
            // the record is marked deleted.
            gone[name] = random_bytes(20000, seed);
            test::write_file(mount.path(name), gone[name]);
        }
        // The order of the deletions matters: removing the entry that sorts first moves the later
        // ones forward, and trip's entry must still be there when that happens.
        std::filesystem::remove(mount.path(first));
        std::filesystem::remove_all(mount.path("docs/trip"));
        // Ten bytes fit inside the file record, so this file takes no cluster from the deleted
        // ones.
        test::write_file(mount.path("new.bin"), random_bytes(10, 6));  // takes the lowest free record: the folder's
        mount.unmount();
    }
    auto source = FileSource::open(image);
    ASSERT_TRUE(source.has_value());
    const auto files = metadata_only(scan_image(*source));
    std::map<std::string, const FoundFile*> by_path;
    for (const FoundFile& f : files) by_path[f.path] = &f;
    int paths_right = 0;
    for (const auto& [path, bytes] : gone) {
        SCOPED_TRACE(path);
        const auto found = by_path.find(path);
        // A missing path is only counted here. The check on paths_right then fails with the full
        // list of what was found.
        if (found == by_path.end()) continue;
        ++paths_right;
        EXPECT_TRUE(content(*source, *found->second) == bytes);
    }
    int names_right = 0;
    for (const auto& [path, bytes] : gone) {
        // The name keeps its leading slash, so ends_with matches a whole file name and not the
        // tail of a longer one. This counts files found under any folder.
        const std::string name = path.substr(path.rfind('/'));
        names_right += std::any_of(files.begin(), files.end(), [&](const FoundFile& f) { return f.path.ends_with(name); }) ? 1
                                                                                                                           : 0;
    }
    std::string listed;
    for (const FoundFile& f : files) listed += f.path + "\n";
    EXPECT_EQ(paths_right, 3) << listed;
    // No file may be left without its folder, which also covers notes.bin, two levels below docs.
    EXPECT_EQ(listed.find("_orphan/"), std::string::npos) << listed;
    std::printf("[ figures  ] reused folder record: %zu deleted, names right %d, paths right %d\n", gone.size(), names_right,
                paths_right);
}

// A real volume made by Windows whose folder test_dir keeps, in the unused
// part of its index buffer, the entry of a file named file_hidden.txt.
TEST(NtfsVolumeIndexes, WindowsIndexSlack)
{
    TempDir dir;
    run("tar -xSzf " + std::string(QV_TESTDATA) + "/ntfs-samples-msuhanov/ntfs.tgz -C " + dir.path().string());
    auto source = FileSource::open(dir.file("ntfs.raw"));
    ASSERT_TRUE(source.has_value());
    // The volume starts at sector 2048 and the count is what remains of the image in 512-byte
    // sectors.
    auto ntfs = Ntfs::open(*source, 2048, source->size() / 512 - 2048);
    ASSERT_TRUE(ntfs.has_value()) << ntfs.error().text();
    auto table = ntfs->mft_piece();
    ASSERT_TRUE(table.has_value());
    std::vector<FolderIndex> folders;
    std::vector<std::uint8_t> record(ntfs->record_size());
    for (std::uint64_t n = 0; n < 256; ++n) {
        // The offset is within the file table, and the table's runs map it to the volume, so a
        // table in several pieces is read correctly. Unreadable records are skipped.
        if (!ntfs->read_stream(table->runs, n * record.size(), record)) continue;
        const auto candidate = parse_record(record);
        // A file or a deleted folder with the same name does not count. The test needs the one
        // live folder.
        if (!candidate || !candidate->is_dir || !candidate->in_use || candidate->name != "test_dir") continue;
        auto index = folder_index(record);
        ASSERT_TRUE(index.has_value());
        // The loop supplies the record number. The names read from the index are checked against
        // it below as their parent.
        index->record_no = n;
        folders.push_back(std::move(*index));
    }
    ASSERT_EQ(folders.size(), 1u);
    const std::vector<IndexName> names = index_names(*ntfs, folders, 1000);
    // A set, so a name that is returned more than once does no harm.
    std::set<std::string> seen;
    for (const IndexName& name : names) {
        EXPECT_EQ(name.parent, folders[0].record_no);
        seen.insert(name.name);
    }
    EXPECT_TRUE(seen.contains("file_hidden.txt"));
    EXPECT_TRUE(seen.contains("file_1.txt"));
    EXPECT_TRUE(seen.contains("file_8.txt"));
}

}  // namespace
}  // namespace qv
