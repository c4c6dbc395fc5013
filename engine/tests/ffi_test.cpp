/*
 * Tests the C entry points and the JSON text they return by comparing whole documents as strings,
 * so key order and spacing count too. Disk images are built in a temporary folder with the
 * system's own partitioning and formatting tools. An image then reaches the engine through the
 * tool's probe command or through a descriptor opened here. Documents from the C interface pass
 * through one helper that copies and frees them. The last test feeds in random sectors and checks
 * just the start of the answer.
 */
#include "ffi.h"
#include "qv_engine.h"
#include "support.h"

#include <fcntl.h>
#include <unistd.h>

namespace qv {
namespace {

using test::run;
using test::TempDir;

// Takes ownership of the document: the text is copied before the free, since the pointer is dead
// afterwards. Null becomes "<null>" because building a std::string from a null pointer is
// undefined, and a failed comparison then shows what came back.
std::string take(char* document)
{
    std::string out = document == nullptr ? "<null>" : document;
    qv_string_free(document);
    return out;
}

// The descriptor stays with this function, which closes it once the probe has returned. A failed
// open gives text that matches no expected document.
std::string probe_path(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<cannot open>";
    std::string out = take(qv_probe_fd(fd));
    ::close(fd);
    return out;
}

// The developer tool prints exactly what the engine answers.
std::string tool_probe(const std::string& path)
{
    std::string out = run(std::string(QV_ENGINE_TOOL) + " probe " + path, false);
    // The tool ends its output with a newline that is not part of the document. One is removed, so
    // a second would still fail the comparison.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(JsonString, Escaping)
{
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // In the invalid row, 0xFF can never occur in UTF-8 and 0xC3 is a lead byte with nothing after
    // it, so each becomes its own U+FFFD. The NUL row gives its length explicitly, because a plain
    // literal would end at the zero byte.
    const Case cases[] = {
        {"tab quote U+0001", "a\t\"\x01", "\"a\\t\\\"\\u0001\""},
        {"backslash", "a\\b", "\"a\\\\b\""},
        {"newline and return", "\n\r", "\"\\n\\r\""},
        {"escape, backspace and form feed use \\u", "\x1B\b\f", "\"\\u001b\\u0008\\u000c\""},
        {"solidus unchanged", "a/b", "\"a/b\""},
        {"é unchanged", "\xC3\xA9", "\"\xC3\xA9\""},
        {"U+2028 and U+007F unchanged", "\xE2\x80\xA8\x7F", "\"\xE2\x80\xA8\x7F\""},
        {"Korean unchanged", "사진", "\"사진\""},
        {"invalid UTF-8 replaced", "a\xFF\xC3", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"NUL", std::string("\0", 1), "\"\\u0000\""},
        {"empty", "", "\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_string(c.text), c.expected);
    }
    EXPECT_EQ(error_json("x\ty"), "{\"ok\":false,\"error\":\"x\\ty\"}");
}

TEST(CInterface, StatelessCalls)
{
    EXPECT_STREQ(qv_engine_version(), "0.1.0");
    EXPECT_EQ(take(qv_probe_fd(-1)), "{\"ok\":false,\"error\":\"invalid descriptor\"}");
    // 987 stands for a descriptor that is not open in the test process; the system's own message
    // and number are expected in the document.
    EXPECT_EQ(take(qv_probe_fd(987)), "{\"ok\":false,\"error\":\"Bad file descriptor (os error 9)\"}");
    qv_string_free(nullptr);
}

// Real images made by the real tools, probed through the developer command.
TEST(Probe, RealImages)
{
    TempDir dir;
    const auto img = [&](const char* name) { return dir.file(name); };

    run("truncate -s 1M " + img("blank.img"));
    EXPECT_EQ(tool_probe(img("blank.img")), "{\"ok\":true,\"size\":1048576,\"scheme\":\"unrecognised\",\"volumes\":[]}");

    // 1,000,000 / 512 is 1953.125, so the expected sector count is 1953 and the partial sector is
    // dropped.
    run("truncate -s 1000000 " + img("whole.img") + " && mkfs.vfat -F 32 " + img("whole.img"));
    EXPECT_EQ(tool_probe(img("whole.img")),
              "{\"ok\":true,\"size\":1000000,\"scheme\":\"none\",\"volumes\":[{\"index\":0,\"startLba\":0,"
              "\"sectorCount\":1953,\"fileSystem\":\"FAT32\",\"scheme\":\"none\",\"bootLba\":0}]}");

    // Partitions in slots 0 and 2, each with a real file system written into it.
    run("truncate -s 64M " + img("mbr.img") + " && printf '" + img("mbr.img") + "1 : start=2048, size=40960, type=c\\n"
        + img("mbr.img") + "3 : start=45056, size=40960, type=7\\n' | sfdisk --label dos " + img("mbr.img"));
    // bs=512 with seek=2048 lands on the partition's first sector. Without conv=notrunc, dd would
    // cut the disk image off behind the copied file system.
    run("truncate -s 20M " + img("p1.img") + " && mkfs.vfat -F 32 " + img("p1.img") + " && dd if=" + img("p1.img")
        + " of=" + img("mbr.img") + " bs=512 seek=2048 conv=notrunc status=none");
    run("truncate -s 20M " + img("p3.img") + " && mkntfs -q -F -Q " + img("p3.img") + " && dd if=" + img("p3.img")
        + " of=" + img("mbr.img") + " bs=512 seek=45056 conv=notrunc status=none");
    // The index is the slot number and not a running count: slot 1 is empty, so the second volume
    // has index 2.
    const std::string mbr_expected =
        "{\"ok\":true,\"size\":67108864,\"scheme\":\"mbr\",\"volumes\":["
        "{\"index\":0,\"startLba\":2048,\"sectorCount\":40960,\"fileSystem\":\"FAT32\",\"scheme\":\"mbr\",\"bootLba\":2048},"
        "{\"index\":2,\"startLba\":45056,\"sectorCount\":40960,\"fileSystem\":\"NTFS\",\"scheme\":\"mbr\",\"bootLba\":45056}]}";
    EXPECT_EQ(tool_probe(img("mbr.img")), mbr_expected);

    run("truncate -s 64M " + img("gpt.img") + " && printf 'start=2048, size=40960\\n' | sfdisk --label gpt " + img("gpt.img")
        + " && dd if=" + img("p1.img") + " of=" + img("gpt.img") + " bs=512 seek=2048 conv=notrunc status=none");
    EXPECT_EQ(
        tool_probe(img("gpt.img")),
        "{\"ok\":true,\"size\":67108864,\"scheme\":\"gpt\",\"volumes\":["
        "{\"index\":0,\"startLba\":2048,\"sectorCount\":40960,\"fileSystem\":\"FAT32\",\"scheme\":\"gpt\",\"bootLba\":2048}]}");

    // A hybrid MBR: the protective entry shrunk to the GPT structures, the
    // FAT32 partition also listed in slot 1.
    auto hybrid = test::read_file(img("gpt.img"));
    // MBR entries are 16 bytes each from offset 446, with the sector count at byte 12. A count of
    // 2047 from LBA 1 ends at LBA 2047, right before the partition at 2048.
    test::put_le(hybrid, 446 + 12, 2047, 4);
    hybrid[446 + 16 + 4] = 0x0C;
    test::put_le(hybrid, 446 + 16 + 8, 2048, 4);
    test::put_le(hybrid, 446 + 16 + 12, 40960, 4);
    test::write_file(img("hybrid.img"), hybrid);
    // The partition is now listed in both tables but must appear once, here with its MBR slot,
    // while the disk's scheme stays gpt.
    EXPECT_EQ(
        tool_probe(img("hybrid.img")),
        "{\"ok\":true,\"size\":67108864,\"scheme\":\"gpt\",\"volumes\":["
        "{\"index\":1,\"startLba\":2048,\"sectorCount\":40960,\"fileSystem\":\"FAT32\",\"scheme\":\"mbr\",\"bootLba\":2048}]}");

    test::write_file(img("tiny.img"), std::vector<std::uint8_t>(300, 0));
    EXPECT_EQ(tool_probe(img("tiny.img")), "{\"ok\":false,\"error\":\"unexpected end of file\"}");
    EXPECT_EQ(probe_path(img("tiny.img")), "{\"ok\":false,\"error\":\"unexpected end of file\"}");

    // The same disk behind a loop device with 4096-byte logical blocks.
    test::LoopDevice loop{img("mbr.img"), 4096};
    ASSERT_TRUE(loop.attached()) << loop.path();
    // The same document is expected, so LBAs and counts stay in 512-byte units whatever block size
    // the device reports.
    EXPECT_EQ(tool_probe(loop.path()), mbr_expected);
}

// Any bytes in sector 0 and in a partition's first sector give a document.
TEST(Probe, HostileFirstSectorsGiveDocuments)
{
    TempDir dir;
    const std::string path = dir.file("hostile.img");
    for (std::uint32_t seed = 0; seed < 200; ++seed) {
        auto bytes = test::random_bytes(32 * 1024, seed);
        // The boot signature makes the random sector pass for a boot record, so the random
        // partition entries behind it get looked at.
        bytes[510] = 0x55;
        bytes[511] = 0xAA;
        test::write_file(path, bytes);
        const std::string doc = probe_path(path);
        // rfind with position 0 is a prefix test. What follows the size depends on the seed and is
        // left open.
        ASSERT_EQ(doc.rfind("{\"ok\":true,\"size\":32768,", 0), 0u) << doc;
    }
}

}  // namespace
}  // namespace qv
