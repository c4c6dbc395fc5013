/*
 * Checks that the exFAT reader opens sound volumes, refuses impossible ones, and lists deleted and
 * orphaned files with the right path, size, quality and clusters. Most tests build an ExFatImage,
 * change it, turn it into a block source with build() and compare the scan result with exact text.
 * Changes must therefore come before build(). Other tests wrap the source to make reads fail or to
 * count them, which pins down error handling and the amount of reading. The last ones use image
 * files and random damage, where the main demand is that nothing crashes and no path is empty.
 */
#include "exfat.h"

#include "exfat_builders.h"
#include "scan.h"
#include "support.h"

#include <functional>
#include <map>

namespace qv {
namespace {

using test::ExFatImage;
using test::ExFatSet;

// Opens the volume at the start of the source and gives it the whole source as its length in
// 512-byte sectors. A failed open comes back as the result's error, so callers handle one kind of
// failure.
Result<std::vector<FoundFile>> scan_volume(BlockSource& source)
{
    QV_TRY(ExFat volume, ExFat::open(source, 0, source.size() / 512));
    return volume.scan();
}

// One line per file: path, size, origin, quality, then the extents as
// cluster ranges of the image the file came from.
std::string describe(const std::vector<FoundFile>& files, const ExFatImage& image)
{
    std::string out;
    for (const FoundFile& f : files) {
        out += f.path + " " + std::to_string(f.size) + " " + origin_name(f.origin) + " " + quality_name(f.quality);
        for (const Extent& e : f.extents) {
            // A hole has no place on disk, so its offset is a marker and must not go through the
            // cluster arithmetic below.
            if (e.offset == Extent::no_data) {
                out += " hole+" + std::to_string(e.length / image.cluster_size());
                continue;
            }
            // With 2048 clusters of 4 KiB the heap starts at byte 24576, so offset 57344 gives
            // 32768 / 4096 + 2 = cluster 10.
            const std::uint64_t first = (e.offset - image.heap()) / image.cluster_size() + 2;
            // The division drops a remainder, so the expected texts rely on extents that cover
            // whole clusters: a 10000-byte file shows as three clusters, not two.
            out += " " + std::to_string(first) + "+" + std::to_string(e.length / image.cluster_size());
        }
        out += "\n";
    }
    return out;
}

std::string scan_and_describe(ExFatImage& image)
{
    MemSource source = image.build();
    auto files = scan_volume(source);
    // The prefix keeps a failed scan apart from an empty result, which is the empty string and a
    // valid expectation.
    if (!files.has_value()) return "error: " + files.error().text();
    return describe(*files, image);
}

// The root directory of a fresh image is its cluster 3 (4 KiB clusters, 2048
// clusters: one bitmap cluster at 2).
constexpr std::uint32_t root = 3;

TEST(ExFatOpen, BootSectorChecks)
{
    struct Case {
        const char* name;
        // Edits the raw image after it is fully built, so each case differs from a good volume in
        // the named respect.
        std::function<void(std::vector<std::uint8_t>&)> change;
        std::uint64_t sector_count;  // 0: the whole image
        const char* error;  // nullptr: opens
        // The count that open must report, which can be lower than the count in the boot sector.
        // Unused when an error is expected.
        std::uint32_t clusters;
    };
    // The unchanged image has its heap at sector 40 and ends at sector 40 + 1024 * 8 = 8232. A
    // cluster count that is too large is cut to what fits, while a heap start of 9000 lies past
    // the end and is refused.
    const Case cases[] = {
        {"as made", [](auto&) {}, 0, nullptr, 1024},
        {"wrong name", [](auto& b) { b[3] = 'F'; }, 0, "not an exFAT boot sector", 0},
        {"no 55 AA", [](auto& b) { b[0x1FF] = 0; }, 0, "not an exFAT boot sector", 0},
        {"sector shift 8", [](auto& b) { b[0x6C] = 8; }, 0, "exFAT boot sector has impossible sector or cluster size", 0},
        {"sector shift 13", [](auto& b) { b[0x6C] = 13; }, 0, "exFAT boot sector has impossible sector or cluster size", 0},
        {"9 + 17: 64 MiB clusters", [](auto& b) { b[0x6D] = 17; }, 0, "exFAT boot sector has impossible sector or cluster size",
         0},
        // 32 MiB clusters are allowed, but none fits in this 4 MiB image.
        {"9 + 16: no cluster fits", [](auto& b) { b[0x6D] = 16; }, 0, "exFAT volume has no clusters", 0},
        {"ClusterCount 0", [](auto& b) { test::put_le(b, 0x5C, 0, 4); }, 0, "exFAT volume has no clusters", 0},
        {"ClusterCount beyond the source", [](auto& b) { test::put_le(b, 0x5C, 1000000, 4); }, 0, nullptr, 1024},
        {"volume shorter than the source", [](auto&) {}, 40 + 924 * 8, nullptr, 924},
        {"heap beyond the volume", [](auto& b) { test::put_le(b, 0x58, 9000, 4); }, 0, "exFAT regions lie outside the volume", 0},
        {"FAT beyond the volume",
         [](auto& b) {
             test::put_le(b, 0x50, 0xFFFFFFFF, 4);
             // Sector shift 12 with the stored cluster shift 3 makes 32 KiB clusters, which are
             // allowed. The case thus gets past the size check and reaches the region check.
             b[0x6C] = 12;
         },
         0, "exFAT regions lie outside the volume", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExFatImage image{12, 1024};
        c.change(image.bytes());
        MemSource source = image.build();
        // A nonzero count makes the volume end before its source does: 40 + 924 * 8 sectors leave
        // room for 924 clusters.
        const auto volume = ExFat::open(source, 0, c.sector_count ? c.sector_count : source.size() / 512);
        if (c.error == nullptr) {
            // Must stop the test on failure, since the next line reads through the result.
            ASSERT_TRUE(volume.has_value()) << volume.error().text();
            EXPECT_EQ(volume->cluster_count(), c.clusters);
        } else {
            ASSERT_FALSE(volume.has_value());
            EXPECT_EQ(volume.error().text(), c.error);
        }
    }
    // 32 MiB clusters are accepted where one fits.
    ExFatImage image{12, 16};
    image.bytes()[0x6D] = 16;
    // Leaves room for exactly one cluster of 2^25 bytes after the heap start. The boot sector
    // still says 16 clusters, so the expected count of 1 comes from the space available.
    image.bytes().resize(image.heap() + (std::uint64_t{1} << 25));
    MemSource source = image.build();
    const auto big = ExFat::open(source, 0, source.size() / 512);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->cluster_size(), std::uint64_t{1} << 25);
    EXPECT_EQ(big->cluster_count(), 1u);
}

TEST(ExFatScan, HandMadeVolumes)
{
    struct Case {
        const char* name;
        std::function<void(ExFatImage&)> build;
        // One line per file as describe() writes it, in path order where a case has several paths.
        // Empty means that nothing may be listed.
        const char* expected;
    };
    // Sets with names of up to 15 units take three slots, so they go in root slots 1, 4 and 7.
    // Slot 0 must stay with the bitmap entry, or the volume loses its allocation data.
    const Case cases[] = {
        {"contiguous deleted file with free clusters",
         [](ExFatImage& v) { v.root_set(1, ExFatSet{"a.jpg"}.at(10, 10000).contiguous().gone()); },
         "a.jpg 10000 deleted good 10+3\n"},
        {"chain intact, fragmented",
         [](ExFatImage& v) {
             // The set is not marked contiguous, so the FAT is followed. Neighbours 10 and 11 join
             // into one extent and 20 starts another.
             v.root_set(1, ExFatSet{"b.bin"}.at(10, 3 * 4096).gone()).chain({10, 11, 20});
         },
         "b.bin 12288 deleted good 10+2 20+1\n"},
        {"chain cleared: placed contiguously", [](ExFatImage& v) { v.root_set(1, ExFatSet{"c.bin"}.at(10, 3 * 4096).gone()); },
         "c.bin 12288 deleted uncertain 10+3\n"},
        {"chain points back",
         [](ExFatImage& v) { v.root_set(1, ExFatSet{"d.bin"}.at(10, 4 * 4096).gone()).fat(10, 11).fat(11, 10); },
         "d.bin 16384 deleted uncertain 10+4\n"},
        {"a chain longer than the file is followed only as far as needed",
         [](ExFatImage& v) { v.root_set(1, ExFatSet{"e.bin"}.at(10, 4096).gone()).chain(10, 5); },
         "e.bin 4096 deleted good 10+1\n"},
        {"clusters partly reused",
         [](ExFatImage& v) { v.root_set(1, ExFatSet{"f.bin"}.at(10, 3 * 4096).contiguous().gone()).use(12, 1); },
         "f.bin 12288 deleted overwritten 10+3\n"},
        {"size 0", [](ExFatImage& v) { v.root_set(1, ExFatSet{"empty.txt"}.gone()); }, "empty.txt 0 deleted good\n"},
        {"slash and NUL inside a name separate nothing",
         [](ExFatImage& v) { v.root_set(1, ExFatSet{std::string("a/b\0c.txt", 9)}.gone()); }, "a_b_c.txt 0 deleted good\n"},
        {"first cluster invalid",
         [](ExFatImage& v) {
             // Valid clusters are 2 to 2049 here. The first file starts below that range; the
             // second starts at the last valid cluster but needs two, so it would run into 2050.
             v.root_set(1, ExFatSet{"g.bin"}.at(1, 100).gone())
                 .root_set(4, ExFatSet{"h.bin"}.at(2049, 2 * 4096).contiguous().gone());
         },
         ""},
        {"larger than the heap", [](ExFatImage& v) { v.root_set(1, ExFatSet{"huge"}.at(10, UINT64_MAX).gone()); }, ""},
        {"live files are never listed",
         [](ExFatImage& v) { v.root_set(1, ExFatSet{"live.bin"}.at(10, 100).contiguous()).use(10, 1); }, ""},
        {"Korean name in a deleted folder, with a live file",
         [](ExFatImage& v) {
             v.root_set(1, ExFatSet{"사진 모음"}.directory().at(20, 4096).contiguous().gone());
             // This set still has its in-use bits, yet it is expected as deleted because the
             // folder holding it is deleted.
             v.put(20, 0, ExFatSet{"여름 바다.jpg"}.at(30, 5000).contiguous().bytes());
             v.put(20, 3, ExFatSet{"old.jpg"}.at(40, 5000).contiguous().gone().bytes());
         },
         "사진 모음/old.jpg 5000 deleted good 40+2\n사진 모음/여름 바다.jpg 5000 deleted good 30+2\n"},
        {"live set behind the end marker of a live folder",
         [](ExFatImage& v) {
             v.root_set(1, ExFatSet{"docs"}.directory().at(20, 4096).contiguous()).use(20, 1);
             v.put(20, 0, ExFatSet{"live.txt"}.at(30, 10).contiguous().bytes()).use(30, 1);
             // Slots 3 to 9 stay zero, so slot 3 ends the directory and slot 10 lies behind it.
             // The set there looks live but is no longer part of the folder, hence orphaned, and
             // its free cluster 31 makes it good.
             v.put(20, 10, ExFatSet{"stale.txt"}.at(31, 10).contiguous().bytes());
         },
         "docs/stale.txt 10 orphaned good 31+1\n"},
        // The second record's cluster was given to the first: it is not listed twice.
        {"duplicates reported once",
         [](ExFatImage& v) {
             // These two records agree in name, size and cluster, so they give one line.
             v.root_set(1, ExFatSet{"dup.bin"}.at(10, 100).gone()).root_set(4, ExFatSet{"dup.bin"}.at(10, 100).gone());
             // The different size makes this a file of its own, but cluster 10 is already taken by
             // the first record, so its data shows as a hole.
             v.root_set(7, ExFatSet{"dup.bin"}.at(10, 200).gone());
         },
         "dup.bin 100 deleted good 10+1\ndup.bin 200 deleted overwritten hole+1\n"},
        {"deleted folder on a FAT chain, nested",
         [](ExFatImage& v) {
             // Cluster 20 stays all zero and the next set is in 25. The expected path needs the
             // walk to follow the chain and to go on past the end marker in the first cluster.
             v.root_set(1, ExFatSet{"a"}.directory().at(20, 2 * 4096).gone()).chain({20, 25});
             v.put(25, 0, ExFatSet{"b"}.directory().at(26, 4096).contiguous().gone().bytes());
             v.put(26, 0, ExFatSet{"c.txt"}.at(40, 1).gone().bytes());
         },
         "a/b/c.txt 1 deleted good 40+1\n"},
        {"overlapping folders",
         [](ExFatImage& v) {
             // This folder covers clusters 20 to 22 and so includes the whole of the next one. The
             // file in 21 must be listed once, under b.
             v.root_set(1, ExFatSet{"a"}.directory().at(20, 3 * 4096).contiguous().gone());
             v.root_set(4, ExFatSet{"b"}.directory().at(21, 4096).contiguous().gone());
             v.put(21, 0, ExFatSet{"x.txt"}.at(40, 1).gone().bytes());
         },
         "b/x.txt 1 deleted good 40+1\n"},
        {"folder that contains itself",
         [](ExFatImage& v) {
             v.root_set(1, ExFatSet{"loop"}.directory().at(20, 4096).contiguous().gone());
             // The folder's own cluster lists the folder again. The walk has to end, and x must
             // appear once as loop/x rather than at a deeper level.
             v.put(20, 0, ExFatSet{"loop"}.directory().at(20, 4096).contiguous().gone().bytes());
             v.put(20, 3, ExFatSet{"x"}.at(40, 1).gone().bytes());
         },
         "loop/x 1 deleted good 40+1\n"},
        {"orphan set in a free cluster",
         [](ExFatImage& v) { v.put(50, 2, ExFatSet{"lost.jpg"}.at(60, 10).contiguous().bytes()); },
         "_orphan/cluster-50/lost.jpg 10 orphaned good 60+1\n"},
        {"orphan folder path rebuilt",
         [](ExFatImage& v) {
             // Nothing in the root leads to cluster 50. Photos, Sub and the picture must be joined
             // through their first clusters, although clusters 53 and 54 also hold sets that could
             // each pass for a separate orphan.
             v.put(50, 0, ExFatSet{"Photos"}.directory().at(51, 2 * 4096).gone().bytes()).chain({51, 53});
             v.put(53, 4, ExFatSet{"Sub"}.directory().at(54, 4096).contiguous().gone().bytes());
             v.put(54, 5, ExFatSet{"IMG_0001.JPG"}.at(60, 10).gone().bytes());
         },
         "_orphan/cluster-50/Photos/Sub/IMG_0001.JPG 10 orphaned good 60+1\n"},
        {"orphan sets in walked or used clusters are not orphans",
         [](ExFatImage& v) {
             v.root_set(1, ExFatSet{"seen.txt"}.at(60, 10).gone());
             // The set itself is valid, but its cluster is marked in use and therefore is not
             // searched for orphans.
             v.put(70, 0, ExFatSet{"used.txt"}.at(60, 10).contiguous().bytes()).use(70, 1);
         },
         "seen.txt 10 deleted good 60+1\n"},
        {"no bitmap: everything uncertain",
         [](ExFatImage& v) {
             // Clears the in-use bit of the bitmap entry, 0x81 to 0x01, so no bitmap is found.
             // Free and used clusters can't be told apart, and even an empty file becomes
             // uncertain.
             v.bytes()[v.offset(root)] = 0x01;
             v.root_set(1, ExFatSet{"a.jpg"}.at(10, 10000).contiguous().gone());
             v.root_set(4, ExFatSet{"empty"}.gone());
         },
         "a.jpg 10000 deleted uncertain 10+3\nempty 0 deleted uncertain\n"},
        {"root without a valid cluster: only orphans",
         [](ExFatImage& v) {
             // Without a root neither the directory nor the bitmap entry in it is reached. The
             // sweep still finds the set in cluster 3, the old root, and has to call it uncertain.
             test::put_le(v.bytes(), 0x60, 0, 4);
             v.root_set(1, ExFatSet{"r.txt"}.at(10, 1).gone());
         },
         "_orphan/cluster-3/r.txt 1 orphaned uncertain 10+1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new image for each case, so that no set, chain or bitmap bit carries over.
        ExFatImage image{12, 2048};
        c.build(image);
        EXPECT_EQ(scan_and_describe(image), c.expected);
    }
}

TEST(ExFatScan, OrphanPathNamesTheClusterOfItsSet)
{
    // The whole heap is 6000 * 512 = 3,072,000 bytes, less than one 4 MiB sweep chunk. The path
    // must therefore name the cluster of the set inside the chunk, not the cluster where the chunk
    // starts.
    ExFatImage image{9, 6000};  // 512-byte clusters
    // 700 bytes need two clusters of 512, hence 5100+2.
    image.put(5000, 3, ExFatSet{"IMG_0001.JPG"}.at(5100, 700).contiguous().gone().bytes());
    EXPECT_EQ(scan_and_describe(image), "_orphan/cluster-5000/IMG_0001.JPG 700 orphaned good 5100+2\n");
}

TEST(ExFatScan, EntrySetRules)
{
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> change;  // the set's bytes
        bool reported;
    };
    const auto entry_type = [](std::vector<std::uint8_t>& s, std::size_t entry, std::uint8_t type) { s[entry * 32] = type; };
    // Recomputes the sum over a copy with the in-use bits put back, because that is the form it
    // covers. Without this a changed set would be refused for its checksum and the rule under test
    // would never be reached.
    const auto fix_checksum = [](std::vector<std::uint8_t>& s) {
        std::vector<std::uint8_t> live = s;
        for (std::size_t i = 0; i < live.size(); i += 32) live[i] |= 0x80;
        test::put_le(s, 2, ExFatSet::checksum(live), 2);
    };
    const Case cases[] = {
        {"as written", [](auto&) {}, true},
        {"one wrong byte", [](auto& s) { s[0x40 + 7] ^= 1; }, false},
        {"one wrong byte in the stream entry", [](auto& s) { s[0x20 + 0x19] ^= 0x10; }, false},
        {"SecondaryCount 1",
         [&](auto& s) {
             // A set needs at least a stream entry and one name entry, so one secondary entry is
             // too few.
             s[1] = 1;
             fix_checksum(s);
         },
         false},
        {"SecondaryCount 19",
         [&](auto& s) {
             // One more than the limit: a stream entry and 17 name entries, enough for 17 * 15 =
             // 255 units, make 18. The set grows to 20 entries so that it is complete and fails on
             // the count alone.
             s[1] = 19;
             s.resize(20 * 32, 0);
             for (int i = 3; i < 20; ++i) entry_type(s, i, 0x41);
             fix_checksum(s);
         },
         false},
        {"SecondaryCount 18",
         [&](auto& s) {
             s[1] = 18;
             s.resize(19 * 32, 0);
             // The name length stays 8, so this also shows that more name entries than the name
             // needs are accepted.
             for (int i = 3; i < 19; ++i) entry_type(s, i, 0x41);
             fix_checksum(s);
         },
         true},
        {"vendor secondary entry",
         [&](auto& s) {
             s[1] = 3;
             s.resize(4 * 32, 0);
             entry_type(s, 3, 0x60);
             fix_checksum(s);
         },
         false},
        {"stream entry in use in a deleted set",
         [&](auto& s) {
             // The File entry is still 0x05 while this one is marked live. The repaired checksum
             // is the same for both forms, which leaves the mixture as the reason to refuse the
             // set.
             entry_type(s, 1, 0xC0);
             fix_checksum(s);
         },
         false},
        {"NameLength 0",
         [&](auto& s) {
             s[0x23] = 0;
             fix_checksum(s);
         },
         false},
        {"NameLength 16 with one name entry",
         [&](auto& s) {
             // One name entry holds 15 units, so a length of 16 points past the entries present.
             s[0x23] = 16;
             fix_checksum(s);
         },
         false},
        {"NameLength 15 with one name entry",
         [&](auto& s) {
             // Fills the single name entry exactly. The seven units after "name.txt" are zero, and
             // the set must still be reported.
             s[0x23] = 15;
             fix_checksum(s);
         },
         true},
        {"checksum made over the deleted form",
         [&](auto& s) {
             std::vector<std::uint8_t> copy = s;
             // The type bytes are summed with their in-use bits cleared, which gives a sum that
             // does not match the live form.
             test::put_le(s, 2, ExFatSet::checksum(copy), 2);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Three entries in 96 bytes: File at 0, Stream Extension at 0x20 and File Name at 0x40.
        // The cases index into this layout.
        std::vector<std::uint8_t> set = ExFatSet{"name.txt"}.at(10, 5).gone().bytes();
        c.change(set);
        ExFatImage image{12, 2048};
        image.put(root, 1, set);
        MemSource source = image.build();
        const auto files = scan_volume(source);
        ASSERT_TRUE(files.has_value());
        EXPECT_EQ(files->size(), c.reported ? 1u : 0u);
    }
    // A set cut off by the end of the directory is not a set.
    ExFatImage image{12, 2048};
    // A 4 KiB root has slots 0 to 127. The set needs 126 to 128, so its name entry falls into
    // cluster 4, outside the directory. It must not turn up as an orphan either.
    image.put(root, 126, ExFatSet{"name.txt"}.at(10, 5).gone().bytes());
    EXPECT_EQ(scan_and_describe(image), "");
}

TEST(ExFatScan, ModificationTimes)
{
    const std::uint32_t date = (43u << 9) | (3u << 5) | 9;  // 2023-03-09
    // The last argument counts two-second steps, so 29 means second 58. The date fills the upper
    // 16 bits and the time the lower 16.
    const auto stamp = [&](std::uint32_t h, std::uint32_t m, std::uint32_t two_s) {
        return date << 16 | h << 11 | m << 5 | two_s;
    };
    struct Case {
        const char* name;
        std::uint32_t stamp;
        // Hundredths of a second on top of the stamp: 150 turns second 58 into 59, while 99 is
        // less than a full second and changes nothing.
        std::uint8_t increment;
        // The low seven bits are signed quarter hours. 0xDC holds 92, which is 92 - 128 = -36, so
        // -540 minutes; 0xC0 holds 64, so -64 * 15 = -960.
        std::uint8_t offset;
        const char* expected;  // "" for no time
    };
    const Case cases[] = {
        {"150 ms past an even second 58", stamp(23, 59, 29), 150, 0x80, "2023-3-9 23:59:59 +0"},
        {"99 ms keeps the even second", stamp(10, 0, 1), 99, 0x80, "2023-3-9 10:0:2 +0"},
        {"offset 0xDC is -9 h", stamp(1, 2, 3), 0, 0xDC, "2023-3-9 1:2:6 -540"},
        {"offset 0x24 has no valid bit", stamp(1, 2, 3), 0, 0x24, "2023-3-9 1:2:6"},
        {"offset 0xA4 is +9 h", stamp(1, 2, 3), 0, 0xA4, "2023-3-9 1:2:6 +540"},
        {"offset 0xC0 is the most westerly", stamp(1, 2, 3), 0, 0xC0, "2023-3-9 1:2:6 -960"},
        {"hour 24", stamp(24, 0, 0), 0, 0x80, ""},
        {"month 0", 0x00000000, 0, 0x80, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExFatImage image{12, 2048};
        image.root_set(1, ExFatSet{"t"}.gone().time(c.stamp, c.increment, c.offset));
        MemSource source = image.build();
        const auto files = scan_volume(source);
        ASSERT_TRUE(files.has_value());
        // The file must be listed even when its time is impossible; just the time is left out.
        ASSERT_EQ(files->size(), 1u);
        std::string text;
        // An absent time leaves the text empty, which is what the cases for hour 24 and month 0
        // expect.
        if (const auto& t = files->front().modified) {
            text = std::to_string(t->year) + "-" + std::to_string(t->month) + "-" + std::to_string(t->day) + " "
                 + std::to_string(t->hour) + ":" + std::to_string(t->minute) + ":" + std::to_string(t->second);
            // The offset can be missing while the time is present, as with 0x24, and then no
            // suffix is written. The plus sign is added by hand because to_string writes a sign
            // for negative numbers only.
            if (t->utc_offset_minutes)
                text += std::string(" ") + (*t->utc_offset_minutes >= 0 ? "+" : "") + std::to_string(*t->utc_offset_minutes);
        }
        EXPECT_EQ(text, c.expected);
    }
}

// A volume with a deleted file in a folder, an orphan, and data everywhere.
ExFatImage sample_volume()
{
    // With 8 MiB of heap the sweep has two 4 MiB chunks. Bitmap, root and folder lie in the first
    // and cluster 2000 in the second, so a read failure can hit one part and spare the other.
    ExFatImage v{12, 2048};
    v.root_set(1, ExFatSet{"d"}.directory().at(10, 4096).contiguous()).use(10, 1);
    // The folder is live and its cluster in use, so this file is found by the walk and not as an
    // orphan. The FAT chain makes its clusters depend on readable FAT entries.
    v.put(10, 0, ExFatSet{"gone.bin"}.at(20, 8192).gone().bytes()).chain(20, 2);
    v.put(2000, 0, ExFatSet{"orphan.bin"}.at(30, 100).gone().bytes());
    return v;
}

TEST(ExFatScan, ReadFailures)
{
    ExFatImage image = sample_volume();
    MemSource inner = image.build();
    const std::uint64_t fat = ExFatImage::fat_sector * 512;
    struct Case {
        const char* name;
        // Start of the byte range that cannot be read, with the end in the next field. Equal
        // values mean that nothing fails.
        std::uint64_t from;
        std::uint64_t to;
        const char* expected;  // or "error"
    };
    // A failure in the bitmap or in a needed FAT entry ends the scan with an error, since
    // placement and quality rest on them. An unreadable directory or heap chunk costs just the
    // files found through it.
    const Case cases[] = {
        {"nothing fails", 0, 0, "_orphan/cluster-2000/orphan.bin d/gone.bin "},
        {"root directory unreadable", image.offset(root), image.offset(root) + 1, "_orphan/cluster-2000/orphan.bin "},
        {"sub-folder unreadable", image.offset(10), image.offset(10) + 1, "_orphan/cluster-2000/orphan.bin "},
        {"bitmap unreadable", image.offset(2), image.offset(2) + 1, "error"},
        {"root's FAT entry unreadable", fat + 4 * root, fat + 4 * root + 4, "error"},
        {"file's FAT entry unreadable", fat + 4 * 20, fat + 4 * 20 + 4, "error"},
        {"the orphan's heap chunk unreadable", image.offset(2000), image.offset(2000) + 1, "d/gone.bin "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FaultySource source{inner, c.from, c.to};
        auto volume = ExFat::open(source, 0, source.size() / 512);
        // The boot sector is outside all the failing ranges, so open has to succeed and any error
        // must come from the scan.
        ASSERT_TRUE(volume.has_value());
        const auto files = volume->scan_and_carve();
        std::string paths;
        if (files.has_value()) {
            // Joins the paths in result order, so the comparison also checks that order.
            for (const FoundFile& f : *files) paths += f.path + " ";
        } else {
            paths = "error";
        }
        EXPECT_EQ(paths, c.expected);
    }
}

// Records which heap bytes were read, and how often.
class HeapCounter final : public BlockSource {
public:
    HeapCounter(BlockSource& inner, std::uint64_t heap) : m_inner(inner), m_heap(heap) {}
    std::uint64_t size() const override { return m_inner.size(); }
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) override
    {
        // Counts any read that ends past the heap start, with its full length. Boot sector and FAT
        // reads end before it and are left out.
        if (offset + out.size() > m_heap) {
            heap_bytes += out.size();
            // The 1 MiB limit separates the chunks of the sweep from the much smaller directory
            // and bitmap reads.
            if (out.size() >= (1u << 20)) big_reads.push_back(offset);
        }
        return m_inner.read_at(offset, out);
    }
    std::uint64_t heap_bytes = 0;
    std::vector<std::uint64_t> big_reads;

private:
    // Held by reference, so the wrapped source must outlive the counter.
    BlockSource& m_inner;
    std::uint64_t m_heap;
};

TEST(ExFatScan, HeapIsReadOnceFrontToBack)
{
    ExFatImage image{12, 4096 * 3};  // 48 MiB: twelve chunks
    // The file spans about 12 MB and so several chunks. Examining its content must not cause those
    // chunks to be read a second time.
    image.root_set(1, ExFatSet{"big"}.at(10, 3000 * 4096).contiguous().gone());
    MemSource inner = image.build();
    HeapCounter source{inner, image.heap()};
    auto volume = ExFat::open(source, 0, source.size() / 512);
    ASSERT_TRUE(volume.has_value());
    ASSERT_TRUE(volume->scan_and_carve().has_value());
    const std::uint64_t heap = 4096ull * 3 * 4096;
    EXPECT_EQ(source.big_reads.size(), 12u);
    // Rising offsets show that the sweep never goes back. Equal offsets would pass here, but a
    // repeated chunk would break the byte limit below.
    EXPECT_TRUE(std::is_sorted(source.big_reads.begin(), source.big_reads.end()));
    // The sweep, plus the root directory and the bitmap.
    EXPECT_LE(source.heap_bytes, heap + 4 * 4096);
}

TEST(ExFatScan, OverlappingFoldersAreNotReadAgain)
{
    // A 4 MiB deleted folder at cluster 1000 lists 500 folders of 4 MiB that
    // start at clusters 500..999 and so run into it and into each other:
    // followed naively (each one after the next, as the walk pops them), that
    // is 2 GB of directory reads.
    ExFatImage image{12, 4096};
    image.root_set(1, ExFatSet{"a"}.directory().at(1000, 1000 * 4096).contiguous().gone());
    for (std::uint32_t i = 0; i < 500; ++i) {
        const ExFatSet inner = ExFatSet{"d" + std::to_string(i)}.directory().at(500 + i, 1000 * 4096).contiguous().gone();
        // A cluster has 128 slots and 42 sets use 126 of them, so no set crosses a cluster
        // boundary. Folder 499 goes to cluster 1011, slot 111.
        image.put(1000 + i / 42, (i % 42) * 3, inner.bytes());
    }
    // Cluster 1600 belongs to the outer folder and to the inner ones from d101 on. The outer
    // folder is read first, so the file must be listed once, directly under a.
    image.put(1600, 0, ExFatSet{"x.txt"}.at(3000, 1).gone().bytes());
    MemSource inner = image.build();
    HeapCounter source{inner, image.heap()};
    auto volume = ExFat::open(source, 0, source.size() / 512);
    ASSERT_TRUE(volume.has_value());
    const auto files = volume->scan();
    ASSERT_TRUE(files.has_value());
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ(files->front().path, "a/x.txt");
    // The limit is 32 MiB, twice the heap. That leaves room for one sweep and one reading of the
    // directory clusters, but not for repeated walks through the overlaps.
    EXPECT_LT(source.heap_bytes, 2 * 4096 * 4096u);
}

std::string testdata(const std::string& path) { return std::string(QV_TESTDATA) + "/" + path; }

// Unpacks a tarred or xz-compressed image into dir and answers its path.
std::string unpack(const test::TempDir& dir, const std::string& archive, const std::string& name)
{
    // A tar archive brings its own file names, so name must match the file inside it. For a plain
    // .xz file, name chooses the output file.
    if (archive.ends_with(".tar.xz")) {
        // The paths stand in single quotes in a shell command, so they must not contain a single
        // quote themselves.
        test::run("tar -xJf '" + testdata(archive) + "' -C '" + dir.path().string() + "'");
    } else {
        test::run("xz -dc '" + testdata(archive) + "' > '" + dir.file(name) + "'");
    }
    return dir.file(name);
}

TEST(ExFatScan, PublishedImages)
{
    test::TempDir dir;
    {
        auto source = FileSource::open(unpack(dir, "exfat-obhq/exfat.img.xz", "obhq.img"));
        ASSERT_TRUE(source.has_value());
        const auto files = scan_volume(*source);
        ASSERT_TRUE(files.has_value());
        EXPECT_TRUE(files->empty());  // nothing was deleted there
    }
    auto source = FileSource::open(unpack(dir, "exfat-rawtools-leavatail/exfat.tar.xz", "exfat.img"));
    ASSERT_TRUE(source.has_value());
    const auto files = scan_volume(*source);
    ASSERT_TRUE(files.has_value());
    ASSERT_EQ(files->size(), 1u);
    // The single deleted file is empty, so this covers the path and state of a deleted entry but
    // no cluster placement.
    EXPECT_EQ(files->front().path, "2_DELETED/FILE5.TXT");
    EXPECT_EQ(files->front().size, 0u);
    EXPECT_EQ(files->front().origin, Origin::deleted);
    EXPECT_EQ(files->front().quality, Quality::good);
}

TEST(ExFatScan, CorruptVolumesNeverFault)
{
    test::TempDir dir;
    const char* cases[] = {"bad_bitmap",    "bad_bitmap_size",  "bad_dentries",      "bad_dentries2", "bad_file_size",
                           "bad_first_clu", "bad_num_chain",    "bad_root",          "bs_bad_csum",   "de_bad_csum",
                           "duplicate_clu", "duplicated_name",  "file_invalid_clus", "invalid_name",  "large_file_invalid_clus",
                           "loop_chain",    "rename_dot_entry", "unused-dentries",   "2tb_disk"};
    for (const char* name : cases) {
        SCOPED_TRACE(name);
        // These archives all unpack to the same file name, so each image is removed at the end of
        // its round before the next one arrives.
        const std::string image = unpack(dir, std::string("exfatprogs-fsck-tests/") + name + "/exfat.img.tar.xz", "exfat.img");
        auto source = FileSource::open(image);
        ASSERT_TRUE(source.has_value());
        auto volume = ExFat::open(*source, 0, source->size() / 512);
        // A refused volume is as acceptable as a scanned one. What counts is that neither step
        // crashes and that a listed file has a path.
        if (volume.has_value()) {
            // The 2 TiB volume is only opened: sweeping it would read it all.
            if (std::string(name) != "2tb_disk") {
                const auto files = volume->scan_and_carve();
                if (files.has_value()) {
                    for (const FoundFile& f : *files) EXPECT_FALSE(f.path.empty());
                }
            }
        }
        std::filesystem::remove(image);
    }
    auto exfat_image = unpack(dir, "exfat-rawtools-leavatail/error.tar.xz", "error.img");
    auto source = FileSource::open(exfat_image);
    ASSERT_TRUE(source.has_value());
    auto volume = ExFat::open(*source, 0, source->size() / 512);
    // Stricter than the loop above: this image has to open, and its scan has to finish without an
    // error.
    ASSERT_TRUE(volume.has_value());
    EXPECT_TRUE(volume->scan_and_carve().has_value());
}

TEST(ExFatScan, RandomDamageNeverFaults)
{
    for (std::uint32_t seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE(seed);
        ExFatImage image = sample_volume();
        std::vector<std::uint8_t>& bytes = image.bytes();
        // Scribble over the FAT, the root, the folder and the boot sector's numbers.
        const std::vector<std::uint8_t> noise = test::random_bytes(64, seed);
        // In order: the boot sector's region fields, FAT entry 10 onwards, the root directory from
        // its bitmap entry, and the stream entry of gone.bin in the folder.
        const std::uint64_t places[] = {0x50, ExFatImage::fat_sector * 512 + 40, image.offset(root), image.offset(10) + 32};
        // Four places and shifts of 0, 8 or 16 bytes give twelve spots, each hit by two of the 24
        // seeds. Seed 5 takes the second place shifted by 16, which is FAT entry 14.
        const std::uint64_t at = places[seed % 4] + (seed % 3) * 8;
        // Odd seeds change whole bytes and hit the FAT or the folder. Even seeds change just the
        // low four bits, in the boot sector or the root, so the values stay closer to the real
        // ones.
        for (std::size_t i = 0; i < noise.size(); ++i) bytes[at + i] ^= noise[i] & (seed % 2 ? 0xFF : 0x0F);
        MemSource source = image.build();
        auto volume = ExFat::open(source, 0, source.size() / 512);
        if (volume.has_value()) {
            const auto files = volume->scan_and_carve();
            if (files.has_value()) {
                for (const FoundFile& f : *files) EXPECT_FALSE(f.path.empty());
            }
        }
    }
}

}  // namespace
}  // namespace qv
