/*
 * Checks the FAT32 reader against small volumes built byte by byte in memory, so each expected
 * result can be worked out from the cluster numbers in the test. The tests climb from the parts to
 * the whole: opening a boot sector, placing one deleted entry by the table, turning raw records
 * into names, then scanning complete volumes. Most scan tests go through scan_image, which opens
 * and scans an image and has describe flatten the result into text, so one string comparison
 * covers paths, sizes, origins, qualities, extents and order. The last tests push on limits
 * instead: folder length, tree depth, and randomly damaged volumes whose reads are counted.
 */
#include "fat.h"
#include "fat_builders.h"
#include "support.h"

#include <functional>
#include <random>

namespace qv {
namespace {

using test::concat;
using test::DirEntry;
using test::dot_entries;
using test::Fat32Image;
using test::named_entry;

// The reader works on the image's own source rather than a copy, because scan and to_found read it
// later without being handed one. The image therefore has to outlive the returned Fat32.
Result<Fat32> open_image(Fat32Image& image) { return Fat32::open(image.source(), image.start_lba(), image.volume_sectors()); }

// "path size origin quality extents" per found file, one line each; extents as
// cluster:count in the image's clusters.
std::string describe(const std::vector<FoundFile>& files, const Fat32Image& image)
{
    // Extent offsets are absolute in the source, so they are turned back into cluster numbers,
    // which start at 2: with 4 KiB clusters, an offset 98 * 4096 bytes past the data start prints
    // as cluster 100. The length is divided rounding down, so a 10,000-byte file prints as 3
    // clusters only because its extents cover whole clusters, 12,288 bytes in all.
    std::string out;
    for (const FoundFile& f : files) {
        out += f.path + " " + std::to_string(f.size) + " " + origin_name(f.origin) + " " + quality_name(f.quality);
        for (const Extent& e : f.extents) {
            out += " " + std::to_string((e.offset - image.data_start()) / image.cluster_size() + 2) + ":"
                 + std::to_string(e.length / image.cluster_size());
        }
        out += "\n";
    }
    return out;
}

// Passing through swaps only the source that is read; the start and the sector count still come
// from image, as do the cluster numbers in the text. A failure comes back as text as well,
// prefixed with the stage it happened in, so a test that expects an error compares strings like
// any other.
std::string scan_image(Fat32Image& image, BlockSource* through = nullptr)
{
    auto fat = Fat32::open(through != nullptr ? *through : image.source(), image.start_lba(), image.volume_sectors());
    if (!fat.has_value()) return "open: " + fat.error().text();
    const auto files = fat->scan();
    if (!files.has_value()) return "scan: " + files.error().text();
    return describe(*files, image);
}

TEST(Fat32Open, RefusesBadBootSectors)
{
    struct Case {
        const char* name;
        std::function<void(Fat32Image&)> change;
        const char* message;
    };
    // The cases start from an image that opens without error and spoil one aspect of its boot
    // sector, so the message tells which check refused it. In the last case, 4000 clusters need
    // (4000 + 2) * 4 / 512 + 1 = 32 sectors per table, so a volume of 32 + 2 * 32 = 96 sectors
    // ends exactly where the data area would begin.
    const Case cases[] = {
        {"FAT16 label", [](Fat32Image& i) { i.boot_text(82, "FAT16   "); }, "not a FAT32 boot sector"},
        {"no 55 AA", [](Fat32Image& i) { i.boot_field(510, 0, 2); }, "not a FAT32 boot sector"},
        {"FAT16 label, 16-bit table count, no root records",
         [](Fat32Image& i) {
             // With the label at offset 82 blank instead of naming another type, the sector gets
             // past the first check, and the refusal has to come from the geometry. The per-table
             // sector count at 36 stays valid; what gives the volume away is the nonzero 16-bit
             // count at 22.
             i.boot_text(82, "        ");
             i.boot_text(54, "FAT16   ");
             i.boot_field(22, 8, 2);
         },
         "FAT32 boot sector has impossible geometry"},
        {"0 reserved sectors", [](Fat32Image& i) { i.boot_field(14, 0, 2); }, "FAT32 boot sector has impossible geometry"},
        {"3000 bytes per sector", [](Fat32Image& i) { i.boot_field(11, 3000, 2); }, "FAT32 boot sector has impossible geometry"},
        {"256 bytes per sector", [](Fat32Image& i) { i.boot_field(11, 256, 2); }, "FAT32 boot sector has impossible geometry"},
        {"0 sectors per cluster", [](Fat32Image& i) { i.boot_field(13, 0, 1); }, "FAT32 boot sector has impossible geometry"},
        {"3 sectors per cluster", [](Fat32Image& i) { i.boot_field(13, 3, 1); }, "FAT32 boot sector has impossible geometry"},
        {"0 tables", [](Fat32Image& i) { i.boot_field(16, 0, 1); }, "FAT32 boot sector has impossible geometry"},
        {"5 tables", [](Fat32Image& i) { i.boot_field(16, 5, 1); }, "FAT32 boot sector has impossible geometry"},
        {"0 sectors per table", [](Fat32Image& i) { i.boot_field(36, 0, 4); }, "FAT32 boot sector has impossible geometry"},
        {"tables beyond the volume", [](Fat32Image& i) { i.boot_field(36, 0xFFFFFFFF, 4); },
         "FAT32 regions lie outside the volume"},
        {"no room for a cluster", [](Fat32Image& i) { i.boot_field(32, Fat32Image::reserved + 2 * 32, 4); },
         "FAT32 volume has no clusters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fat32Image image{4000};
        c.change(image);
        const auto fat = open_image(image);
        ASSERT_FALSE(fat.has_value());
        EXPECT_EQ(fat.error().text(), c.message);
    }

    Fat32Image image{4000};
    // The failing range is the first byte of the first table. The boot sector ahead of it still
    // reads, so the error proves that opening touches the table, and that the source's own error
    // is passed on instead of a message about geometry.
    test::FaultySource failing{image.source(), Fat32Image::reserved * 512, Fat32Image::reserved * 512 + 1};
    const auto unreadable_table = Fat32::open(failing, 0, image.volume_sectors());
    ASSERT_FALSE(unreadable_table.has_value());
    EXPECT_EQ(unreadable_table.error().text(), "Input/output error (os error 5)");
}

TEST(Fat32Open, GeometryAndClustersThatFit)
{
    // A start of 2048 sectors shows whether the partition offset is included in data_start; with a
    // start of 0 a forgotten offset would go unnoticed.
    Fat32Image image{4000, 8, 2048};
    const auto fat = open_image(image);
    ASSERT_TRUE(fat.has_value());
    EXPECT_EQ(fat->cluster_size(), 4096u);
    EXPECT_EQ(fat->data_start(), image.data_start());
    EXPECT_EQ(fat->cluster_count(), 4000u);
    EXPECT_EQ(fat->root_cluster(), 2u);
    // The table has two entries more than there are clusters, because entries 0 and 1 belong to no
    // cluster: 4000 clusters occupy entries 2 to 4001.
    EXPECT_EQ(fat->table_entries(), 4002u);

    // The boot sector claims 4000 clusters; the partition ends after 1000 of them.
    const std::uint64_t metadata_sectors = (image.data_start() / 512) - 2048;
    // The 7 extra sectors are one short of another 8-sector cluster, so the count must round down
    // to 1000. The table entries shrink along with it, to 1002, although the table on disk is
    // larger.
    const auto short_partition = Fat32::open(image.source(), 2048, metadata_sectors + 1000 * 8 + 7);
    ASSERT_TRUE(short_partition.has_value());
    EXPECT_EQ(short_partition->cluster_count(), 1000u);
    EXPECT_EQ(short_partition->table_entries(), 1002u);

    // ... and a source that ends even earlier wins.
    std::vector<std::uint8_t> head(image.cluster_offset(2 + 300) + 100);
    // The copy holds clusters 2 to 301 whole, which is 300 of them, and 100 bytes of the next,
    // which must not count. The sector count passed to open below is still the full one, so the
    // limit can only come from the size of the source.
    ASSERT_TRUE(image.source().read_at(0, head).has_value());
    MemSource truncated{head};
    const auto short_source = Fat32::open(truncated, 2048, image.volume_sectors());
    ASSERT_TRUE(short_source.has_value());
    EXPECT_EQ(short_source->cluster_count(), 300u);
}

// A deleted 10,000-byte file at cluster 100 of a volume with 4 KiB clusters,
// rebuilt against different states of the table.
TEST(Fat32ToFound, GradesByTheTable)
{
    // stored_cluster is what the deleted record holds, possibly with its upper 16 bits lost; hint
    // is a cluster whose upper half may stand in for them. used lists the clusters marked as taken
    // in the table before the volume is opened.
    struct Case {
        const char* name;
        std::uint32_t size;
        std::uint32_t stored_cluster;
        std::uint32_t hint;
        std::vector<std::uint32_t> used;
        const char* expected;  // "" when nothing is listed
    };
    // 10,000 bytes need 3 clusters of 4096. If the first cluster is free, clusters in use further
    // on are stepped over and the result is uncertain: with 101 taken, 100 is followed by 102 and
    // 103. If the stored cluster is in use or 0, the hint's upper half is tried: 0x12345 and
    // 0xABCD give 0x1ABCD, or 109517. If that is taken too, the file is placed at the stored
    // cluster as overwritten. Cluster 200001 is the last, so a start at 199999 just fits and one
    // at 200000 lists nothing.
    const Case cases[] = {
        {"first and next two free", 10000, 100, 2, {}, "f 10000 deleted good 100:3\n"},
        {"second cluster in use", 10000, 100, 2, {101}, "f 10000 deleted uncertain 100:1 102:2\n"},
        {"first cluster in use", 10000, 100, 2, {100}, "f 10000 deleted overwritten 100:3\n"},
        {"size 0 with a cluster in use", 0, 100, 2, {100}, "f 0 deleted good\n"},
        {"size 0 with cluster 0", 0, 0, 2, {}, "f 0 deleted good\n"},
        {"cluster 0, hint below 65,536", 10000, 0, 2, {}, ""},
        {"cluster 1", 10000, 1, 2, {}, ""},
        {"cluster 0, hint supplies a free cluster", 10000, 0, 0x10000, {}, "f 10000 deleted uncertain 65536:3\n"},
        {"upper half from the folder", 10000, 0xABCD, 0x12345, {0xABCD}, "f 10000 deleted uncertain 109517:3\n"},
        {"guess in use too: overwritten from the stored cluster",
         10000,
         0xABCD,
         0x12345,
         {0xABCD, 0x1ABCD},
         "f 10000 deleted overwritten 43981:3\n"},
        {"stored cluster free: no guess", 10000, 0xABCD, 0x12345, {}, "f 10000 deleted good 43981:3\n"},
        {"beyond the volume", 10000, 200002, 2, {}, ""},
        {"in use, too close to the end", 10000, 200000, 2, {200000}, ""},
        {"in use, exactly fits before the end", 10000, 199999, 2, {199999}, "f 10000 deleted overwritten 199999:3\n"},
        {"free run reaches the end", 10000, 200000, 2, {}, ""},
        {"free clusters found past a used stretch",
         10000,
         199990,
         2,
         {199991, 199992, 199993, 199994, 199995, 199996},
         "f 10000 deleted uncertain 199990:1 199997:2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clusters 2 .. 200001.
        Fat32Image image{200000};
        // An end marker is enough to make a cluster count as in use. The clusters not named here
        // keep a table entry of zero, which means free.
        for (const std::uint32_t u : c.used) image.used(u);
        auto fat = open_image(image);
        ASSERT_TRUE(fat.has_value());
        // The fields are given by position, so they depend on the declaration order of FatEntry;
        // the last two are deleted and folder. The name "x" must not show up in the result, since
        // to_found takes the path to list, here "f", as a separate argument.
        FatEntry entry{"x", 0, std::nullopt, c.stored_cluster, c.size, true, false};
        const auto file = fat->to_found(entry, c.hint, "f", Origin::deleted);
        EXPECT_EQ(file ? describe({*file}, image) : "", c.expected);
    }
}

TEST(FatShortNames, PlausibilityAndNames)
{
    // The two verdicts are separate. A volume label and a dot record are plausible folder content,
    // yet parse_entries does not list them, so plausible can be true while listed is empty.
    struct Case {
        const char* name;
        DirEntry record;
        bool plausible;
        const char* listed;  // the entry's name, "" when dropped
    };
    // Some names are split into two literals because a hex escape takes in every hex digit after
    // it: "\xC7" followed directly by D would be read as one escape. The case flags are bits, 0x08
    // for the base and 0x10 for the extension, so 0x18 lowers both. A byte outside ASCII and a
    // first letter lost to deletion both come out as an underscore.
    const Case cases[] = {
        {"lower-case flags", DirEntry("README  TXT").case_flags(0x18), true, "readme.txt"},
        {"no case flags", DirEntry("README  TXT"), true, "README.TXT"},
        {"lower-case base only", DirEntry("README  TXT").case_flags(0x08), true, "readme.TXT"},
        {"no extension", DirEntry("MAKEFILE   "), true, "MAKEFILE"},
        {"blank base", DirEntry("        TXT"), false, ""},
        {"0xC7 inside",
         DirEntry("AB\xC7"
                  "D    TXT"),
         true, "AB_D.TXT"},
        {"deleted", DirEntry("PHOTO   JPG").deleted(), true, "_HOTO.JPG"},
        {"0x05 stands for 0xE5",
         DirEntry("\x05"
                  "BC     TXT"),
         true, "_BC.TXT"},
        {"illegal character", DirEntry("A*B     TXT"), false, ""},
        {"control character",
         DirEntry("A\x01"
                  "B     TXT"),
         false, ""},
        {"DEL",
         DirEntry("A\x7F"
                  "B     TXT"),
         false, ""},
        {"blank first", DirEntry(" AB     TXT"), false, ""},
        {"attributes 0x40", DirEntry("README  TXT").attributes(0x40), false, ""},
        {"volume label", DirEntry("MY CARD    ").attributes(0x08), true, ""},
        {"dot record", DirEntry(".          ").folder(), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plausible_short_entry(c.record.bytes()), c.plausible);
        const auto entries = parse_entries(c.record.bytes());
        EXPECT_EQ(entries.empty() ? "" : entries[0].name, c.listed);
    }
    // short_name is called directly here, because through parse_entries a blank base is already
    // turned down as implausible and this path would not be reached.
    const std::uint8_t blanks[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    EXPECT_EQ(short_name(blanks, true), "");
}

// A deleted short name's first letter is put back from its siblings' names,
// and from a camera's naming only when no sibling tells; "found" is the name
// as the record holds it, empty where nothing was guessed.
TEST(FatParseEntries, GuessedFirstLetters)
{
    // In gone, the first letter of the literal is overwritten with 0xE5, so the parser never sees
    // it. It only shows the reader what the name used to be, and a case may well expect another
    // letter: next to XMG_0006 the deleted IMG_0007 becomes XMG_0007.
    const auto live = [](const char* raw) { return DirEntry(raw).bytes(); };
    const auto gone = [](const char* raw) { return DirEntry(raw).deleted().bytes(); };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* last_name;  // of the last record
        const char* last_found;
    };
    // A sibling counts when the rest of its name matches apart from the number and the number has
    // as many digits; the extension may differ. Siblings that disagree block the guess altogether:
    // beside IMG_0006 and XMG_0008 the name stays _MG_0007, although the camera naming alone would
    // have supplied the I. A sibling that itself begins with an underscore blocks it as well. Only
    // the last record is checked, so the siblings come first.
    const Case cases[] = {
        {"a live sibling of the series", concat({live("IMG_0006JPG"), gone("IMG_0007JPG")}), "IMG_0007.JPG", "_MG_0007.JPG"},
        {"a sibling of another extension", concat({live("IMG_0006CR2"), gone("IMG_0007JPG")}), "IMG_0007.JPG", "_MG_0007.JPG"},
        {"a sibling beats the camera naming", concat({live("XMG_0006JPG"), gone("IMG_0007JPG")}), "XMG_0007.JPG", "_MG_0007.JPG"},
        {"a deleted sibling that kept its long name",
         concat({named_entry(u"Xyz_0005.jpg", DirEntry("XYZ_0005JPG"), true), gone("XYZ_0007JPG")}), "XYZ_0007.JPG",
         "_YZ_0007.JPG"},
        {"no sibling: the camera naming", concat({gone("IMG_0001JPG"), gone("IMG_0007JPG")}), "IMG_0007.JPG", "_MG_0007.JPG"},
        {"no sibling: seven digits", gone("P1010001JPG"), "P1010001.JPG", "_1010001.JPG"},
        {"no sibling: lower case kept", DirEntry("IMG_0007JPG").deleted().case_flags(0x18).bytes(), "img_0007.jpg",
         "_mg_0007.jpg"},
        {"siblings disagree", concat({live("IMG_0006JPG"), live("XMG_0008JPG"), gone("IMG_0007JPG")}), "_MG_0007.JPG", ""},
        {"a sibling that begins with _", concat({live("_MG_0006JPG"), gone("IMG_0007JPG")}), "_MG_0007.JPG", ""},
        {"a number of another width", concat({live("XYZ_01  JPG"), gone("XYZ_0002JPG")}), "_YZ_0002.JPG", ""},
        {"no pattern and no convention", concat({live("B       TXT"), gone("A       TXT")}), "_.TXT", ""},
        {"letters without a number", concat({live("README  TXT"), gone("README  TXT")}), "_EADME.TXT", ""},
        {"a long name is never guessed",
         concat({live("IMG_0006JPG"), named_entry(u"_MG_0007.JPG", DirEntry("_MG_0007JPG"), true)}), "_MG_0007.JPG", ""},
        {"a folder is never guessed", concat({live("IMG_0006JPG"), DirEntry("IMG_0007   ").folder().deleted().bytes()}),
         "_MG_0007", ""},
        {"a live file is never changed", concat({live("IMG_0006JPG"), live("_MG_0007JPG")}), "_MG_0007.JPG", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto entries = parse_entries(c.bytes);
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back().name, c.last_name);
        EXPECT_EQ(entries.back().found_name, c.last_found);
    }
}

TEST(FatParseEntries, LongNamesAndFields)
{
    // The cluster 0x0001ABCD has something in both 16-bit halves, which the record stores at
    // separate offsets, so a lost or swapped half shows up in the field checks at the end. The
    // Korean name has 17 UTF-16 units and thus needs two long-name records of 13.
    const DirEntry photo = DirEntry("_____2~1JPG").first_cluster(0x0001ABCD).size(123456);
    const std::vector<std::uint8_t> korean = named_entry(u"가족사진_2023년 여름.jpg", photo);
    const std::vector<std::uint8_t> korean_deleted = named_entry(u"가족사진_2023년 여름.jpg", photo, true);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::vector<std::string> names;
    };
    const std::vector<std::uint8_t> mismatched = [&] {
        auto b = named_entry(u"long file name.txt", DirEntry("LONGFI~1TXT"));
        // Byte 13 holds the checksum. It is changed alike in both long-name records, so they still
        // agree with each other and only the comparison with the short record can reject them.
        b[13] ^= 1;
        b[32 + 13] ^= 1;
        return b;
    }();
    const std::vector<std::uint8_t> out_of_sequence = [&] {
        auto b = named_entry(u"long file name.txt", DirEntry("LONGFI~1TXT"));
        b[32] = 2;  // the nearest part must be number 1
        return b;
    }();
    const std::vector<std::uint8_t> one_survivor = [&] {
        auto b = named_entry(u"long file name.txt", DirEntry("LONGFI~1TXT"), true);
        b[0] = 0x42;  // a deleted name must be deleted throughout
        return b;
    }();
    // The literal is split so that the letters b and c are not swallowed by the hex escapes before
    // them. The units are a, a valid pair for U+1F600, b, a high surrogate without its partner,
    // and c; the lone one must become U+FFFD without taking the c with it.
    const std::vector<std::uint8_t> surrogates = named_entry(
        u"a\xD83D\xDE00"
        u"b\xD800"
        u"c",
        DirEntry("A~1        "));
    const std::vector<std::uint8_t> empty_long = [&] {
        auto b = named_entry(u"x", DirEntry("X          "));
        // The first unit of the name is 0x0078, with its low byte at offset 1, so clearing this
        // one byte turns it into the terminator and leaves a name of length zero.
        b[1] = 0;  // the long name is empty: no fallback to X
        return b;
    }();
    // Exactly 13 units fill the record, so named_entry adds neither a terminator nor padding, and
    // the parser has to end the name at the record's edge.
    const std::vector<std::uint8_t> thirteen = named_entry(u"exactly13.txt", DirEntry("EXACTL~1TXT"));
    // When the long-name records cannot be tied to their short record, the short name is the
    // fallback. For a deleted name the checksum cannot decide: it was taken over the first letter
    // that deletion overwrote, so the long name is accepted without it. A never-used record breaks
    // the link between long-name records and a later short one, but it does not end the parsing.
    const Case cases[] = {
        {"Korean name over two records", korean, {"가족사진_2023년 여름.jpg"}},
        {"deleted long name kept without checksum", korean_deleted, {"가족사진_2023년 여름.jpg"}},
        {"checksum mismatch", mismatched, {"LONGFI~1.TXT"}},
        {"out of sequence", out_of_sequence, {"LONGFI~1.TXT"}},
        {"live part before a deleted record", one_survivor, {"_ONGFI~1.TXT"}},
        {"surrogate pair and unpaired surrogate", surrogates, {"a\U0001F600b\uFFFDc"}},
        {"empty long name drops the record", empty_long, {}},
        {"name filling whole records", thirteen, {"exactly13.txt"}},
        {"slash inside a long name is no folder",
         named_entry(u"2023/05 여행.jpg", DirEntry("202305~1JPG")),
         {"2023_05 여행.jpg"}},
        {"never-used record clears pending parts",
         concat({std::vector<std::uint8_t>(korean.begin(), korean.end() - 32), std::vector<std::uint8_t>(32, 0), photo.bytes()}),
         {"_____2~1.JPG"}},
        {"records after a never-used record still parsed",
         concat({DirEntry("A       TXT").bytes(), std::vector<std::uint8_t>(64, 0), DirEntry("B       TXT").deleted().bytes()}),
         {"A.TXT", "_.TXT"}},
        {"tail shorter than a record", concat({DirEntry("A       TXT").bytes(), std::vector<std::uint8_t>(31, 'B')}), {"A.TXT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> names;
        for (const FatEntry& e : parse_entries(c.bytes)) names.push_back(e.name);
        EXPECT_EQ(names, c.names);
    }

    const auto entries = parse_entries(
        concat({dot_entries(9, 0), korean_deleted, DirEntry("SUB        ").folder().first_cluster(77).bytes()}));
    ASSERT_EQ(entries.size(), 2u);
    // The position is the byte offset of the short record within the parsed bytes, not of the
    // first long-name part: 64 bytes of dot records and 64 of name parts give 128.
    EXPECT_EQ(entries[0].position, 2 * 32 + 2 * 32u);  // after the dots and two long-name parts
    EXPECT_EQ(entries[0].cluster, 0x0001ABCDu);
    EXPECT_EQ(entries[0].size, 123456u);
    EXPECT_TRUE(entries[0].deleted);
    EXPECT_FALSE(entries[0].folder);
    // FAT records hold local time with no zone, so the UTC offset must stay empty rather than be
    // set to 0.
    EXPECT_EQ(entries[0].modified, (StoredTime{2023, 5, 17, 10, 30, 10, std::nullopt}));
    EXPECT_EQ(entries[1].name, "SUB");
    EXPECT_TRUE(entries[1].folder);
    EXPECT_FALSE(entries[1].deleted);
}

// The tree of a volume with live and deleted files and folders, and the
// hostile shapes a walk must survive.
Fat32Image tree_volume()
{
    Fat32Image image{4000};
    // The same record set is placed in the root and again in DOCS, where the scan must recognise
    // it as the same file and list it once, under the root.
    const auto deleted_file = named_entry(u"지운 파일.txt", DirEntry("___~1   TXT").first_cluster(20).size(5000), true);
    // DOCS, OLD, SUB and LOOP cover different ways into a folder. Cluster 30 is allocated, while
    // 50 and 70 are left free, as deleted folders are. LOOP's first cluster is filled up with X
    // bytes, which make no plausible record since their attribute byte 0x58 has bit 0x40 set;
    // e.txt turns up only if the chain is followed to 101.
    image.chain({2})
        .records(2, 0,
                 concat({
                     DirEntry("LIVE    TXT").first_cluster(10).size(10).bytes(),
                     deleted_file,
                     DirEntry("DOCS       ").folder().first_cluster(30).bytes(),
                     named_entry(u"old", DirEntry("OLD        ").folder().first_cluster(50), true),
                     DirEntry("LOOP       ").folder().first_cluster(100).bytes(),
                     std::vector<std::uint8_t>(32, 0),
                     DirEntry("STALE   TXT").first_cluster(90).size(10).bytes(),
                 }))
        .used(10)
        .chain({30})
        .records(30, 0,
                 concat({
                     dot_entries(30, 0), named_entry(u"a.txt", DirEntry("A       TXT").first_cluster(40).size(100), true),
                     DirEntry("B       TXT").first_cluster(41).size(100).bytes(),
                     DirEntry("BACK       ").folder().first_cluster(2).bytes(),  // a folder cycle
                     deleted_file,  // listed once
                 }))
        .used(41)
        .records(50, 0,
                 concat({
                     dot_entries(50, 0),
                     named_entry(u"c.txt", DirEntry("C       TXT").first_cluster(60).size(4096), true),
                     named_entry(u"sub", DirEntry("SUB        ").folder().first_cluster(70), true),
                 }))
        .records(70, 0,
                 concat({dot_entries(70, 50), named_entry(u"d.txt", DirEntry("D       TXT").first_cluster(80).size(1), true)}))
        // A folder chain that loops back: 100 -> 101 -> 100.
        .set_fat(100, 101)
        .set_fat(101, 100)
        .records(100, 0, concat({dot_entries(100, 0), std::vector<std::uint8_t>(4096 - 64, 'X')}))
        .records(101, 0, named_entry(u"e.txt", DirEntry("E       TXT").first_cluster(110).size(9000), true));
    return image;
}

TEST(Fat32Scan, TreeWalk)
{
    Fat32Image image = tree_volume();
    // The live files LIVE.TXT and B.TXT are absent. STALE.TXT carries no deletion mark but lies
    // behind a never-used record, so it is listed as orphaned. The lines are in byte order of the
    // paths, which puts capitals before small letters and Hangul last. BACK leads to the root
    // again and adds nothing.
    EXPECT_EQ(scan_image(image),
              "DOCS/a.txt 100 deleted good 40:1\n"
              "LOOP/e.txt 9000 deleted good 110:3\n"
              "STALE.TXT 10 orphaned good 90:1\n"
              "old/c.txt 4096 deleted good 60:1\n"
              "old/sub/d.txt 1 deleted good 80:1\n"
              "지운 파일.txt 5000 deleted good 20:2\n");

    auto fat = open_image(image);
    ASSERT_TRUE(fat.has_value());
    const auto files = fat->scan();
    ASSERT_TRUE(files.has_value());
    // Index 5 relies on the sorted order checked above, where the Korean file comes last of six.
    EXPECT_EQ((*files)[5].modified, (StoredTime{2023, 5, 17, 10, 30, 10, std::nullopt}));
    const auto loop = fat->read_live_dir(100);
    ASSERT_TRUE(loop.has_value());
    // The chain runs 100, 101, 100, and reading must stop at the first cluster seen before, with
    // each of the two read once.
    EXPECT_EQ(loop->clusters, (std::vector<std::uint32_t>{100, 101}));
    EXPECT_EQ(loop->bytes.size(), 2 * 4096u);
}

TEST(Fat32Scan, UnreadableParts)
{
    Fat32Image image = tree_volume();
    // A lost folder in the second sweep chunk.
    image.records(
        2000, 0,
        concat({dot_entries(2000, 0), named_entry(u"f.txt", DirEntry("F       TXT").first_cluster(2100).size(10), true)}));

    test::FaultySource bad_root{image.source(), image.cluster_offset(2), image.cluster_offset(2) + 1};
    // An unreadable root fails the whole scan. An unreadable folder below it, as in the next
    // check, costs only its own files.
    EXPECT_EQ(scan_image(image, &bad_root), "scan: Input/output error (os error 5)");

    // The folder DOCS and, with it, the first sweep chunk cannot be read.
    test::FaultySource bad_docs{image.source(), image.cluster_offset(30), image.cluster_offset(30) + 1};
    // Only DOCS/a.txt disappears. The lost folder at 2000 is still found, so a sweep chunk that
    // cannot be read does not stop the sweep. Its ".." is 0, which stands for the root, and so it
    // is placed there instead of under _orphan.
    EXPECT_EQ(scan_image(image, &bad_docs),
              "LOOP/e.txt 9000 deleted good 110:3\n"
              "STALE.TXT 10 orphaned good 90:1\n"
              "old/c.txt 4096 deleted good 60:1\n"
              "old/sub/d.txt 1 deleted good 80:1\n"
              "지운 파일.txt 5000 deleted good 20:2\n"
              "찾은 폴더 2000/f.txt 10 orphaned good 2100:1\n");
}

TEST(Fat32Scan, LostFolders)
{
    const auto folder_2023 = named_entry(u"2023", DirEntry("2023       ").folder().first_cluster(950), true);
    const auto a_jpg = named_entry(u"a.jpg", DirEntry("A       JPG").first_cluster(1010).size(5000), true);
    const auto b_jpg = named_entry(u"b.jpg", DirEntry("B       JPG").first_cluster(1000).size(3000), true);
    // Cluster 1 can never be a file's start, so a cluster holding this record looks like ordinary
    // data unless stronger evidence says that it is a folder.
    const auto junk = DirEntry("JUNK    BIN").first_cluster(1).size(10).bytes();
    struct Case {
        const char* name;
        std::function<void(Fat32Image&)> build;
        const char* expected;
    };
    // A free cluster whose "." names itself is taken as a folder even with a junk record in it.
    // Without that proof it is judged by its content, and a single impossible record refuses all
    // of it. The ".." then decides the path: a known parent gives a found-folder name below it, an
    // unknown one gives _orphan/cluster-N.
    const Case cases[] = {
        {"family tree",
         [&](Fat32Image& i) {
             i.records(900, 0, concat({dot_entries(900, 2), folder_2023, b_jpg}))
                 .records(950, 0, concat({dot_entries(950, 900), a_jpg}));
         },
         "찾은 폴더 900/2023/a.jpg 5000 orphaned good 1010:2\n"
         "찾은 폴더 900/b.jpg 3000 orphaned good 1000:1\n"},
        {"the tree found with the root unusable",
         [&](Fat32Image& i) {
             // A root cluster of 0 does not keep the volume from opening; it only leaves nothing
             // to attach the found tree to. The structure inside the tree must survive, so the
             // folder 2023 keeps its name.
             i.boot_field(44, 0, 4);
             i.records(900, 0, concat({dot_entries(900, 2), folder_2023, b_jpg}))
                 .records(950, 0, concat({dot_entries(950, 900), a_jpg}));
         },
         "_orphan/cluster-900/2023/a.jpg 5000 orphaned good 1010:2\n"
         "_orphan/cluster-900/b.jpg 3000 orphaned good 1000:1\n"},
        {"start pointing at itself, with a record no content may hold",
         [&](Fat32Image& i) {
             i.records(900, 0, concat({dot_entries(900, 2), junk, a_jpg}));
         },
         "찾은 폴더 900/a.jpg 5000 orphaned good 1010:2\n"},
        {"placed by its \"..\" in a live folder",
         [&](Fat32Image& i) {
             i.records(2, 0, DirEntry("DCIM       ").folder().first_cluster(10).bytes())
                 .chain({10})
                 .records(10, 0, dot_entries(10, 0));
             i.records(900, 0, concat({dot_entries(900, 10), a_jpg}));
         },
         "DCIM/찾은 폴더 900/a.jpg 5000 orphaned good 1010:2\n"},
        {"placed by \"..\" through another found folder that does not name it",
         [&](Fat32Image& i) {
             // No record in 900 names 950, so only the ".." of 950 links the two. The inner folder
             // has no name to recover and gets a numbered one, nested in its parent's.
             i.records(900, 0, concat({dot_entries(900, 0), b_jpg})).records(950, 0, concat({dot_entries(950, 900), a_jpg}));
         },
         "찾은 폴더 900/b.jpg 3000 orphaned good 1000:1\n"
         "찾은 폴더 900/찾은 폴더 950/a.jpg 5000 orphaned good 1010:2\n"},
        {"\"..\" naming no folder known: stays an orphan",
         [&](Fat32Image& i) {
             i.records(900, 0, concat({dot_entries(900, 777), a_jpg}));
         },
         "_orphan/cluster-900/a.jpg 5000 orphaned good 1010:2\n"},
        {"start pointing elsewhere is content: refused for that record",
         [&](Fat32Image& i) {
             i.records(900, 0, concat({dot_entries(901, 2), junk, a_jpg}));
         },
         ""},
        {"start pointing elsewhere is content: accepted without it, its placement untrusted",
         [&](Fat32Image& i) {
             // A "." naming 901 inside cluster 900 casts doubt on the whole cluster: its ".." is
             // ignored, although it names the root, and the quality drops to damaged.
             i.records(900, 0, concat({dot_entries(901, 2), a_jpg}));
         },
         "_orphan/cluster-900/a.jpg 5000 orphaned damaged 1010:2\n"},
        {"content with a volume label",
         [&](Fat32Image& i) {
             i.records(900, 0, concat({DirEntry("CARD       ").attributes(0x08).bytes(), a_jpg}));
         },
         ""},
        {"content with a used cluster", [&](Fat32Image& i) { i.used(900).records(900, 0, a_jpg); }, ""},
        {"content with bytes after the end record",
         [&](Fat32Image& i) {
             // Bytes after a never-used record count against a free cluster, while the same thing
             // in a folder already known to be one, such as the root holding STALE.TXT, is read
             // for leftovers.
             i.records(900, 0, concat({a_jpg, std::vector<std::uint8_t>(32, 0), std::vector<std::uint8_t>(1, 'x')}));
         },
         ""},
        {"content with a folder of nonzero size",
         [&](Fat32Image& i) {
             i.records(900, 0, concat({DirEntry("DIR        ").folder().size(1).bytes(), a_jpg}));
         },
         ""},
        {"content with a long-name part numbered 21",
         [&](Fat32Image& i) {
             // The name is built as live, because deletion would replace the part number with
             // 0xE5. Long names end at 255 units, which fit in 20 parts of 13, so a part numbered
             // 21 cannot occur in a real folder.
             auto b = named_entry(u"a.jpg", DirEntry("A       JPG").first_cluster(1010).size(5000));
             b[0] = 0x40 | 21;
             i.records(900, 0, b);
         },
         ""},
        {"content with only long-name records",
         [&](Fat32Image& i) { i.records(900, 0, std::vector<std::uint8_t>(a_jpg.begin(), a_jpg.end() - 32)); }, ""},
        {"content with live records, listed too",
         [&](Fat32Image& i) { i.records(900, 0, concat({DirEntry("LIVE    TXT").first_cluster(1020).size(10).bytes()})); },
         "_orphan/cluster-900/LIVE.TXT 10 orphaned good 1020:1\n"},
        {"folder records that loop",
         [&](Fat32Image& i) {
             // X leads from 900 to 950 and Y leads back, so the path would grow without end if the
             // depth were not capped.
             i.records(900, 0, concat({dot_entries(900, 2), DirEntry("X          ").folder().first_cluster(950).bytes(), b_jpg}))
                 .records(950, 0, concat({dot_entries(950, 900), DirEntry("Y          ").folder().first_cluster(900).bytes()}));
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fat32Image image{4000};
        image.chain({2});
        c.build(image);
        const std::string result = scan_image(image);
        // Only the folder loop has no exact text to compare. For it the checks pin down the orphan
        // prefix, the repeating steps and the file being reached.
        if (c.expected != nullptr) {
            EXPECT_EQ(result, c.expected);
        } else {
            // 64 steps of X/Y, then the file.
            EXPECT_EQ(result.rfind("_orphan/cluster-", 0), 0u);
            EXPECT_NE(result.find("/X/Y/X/Y/"), std::string::npos);
            EXPECT_NE(result.find("/b.jpg 3000 orphaned good 1000:1\n"), std::string::npos);
        }
    }
}

// A lost folder longer than one cluster is read on into the next free
// cluster; that cluster is not reported again as a folder of its own.
TEST(Fat32Scan, LostFolderOverSeveralClusters)
{
    // With one sector per cluster a folder cluster holds 16 records. The two dot records and the
    // 14 files below fill it completely, leaving no never-used record to mark the end, and that is
    // the reason to read on into 901.
    Fat32Image image{4000, 1};
    std::vector<std::uint8_t> first = dot_entries(900, 2);
    for (int i = 0; i < 14; ++i) {
        std::string name = "F" + std::to_string(10 + i) + "     TXT";
        first = concat({first, DirEntry(name).deleted().first_cluster(1000 + i).size(10).bytes()});
    }
    image.chain({2})
        .records(900, 0, first)
        .records(901, 0, named_entry(u"second.txt", DirEntry("SECOND  TXT").first_cluster(1100).size(700), true));
    const std::string result = scan_image(image);
    // The deleted names stay _10 and so on, as none of their siblings still has its first letter.
    // The second file's 700 bytes take two clusters of 512.
    EXPECT_NE(result.find("찾은 폴더 900/_10.TXT 10 orphaned good 1000:1\n"), std::string::npos);
    EXPECT_NE(result.find("찾은 폴더 900/second.txt 700 orphaned good 1100:2\n"), std::string::npos);
    EXPECT_EQ(result.find("cluster-901"), std::string::npos);
}

// The ceilings of the walk: a folder's bytes (65,536 records, 4,096 clusters
// of 512 bytes) and the depth of the tree.
TEST(Fat32Scan, Ceilings)
{
    Fat32Image long_folders{12000, 1};
    std::vector<std::uint32_t> chain;
    // The chain has 5000 clusters, well past the ceiling, so a count of 4096 can only come from
    // the limit and not from the chain ending: 65,536 records of 32 bytes are 2 MiB, or 4096
    // clusters of 512 bytes.
    for (std::uint32_t c = 10; c < 5010; ++c) chain.push_back(c);
    long_folders.chain(chain);
    // Free clusters full of records, each looking like more of a deleted folder.
    std::vector<std::uint8_t> full;
    for (int i = 0; i < 16; ++i) full = concat({full, DirEntry("X       TXT").bytes()});
    for (std::uint32_t c = 6000; c < 11000; ++c) long_folders.records(c, 0, full);
    auto fat = open_image(long_folders);
    ASSERT_TRUE(fat.has_value());
    const auto live = fat->read_live_dir(10);
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(live->clusters.size(), 4096u);
    const auto deleted = fat->read_deleted_dir(6000);
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(deleted->clusters.size(), 4096u);
    // Clusters 6000 to 10999 would all qualify as more of the folder, and the run must stop at
    // 10095 without having skipped any of them.
    EXPECT_EQ(deleted->clusters.back(), 6000u + 4095);

    // Folders nested 70 deep, each holding a deleted file.
    Fat32Image deep{400};
    for (std::uint32_t depth = 0; depth < 70; ++depth) {
        // The root is cluster 2 and the folder at depth d is cluster 100 + d, which matches the
        // SUB record written one level up. The file's cluster number equals the depth, because
        // identical records would be merged into one; its size of 0 keeps it listed whatever that
        // cluster holds.
        const std::uint32_t cluster = depth == 0 ? 2 : 100 + depth;
        deep.used(cluster).records(
            cluster, 0,
            concat({
                depth == 0 ? std::vector<std::uint8_t>{} : dot_entries(cluster, 0),
                named_entry(u"f.txt", DirEntry("F       TXT").first_cluster(depth).size(0), true),  // distinct keys
                DirEntry("SUB        ").folder().first_cluster(100 + depth + 1).bytes(),
            }));
    }
    auto deep_fat = open_image(deep);
    ASSERT_TRUE(deep_fat.has_value());
    const auto files = deep_fat->scan();
    ASSERT_TRUE(files.has_value());
    // Depths 0 to 63 are walked, one file each, and depths 64 to 69 are cut off. The deepest path
    // sorts to the front because the S of SUB comes before the f of f.txt.
    ASSERT_EQ(files->size(), 64u);
    // The deepest listed file lies in the folder at depth 63.
    EXPECT_EQ(std::count(files->front().path.begin(), files->front().path.end(), '/'), 63) << files->front().path;
}

// Tables and folders of random but record-shaped content: every scan ends,
// without fault, and reads each folder cluster at most once.
TEST(Fat32Scan, HostileVolumesNeverFault)
{
    constexpr std::uint32_t clusters = 600;
    std::size_t listed = 0;
    for (std::uint32_t seed = 0; seed < 300; ++seed) {
        // A fixed seed for each round makes the volumes repeatable, and the seed is printed on
        // failure so that a single round can be run again.
        std::mt19937 rng(seed);
        const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
        Fat32Image image{clusters, 1};
        for (std::uint32_t c = 2; c < clusters + 2; ++c) {
            const std::uint32_t kind = pick(4);
            // A quarter of the clusters are free, a quarter end a chain, and the rest link to 2 up
            // to 641. As 601 is the last cluster, some links leave the volume, and others form
            // loops or join chains.
            image.set_fat(c, kind == 0 ? 0 : kind == 1 ? Fat32Image::end_of_chain : 2 + pick(clusters + 40));
        }
        // In a third of the rounds the root is drawn from 0 to 603, which includes the invalid 0
        // and 1 and two numbers past the last cluster. The volume must still open.
        image.boot_field(44, pick(3) == 0 ? pick(clusters + 4) : 2, 4);
        const char* names[] = {"A       TXT", "B          ", ".          ", "..         ", "C       JPG"};
        for (std::uint32_t n = 0; n < 200; ++n) {
            DirEntry record{names[pick(5)]};
            record.first_cluster(pick(4) == 0 ? pick(0x20000) : pick(clusters + 4)).size(pick(4) == 0 ? rng() : pick(20000));
            if (pick(2) == 0) record.deleted();
            // The size is set back to 0 because a folder record with a size rules out the cluster
            // around it, and then too few folders would be found to exercise the walk.
            if (pick(3) == 0) record.folder().size(0);
            std::vector<std::uint8_t> bytes = pick(4) == 0 ? named_entry(u"long name", record, pick(2) == 0) : record.bytes();
            if (pick(8) == 0) bytes[pick(static_cast<std::uint32_t>(bytes.size()))] = static_cast<std::uint8_t>(rng());
            // Only the first 32 bytes are written. For an entry with a long name that is the name
            // part alone, so the volumes also contain name parts without their short record. Being
            // one record at index 0 to 15, the write stays inside its 512-byte cluster.
            image.records(2 + pick(clusters), pick(16),
                          std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 32)));
        }
        test::FaultySource counting{image.source()};
        auto fat = Fat32::open(counting, 0, image.volume_sectors());
        ASSERT_TRUE(fat.has_value()) << "seed " << seed;
        // Opening reads the table, so the count is taken afterwards and the bound below covers the
        // scan alone: twice 600 * 512 bytes, or 614,400.
        const std::uint64_t after_open = counting.bytes_read;
        const auto files = fat->scan();
        ASSERT_TRUE(files.has_value()) << "seed " << seed;
        listed += files->size();
        // The sweep reads the data area once; folders add at most the data area again.
        EXPECT_LE(counting.bytes_read - after_open, 2 * std::uint64_t{clusters} * 512) << "seed " << seed;
    }
    // Guards against a hollow pass: if the random volumes yielded next to nothing, the checks
    // above would hold without the walk having been tested.
    EXPECT_GT(listed, 100u);
}

}  // namespace
}  // namespace qv
