// The FAT32 scanner on volumes made by the real tools: mkfs.vfat, mtools,
// and a Windows-made volume.
#include "carve.h"
#include "fat.h"
#include "fat_builders.h"
#include "scan.h"
#include "support.h"

#include <map>

namespace qv {
namespace {

using test::MtoolsDisk;
using test::TempDir;

const StoredTime upload_time{2023, 5, 17, 10, 30, 10, std::nullopt};

std::uint32_t first_cluster(const Fat32& fat, const FoundFile& file)
{
    return static_cast<std::uint32_t>((file.extents.at(0).offset - fat.data_start()) / fat.cluster_size() + 2);
}

// Every file saved under folder has exactly the expected bytes.
void expect_saved(BlockSource& source, const FoundFile& file, const std::vector<std::uint8_t>& expected, const TempDir& dir)
{
    SCOPED_TRACE(file.path);
    const auto saved = save_under(source, file, dir.file("out"));
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    EXPECT_TRUE(test::read_file(*saved) == expected) << "content differs";
}

// Deleted files in live folders and a deleted folder tree, on FAT32 volumes
// with 512-byte, 4 KiB and 32 KiB clusters, and on FAT12 and FAT16 volumes,
// whose root folder is a fixed region.
TEST(Fat32Volumes, DeletedFilesAndFolders)
{
    struct Geometry {
        int bits;
        int sectors_per_cluster;
        std::uint64_t mib;  // enough clusters for mtools to treat the volume as FAT32
    };
    for (const Geometry g : {Geometry{32, 1, 40}, Geometry{32, 8, 300}, Geometry{32, 64, 2100}, Geometry{12, 4, 4},
                             Geometry{12, 1, 3}, Geometry{16, 4, 32}, Geometry{16, 1, 20}}) {
        SCOPED_TRACE("FAT" + std::to_string(g.bits) + ", sectors per cluster " + std::to_string(g.sectors_per_cluster));
        TempDir dir;
        MtoolsDisk disk{dir, g.mib, g.sectors_per_cluster, "disk.img", g.bits};
        disk.mkdir("문서");
        disk.mkdir("여행");
        disk.mkdir("여행/Day 1");
        disk.put("keep.bin", 3000, 1);
        std::map<std::string, std::vector<std::uint8_t>> expected;
        expected["가족사진_2023년 여름.bin"] = disk.put("가족사진_2023년 여름.bin", 10000, 2);
        expected["_lain.txt"] = disk.put("plain.txt", 700, 3);  // 8.3 only: the first letter is gone
        expected["문서/보고서 최종.bin"] = disk.put("문서/보고서 최종.bin", 50000, 4);
        disk.put("문서/live.bin", 2000, 5);
        expected["여행/notes from the trip.txt"] = disk.put("여행/notes from the trip.txt", 1500, 6);
        expected["여행/Day 1/Photo 1.bin"] = disk.put("여행/Day 1/Photo 1.bin", 20000, 7);
        expected["여행/Day 1/Photo 2.bin"] = disk.put("여행/Day 1/Photo 2.bin", 70000, 8);
        expected["empty file.bin"] = disk.put("empty file.bin", 0, 9);
        disk.put("after.bin", 5000, 10);
        disk.del("가족사진_2023년 여름.bin");
        disk.del("plain.txt");
        disk.del("문서/보고서 최종.bin");
        disk.del("empty file.bin");
        disk.deltree("여행");

        auto source = FileSource::open(disk.path());
        ASSERT_TRUE(source.has_value());
        auto fat = Fat32::open(*source, MtoolsDisk::start_lba, disk.sector_count());
        ASSERT_TRUE(fat.has_value()) << fat.error().text();
        EXPECT_EQ(fat->cluster_size(), 512u * g.sectors_per_cluster);
        EXPECT_EQ(fat->table_bits(), g.bits);
        const auto files = fat->scan();
        ASSERT_TRUE(files.has_value()) << files.error().text();

        std::vector<std::string> paths;
        for (const FoundFile& f : *files) paths.push_back(f.path);
        std::vector<std::string> expected_paths;
        for (const auto& [path, bytes] : expected) expected_paths.push_back(path);
        EXPECT_EQ(paths, expected_paths);
        for (const FoundFile& f : *files) {
            SCOPED_TRACE(f.path);
            EXPECT_EQ(f.origin, Origin::deleted);
            EXPECT_EQ(f.quality, Quality::good);
            EXPECT_EQ(f.modified, upload_time);
            EXPECT_EQ(f.size, expected[f.path].size());
            expect_saved(*source, f, expected[f.path], dir);
        }
    }
}

// A camera card: photos deleted beside live ones of the same series, a
// folder of photos all deleted, siblings that disagree, names with no
// series, and a deleted folder whose record a new folder took over. Every
// deleted file is expected at its former path with its whole former name,
// or with the name as found where nothing can tell the letter.
TEST(Fat32Volumes, CameraCardNames)
{
    TempDir dir;
    MtoolsDisk disk{dir, 40, 1};  // enough 512-byte clusters for mtools to treat it as FAT32
    const auto photo = [](int n) {
        std::string digits = std::to_string(n);
        return "IMG_" + std::string(4 - digits.size(), '0') + digits + ".JPG";
    };
    std::map<std::string, std::vector<std::uint8_t>> kept;
    std::map<std::string, std::string> expected;  // former path -> the path expected
    disk.mkdir("DCIM");
    disk.mkdir("DCIM/100CANON");
    for (int n = 1; n <= 40; ++n) kept["DCIM/100CANON/" + photo(n)] = disk.put("DCIM/100CANON/" + photo(n), 3000 + 100 * n, n);
    disk.mkdir("DCIM/101CANON");
    for (int n = 41; n <= 45; ++n) kept["DCIM/101CANON/" + photo(n)] = disk.put("DCIM/101CANON/" + photo(n), 5000, n);
    disk.mkdir("DCIM/102MIXED");
    disk.put("DCIM/102MIXED/IMG_0050.JPG", 1000, 50);
    kept["DCIM/102MIXED/IMG_0051.JPG"] = disk.put("DCIM/102MIXED/IMG_0051.JPG", 1000, 51);
    disk.put("DCIM/102MIXED/KMG_0052.JPG", 1000, 52);
    disk.mkdir("DCIM/OLD");
    for (int n = 101; n <= 103; ++n) kept["DCIM/OLD/" + photo(n)] = disk.put("DCIM/OLD/" + photo(n), 4000, n);
    disk.put("B.TXT", 100, 60);
    kept["A.TXT"] = disk.put("A.TXT", 100, 61);

    for (const int n : {3, 7, 21, 40}) {  // with live siblings
        disk.del("DCIM/100CANON/" + photo(n));
        expected["DCIM/100CANON/" + photo(n)] = "DCIM/100CANON/" + photo(n);
    }
    for (int n = 41; n <= 45; ++n) {  // no live sibling: the camera's naming
        disk.del("DCIM/101CANON/" + photo(n));
        expected["DCIM/101CANON/" + photo(n)] = "DCIM/101CANON/" + photo(n);
    }
    disk.del("DCIM/102MIXED/IMG_0051.JPG");
    expected["DCIM/102MIXED/IMG_0051.JPG"] = "DCIM/102MIXED/_MG_0051.JPG";
    disk.del("A.TXT");
    expected["A.TXT"] = "_.TXT";
    disk.deltree("DCIM/OLD");
    disk.mkdir("DCIM/NEW");  // takes the deleted folder's record

    auto source = FileSource::open(disk.path());
    ASSERT_TRUE(source.has_value());
    auto fat = Fat32::open(*source, MtoolsDisk::start_lba, disk.sector_count());
    ASSERT_TRUE(fat.has_value()) << fat.error().text();
    const auto files = fat->scan();
    ASSERT_TRUE(files.has_value()) << files.error().text();

    std::map<std::string, const FoundFile*> by_path;
    for (const FoundFile& f : *files) by_path[f.path] = &f;
    std::string old_folder;  // the found folder the old photos come back in
    for (const FoundFile& f : *files) {
        if (f.path.starts_with("DCIM/찾은 폴더 ")) old_folder = f.path.substr(0, f.path.rfind('/'));
    }
    ASSERT_FALSE(old_folder.empty()) << "the deleted folder is not placed under DCIM";
    for (int n = 101; n <= 103; ++n) expected["DCIM/OLD/" + photo(n)] = old_folder + "/" + photo(n);

    int names_right = 0;
    int guessed_wrong = 0;
    int paths_right = 0;
    for (const auto& [former, path] : expected) {
        SCOPED_TRACE(former);
        const std::string former_name = former.substr(former.rfind('/') + 1);
        const std::string former_folder = former.find('/') == std::string::npos ? "" : former.substr(0, former.rfind('/'));
        for (const FoundFile& f : *files) {
            const std::string name = f.path.substr(f.path.rfind('/') + 1);
            const std::string folder = f.path.find('/') == std::string::npos ? "" : f.path.substr(0, f.path.rfind('/'));
            if (f.size != kept[former].size() || name.substr(1) != former_name.substr(1)) continue;
            if (name == former_name)
                ++names_right;
            else if (!f.found_name.empty())
                ++guessed_wrong;
            if (folder == former_folder || (former_folder == "DCIM/OLD" && folder == old_folder)) ++paths_right;
        }
        const auto found = by_path.find(path);
        ASSERT_NE(found, by_path.end());
        const FoundFile& f = *found->second;
        EXPECT_EQ(f.found_name.empty(), path.ends_with("/_MG_0051.JPG") || path == "_.TXT");
        if (!f.found_name.empty()) {
            EXPECT_EQ(f.found_name, "_" + former_name.substr(1));
        }
        // The copy is saved under the name the results show.
        const auto saved = save_under(*source, f, dir.file("out"));
        ASSERT_TRUE(saved.has_value()) << saved.error().text();
        EXPECT_TRUE(saved->ends_with("/" + path.substr(path.rfind('/') + 1))) << *saved;
        EXPECT_TRUE(test::read_file(*saved) == kept[former]) << "content differs";
    }
    EXPECT_EQ(files->size(), expected.size());
    EXPECT_EQ(guessed_wrong, 0);
    std::printf("[ figures  ] camera card: %zu deleted, names right %d, guessed wrong %d, paths right %d\n", expected.size(),
                names_right, guessed_wrong, paths_right);
}

// Deleted files whose clusters were taken by later files, the way a camera
// fills a card from the front.
TEST(Fat32Volumes, PartlyOverwrittenFiles)
{
    TempDir dir;
    MtoolsDisk disk{dir, 300, 8};
    // The new files' records go to a folder of their own: in the root they
    // would take the deleted records' slots.
    disk.mkdir("later");
    disk.put("first file.bin", 10000, 1);
    disk.put("second file.bin", 10000, 2);
    disk.put("third file.bin", 10000, 3);
    disk.del("first file.bin");
    disk.del("second file.bin");

    auto source = FileSource::open(disk.path());
    ASSERT_TRUE(source.has_value());
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    {
        auto fat = Fat32::open(*source, MtoolsDisk::start_lba, disk.sector_count());
        ASSERT_TRUE(fat.has_value());
        const auto files = fat->scan();
        ASSERT_TRUE(files.has_value());
        ASSERT_EQ(files->size(), 2u);
        first = first_cluster(*fat, (*files)[0]);
        second = first_cluster(*fat, (*files)[1]);
    }
    disk.next_allocation_at(first);
    disk.put("later/new one.bin", 4000, 4);
    disk.next_allocation_at(second + 1);
    disk.put("later/new two.bin", 4000, 5);

    auto fat = Fat32::open(*source, MtoolsDisk::start_lba, disk.sector_count());
    ASSERT_TRUE(fat.has_value());
    const auto files = fat->scan();
    ASSERT_TRUE(files.has_value());
    ASSERT_EQ(files->size(), 2u);
    const FoundFile& overwritten = (*files)[0];
    EXPECT_EQ(overwritten.path, "first file.bin");
    EXPECT_EQ(overwritten.quality, Quality::overwritten);
    EXPECT_EQ(overwritten.extents, (std::vector<Extent>{{fat->data_start() + (first - 2) * 4096ull, 3 * 4096}}));
    const FoundFile& uncertain = (*files)[1];
    EXPECT_EQ(uncertain.path, "second file.bin");
    EXPECT_EQ(uncertain.quality, Quality::uncertain);
    ASSERT_GE(uncertain.extents.size(), 2u);
    EXPECT_EQ(uncertain.extents[0], (Extent{fat->data_start() + (second - 2) * 4096ull, 4096}));
    EXPECT_EQ(uncertain.extents[1].offset, fat->data_start() + second * 4096ull);
}

// A card formatted again over its old contents: the old photo folders are no
// longer reachable, yet their clusters are free and still hold them; a photo
// that lay in the old root has lost its record and comes back carved.
TEST(Fat32Volumes, QuickFormattedCard)
{
    TempDir dir;
    MtoolsDisk disk{dir, 300, 8};
    const auto make_jpeg = [&](int seed) {
        const std::string jpeg = dir.file("photo" + std::to_string(seed) + ".jpg");
        test::run("convert -seed " + std::to_string(seed) + " -size 320x240 plasma: -quality 85 " + jpeg);
        auto bytes = test::read_file(jpeg);
        EXPECT_GT(bytes.size(), 1000u);
        return bytes;
    };
    disk.put("old big.bin", 200 * 1024, 1);
    disk.mkdir("DCIM");
    disk.mkdir("DCIM/100CAM");
    std::map<std::string, std::vector<std::uint8_t>> photos;
    for (int i = 1; i <= 3; ++i) {
        const std::string name = "IMG_000" + std::to_string(i) + ".JPG";
        photos[name] = make_jpeg(i);
        disk.put_bytes("DCIM/100CAM/" + name, photos[name]);
    }
    const std::vector<std::uint8_t> root_photo = make_jpeg(4);
    disk.put_bytes("root photo.jpg", root_photo);
    disk.format(8);
    disk.put("new file.bin", 50 * 1024, 2);
    disk.put_bytes("new photo.jpg", make_jpeg(5));  // live: its clusters are not offered to the carver

    auto source = FileSource::open(disk.path());
    ASSERT_TRUE(source.has_value());
    const auto files = scan_source(*source);
    ASSERT_TRUE(files.has_value());
    std::map<std::string, const FoundFile*> orphans;
    std::vector<const FoundFile*> carved;
    for (const FoundFile& f : *files) {
        const std::size_t slash = f.path.rfind('/');
        // The old DCIM's ".." still names the root, so it is listed there.
        if (f.path.starts_with("찾은 폴더 ") && slash != std::string::npos) orphans[f.path.substr(slash + 1)] = &f;
        if (f.origin == Origin::carved) carved.push_back(&f);
    }
    ASSERT_EQ(orphans.size(), 3u);
    for (const auto& [name, bytes] : photos) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(orphans.count(name));
        const FoundFile& f = *orphans[name];
        EXPECT_NE(f.path.find("/100CAM/" + name), std::string::npos) << f.path;
        EXPECT_EQ(f.origin, Origin::orphaned);
        EXPECT_EQ(f.quality, Quality::good);
        EXPECT_EQ(f.modified, upload_time);
        expect_saved(*source, f, bytes, dir);
    }
    // Neither the orphans' bytes nor the live photo are carved.
    ASSERT_EQ(carved.size(), 1u);
    EXPECT_EQ(carved[0]->path.rfind("_carved/jpg/", 0), 0u) << carved[0]->path;
    EXPECT_EQ(carved[0]->quality, Quality::good);
    expect_saved(*source, *carved[0], root_photo, dir);
}

// The sweep is the only pass over the data area, and it reads only what is
// free: a 1 GiB volume costs about 1 GiB of reads, not two, and a large file
// still in use is not read at all.
TEST(Fat32Volumes, FreeSpaceReadOnce)
{
    TempDir dir;
    MtoolsDisk disk{dir, 1025, 8};
    disk.mkdir("folder");
    for (int i = 0; i < 8; ++i) disk.put("folder/file " + std::to_string(i) + ".bin", 30000, i);
    for (int i = 0; i < 8; i += 2) disk.del("folder/file " + std::to_string(i) + ".bin");
    constexpr std::uint64_t live = 16 << 20;
    disk.put("movie.bin", live, 9);
    auto file = FileSource::open(disk.path());
    ASSERT_TRUE(file.has_value());
    test::FaultySource counting{*file};
    auto fat = Fat32::open(counting, MtoolsDisk::start_lba, disk.sector_count());
    ASSERT_TRUE(fat.has_value());
    const std::uint64_t table_bytes = counting.bytes_read;
    const auto files = fat->scan_and_carve();
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(files->size(), 4u);
    const std::uint64_t data_bytes = std::uint64_t{fat->cluster_count()} * fat->cluster_size();
    EXPECT_GT(data_bytes, 1000ull << 20);
    const std::uint64_t read = counting.bytes_read - table_bytes;
    // The free clusters, all of them...
    EXPECT_GE(read, data_bytes - live - (1 << 20));
    // ...and besides them only the folders and the small files between deleted ones.
    EXPECT_LE(read, data_bytes - live + (1 << 20));
}

// Windows-made volumes with real deleted entries (from the dosfstools tests;
// one has a duplicated record, the other an invalid short name).
TEST(Fat32Volumes, WindowsMadeVolumes)
{
    for (const char* name : {"check-encryption_with_duplicate_dirent", "check-encryption_with_invalid_83"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string image = dir.file("windows.img");
        test::run(std::string("xxd -r " QV_TESTDATA "/dosfstools-fsck-tests/") + name + ".fsck " + image);
        auto source = FileSource::open(image);
        ASSERT_TRUE(source.has_value());
        const auto files = scan_source(*source);
        ASSERT_TRUE(files.has_value());

        std::string listing;
        for (const FoundFile& f : *files) {
            listing += f.path + " " + std::to_string(f.size) + " " + origin_name(f.origin) + " " + quality_name(f.quality) + "\n";
        }
        EXPECT_EQ(listing,
                  "System Volume Information/_FS0.LOG 1536 deleted overwritten\n"
                  "_FS0.TMP 14 deleted overwritten\n"
                  "test_encrypted - Copy.txt 0 deleted good\n"
                  "test_encrypted - Copy.txt.PFILE 4112 deleted overwritten\n"
                  "test_encrypted.txt 0 deleted good\n");
        // Their clusters are allocated again, yet still hold the published bytes.
        for (const auto& [index, md5] :
             {std::pair{0, "da37259d8953de9bd366ef8d36ed33e8"}, std::pair{1, "36df9540a5ef4996a9737657e4a8929c"}}) {
            const auto saved = save_under(*source, (*files).at(index), dir.file("out"));
            ASSERT_TRUE(saved.has_value());
            EXPECT_EQ(test::run("md5sum < '" + *saved + "'").substr(0, 32), md5);
        }
    }
}

// Damaged FAT32 volumes from the dosfstools tests (cross-linked chains, bad
// reserved entries, odd labels): opened by the scanner, not carved instead,
// and scanned without trouble; none holds a deleted file. One claims a table
// far beyond the image: refused, and the driver carves it.
TEST(Fat32Volumes, DamagedVolumes)
{
    struct Case {
        const char* name;
        const char* refusal;  // nullptr when the scanner opens it
    };
    const Case cases[] = {
        {"check-chain_to_other_file", nullptr},
        {"check-fat32_dos_cln_shut", nullptr},
        {"check-fat32_first_cluster", nullptr},
        {"check-label-different", nullptr},
        {"check-label-only-boot", nullptr},
        {"check-label-only-root", nullptr},
        {"check-huge", "FAT32 regions lie outside the volume"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string image = dir.file("damaged.img");
        test::run(std::string("xxd -r " QV_TESTDATA "/dosfstools-fsck-tests/") + c.name + ".fsck " + image);
        auto source = FileSource::open(image);
        ASSERT_TRUE(source.has_value());
        auto fat = Fat32::open(*source, 0, source->size() / 512);
        if (c.refusal != nullptr) {
            ASSERT_FALSE(fat.has_value());
            EXPECT_EQ(fat.error().text(), c.refusal);
            EXPECT_TRUE(scan_source(*source).has_value());
            continue;
        }
        ASSERT_TRUE(fat.has_value()) << fat.error().text();
        const auto files = fat->scan_and_carve();
        ASSERT_TRUE(files.has_value()) << files.error().text();
        EXPECT_TRUE(files->empty()) << files->front().path;
    }
}

}  // namespace
}  // namespace qv
