// Third-party NTFS images with published answers.
#include "ntfs.h"
#include "scan.h"
#include "support.h"

#include <map>

namespace qv {
namespace {

using test::run;
using test::TempDir;

const std::string testdata = QV_TESTDATA;

// Saves the file under dir through save_under and hashes the copy on disk, so saving is covered as
// well as reading. The first 32 characters of md5sum's output are the hex digest. A failed save is
// reported here and gives an empty string, which then matches no answer.
std::string md5_of(BlockSource& source, const FoundFile& file, const TempDir& dir)
{
    auto saved = save_under(source, file, dir.path().string());
    if (!saved.has_value()) {
        ADD_FAILURE() << file.path << ": " << saved.error().text();
        return {};
    }
    const std::string out = run("md5sum '" + *saved + "'");
    return out.substr(0, 32);
}

// path is compared with FoundFile::path as a whole, so it holds the folders too, with forward
// slashes and no leading one.
struct Answer {
    const char* path;
    std::uint64_t size;
    const char* md5;
};

// The deleted files of an image: each answer listed with its content, and
// nothing else from the metadata.
void expect_deleted(const std::string& image, const std::vector<Answer>& answers, Quality quality = Quality::good)
{
    auto source = FileSource::open(image);
    ASSERT_TRUE(source.has_value());
    auto found = scan_source(*source);
    ASSERT_TRUE(found.has_value());
    TempDir out;
    // The pointers refer into *found, which must stay unchanged while the map is in use. emplace
    // keeps the first file of equal paths, so the map counts distinct paths.
    std::map<std::string, const FoundFile*> by_path;
    for (const FoundFile& f : *found) {
        if (f.origin != Origin::carved) by_path.emplace(f.path, &f);
    }
    for (const Answer& answer : answers) {
        SCOPED_TRACE(answer.path);
        // This must come before the lookup below: operator[] on a missing path would insert a null
        // pointer and raise the size compared at the end.
        ASSERT_EQ(by_path.count(answer.path), 1u);
        const FoundFile& file = *by_path[answer.path];
        EXPECT_EQ(file.origin, Origin::deleted);
        EXPECT_EQ(file.quality, quality);
        EXPECT_EQ(file.size, answer.size);
        EXPECT_EQ(md5_of(*source, file, out), answer.md5);
    }
    // Each answer was found by its path, so with distinct answers an equal count means that the
    // metadata gave no further path.
    EXPECT_EQ(by_path.size(), answers.size());
}

TEST(NtfsTestdata, DfttUndelete)
{
    TempDir dir;
    run("unzip -q " + testdata + "/dftt-via-sleuthkit_test_data/7-undel-ntfs.zip -d " + dir.path().string());
    // dir3's record was reused by res1.dat, a file: sing2.dat's folder is lost.
    expect_deleted(dir.file("7-undel-ntfs/7-ntfs-undel.dd"),
                   {{"res1.dat", 101, "9036637712b491904cd0bfbdbe648453"},
                    {"sing1.dat", 780, "59b20779f69ff9f0ac5fcd2c38835a79"},
                    {"mult1.dat", 3801, "ffd27bd782bdce67750b6b9ee069d2ef"},
                    {"frag1.dat", 1584, "7a3bc5b763bef201202108f4ba128149"},
                    {"frag2.dat", 3873, "0e80ab84ef0087e60dfc67b88a1cf13e"},
                    {"dir1/mult2.dat", 1715, "59cf0e9cd107bc1e75afb7374f6e05bb"},
                    {"dir1/dir2/frag3.dat", 2027, "21121699487f3fbbdb9a4b3391b6d3e0"},
                    {"_orphan/record-37/sing2.dat", 1005, "c229626f6a71b167ad7e50c4f2fccdb1"}});
}

TEST(NtfsTestdata, DfttDeletedJpegs)
{
    TempDir dir;
    run("unzip -q " + testdata + "/dftt-via-sleuthkit_test_data/8-jpeg-search.zip -d " + dir.path().string());
    expect_deleted(dir.file("8-jpeg-search/8-jpeg-search.dd"), {{"del1/file6.jpg", 175630, "afd55222024a4e22f7f5a3a665320763"},
                                                                {"del2/file7.hmm", 326859, "0c452c5800fcfa7c66027ae89c4f068a"}});
}

TEST(NtfsTestdata, AttributeListFileDeletedByHand)
{
    // Nine.txt keeps named streams in extension records 39 and 40; clearing
    // the in-use flags makes it a deleted file whose clusters are still
    // marked in use.
    TempDir dir;
    const std::string image = dir.file("charlie.dd");
    run("bunzip2 -c " + testdata + "/go-ntfs-velocidex/charlie.dd.bz2 > " + image);
    auto bytes = test::read_file(image);
    // Byte offset of the file table in the image. Record 39's flags then lie at 12931072 + 39 *
    // 1024 + 22 = 12971030.
    const std::uint64_t mft = 3157ull * 4096;
    // The flags are a little-endian 16-bit field at 0x16, so bit 0 of its first byte is the in-use
    // flag, and the other flags keep their values. The field lies clear of the last two bytes of
    // each sector, so the record's update sequence still matches.
    for (const std::uint64_t n : {38, 39, 40}) bytes.at(mft + n * 1024 + 0x16) &= ~1;
    test::write_file(image, bytes);
    // The allocation bitmap was not edited, which is why the grade is overwritten although the
    // content still has the right digest.
    expect_deleted(image, {{"Nine.txt", 5000, "ce461c95fcc77b03bb78880d7a0debb6"}}, Quality::overwritten);
}

TEST(NtfsTestdata, VolumesWithNothingDeleted)
{
    // A sparse file and 512-byte clusters; 2 MiB clusters; a fuzzed volume.
    TempDir dir;
    run("xz -dc " + testdata + "/ntfs-rs-colinfinck/testfs1.xz > " + dir.file("testfs1"));
    run("gunzip -c " + testdata + "/ntfs-samples-msuhanov/ntfs-2m.raw.gz > " + dir.file("ntfs-2m"));
    run("cp " + testdata
        + "/dftt-via-sleuthkit_test_data/fuzzing/clusterfuzz-testcase-minimized-sleuthkit_fls_ntfs_fuzzer-5124116049166336 "
        + dir.file("fuzz"));
    for (const char* name : {"testfs1", "ntfs-2m", "fuzz"}) {
        SCOPED_TRACE(name);
        auto source = FileSource::open(dir.file(name));
        ASSERT_TRUE(source.has_value());
        auto found = scan_source(*source);
        ASSERT_TRUE(found.has_value());
        // Carved files may turn up in free space. What must not appear is anything from the
        // metadata, since live files are not reported.
        for (const FoundFile& f : *found) EXPECT_EQ(f.origin, Origin::carved) << f.path;
    }

    auto source = FileSource::open(dir.file("ntfs-2m"));
    ASSERT_TRUE(source.has_value());
    // The two numbers are the first sector and the sector count. With 512-byte sectors the volume
    // starts at byte 65536 and ends at 1 GiB.
    auto ntfs = Ntfs::open(*source, 128, 2097152 - 128);
    ASSERT_TRUE(ntfs.has_value());
    // At 512 bytes a sector this is 4096 sectors per cluster, too many for the boot sector's
    // one-byte field to hold as a plain count.
    EXPECT_EQ(ntfs->cluster_size(), 2u << 20);
    EXPECT_TRUE(ntfs->scan().has_value());
}

}  // namespace
}  // namespace qv
