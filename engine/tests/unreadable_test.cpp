// Reads a failing disk refuses during a scan are counted, each byte once.
#include "unreadable.h"
#include "scan.h"
#include "support.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Each case adds its ranges in the order listed and checks the size of their union, so an overlap
// is tried with the earlier range first and with the later one first.
TEST(UnreadableRanges, CountsEachByteOnce)
{
    using Range = std::pair<std::uint64_t, std::uint64_t>;  // offset, size
    struct Case {
        const char* name;
        std::vector<Range> added;
        std::uint64_t bytes;
    };
    // In "bridging two", 0..512 and 1024..1536 count 1024 bytes; adding 256..1280 joins them into
    // 0..1536, so 1536. The last case ends exactly at UINT64_MAX, the highest end a range can have
    // without overflowing.
    const Case cases[] = {
        {"none", {}, 0},
        {"empty read", {{4096, 0}}, 0},
        {"apart", {{0, 512}, {4096, 512}}, 1024},
        {"same twice", {{4096, 4096}, {4096, 4096}}, 4096},
        {"inside an earlier one", {{0, 1 << 20}, {4096, 512}}, 1 << 20},
        {"around earlier ones", {{4096, 512}, {8192, 512}, {0, 1 << 20}}, 1 << 20},
        {"overlapping the end", {{0, 4096}, {2048, 4096}}, 6144},
        {"overlapping the start", {{2048, 4096}, {0, 4096}}, 6144},
        {"touching", {{0, 512}, {512, 512}, {1024, 512}}, 1536},
        {"bridging two", {{0, 512}, {1024, 512}, {256, 1024}}, 1536},
        {"at the top of the range", {{UINT64_MAX - 512, 512}, {UINT64_MAX - 1024, 1024}}, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new set for each case, or the bytes of earlier cases would carry over.
        UnreadableRanges ranges;
        for (const auto& [offset, size] : c.added) ranges.add(offset, size);
        EXPECT_EQ(ranges.bytes(), c.bytes);
    }
}

// Progress callback for the cancelled case: returning false asks the scan to stop.
bool stop_at_once(void*, std::uint64_t, std::uint64_t) { return false; }

// A card made by mkfs.vfat and mtools whose chosen ranges fail every read,
// scanned as a session scans it.
TEST(ScanSource, CountsTheBytesTheDiskWouldNotRead)
{
    test::TempDir dir;
    const std::string image = dir.file("card.img");
    // One 512-byte sector per cluster gives 40 MiB nearly 81920 clusters, above the 65525 that
    // FAT32 needs.
    test::run("truncate -s 40M " + image + " && mkfs.vfat -F 32 -s 1 -n CARD " + image);
    test::write_file(dir.file("photo"), test::random_bytes(300000, 28));
    test::run("MTOOLS_SKIP_CHECK=1 mcopy -i " + image + " " + dir.file("photo") + " ::/PHOTO.JPG");
    auto file = FileSource::open(image);
    ASSERT_TRUE(file.has_value());

    constexpr std::uint64_t mib = 1 << 20;
    // The sweep reads free space in large chunks: one bad sector costs the
    // chunk around it, and no more than two of them.
    constexpr std::uint64_t largest_failed_read = 4 * mib;
    struct Case {
        const char* name;
        // Start and end offsets, unlike the offset and size pairs of the test above.
        std::vector<test::FaultySource::Range> bad;
        bool cancel;
        // The lower bound is the bad bytes themselves; the upper one leaves room for whole reads
        // that fail around them, such as 8 MiB plus a 4 MiB chunk at either end.
        std::uint64_t at_least;
        std::uint64_t at_most;
    };
    const Case cases[] = {
        {"healthy", {}, false, 0, 0},
        {"one sector in free space", {{30 * mib, 30 * mib + 512}}, false, 512, 2 * largest_failed_read},
        {"a stretch of free space", {{20 * mib, 28 * mib}}, false, 8 * mib, 8 * mib + 2 * largest_failed_read},
        {"the boot sector's copy and the tables", {{6 * 512, 64 * 1024}}, false, 64 * 1024 - 6 * 512, 2 * largest_failed_read},
        {"cancelled before the bad range", {{30 * mib, 31 * mib}}, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FaultySource disk{*file, c.bad};
        Watched watched{disk, c.cancel ? stop_at_once : nullptr, nullptr};
        (void)scan_source(watched);
        EXPECT_GE(watched.unreadable_bytes(), c.at_least);
        EXPECT_LE(watched.unreadable_bytes(), c.at_most);
        // Tells a scan that never touched the bad range from one that failed there without
        // counting it. A cancelled scan may stop before reaching it.
        if (!c.bad.empty() && !c.cancel) {
            EXPECT_GT(disk.failed, 0u) << "the scan never reached the bad range";
        }
    }
}

}  // namespace
}  // namespace qv
