/*
 * Tests what happens to a found file after the scan: decoding its stored time, listing it as JSON,
 * cleaning its path, reading its content and saving it below a destination folder. Content comes
 * from random bytes held in memory or in an image file, so each copy can be compared with the
 * stretch of disk it came from. The saving tests work on real folders, links and small tmpfs
 * mounts, and look at both the returned path and what is on disk. Several of them reuse one saver
 * across saves, because it remembers names between calls.
 */
#include "found.h"
#include "support.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace qv {
namespace {

using test::TempDir;
using test::VectorSink;

// A tmpfs of the given size, unmounted with everything on it when the test
// ends. Needs root.
class SmallTmpfs {
public:
    // A failed mount is recorded as a test failure but does not stop the test, as a constructor
    // cannot use the ASSERT macros. m_mounted then stays false and the destructor leaves the mount
    // point alone.
    explicit SmallTmpfs(const std::string& size) : m_path(m_dir.file("mnt"))
    {
        std::filesystem::create_directory(m_path);
        m_mounted = ::mount("tmpfs", m_path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
        if (!m_mounted) ADD_FAILURE() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    // The body runs before the members are destroyed, so the mount is gone by the time m_dir
    // cleans up its folder. MNT_DETACH lets the unmount succeed even while something on it is
    // still open.
    ~SmallTmpfs()
    {
        if (m_mounted) ::umount2(m_path.c_str(), MNT_DETACH);
    }
    const std::string& path() const { return m_path; }

private:
    // Must stay declared before m_path, which is initialised from it.
    TempDir m_dir;
    std::string m_path;
    bool m_mounted = false;
};

// The bytes of a file below root, reached one component at a time: a path
// longer than PATH_MAX cannot be opened in one piece.
std::vector<std::uint8_t> read_below(const std::string& root, const std::string& relative)
{
    // O_PATH gives a handle that serves as a starting point for openat without opening the folder
    // for reading.
    int folder = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::size_t pos = 0;
    // For "a/x/f" the loop opens a, then x below it, and stops with pos at 4, where the file name
    // begins. The previous folder is closed after each step, so depth does not use up descriptors,
    // and a failed step ends the loop with folder negative.
    for (std::size_t slash; folder >= 0 && (slash = relative.find('/', pos)) != std::string::npos; pos = slash + 1) {
        // With O_NOFOLLOW a symbolic link on the way makes the step fail, so a file written
        // through a link is not mistaken for one written below root.
        const int next = ::openat(folder, relative.substr(pos, slash - pos).c_str(),
                                  O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(folder);
        folder = next;
    }
    std::vector<std::uint8_t> bytes;
    // Failure is reported as an empty result, so callers have to check for the size they expect.
    if (folder < 0) return bytes;
    const int fd = ::openat(folder, relative.substr(pos).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ::close(folder);
    if (fd < 0) return bytes;
    std::uint8_t buffer[65536];
    // A read error ends the loop just as the end of the file does and leaves the bytes short.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    ::close(fd);
    return bytes;
}

std::string repeat(const std::string& piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Throws if the folder does not exist, so a true result also shows that the folder is there.
bool is_empty_folder(const std::filesystem::path& p) { return std::filesystem::is_empty(p); }

TEST(StoredTime, FromDos)
{
    struct Case {
        const char* name;
        std::uint16_t date, time;
        std::optional<StoredTime> expected;
    };
    // The date word holds the year since 1980 from bit 9, the month from bit 5 and the day below
    // that; 0x0021 is therefore month 1, day 1 of 1980. The time word holds hours from bit 11,
    // minutes from bit 5 and seconds in steps of two: 29 gives 58, while 30 would give 60 and is
    // refused. The day is not checked against the length of its month, so 31 February comes back
    // as stored.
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
    // The result is a bare run of objects joined by commas, without array brackets, so no files
    // gives an empty string.
    EXPECT_EQ(files_json({}), "");

    FoundFile plain{"DCIM/IMG_0001.JPG", 1234,         {{4096, 4096}}, StoredTime{2024, 5, 6, 7, 8, 10, std::nullopt},
                    Origin::deleted,     Quality::good};
    FoundFile zoned{"사진/가족.jpg",     0, {}, StoredTime{2023, 12, 1, 0, 0, 0, std::int16_t{-300}}, Origin::orphaned,
                    Quality::overwritten};
    FoundFile utc{"a", 1, {}, StoredTime{2023, 1, 2, 3, 4, 5, std::int16_t{0}}, Origin::carved, Quality::uncertain};
    // Sets the two trailing fields that the other records leave at their defaults. Their keys,
    // lostVolume and foundName, are expected in this object and absent from the others, and
    // foundName is escaped like the path.
    FoundFile odd{"q\"\x01/x", 2, {}, std::nullopt, Origin::orphaned, Quality::damaged, true, "_\"x"};
    // The same record is passed first and last and comes out as index 0 and 4: the index is the
    // position in the list. An unknown UTC offset is null, which must stay distinct from an offset
    // of 0.
    EXPECT_EQ(
        files_json({plain, zoned, utc, odd, plain}),
        "{\"index\":0,\"path\":\"DCIM/IMG_0001.JPG\",\"size\":1234,\"origin\":\"deleted\",\"quality\":\"good\","
        "\"modified\":{\"year\":2024,\"month\":5,\"day\":6,\"hour\":7,\"minute\":8,\"second\":10,\"utcOffsetMinutes\":null}},"
        "{\"index\":1,\"path\":\"사진/가족.jpg\",\"size\":0,\"origin\":\"orphaned\",\"quality\":\"overwritten\","
        "\"modified\":{\"year\":2023,\"month\":12,\"day\":1,\"hour\":0,\"minute\":0,\"second\":0,\"utcOffsetMinutes\":-300}},"
        "{\"index\":2,\"path\":\"a\",\"size\":1,\"origin\":\"carved\",\"quality\":\"uncertain\","
        "\"modified\":{\"year\":2023,\"month\":1,\"day\":2,\"hour\":3,\"minute\":4,\"second\":5,\"utcOffsetMinutes\":0}},"
        "{\"index\":3,\"path\":\"q\\\"\\u0001/"
        "x\",\"size\":2,\"origin\":\"orphaned\",\"quality\":\"damaged\",\"modified\":null,\"lostVolume\":true,\"foundName\":\"_"
        "\\\"x\"},"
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
    // The order of the steps shows in the rows. Control and invisible characters become one
    // underscore per character, not per byte; then blanks are trimmed at the edges; then empty,
    // "." and ".." components are dropped. So U+0085 at the edge survives as "_", while " .. " is
    // trimmed to ".." and disappears. Dot-dot is dropped rather than resolved, so it never removes
    // the component before it.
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
        {"right-to-left override", "invoice\u202Etxt.exe", {"invoice_txt.exe"}},
        {"bidi isolates and embeddings", "\u2066a\u2069\u202Ab\u202C", {"_a__b_"}},
        {"zero-width space and joiner, byte-order mark", "a\u200Bb\u200Dc\uFEFF", {"a_b_c_"}},
        {"Hangul filler is no blank", "\u3164\u3164", {"__"}},
        {"soft hyphen and tag characters", "a\u00ADb\U000E0041", {"a_b_"}},
        {"Korean and emoji untouched", "사진 😀.jpg", {"사진 😀.jpg"}},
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
    // The extents add up to 2,201,000 bytes for a file of 2,150,000. The last one therefore gives
    // 949,000 of its 1,000,000 bytes, after 1,200,000 of data and 1000 of hole.
    FoundFile spanning{"f", 2'150'000, {{100, 1'200'000}, {Extent::no_data, 1000}, {2'000'000, 1'000'000}}};
    ASSERT_TRUE(copy_out(source, spanning, across).has_value());
    ASSERT_EQ(across.data.size(), 2'150'000u);
    EXPECT_TRUE(std::equal(across.data.begin(), across.data.begin() + 1'200'000, disk.begin() + 100));
    // A hole has no place on the disk and is handed to the sink as zeros.
    EXPECT_TRUE(std::all_of(across.data.begin() + 1'200'000, across.data.begin() + 1'201'000, [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::equal(across.data.begin() + 1'201'000, across.data.end(), disk.begin() + 2'000'000));

    // Bytes beyond size in the last extent are never read: it may run past the disk.
    VectorSink tail;
    FoundFile beyond{"f", 10, {{disk.size() - 10, 1 << 20}}};
    EXPECT_TRUE(copy_out(source, beyond, tail).has_value());

    VectorSink empty;
    EXPECT_TRUE(copy_out(source, FoundFile{"f", 0, {}}, empty).has_value());

    VectorSink shortfall;
    // Here the extents run out after 50 of 100 bytes, which is an error and not a shorter file.
    const auto short_result = copy_out(source, FoundFile{"f", 100, {{0, 50}}}, shortfall);
    ASSERT_FALSE(short_result.has_value());
    EXPECT_EQ(short_result.error().text(), "extents shorter than file size");

    VectorSink past;
    // The extent covers the file's size this time, but its second half lies beyond the end of the
    // disk, so the error is the source's.
    const auto past_result = copy_out(source, FoundFile{"f", 100, {{disk.size() - 50, 100}}}, past);
    ASSERT_FALSE(past_result.has_value());
    EXPECT_EQ(past_result.error().text(), "unexpected end of file");
}

// Reading a stretch of a file gives the same bytes a copy would hold there.
TEST(ReadContent, StretchesMatchTheCopy)
{
    const auto disk = test::random_bytes(3 << 20, 14);
    MemSource source{disk};
    const FoundFile spanning{"f", 2'150'000, {{100, 1'200'000}, {Extent::no_data, 1000}, {2'000'000, 1'000'000}}};
    VectorSink whole;
    ASSERT_TRUE(copy_out(source, spanning, whole).has_value());

    struct Case {
        const char* name;
        std::uint64_t offset;
        std::size_t length;
        std::size_t expected;
    };
    // The hole covers file offsets 1,200,000 to 1,200,999. Reading 20 bytes at 1,199,990 thus
    // gives 10 of data and 10 zeros, and 2000 at 1,199,500 gives 500 of data, the whole hole and
    // 500 of the next extent. At UINT64_MAX, adding the length would wrap round to 9, so the
    // offset has to be held against the size without that sum.
    const Case cases[] = {
        {"the head", 0, 65536, 65536},
        {"into the hole", 1'199'990, 20, 20},
        {"across the hole", 1'199'500, 2000, 2000},
        {"out of the hole", 1'200'500, 1000, 1000},
        {"the tail, cut at the size", 2'149'990, 100, 10},
        {"at the end", 2'150'000, 10, 0},
        {"far past the end", UINT64_MAX, 10, 0},
        {"nothing asked", 5, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with a value other than zero, so that hole bytes the read failed to write would
        // show up in the comparison.
        std::vector<std::uint8_t> out(c.length, 0xAA);
        const auto read = read_content(source, spanning, c.offset, out);
        ASSERT_TRUE(read.has_value());
        ASSERT_EQ(*read, c.expected);
        // Also keeps the far offset out of the iterator arithmetic below, where it would point
        // outside the reference copy.
        if (c.expected > 0) {
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.expected, whole.data.begin() + c.offset));
        }
    }

    struct Failing {
        const char* name;
        FoundFile file;
        std::string error;
    };
    // Each read asks for 100 bytes from offset 20. With 50 bytes of extents the call must fail
    // rather than return the 30 it could reach. In the last row the disk position, UINT64_MAX - 10
    // + 20, would wrap to 9, and the read must fail instead of returning bytes from the start of
    // the disk.
    const Failing failing[] = {
        {"extents shorter than the size", FoundFile{"f", 100, {{0, 50}}}, "extents shorter than file size"},
        {"an extent past the disk", FoundFile{"f", 100, {{disk.size() - 50, 100}}}, "unexpected end of file"},
        {"an extent at the top of the offsets", FoundFile{"f", 100, {{UINT64_MAX - 10, 100}}}, "unexpected end of file"},
    };
    for (const Failing& c : failing) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> out(100);
        const auto read = read_content(source, c.file, 20, out);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().text(), c.error);
    }
}

TEST(SaveUnder, NumberedNamesNeverOverwrite)
{
    TempDir dir;
    MemSource source{test::random_bytes(8192, 5)};
    struct Case {
        std::string path;
        std::vector<std::string> written;  // first save, second save
    };
    // The number goes before the last dot, so "archive.tar.gz" gives "archive.tar (2).gz", but a
    // leading dot starts no extension and ".profile" is numbered at its end. A path with no usable
    // component left is saved as "unnamed". The rows share one destination, so their paths must
    // stay different for each first save to get the plain name.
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
        // Saving the same file again must succeed under the next name. Each call starts without
        // memory of the one before, so the second name comes from what is already on disk.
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
    // The extents hold 10 bytes for a size of 100, so the failure comes after the folder has been
    // made.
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

    // A file of size 0 has nothing to copy but must still be created.
    const auto empty = save_under(source, FoundFile{"empty.txt", 0, {}}, dir.file("out"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(std::filesystem::file_size(*empty), 0u);

    // An empty destination is no folder, and never the root of the system.
    const auto nowhere = save_under(source, FoundFile{"qv-nowhere.txt", 0, {}}, "");
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_EQ(nowhere.error().text(), "No such file or directory (os error 2)");
    // Joining an empty destination, a slash and the name would give exactly this path, which is
    // why it is the one looked for.
    EXPECT_FALSE(std::filesystem::exists("/qv-nowhere.txt"));
}

TEST(SaveUnder, FullDestinationLeavesNothingBehind)
{
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    TempDir images;
    // 1 MiB is four times what the 256k mount below can hold, so the copy has to fail partway.
    const auto disk = test::random_bytes(1 << 20, 7);
    test::write_file(images.file("disk.img"), disk);
    auto image = FileSource::open(images.file("disk.img"));
    ASSERT_TRUE(image.has_value());
    MemSource memory{disk};
    // Copied by read and write, and by the kernel from an image file.
    struct Case {
        const char* name;
        BlockSource& source;
    };
    // The same failure is wanted from both ways of copying, since each meets the full disk in a
    // different system call.
    const Case cases[] = {{"written from memory", memory}, {"sent from an image file", *image}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new mount for each case, so that neither starts with space used by the other.
        SmallTmpfs full{"256k"};
        const auto result = save_under(c.source, FoundFile{"a/big.bin", 1 << 20, {{0, 1 << 20}}}, full.path());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text(), "No space left on device (os error 28)");
        // The folder made for the file stays, but the part already written must be removed.
        EXPECT_TRUE(is_empty_folder(full.path() + "/a")) << "no partial file";
        // Works only if removing the partial file also gave its space back.
        const auto small = save_under(c.source, FoundFile{"small.bin", 1000, {{0, 1000}}}, full.path());
        EXPECT_TRUE(small.has_value()) << "the destination is usable after a failure";
    }
}

TEST(Saver, NeverFollowsALinkBelowTheDestination)
{
    MemSource source{test::random_bytes(8192, 8)};
    struct Case {
        const char* name;
        std::string link;  // made inside the destination
        std::string target;  // relative to the test folder
        std::string path;  // saved
        std::string expected;  // written, below the destination
    };
    // A link that holds a wanted name counts as a name already taken: the saver goes on to the
    // next number beside it, whether the link stands where a folder or the file itself should go,
    // and whether or not its target exists.
    const Case cases[] = {
        {"link to a folder outside, as a folder", "x", "outside", "x/evil.txt", "x (2)/evil.txt"},
        {"dangling link, as a folder", "x", "missing", "x/evil.txt", "x (2)/evil.txt"},
        {"link deeper down", "a/x", "outside", "a/x/y/evil.txt", "a/x (2)/y/evil.txt"},
        {"link to a file outside, as the file", "evil.txt", "outside/victim.txt", "evil.txt", "evil (2).txt"},
        {"dangling link, as the file", "evil.txt", "missing", "evil.txt", "evil (2).txt"},
    };
    // Both settings of the saver's flag must give the same names and the same protection, so each
    // case runs once with each.
    for (const bool openat2 : {true, false})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (openat2 ? "" : ", without openat2"));
            TempDir dir;
            const std::string out = dir.file("out");
            std::filesystem::create_directories(dir.path() / "outside");
            test::write_file(dir.file("outside/victim.txt"), {'o', 'k'});
            // Creates the destination and, for "a/x", the real folder a inside it, so that the
            // link is the one odd component on the path.
            std::filesystem::create_directories(std::filesystem::path(out + "/" + c.link).parent_path());
            std::filesystem::create_symlink(dir.path() / c.target, out + "/" + c.link);

            Saver saver{openat2};
            // The first round fixes the exact name. The second must merely succeed, and the checks
            // after the loop show that it did not go through the link either.
            for (int round = 0; round < 2; ++round) {
                const auto written = saver.save(source, FoundFile{c.path, 100, {{0, 100}}}, out);
                ASSERT_TRUE(written.has_value()) << written.error().text();
                if (round == 0) {
                    EXPECT_EQ(*written, out + "/" + c.expected);
                }
            }
            EXPECT_EQ(test::read_file(dir.file("outside/victim.txt")), (std::vector<std::uint8_t>{'o', 'k'}));
            // One entry means that nothing was added beside victim.txt.
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "outside"), {}), 1);
            // symlink_status does not follow links, so anything created at the dangling link's
            // target would be seen, even another link.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.path() / "missing")));
            EXPECT_EQ(test::read_file(out + "/" + c.expected).size(), 100u);
        }
}

TEST(Saver, OtherThingsInTheWayAreNumberedNotOpened)
{
    TempDir dir;
    const std::string out = dir.file("out");
    std::filesystem::create_directories(out);
    // Opening a FIFO for writing normally waits for a reader, and none ever comes here, so a wrong
    // open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((out + "/pipe").c_str(), 0666), 0);
    MemSource source{test::random_bytes(8192, 9)};
    // A folder of that name would block on opening the FIFO if it were opened.
    const auto below = save_under(source, FoundFile{"pipe/a.txt", 10, {{0, 10}}}, out);
    ASSERT_TRUE(below.has_value()) << below.error().text();
    EXPECT_EQ(*below, out + "/pipe (2)/a.txt");
    const auto as_file = save_under(source, FoundFile{"pipe", 10, {{0, 10}}}, out);
    ASSERT_TRUE(as_file.has_value()) << as_file.error().text();
    // A folder cannot be reused for a file: pipe is the FIFO and pipe (2) the folder from the
    // first save, which leaves 3.
    EXPECT_EQ(*as_file, out + "/pipe (3)") << "pipe (2) is now a folder";
}

TEST(Saver, DestinationReachedThroughALinkIsTheUsersChoice)
{
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "data/home");
    std::filesystem::create_directory_symlink(dir.path() / "data/home", dir.path() / "home");
    MemSource source{test::random_bytes(8192, 10)};
    // The two folders below the link do not exist yet, so the saver must follow the link and
    // create them behind it. The no-link rule starts below the destination, not on the way to it.
    const std::string destination = dir.file("home") + "/recovered/today";
    const auto written = save_under(source, FoundFile{"DCIM/a.jpg", 10, {{0, 10}}}, destination);
    ASSERT_TRUE(written.has_value()) << written.error().text();
    // The returned path keeps the spelling it was given instead of the resolved one.
    EXPECT_EQ(*written, destination + "/DCIM/a.jpg");
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "data/home/recovered/today/DCIM/a.jpg"));
}

TEST(Saver, FileAndFolderOfOneNameBothSave)
{
    TempDir dir;
    const std::string out = dir.file("out");
    MemSource source{test::random_bytes(8192, 11)};
    Saver saver;
    struct Step {
        std::string path, written;
    };
    // The steps build on each other through one saver and one destination, so their order matters.
    // Once a file named photos exists, a folder of that name becomes "photos (2)", and later files
    // for the same folder must join it there instead of opening a third.
    const Step steps[] = {
        {"photos", "photos"},  // a file first
        {"photos/a.txt", "photos (2)/a.txt"},  // then a folder of its name
        {"photos/b.txt", "photos (2)/b.txt"},  // which stays the same numbered folder
        {"photos/sub/c.txt", "photos (2)/sub/c.txt"},
        {"album/a.txt", "album/a.txt"},  // a folder first
        {"album", "album (2)"},  // then a file of its name
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.path);
        const auto written = saver.save(source, FoundFile{step.path, 10, {{0, 10}}}, out);
        ASSERT_TRUE(written.has_value()) << written.error().text();
        EXPECT_EQ(*written, out + "/" + step.written);
    }
    // A new saver finds the numbered folder again by trying.
    const auto later = save_under(source, FoundFile{"photos/d.txt", 10, {{0, 10}}}, out);
    ASSERT_TRUE(later.has_value());
    // An existing real folder is reused while a file in the way is not, so trying photos and then
    // photos (2) leads back to the same place.
    EXPECT_EQ(*later, out + "/photos (2)/d.txt");
}

TEST(Saver, LongNamesAreShortenedAndDeepPathsSave)
{
    TempDir dir;
    const std::string out = dir.file("out");
    MemSource source{test::random_bytes(8192, 12)};
    // Each of these characters takes three bytes in UTF-8, which is why characters and bytes are
    // counted apart: 251 * 3 + 4 = 757.
    const std::string hangul_255 = repeat("가", 251) + ".txt";  // 255 characters, 757 bytes
    const std::string deep = repeat(repeat("폴", 30) + "/", 60) + "x.bin";  // 5,465 bytes
    struct Case {
        const char* name;
        std::string path;
        std::string expected;  // relative to the destination
    };
    // A component may hold 255 bytes, extension and number included. 83 characters and ".txt" make
    // 253, and one more would make 256; with " (2)" added, 82 characters give 254. An extension
    // that is too long is cut like the rest of the name: "a." and 253 letters make 255. The second
    // row needs the first to have taken the plain name, so the order matters.
    const Case cases[] = {
        {"255 Korean characters", hangul_255, repeat("가", 83) + ".txt"},
        {"numbered within the limit", hangul_255, repeat("가", 82) + " (2).txt"},
        {"cut before a character, not inside", "a" + repeat("가", 100) + ".jpg", "a" + repeat("가", 83) + ".jpg"},
        {"extension too long to keep", "a." + repeat("b", 300), "a." + repeat("b", 253)},
        {"long folder names too", repeat("d", 300) + "/f", repeat("d", 255) + "/f"},
        {"deeper than PATH_MAX", deep, deep},
    };
    Saver saver;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto written = saver.save(source, FoundFile{c.path, 100, {{0, 100}}}, out);
        ASSERT_TRUE(written.has_value()) << written.error().text();
        EXPECT_EQ(*written, out + "/" + c.expected);
        // The last path is longer than one open call accepts, so the file is reached folder by
        // folder.
        EXPECT_EQ(read_below(out, c.expected).size(), 100u);
    }
    // Removed here: the temporary folder's own clean-up walks whole paths.
    test::run("rm -rf " + out);
}

TEST(Saver, ThousandsOfOneNameAllSaveAtOneTryEach)
{
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    // A one-byte file still takes a whole page: at 4096 bytes each, 12,000 files need about 49 MB.
    SmallTmpfs space{"128m"};
    MemSource source{test::random_bytes(16384, 13)};
    constexpr int copies = 12000;
    Saver saver;
    std::set<std::string> paths;
    for (int i = 0; i < copies; ++i) {
        // The extent moves along with i, so each copy takes its one byte from another place;
        // 12,000 positions fit within the 16,384 bytes of the source.
        const auto written = saver.save(source, FoundFile{"DCIM/SAME.TXT", 1, {{static_cast<std::uint64_t>(i), 1}}},
                                        space.path());
        ASSERT_TRUE(written.has_value()) << i << ": " << written.error().text();
        paths.insert(*written);
    }
    // A set drops duplicates, so this size shows that no path was returned twice.
    EXPECT_EQ(paths.size(), std::size_t{copies});
    // The first file has no number and the second has 2, so the last of 12,000 carries 12000.
    EXPECT_EQ(paths.count(space.path() + "/DCIM/SAME (12000).TXT"), 1u);
    // The first save tries one name. The second tries the plain name again, finds it taken and
    // moves on to 2. From then on the saver knows the next number, which gives 12,001 tries;
    // starting over for each file would take about 72 million.
    EXPECT_LE(saver.names_tried(), copies + 1u) << "one try per file, and one more to learn the name is taken";

    // A fresh saver (a new session) learns the numbers by trying, once.
    Saver restarted;
    const auto next = restarted.save(source, FoundFile{"DCIM/SAME.TXT", 1, {{0, 1}}}, space.path());
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, space.path() + "/DCIM/SAME (12001).TXT");
    const auto after = restarted.save(source, FoundFile{"DCIM/SAME.TXT", 1, {{0, 1}}}, space.path());
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after, space.path() + "/DCIM/SAME (12002).TXT");
    // The first save tries the plain name and then 2 up to 12001, which is 12,001 tries; the
    // second goes straight to 12002 and adds one.
    EXPECT_EQ(restarted.names_tried(), copies + 2u);
}

TEST(Saver, RunsWithoutDataBecomeHoles)
{
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    TempDir images;
    const auto disk = test::random_bytes(1 << 20, 14);
    test::write_file(images.file("disk.img"), disk);
    auto image = FileSource::open(images.file("disk.img"));
    ASSERT_TRUE(image.has_value());
    MemSource memory{disk};
    // 8 MiB, far above the slack allowed in the block count below, so a hole written out as zeros
    // cannot pass.
    constexpr std::uint64_t hole = 8 << 20;
    struct Case {
        const char* name;
        BlockSource& source;
        std::vector<Extent> extents;
    };
    const Case cases[] = {
        {"hole in the middle", memory, {{0, 65536}, {Extent::no_data, hole}, {65536, 65536}}},
        {"hole at the end", memory, {{0, 65536}, {Extent::no_data, hole}}},
        {"hole first, then data sent by the kernel", *image, {{Extent::no_data, hole}, {4096, 65536}}},
        {"only a hole", memory, {{Extent::no_data, hole}}},
    };
    SmallTmpfs space{"64m"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FoundFile file{c.name, 0, c.extents};
        // The size is the sum of the extents, holes included, so the copy uses each extent in
        // full.
        for (const Extent& e : c.extents) file.size += e.length;
        const auto written = save_under(c.source, file, space.path());
        ASSERT_TRUE(written.has_value()) << written.error().text();
        VectorSink expected;
        // The reference comes from memory, which holds the same bytes as the image file, and
        // spells the hole out as zeros.
        ASSERT_TRUE(copy_out(memory, file, expected).has_value());
        EXPECT_EQ(test::read_file(*written), expected.data);
        struct stat st {};
        ASSERT_EQ(::stat(written->c_str(), &st), 0);
        // Matters most where the hole comes last: skipping over it does not lengthen a file, so
        // the size has to be set as well.
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), file.size);
        // st_blocks counts units of 512 bytes. Without the hole, the first case leaves 131,072
        // bytes of data, so at most 139,264 may be in use; the extra 8192 allow for rounding up to
        // whole blocks.
        EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, file.size - hole + 8192) << "the hole takes no space";
    }
}

}  // namespace
}  // namespace qv
