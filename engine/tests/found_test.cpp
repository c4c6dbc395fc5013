#include "found.h"
#include "support.h"

#include <sys/stat.h>

namespace qv {
namespace {

using test::TempDir;
using test::VectorSink;

TEST(StoredTime, FromDos)
{
    struct Case {
        const char* name;
        std::uint16_t date, time;
        std::optional<StoredTime> expected;
    };
    const Case cases[] = {
        {"date word 0", 0x0000, 0x0000, std::nullopt},
        {"1980-01-01 midnight", 0x0021, 0x0000, StoredTime{1980, 1, 1, 0, 0, 0, std::nullopt}},
        {"23:59:58", 0x0021, (23 << 11) | (59 << 5) | 29, StoredTime{1980, 1, 1, 23, 59, 58, std::nullopt}},
        {"hour 24", 0x0021, 24 << 11, std::nullopt},
        {"minute 60", 0x0021, 60 << 5, std::nullopt},
        {"two-second field 30", 0x0021, 30, std::nullopt},
        {"month 13", (44 << 9) | (13 << 5) | 1, 0, std::nullopt},
        {"day 0", (44 << 9) | (2 << 5), 0, std::nullopt},
        {"31 February accepted", (44 << 9) | (2 << 5) | 31, 0, StoredTime{2024, 2, 31, 0, 0, 0, std::nullopt}},
        {"2107-12-31", (127 << 9) | (12 << 5) | 31, (13 << 11) | (7 << 5) | 3, StoredTime{2107, 12, 31, 13, 7, 6, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StoredTime::from_dos(c.date, c.time), c.expected);
    }
}

TEST(FilesJson, Documents)
{
    EXPECT_EQ(files_json({}), "");

    FoundFile plain{"DCIM/IMG_0001.JPG", 1234, {{4096, 4096}}, StoredTime{2024, 5, 6, 7, 8, 10, std::nullopt}, Origin::deleted, Quality::good};
    FoundFile zoned{"사진/가족.jpg", 0, {}, StoredTime{2023, 12, 1, 0, 0, 0, std::int16_t{-300}}, Origin::orphaned, Quality::overwritten};
    FoundFile utc{"a", 1, {}, StoredTime{2023, 1, 2, 3, 4, 5, std::int16_t{0}}, Origin::carved, Quality::uncertain};
    FoundFile odd{"q\"\x01/x", 2, {}, std::nullopt, Origin::carved, Quality::damaged};
    EXPECT_EQ(files_json({plain, zoned, utc, odd, plain}),
              "{\"index\":0,\"path\":\"DCIM/IMG_0001.JPG\",\"size\":1234,\"origin\":\"deleted\",\"quality\":\"good\","
              "\"modified\":{\"year\":2024,\"month\":5,\"day\":6,\"hour\":7,\"minute\":8,\"second\":10,\"utcOffsetMinutes\":null}},"
              "{\"index\":1,\"path\":\"사진/가족.jpg\",\"size\":0,\"origin\":\"orphaned\",\"quality\":\"overwritten\","
              "\"modified\":{\"year\":2023,\"month\":12,\"day\":1,\"hour\":0,\"minute\":0,\"second\":0,\"utcOffsetMinutes\":-300}},"
              "{\"index\":2,\"path\":\"a\",\"size\":1,\"origin\":\"carved\",\"quality\":\"uncertain\","
              "\"modified\":{\"year\":2023,\"month\":1,\"day\":2,\"hour\":3,\"minute\":4,\"second\":5,\"utcOffsetMinutes\":0}},"
              "{\"index\":3,\"path\":\"q\\\"\\u0001/x\",\"size\":2,\"origin\":\"carved\",\"quality\":\"damaged\",\"modified\":null},"
              "{\"index\":4,\"path\":\"DCIM/IMG_0001.JPG\",\"size\":1234,\"origin\":\"deleted\",\"quality\":\"good\","
              "\"modified\":{\"year\":2024,\"month\":5,\"day\":6,\"hour\":7,\"minute\":8,\"second\":10,\"utcOffsetMinutes\":null}}");
}

TEST(SafeComponents, HostilePaths)
{
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"ordinary", "DCIM/100MEDIA/IMG_0001.JPG", {"DCIM", "100MEDIA", "IMG_0001.JPG"}},
        {"climbing out", "../../etc/x", {"etc", "x"}},
        {"only slashes and dots", "/./.././/.", {}},
        {"blanks around a name", "  name.txt  ", {"name.txt"}},
        {"tab inside", "a\tb", {"a_b"}},
        {"U+0085 inside", "a\xC2\x85z", {"a_z"}},
        {"U+0085 at the edge is a control first", "\xC2\x85z", {"_z"}},
        {"ideographic space trimmed", "\xE3\x80\x80사진\xE3\x80\x80", {"사진"}},
        {"colon and backslash pass", "a:b\\c", {"a:b\\c"}},
        {"NUL and DEL", std::string("a\0b\x7F", 4), {"a_b_"}},
        {"dots after trimming", " .. / . ", {}},
        {"leading and trailing slash", "/x/", {"x"}},
        {"blanks inside stay", "My Photos/ IMG 0001.JPG", {"My Photos", "IMG 0001.JPG"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(safe_components(c.path), c.expected);
    }
}

TEST(CopyOut, ExtentsHolesAndShortfalls)
{
    const auto disk = test::random_bytes(3 << 20, 4);
    MemSource source{disk};

    VectorSink across;
    FoundFile spanning{"f", 2'150'000, {{100, 1'200'000}, {Extent::no_data, 1000}, {2'000'000, 1'000'000}}};
    ASSERT_TRUE(copy_out(source, spanning, across).has_value());
    ASSERT_EQ(across.data.size(), 2'150'000u);
    EXPECT_TRUE(std::equal(across.data.begin(), across.data.begin() + 1'200'000, disk.begin() + 100));
    EXPECT_TRUE(std::all_of(across.data.begin() + 1'200'000, across.data.begin() + 1'201'000, [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::equal(across.data.begin() + 1'201'000, across.data.end(), disk.begin() + 2'000'000));

    // Bytes beyond size in the last extent are never read: it may run past the disk.
    VectorSink tail;
    FoundFile beyond{"f", 10, {{disk.size() - 10, 1 << 20}}};
    EXPECT_TRUE(copy_out(source, beyond, tail).has_value());

    VectorSink empty;
    EXPECT_TRUE(copy_out(source, FoundFile{"f", 0, {}}, empty).has_value());

    VectorSink shortfall;
    const auto short_result = copy_out(source, FoundFile{"f", 100, {{0, 50}}}, shortfall);
    ASSERT_FALSE(short_result.has_value());
    EXPECT_EQ(short_result.error().text(), "extents shorter than file size");

    VectorSink past;
    const auto past_result = copy_out(source, FoundFile{"f", 100, {{disk.size() - 50, 100}}}, past);
    ASSERT_FALSE(past_result.has_value());
    EXPECT_EQ(past_result.error().text(), "unexpected end of file");
}

TEST(SaveUnder, NumberedNamesNeverOverwrite)
{
    TempDir dir;
    MemSource source{test::random_bytes(8192, 5)};
    struct Case {
        std::string path;
        std::vector<std::string> written;  // first save, second save
    };
    const Case cases[] = {
        {"DCIM/100MEDIA/IMG_0001.JPG", {"DCIM/100MEDIA/IMG_0001.JPG", "DCIM/100MEDIA/IMG_0001 (2).JPG"}},
        {".profile", {".profile", ".profile (2)"}},
        {"archive.tar.gz", {"archive.tar.gz", "archive.tar (2).gz"}},
        {"file.", {"file.", "file (2)."}},
        {"README", {"README", "README (2)"}},
        {"../../etc/x", {"etc/x", "etc/x (2)"}},
        {"/./..", {"unnamed", "unnamed (2)"}},
    };
    const std::string folder = dir.file("out");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const FoundFile file{c.path, 3000, {{1000, 4096}}};
        for (const std::string& expected : c.written) {
            const auto written = save_under(source, file, folder);
            ASSERT_TRUE(written.has_value()) << written.error().text();
            EXPECT_EQ(*written, folder + "/" + expected);
            const auto bytes = test::read_file(*written);
            ASSERT_EQ(bytes.size(), 3000u);
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), source.bytes().begin() + 1000));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "etc")) << "wrote outside the destination";
}

TEST(SaveUnder, FailedCopyLeavesNoFile)
{
    TempDir dir;
    MemSource source{test::random_bytes(8192, 6)};
    const auto result = save_under(source, FoundFile{"a/short.bin", 100, {{0, 10}}}, dir.file("out"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "extents shorter than file size");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "out/a")) << "folders created before a failure stay";
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out/a/short.bin"));

    // A failing card: the read error comes back and nothing is left behind.
    test::FaultySource failing{source, 4096, 8192};
    const auto unreadable = save_under(failing, FoundFile{"a/bad.bin", 6000, {{0, 6000}}}, dir.file("out"));
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().text(), "Input/output error (os error 5)");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out/a/bad.bin"));

    const auto empty = save_under(source, FoundFile{"empty.txt", 0, {}}, dir.file("out"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(std::filesystem::file_size(*empty), 0u);
}

TEST(SaveUnder, FullDestinationLeavesNothingBehind)
{
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    TempDir dir;
    const std::string mount = dir.file("small");
    std::filesystem::create_directory(mount);
    test::run("mount -t tmpfs -o size=256k tmpfs " + mount);
    MemSource source{test::random_bytes(1 << 20, 7)};
    const auto result = save_under(source, FoundFile{"big.bin", 1 << 20, {{0, 1 << 20}}}, mount);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "No space left on device (os error 28)");
    EXPECT_FALSE(std::filesystem::exists(mount + "/big.bin"));
    const auto small = save_under(source, FoundFile{"small.bin", 1000, {{0, 1000}}}, mount);
    EXPECT_TRUE(small.has_value()) << "the destination is usable after a failure";
    test::run("umount " + mount, false);
}

}  // namespace
}  // namespace qv
