/*
 * Checks the NTFS scanner from the smallest piece to the whole volume: boot sector, file records,
 * names, times, folder indexes and mapping pairs first, then complete scans. Builders produce raw
 * bytes, a memory source serves them, Ntfs::open reads the geometry, and a scan returns files that
 * are compared by path, origin, quality and extents. Many tests run over a table of named cases,
 * with the name put in the trace so that a failure tells which case it was. Record and index
 * parsing repair their buffer in place, so tests hand them a copy or a buffer of their own.
 */
#include "ntfs.h"
#include "ntfs_builders.h"
#include "support.h"

#include <algorithm>
#include <cstring>

namespace qv {
namespace {

using test::content;
using test::VectorSink;

using test::encode_runs;
using test::filetime;
using test::NtfsImage;
using test::RecordBuilder;

// Opens the image as a volume at sector 0 and scans it. A failure is recorded without stopping the
// test and yields an empty list, so callers assert the number of files before they index into it.
std::vector<FoundFile> scan(MemSource& source)
{
    auto ntfs = Ntfs::open(source, 0, source.size() / 512);
    if (!ntfs.has_value()) {
        ADD_FAILURE() << ntfs.error().text();
        return {};
    }
    auto found = ntfs->scan();
    if (!found.has_value()) {
        ADD_FAILURE() << found.error().text();
        return {};
    }
    return *found;
}

// One line per file, for the trace: when a count or an index is off, the failure message shows
// what was really found.
std::string paths(const std::vector<FoundFile>& files)
{
    std::string out;
    for (const FoundFile& f : files) out += f.path + " (" + origin_name(f.origin) + ", " + quality_name(f.quality) + ")\n";
    return out;
}

// A boot sector alone, for the opening checks.
std::vector<std::uint8_t> boot(std::uint16_t bps, std::uint8_t spc, std::uint64_t total_sectors, std::uint64_t mft_lcn,
                               std::uint8_t per_record)
{
    // Bytes 510 and 511 stay zero. The cases that open show that the 0x55 0xAA signature is not
    // required.
    std::vector<std::uint8_t> b(512, 0);
    test::put_text(b, 3, "NTFS    ");
    test::put_le(b, 0x0B, bps, 2);
    b[0x0D] = spc;
    test::put_le(b, 0x28, total_sectors, 8);
    test::put_le(b, 0x30, mft_lcn, 8);
    test::put_le(b, 0x38, 2, 8);
    b[0x40] = per_record;
    return b;
}

// Takes the sector by value, so a case can alter it inline without touching another.
std::vector<std::uint8_t> with_mirror(std::vector<std::uint8_t> b, std::uint64_t mirror_lcn)
{
    test::put_le(b, 0x38, mirror_lcn, 8);
    return b;
}

TEST(NtfsOpen, BootSectorChecksAndCodings)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> sector;
        // Sectors the partition layout grants, as opposed to the total in the boot sector. The
        // smaller one decides the cluster count: 800 sectors with 8 per cluster leave 100
        // clusters, and a huge value on either side does no harm to the other.
        std::uint64_t sector_count;
        const char* error;  // nullptr: opens
        // Left at zero in cases that expect an error, where they are not compared.
        std::uint64_t cluster_size, record_size, cluster_count;
    };
    auto not_ntfs = boot(512, 8, 1 << 20, 4, 0xF6);
    not_ntfs[3] = 'X';
    // Cluster bytes up to 0x80 count sectors; higher ones that are accepted are negative powers of
    // two. 0xF4 is -12, so 4096 sectors of 512 bytes make 2 MiB, and 2^20 sectors hold 256 such
    // clusters. 0xF3, or 0xF4 with 1024-byte sectors, would make 4 MiB and is refused. The record
    // byte counts clusters when positive: 1 means 4096 bytes here, while 2 would mean 8192, which
    // is refused.
    const Case cases[] = {
        {"4 KiB clusters, 1 KiB records", boot(512, 8, 1 << 20, 4, 0xF6), 1 << 20, nullptr, 4096, 1024, 1 << 17},
        {"OEM name", not_ntfs, 1 << 20, "not an NTFS boot sector"},
        {"sector size 3000", boot(3000, 8, 1 << 20, 4, 0xF6), 1 << 20, "NTFS: unsupported sector size"},
        {"sector size 256", boot(256, 8, 1 << 20, 4, 0xF6), 1 << 20, "NTFS: unsupported sector size"},
        {"zero cluster size", boot(512, 0, 1 << 20, 4, 0xF6), 1 << 20, "NTFS: zero cluster size"},
        {"0xF4 with 512-byte sectors: 2 MiB", boot(512, 0xF4, 1 << 20, 4, 0xF6), 1 << 20, nullptr, 2 << 20, 1024, 256},
        {"0xF3 refused", boot(512, 0xF3, 1 << 20, 4, 0xF6), 1 << 20, "NTFS: bad cluster size"},
        {"0x81 refused", boot(512, 0x81, 1 << 20, 4, 0xF6), 1 << 20, "NTFS: bad cluster size"},
        {"0xF4 with 1024-byte sectors: 4 MiB", boot(1024, 0xF4, 1 << 20, 4, 0xF6), 1 << 20, "NTFS: bad cluster size"},
        {"0xFF: 2 sectors", boot(512, 0xFF, 1 << 20, 4, 0xF6), 1 << 20, nullptr, 1024, 1024, 1 << 19},
        {"0x80 as is", boot(512, 0x80, 1 << 20, 4, 0xF6), 1 << 20, nullptr, 65536, 1024, 1 << 13},
        {"volume smaller than a cluster", boot(512, 8, 7, 0, 0xF6), 1 << 20, "NTFS: empty volume"},
        {"layout smaller than boot sector says", boot(512, 8, 1 << 20, 4, 0xF6), 800, nullptr, 4096, 1024, 100},
        {"record byte 0: 1 byte", boot(512, 8, 1 << 20, 4, 0), 1 << 20, "NTFS: unsupported record size"},
        {"record byte 1, 4 KiB clusters", boot(512, 8, 1 << 20, 4, 1), 1 << 20, nullptr, 4096, 4096, 1 << 17},
        {"record byte 2, 4 KiB clusters", boot(512, 8, 1 << 20, 4, 2), 1 << 20, "NTFS: unsupported record size"},
        {"record byte 0x80 (-128)", boot(512, 8, 1 << 20, 4, 0x80), 1 << 20, "NTFS: unsupported record size"},
        {"record byte 0xF4: 4096", boot(512, 8, 1 << 20, 4, 0xF4), 1 << 20, nullptr, 4096, 4096, 1 << 17},
        // The mirror (cluster 2) lies inside; the table's own start decides.
        {"MFT outside, mirror inside", boot(512, 8, 1 << 20, 1 << 17, 0xF6), 1 << 20, "NTFS: MFT outside the volume"},
        {"MFT and mirror outside", with_mirror(boot(512, 8, 1 << 20, 1 << 17, 0xF6), 1 << 17), 1 << 20,
         "NTFS: MFT outside the volume"},
        {"huge sector count", boot(512, 8, 1 << 20, 4, 0xF6), UINT64_MAX, nullptr, 4096, 1024, 1 << 17},
        {"huge total sectors", boot(512, 8, UINT64_MAX, 4, 0xF6), 1 << 20, nullptr, 4096, 1024, 1 << 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Holds the boot sector and nothing more, though the counts speak of 2^20 sectors: opening
        // must get by without reading the file table.
        MemSource source{c.sector};
        auto ntfs = Ntfs::open(source, 0, c.sector_count);
        if (c.error != nullptr) {
            ASSERT_FALSE(ntfs.has_value());
            // The whole text is compared, so a reworded message has to be changed here as well.
            EXPECT_EQ(ntfs.error().text(), c.error);
            EXPECT_EQ(ntfs.error().error_kind(), ErrorKind::invalid_data);
            continue;
        }
        ASSERT_TRUE(ntfs.has_value()) << ntfs.error().text();
        EXPECT_EQ(ntfs->cluster_size(), c.cluster_size);
        EXPECT_EQ(ntfs->record_size(), c.record_size);
        EXPECT_EQ(ntfs->cluster_count(), c.cluster_count);
        // Holds for the whole table, because the cases that open share MFT cluster 4 and mirror
        // cluster 2.
        EXPECT_EQ(ntfs->mft_lcn(), 4u);
        EXPECT_EQ(ntfs->mirror_lcn(), 2u);
    }
}

// Opening at sector 2 must read at byte 1024. A failing read there has to surface as an operating
// system error, not as a sector that is no NTFS.
TEST(NtfsOpen, ReadErrorIsPassedOnAndOffsetApplies)
{
    std::vector<std::uint8_t> image(4096, 0);
    const auto sector = boot(512, 8, 1 << 20, 4, 0xF6);
    std::copy(sector.begin(), sector.end(), image.begin() + 1024);
    MemSource memory{image};
    // Fails reads in bytes 1024 to 1535, just where the boot sector lies.
    test::FaultySource faulty{memory, 1024, 1536};
    auto failed = Ntfs::open(faulty, 2, 1 << 20);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().error_kind(), ErrorKind::os);

    auto opened = Ntfs::open(memory, 2, 1 << 20);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->volume_offset(), 1024u);
}

TEST(NtfsRecord, HeaderChecksAndFixups)
{
    // Two sectors with the array at 48 to 53, the first attribute at 56, and 56 + 72 + 8 = 136
    // bytes in use. The broken cases below are measured against these numbers.
    const auto good = RecordBuilder{}.number(42).seq(9).in_use().dir().std_info(filetime(2024, 5, 1)).bytes();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool parses;
    };
    // Patches the finished record, after its fixups were applied, so a change at 510 or 1022 hits
    // the stamped number and not the data beneath it.
    auto with = [&](std::size_t offset, std::uint64_t value, int width) {
        auto b = good;
        test::put_le(b, offset, value, width);
        return b;
    };
    // Each broken case changes one thing. The array has three entries, so at 506 it would end at
    // 512, over the sector's own stamp at 510. A first attribute at 52 would lie inside the array,
    // and one at 0x200 lies past the 136 bytes in use. The signature case turns the F into a G.
    const Case cases[] = {
        {"good", good, true},
        {"second sector's last bytes differ from the number", with(1022, 0x1234, 2), false},
        {"first sector's last bytes differ", with(510, 0x0008, 2), false},
        {"signature", with(0, 0x454C4946 ^ 1, 4), false},
        {"array count 2 for two sectors", with(6, 2, 2), false},
        {"array offset 38", with(4, 38, 2), false},
        {"array ends past 510", with(4, 506, 2), false},
        {"bytes in use past the record", with(0x18, 1032, 4), false},
        {"first attribute inside the array", with(0x14, 52, 2), false},
        {"first attribute at bytes in use", with(0x14, 0x200, 2), false},
        {"length not a multiple of 512", std::vector<std::uint8_t>(good.begin(), good.end() - 8), false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because parsing writes the true sector ends back into the buffer and the case is
        // const.
        auto bytes = c.bytes;
        EXPECT_EQ(parse_record(bytes).has_value(), c.parses);
    }

    auto bytes = good;
    const auto record = parse_record(bytes);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->number, 42u);
    EXPECT_EQ(record->seq, 9);
    EXPECT_TRUE(record->in_use);
    EXPECT_TRUE(record->is_dir);
    // A zero base reference is reported as no base at all, not as record 0.
    EXPECT_FALSE(record->base);
    EXPECT_EQ(record->usa_offset, 48);
    EXPECT_FALSE(record->name);
    // The record has no $DATA, which must differ from having an empty one.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(record->data));
    // The fixups put the true sector-end bytes back (zeros here).
    EXPECT_EQ(bytes[510], 0);
    EXPECT_EQ(bytes[1023], 0);

    // With the older header there is no number to read, and the parser must say so instead of
    // returning 0. The base reference carries sequence 3 in its top 16 bits; what comes back is
    // the record number 0x11 alone.
    auto old = RecordBuilder{}.old_header().base(0x0003000000000011).bytes();
    const auto extension = parse_record(old);
    ASSERT_TRUE(extension);
    EXPECT_FALSE(extension->number);
    EXPECT_EQ(extension->base, 0x11u);
}

TEST(NtfsRecord, NameChoiceTimeAndData)
{
    struct Case {
        const char* name;
        RecordBuilder record;
        // Empty when the record has no $FILE_NAME, in which case the parent is expected to be 0.
        std::optional<std::string> chosen;
        std::uint64_t parent;
    };
    // A DOS name gives way to another kind, whatever their order, and stands when it is alone.
    // Between two Win32 names the first stays. The parent has to come from the chosen name: 41
    // from the long name, not 40 from the short one.
    const Case cases[] = {
        {"DOS first, Win32 second", RecordBuilder{}.file_name(40, 2, u"LONGNA~1.TXT", 2).file_name(41, 3, u"long name.txt", 1),
         "long name.txt", 41},
        {"Win32 first, DOS second", RecordBuilder{}.file_name(41, 3, u"long name.txt", 1).file_name(40, 2, u"LONGNA~1.TXT", 2),
         "long name.txt", 41},
        {"two Win32 names: the first", RecordBuilder{}.file_name(41, 3, u"first", 1).file_name(42, 3, u"second", 1), "first", 41},
        {"DOS only", RecordBuilder{}.file_name(40, 2, u"SHORT.TXT", 2), "SHORT.TXT", 40},
        {"POSIX after DOS", RecordBuilder{}.file_name(40, 2, u"A", 2).file_name(43, 1, u"a:b", 0), "a:b", 43},
        {"Korean", RecordBuilder{}.file_name(5, 5, u"사진 모음.jpg", 3), "사진 모음.jpg", 5},
        {"no name", RecordBuilder{}.std_info(0), std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = c.record.bytes();
        const auto record = parse_record(bytes);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->name, c.chosen);
        EXPECT_EQ(record->parent, c.parent);
    }

    // A single record for several rules at once. Of three $DATA attributes the middle one must
    // win, as the first has a name and the third comes after an unnamed stream was already taken.
    auto bytes = RecordBuilder{}
                     .std_info(filetime(2024, 5, 1, 12, 34, 56))
                     .file_name(0x1234, 7, u"x")
                     .resident_data({1, 2, 3}, /*name_length*/ 3)  // a named stream: ignored
                     .nonresident_data(encode_runs({{32, 16}}), 0, 60000, attr_sparse)
                     .resident_data({9, 9})  // a second unnamed $DATA: ignored
                     .bytes();
    const auto record = parse_record(bytes);
    ASSERT_TRUE(record);
    // The last field is the offset from UTC, 0 because FILETIME is in UTC.
    EXPECT_EQ(record->modified, (StoredTime{2024, 5, 1, 12, 34, 56, std::int16_t{0}}));
    EXPECT_EQ(record->parent_seq, 7);
    const Piece* piece = std::get_if<Piece>(&record->data);
    ASSERT_NE(piece, nullptr);
    // A run is given as LCN, VCN and length, so 16 clusters at cluster 32 start the stream.
    EXPECT_EQ(piece->runs, (std::vector<qv::Run>{{32, 0, 16}}));
    EXPECT_EQ(piece->data_size, 60000u);
    EXPECT_EQ(piece->flags, attr_sparse);

    // An attribute of impossible length ends the walk; what came before stands.
    std::vector<std::uint8_t> broken(24, 0);
    test::put_le(broken, 0, 0x50, 4);
    // A length of 20 is shorter than the 24-byte header of a resident attribute, so the next one
    // cannot be located.
    test::put_le(broken, 4, 20, 4);
    auto cut = RecordBuilder{}.file_name(5, 5, u"kept").raw_attribute(broken).resident_data({1}).bytes();
    const auto partial = parse_record(cut);
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->name, "kept");
    // The one-byte stream after the broken attribute must not be reached.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(partial->data));

    // Malformed mapping pairs: the attribute is ignored, the next unnamed $DATA is taken.
    auto bad_runs = RecordBuilder{}.nonresident_data({0x90, 1, 0}, 0, 10).resident_data({7, 7, 7}).bytes();
    // Header 0x90 asks for a delta of nine bytes, more than the eight a cluster number can have.
    const auto fallback = parse_record(bad_runs);
    ASSERT_TRUE(fallback);
    const auto* resident = std::get_if<ResidentData>(&fallback->data);
    ASSERT_NE(resident, nullptr);
    EXPECT_EQ(resident->length, 3u);
    // The offset counts from the start of the record, so the data is read out of the same buffer
    // that was parsed; that buffer has to outlive its use.
    EXPECT_EQ(bad_runs[resident->offset], 7);
}

// Names from the disk become parts of an output path, so they must not be able to name another
// folder or break the UTF-8.
TEST(NtfsRecord, CleanName)
{
    struct Case {
        const char* name;
        std::u16string units;
        std::string expected;
    };
    // Each bad unit becomes one underscore, so the rest of the name stays in place. Dot, dot dot
    // and the empty name are replaced as a whole, though a dot inside a name is kept. The proper
    // pair D83D DE00 is U+1F600, four bytes in UTF-8. The control case is split into pieces
    // because the letter c after \x7f would be read as another hex digit.
    const Case cases[] = {
        {"plain", u"report.docx", "report.docx"},
        {"dot dot", u"..", "_"},
        {"dot", u".", "_"},
        {"empty", u"", "_"},
        {"slash", u"a/b", "a_b"},
        {"backslash", u"a\\b", "a_b"},
        {"control",
         u"a\tb\x7f"
         u"c\x9f",
         "a_b_c_"},
        {"unpaired high surrogate", std::u16string{u'a', char16_t(0xD800), u'b'}, "a_b"},
        {"unpaired low surrogate at end", std::u16string{u'a', char16_t(0xDC00)}, "a_"},
        {"pair", std::u16string{char16_t(0xD83D), char16_t(0xDE00)}, "\xF0\x9F\x98\x80"},
        {"Korean", u"문서", "문서"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // char16_t is a type of its own, so the units are copied into the 16-bit integers that the
        // function takes.
        std::vector<std::uint16_t> units(c.units.begin(), c.units.end());
        EXPECT_EQ(clean_name(units), c.expected);
    }
}

// Times outside a plausible span count as not stored, so garbage does not turn into a date.
TEST(NtfsRecord, FiletimeLimits)
{
    struct Case {
        const char* name;
        std::uint64_t ticks;
        std::optional<StoredTime> expected;
    };
    // The lower edge is exact: the last second of 1979 is refused and the first of 1980 accepted.
    // At the upper end the end of 2200 passes and 2300 does not; where between them the limit lies
    // is left open. Zero ticks would be the year 1601.
    const Case cases[] = {
        {"2024-05-01 12:34:56", filetime(2024, 5, 1, 12, 34, 56), StoredTime{2024, 5, 1, 12, 34, 56, std::int16_t{0}}},
        {"leap day 2004", filetime(2004, 2, 29, 20, 4, 15), StoredTime{2004, 2, 29, 20, 4, 15, std::int16_t{0}}},
        {"1980-01-01", filetime(1980, 1, 1), StoredTime{1980, 1, 1, 0, 0, 0, std::int16_t{0}}},
        {"2200-12-31 23:59:59", filetime(2200, 12, 31, 23, 59, 59), StoredTime{2200, 12, 31, 23, 59, 59, std::int16_t{0}}},
        {"1970", filetime(1970, 6, 1), std::nullopt},
        {"1979-12-31", filetime(1979, 12, 31, 23, 59, 59), std::nullopt},
        {"2300", filetime(2300, 1, 1), std::nullopt},
        {"zero", 0, std::nullopt},
        {"all bits", UINT64_MAX, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(time_from_filetime(c.ticks), c.expected);
    }
}

// One index entry naming record/seq in folder parent, as a folder's index holds it.
std::vector<std::uint8_t> index_entry(std::uint64_t record, std::uint16_t seq, std::uint64_t parent, const std::u16string& name,
                                      int key_length_change = 0)
{
    // The key is a $FILE_NAME value: 66 fixed bytes, then the name. For a.txt that is 76 bytes,
    // and with the 16-byte entry header 92, rounded up to 96.
    const std::size_t key = 0x42 + 2 * name.size();
    std::vector<std::uint8_t> e((16 + key + 7) / 8 * 8, 0);
    const auto put = [&](std::size_t at, std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) e[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put(0, record | (std::uint64_t{seq} << 48), 8);
    put(8, e.size(), 2);
    // The change makes the key length disagree with the name, while the entry's own length stays
    // right.
    put(10, key + key_length_change, 2);
    // The parent's sequence number is always 1 here; tests vary the record number alone.
    put(16, parent | (std::uint64_t{1} << 48), 8);
    // Offsets within the key: modification time at 0x10, real size at 0x30, name length at 0x40
    // and name space at 0x41.
    put(16 + 0x10, filetime(2024, 3, 4, 5, 6, 7), 8);
    put(16 + 0x30, 12345, 8);
    e[16 + 0x40] = static_cast<std::uint8_t>(name.size());
    e[16 + 0x41] = 1;
    for (std::size_t i = 0; i < name.size(); ++i) put(16 + 0x42 + 2 * i, name[i], 2);
    return e;
}

// Index entries are taken from live and stale bytes alike, and only where
// everything about them agrees; anything else in a node is passed over.
TEST(NtfsIndex, EntriesAndHostileNodes)
{
    // The entry that closes a node: 16 bytes long, no key, flag 2. What follows it is left over
    // from earlier entries.
    const std::vector<std::uint8_t> end_marker = {0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 2, 0, 0, 0};
    const auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
        std::vector<std::uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Shortens the node without touching the entry's length fields, as if the entry ran over the
    // end.
    const auto cut = [](std::vector<std::uint8_t> bytes, std::size_t n) {
        bytes.resize(n);
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> node;
        const char* names;  // found, each followed by a blank
    };
    // The search is for folder 40. The end marker must not stop it, so gone.txt behind the marker
    // is found. The long name needs 16 + 66 + 30 = 112 bytes but the node is cut to 96. For a.txt
    // the key length must suit 76 bytes; 74 and 84 do not. The nodes of plain 0 and 0xFF bytes
    // check that the walk ends by itself.
    const Case cases[] = {
        {"live entry", index_entry(70, 3, 40, u"사진.jpg"), "사진.jpg "},
        {"stale entry after the end marker",
         join({index_entry(70, 3, 40, u"a.txt"), end_marker, index_entry(71, 1, 40, u"gone.txt")}), "a.txt gone.txt "},
        {"another folder's entry", index_entry(70, 3, 41, u"a.txt"), ""},
        {"name running past the node", cut(index_entry(70, 3, 40, u"a long name.txt"), 0x60), ""},
        {"key length too short for the name", index_entry(70, 3, 40, u"a.txt", -2), ""},
        {"key length far beyond the name", index_entry(70, 3, 40, u"a.txt", 8), ""},
        {"reference to record 0", index_entry(0, 3, 40, u"a.txt"), ""},
        {"NUL inside the name", index_entry(70, 3, 40, std::u16string(u"a\0b", 3)), ""},
        {"all zero", std::vector<std::uint8_t>(4096, 0), ""},
        {"all 0xFF", std::vector<std::uint8_t>(4096, 0xFF), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<IndexName> found;
        // Folder 40 is the one whose entries are wanted, and 100 is a limit too high to matter
        // here.
        index_entries(c.node, 40, found, 100);
        std::string names;
        for (const IndexName& n : found) names += n.name + " ";
        EXPECT_EQ(names, c.names);
    }
    std::vector<IndexName> found;
    // Checks the fields besides the name. Size and time come from the entry itself, so they are
    // known even when the file's record is gone.
    index_entries(index_entry(70, 3, 40, u"a.txt"), 40, found, 100);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].record, 70u);
    EXPECT_EQ(found[0].seq, 3u);
    EXPECT_EQ(found[0].size, 12345u);
    EXPECT_EQ(found[0].modified, (StoredTime{2024, 3, 4, 5, 6, 7, std::int16_t{0}}));
    // The limit holds.
    found.clear();
    // Two valid entries with a limit of 1: the second must be left out.
    index_entries(join({index_entry(70, 3, 40, u"a.txt"), index_entry(71, 3, 40, u"b.txt")}), 40, found, 1);
    EXPECT_EQ(found.size(), 1u);
}

TEST(NtfsIndex, BufferFixups)
{
    // An index buffer ready for its fixups: array at 0x28, number AB CD stamped at each sector
    // end. The saved pairs equal the fill byte 0x11, so after a correct repair nothing from the
    // end of the header on differs from 0x11.
    const auto buffer = [](std::size_t size) {
        std::vector<std::uint8_t> b(size, 0x11);
        std::memcpy(b.data(), "INDX", 4);
        const std::uint16_t sectors = static_cast<std::uint16_t>(size / 512);
        b[4] = 0x28;
        b[5] = 0;
        b[6] = static_cast<std::uint8_t>(sectors + 1);
        b[7] = 0;
        b[0x28] = 0xAB;
        b[0x29] = 0xCD;
        for (std::size_t i = 0; i < sectors; ++i) {
            b[0x2A + 2 * i] = 0x11;
            b[0x2B + 2 * i] = 0x11;
            b[512 * i + 510] = 0xAB;
            b[512 * i + 511] = 0xCD;
        }
        return b;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool fixed;
    };
    auto torn = buffer(4096);
    // Last byte of the third sector. One sector that does not carry the number means the buffer
    // was not written in one piece, and all of it is refused.
    torn[2 * 512 + 511] = 0;
    auto not_indx = buffer(4096);
    not_indx[0] = 'F';
    auto wrong_count = buffer(4096);
    // A 4 KiB buffer needs nine entries, one number and eight saved pairs; three would suit 1 KiB.
    wrong_count[6] = 3;
    auto array_too_far = buffer(4096);
    // Offset 0x1F0 is 496, and the 18 bytes of the array would end at 514, past the first sector.
    array_too_far[4] = 0xF0;
    array_too_far[5] = 0x01;
    const Case cases[] = {
        {"4 KiB", buffer(4096), true},
        {"512 bytes", buffer(512), true},
        {"torn sector", torn, false},
        {"not an index buffer", not_indx, false},
        {"count of another size", wrong_count, false},
        {"array past the first sector", array_too_far, false},
        {"shorter than a sector", std::vector<std::uint8_t>(100, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = c.bytes;
        EXPECT_EQ(fix_index_buffer(bytes), c.fixed);
        if (c.fixed) {
            // Starts at 0x30 to skip the header and the number itself, which stays in the array
            // after the repair.
            EXPECT_TRUE(std::all_of(bytes.begin() + 0x30, bytes.end(), [](std::uint8_t b) { return b == 0x11; }));
        }
    }
}

TEST(NtfsRuns, Decoding)
{
    using Runs = std::vector<qv::Run>;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint64_t start_vcn;
        // Empty optional: the bytes are refused. An empty list is a valid result, as for no bytes
        // at all.
        std::optional<Runs> expected;
    };
    std::vector<std::uint8_t> too_many;
    // One sparse cluster per two bytes, without a terminator, to run into the cap on the number of
    // runs.
    for (int i = 0; i < 65537; ++i) too_many.insert(too_many.end(), {0x01, 0x01});
    // The first byte gives the field sizes, low half for the length and high half for the delta.
    // In the negative case 0xF0 is -16, so the second run lies at 32 - 16 = 16; below zero, 16 -
    // 32 is refused. After a sparse run the delta still counts from the last real cluster: 32 + 2
    // = 34, at VCN 2 + 3 = 5. A list that stops at a run's end is accepted without a terminator,
    // but one that stops inside a field is not.
    const Case cases[] = {
        {"16 clusters at 32", {0x11, 0x10, 0x20, 0x00}, 0, Runs{{32, 0, 16}}},
        {"sparse 8", {0x01, 0x08, 0x00}, 0, Runs{{std::nullopt, 0, 8}}},
        {"header 0x90", {0x90, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, std::nullopt},
        {"length field size 0", {0x10, 0x05, 0x00}, 0, std::nullopt},
        {"length field size 9", {0x19, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, std::nullopt},
        {"length 0", {0x11, 0x00, 0x20, 0x00}, 0, std::nullopt},
        {"length 2^48", {0x17, 0, 0, 0, 0, 0, 0, 1, 0x20, 0x00}, 0, std::nullopt},
        {"negative delta below 0", {0x11, 0x04, 0x10, 0x11, 0x04, 0xE0, 0x00}, 0, std::nullopt},
        {"negative delta", {0x11, 0x04, 0x20, 0x11, 0x04, 0xF0, 0x00}, 0, Runs{{32, 0, 4}, {16, 4, 4}}},
        {"sparse keeps the running LCN",
         {0x11, 0x02, 0x20, 0x01, 0x03, 0x11, 0x01, 0x02, 0x00},
         0,
         Runs{{32, 0, 2}, {std::nullopt, 2, 3}, {34, 5, 1}}},
        {"starting VCN", {0x21, 0x01, 0x00, 0x01, 0x00}, 100, Runs{{256, 100, 1}}},
        {"truncated field", {0x21, 0x01, 0x00}, 0, std::nullopt},
        {"no terminator", {0x11, 0x01, 0x05}, 0, Runs{{5, 0, 1}}},
        {"no bytes", {}, 0, Runs{}},
        {"VCN overflow", {0x11, 0x02, 0x05, 0x00}, UINT64_MAX, std::nullopt},
        {"65 537 runs", too_many, 0, std::nullopt},
        {"8-byte delta", {0x81, 0x01, 0x05, 0, 0, 0, 0, 0, 0, 0, 0x00}, 0, Runs{{5, 0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_runs(c.bytes, c.start_vcn), c.expected);
    }
}

TEST(NtfsRuns, StreamExtents)
{
    // Only its geometry matters: 64 clusters of 4 KiB.
    auto image = NtfsImage{4096, 64}.build();
    auto ntfs = Ntfs::open(image, 0, image.size() / 512);
    ASSERT_TRUE(ntfs.has_value());
    using Extents = std::vector<Extent>;
    // Six clusters of stream: two at cluster 10, three sparse, one at cluster 20. It ends at byte
    // 24576.
    const std::vector<qv::Run> runs{{10, 0, 2}, {std::nullopt, 2, 3}, {20, 5, 1}};
    struct Case {
        const char* name;
        std::vector<qv::Run> runs;
        std::uint64_t first, count;
        std::optional<Extents> expected;
    };
    // In the case across runs, bytes 8000 to 24000 split at 8192 and 20480 into 192, 12288 and
    // 3520. Running past the end by one byte, 20480 + 4097, is refused altogether and not cut
    // short. A missing VCN is refused too, since a hole has to be stated by a sparse run. Clusters
    // 60 to 64 leave the volume by one.
    const Case cases[] = {
        {"inside one run", runs, 100, 50, Extents{{10 * 4096 + 100, 50}}},
        {"across runs", runs, 8000, 16000, Extents{{10 * 4096 + 8000, 192}, {Extent::no_data, 12288}, {20 * 4096, 3520}}},
        {"starting inside the sparse run", runs, 9000, 100, Extents{{Extent::no_data, 100}}},
        {"sparse then data", runs, 3 * 4096, 3 * 4096, Extents{{Extent::no_data, 2 * 4096}, {20 * 4096, 4096}}},
        {"beyond the last run", runs, 6 * 4096, 10, std::nullopt},
        {"running past the last run", runs, 5 * 4096, 4097, std::nullopt},
        {"run outside the volume", {{60, 0, 5}}, 0, 10, std::nullopt},
        {"gap between runs", {{10, 0, 1}, {20, 2, 1}}, 0, 3 * 4096, std::nullopt},
        {"end overflows", runs, UINT64_MAX, 2, std::nullopt},
    };
    for (const Case& c : cases) {
        // The calls share one opened volume; its cluster size and count turn runs into byte
        // positions and bound them.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ntfs->stream_extents(c.runs, c.first, c.count), c.expected);
    }
}

// A deleted file record in the root with non-resident data.
RecordBuilder deleted_file(const std::u16string& name, std::uint64_t parent, std::uint16_t parent_seq,
                           const std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>>& runs, std::uint64_t size,
                           std::uint16_t flags = 0)
{
    // The in-use flag is not set, which makes the file deleted. A test that wants a live one adds
    // in_use() to the result.
    return RecordBuilder{}
        .std_info(filetime(2024, 3, 1))
        .file_name(parent, parent_seq, name)
        .nonresident_data(encode_runs(runs), 0, size, flags);
}

// seq is the folder's own number, parent_seq the one its name gives for the parent. Deleting a
// record raises its number by one, so the two sides may differ.
RecordBuilder folder(const std::u16string& name, std::uint64_t parent, std::uint16_t parent_seq, std::uint16_t seq, bool in_use)
{
    return RecordBuilder{}.dir().seq(seq).in_use(in_use).file_name(parent, parent_seq, name);
}

// Checks when a reference to a parent folder may be trusted to mean the folder now in that record.
// Freeing a record raises its sequence number by one, so a child's reference fits a folder in use
// with the same number or a deleted one with the next.
TEST(NtfsScan, FolderPathsFollowSequenceRules)
{
    NtfsImage volume{4096, 256};
    // The files refer to folders 20 to 23 with sequence 3. Folder 20 is deleted with 4, so it
    // fits. Folder 21 also has 4 but is in use again, so it is another folder now, and 22 with 5
    // has been through more than one deletion. The data lies in clusters 100 to 109, which the
    // bitmap shows as free.
    volume.bitmap()
        .record(5, folder(u".", 5, 5, 5, true))
        .record(20, folder(u"deleted folder", 5, 5, 4, false))  // seq one above the reference
        .record(21, folder(u"reused live", 5, 5, 4, true))  // one above, but in use again
        .record(22, folder(u"reused twice", 5, 5, 5, false))  // two above
        .record(23, folder(u"live", 5, 5, 3, true))  // same seq
        .record(24, folder(u"inner", 20, 3, 8, false))  // inside the deleted folder
        .record(25, folder(u"A", 26, 1, 1, true))  // a loop A <-> B
        .record(26, folder(u"B", 25, 1, 1, true))
        .record(27, folder(u"lost parent", 99, 1, 1, false))
        .record(30, deleted_file(u"in root.bin", 5, 5, {{100, 1}}, 10))
        .record(31, deleted_file(u"in deleted.bin", 20, 3, {{101, 1}}, 10))
        .record(32, deleted_file(u"in reused.bin", 21, 3, {{102, 1}}, 10))
        .record(33, deleted_file(u"in reused twice.bin", 22, 3, {{103, 1}}, 10))
        .record(34, deleted_file(u"in live.bin", 23, 3, {{104, 1}}, 10))
        .record(35, deleted_file(u"deep.bin", 24, 7, {{105, 1}}, 10))
        .record(36, deleted_file(u"looped.bin", 25, 1, {{106, 1}}, 10))
        .record(37, deleted_file(u"missing.bin", 28, 1, {{107, 1}}, 10))
        .record(38, deleted_file(u"far.bin", 27, 1, {{108, 1}}, 10))
        .record(39, deleted_file(u"live file.bin", 5, 5, {{109, 1}}, 10).in_use());
    auto image = volume.build();
    const auto found = scan(image);
    SCOPED_TRACE(paths(found));
    // In the order of the record numbers. Where the chain of parents breaks, the path starts at
    // _orphan with the record that could not be followed. The loop goes from A to B and stops on
    // meeting record 25 again. Record 99 lies outside the table of 64. The live file is not
    // listed.
    const char* expected[] = {
        "in root.bin",
        "deleted folder/in deleted.bin",
        "_orphan/record-21/in reused.bin",
        "_orphan/record-22/in reused twice.bin",
        "live/in live.bin",
        "deleted folder/inner/deep.bin",
        "_orphan/record-25/B/A/looped.bin",
        "_orphan/record-28/missing.bin",
        "_orphan/record-99/lost parent/far.bin",
    };
    ASSERT_EQ(found.size(), std::size(expected));
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].path, expected[i]);
        EXPECT_EQ(found[i].origin, Origin::deleted);
        EXPECT_EQ(found[i].quality, Quality::good);
        EXPECT_EQ(found[i].size, 10u);
        EXPECT_EQ(found[i].modified, (StoredTime{2024, 3, 1, 0, 0, 0, std::int16_t{0}}));
    }
}

TEST(NtfsScan, ResidentDataAroundTheFixups)
{
    // 700 bytes at record offset 200: 56 + a 96-byte name + a 24-byte filler + a 24-byte header.
    const auto value = test::random_bytes(700, 1);
    // The data starts in the first sector and ends in the second, so it runs across one stamped
    // sector end.
    NtfsImage volume{4096, 64};
    volume.bitmap().record(40, RecordBuilder{}.file_name(5, 5, u"r").filler(24).resident_data(value));
    auto image = volume.build();
    const auto found = scan(image);
    ASSERT_EQ(found.size(), 1u);
    const std::uint64_t at = volume.record_offset(40);
    // Of the bytes 200 to 899, those at 510 and 511 hold the stamp. Their true values are in the
    // first saved pair, at 48 + 2. The parts are 310 + 2 + 388 = 700 bytes, addressed on the
    // source itself and not in a repaired copy.
    EXPECT_EQ(found[0].extents, (std::vector<Extent>{{at + 200, 310}, {at + 48 + 2, 2}, {at + 512, 388}}));
    EXPECT_EQ(found[0].size, 700u);
    EXPECT_EQ(found[0].quality, Quality::good);
    // Read from the image with its fixups still applied: without the middle extent, bytes 310 and
    // 311 would be the stamp.
    EXPECT_EQ(content(image, found[0]), value);
}

// One volume with a file for each way in which data can be whole, doubtful or absent, and several
// that must not be listed.
TEST(NtfsScan, GradesAndFragments)
{
    NtfsImage volume{4096, 256};
    const auto data = test::random_bytes(5 * 4096, 2);
    volume.put(volume.cluster_offset(100), data);
    // Cluster 150 is the second one of partly used.bin. Cluster 171 belongs to split.bin, which is
    // also incomplete: damaged has to win over overwritten there.
    volume.bitmap({150, 171})
        .record(5, folder(u".", 5, 5, 5, true))
        .record(30, deleted_file(u"free.bin", 5, 5, {{100, 5}}, 5 * 4096 - 100))
        .record(31, deleted_file(u"compressed.bin", 5, 5, {{110, 2}}, 8192, attr_compressed))
        .record(32, deleted_file(u"encrypted.bin", 5, 5, {{112, 2}}, 8192, attr_encrypted))
        .record(33, deleted_file(u"partly used.bin", 5, 5, {{149, 2}}, 8192))
        .record(34, deleted_file(u"sparse.bin", 5, 5, {{120, 1}, {std::nullopt, 2}, {121, 1}}, 4 * 4096))
        // Runs that end before the size: the rest is a hole.
        .record(35, deleted_file(u"short.bin", 5, 5, {{130, 1}}, 3 * 4096))
        // Its second fragment in extension record 37 (found), third in one that is not.
        .record(36, deleted_file(u"split.bin", 5, 5, {{160, 2}}, 6 * 4096))
        .record(37, RecordBuilder{}.base(36).nonresident_data(encode_runs({{170, 2}}), 2, 0))
        .record(38, RecordBuilder{}.base(39).nonresident_data(encode_runs({{180, 2}}), 2, 0))
        .record(39, deleted_file(u"gap.bin", 5, 5, {{178, 1}}, 5 * 4096))
        .record(40, deleted_file(u"outside.bin", 5, 5, {{250, 10}}, 40960))
        .record(41, deleted_file(u"all holes.bin", 5, 5, {{std::nullopt, 4}}, 4096))
        .record(42, deleted_file(u"empty.bin", 5, 5, {{140, 1}}, 0))
        .record(43, deleted_file(u"larger than the volume.bin", 5, 5, {{140, 1}}, 2 << 20))
        .record(44, RecordBuilder{}.file_name(5, 5, u"no data.bin"))
        .record(45, RecordBuilder{}.file_name(5, 5, u"not at VCN 0.bin").nonresident_data(encode_runs({{140, 1}}), 1, 100))
        .record(46, RecordBuilder{}.file_name(5, 5, u"empty resident.txt").resident_data({}));
    auto image = volume.build();
    const auto found = scan(image);
    SCOPED_TRACE(paths(found));
    struct Expect {
        const char* path;
        Quality quality;
        std::vector<Extent> extents;
    };
    // Extents are in whole clusters. free.bin is 100 bytes shorter than its five clusters, and its
    // size cuts off the rest on reading.
    const std::uint64_t cs = 4096;
    // For split.bin, VCN 0 and 1 come from its own record, 2 and 3 from record 37, and 4 and 5 are
    // a hole. For gap.bin, record 38 starts at VCN 2 though the base ends after VCN 0, so its
    // clusters are not used and the remaining four become a hole.
    const Expect expected[] = {
        {"free.bin", Quality::good, {{100 * cs, 5 * cs}}},
        {"compressed.bin", Quality::damaged, {{110 * cs, 2 * cs}}},
        {"encrypted.bin", Quality::damaged, {{112 * cs, 2 * cs}}},
        {"partly used.bin", Quality::overwritten, {{149 * cs, 2 * cs}}},
        {"sparse.bin", Quality::good, {{120 * cs, cs}, {Extent::no_data, 2 * cs}, {121 * cs, cs}}},
        {"short.bin", Quality::damaged, {{130 * cs, cs}, {Extent::no_data, 2 * cs}}},
        {"split.bin", Quality::damaged, {{160 * cs, 2 * cs}, {170 * cs, 2 * cs}, {Extent::no_data, 2 * cs}}},
        {"gap.bin", Quality::damaged, {{178 * cs, cs}, {Extent::no_data, 4 * cs}}},
        {"outside.bin", Quality::damaged, {{Extent::no_data, 40960}}},
    };
    // outside.bin maps to nothing but holes, so it is not reported.
    ASSERT_EQ(found.size(), std::size(expected) - 1);
    // Leaves out the last entry, outside.bin, whose clusters 250 to 259 pass the end at 256. The
    // records after it give nothing either: no data, only holes, no bytes, a size over the 1 MiB
    // volume, or no start at VCN 0.
    for (std::size_t i = 0; i + 1 < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(found[i].path, expected[i].path);
        EXPECT_EQ(found[i].quality, expected[i].quality);
        EXPECT_EQ(found[i].extents, expected[i].extents);
    }
    // The data was put at cluster 100, so this proves the position as well as the length.
    EXPECT_EQ(content(image, found[0]), std::vector<std::uint8_t>(data.begin(), data.end() - 100));
    const auto sparse = content(image, found[4]);
    // The two clusters after the first are the stated hole and must read as zeros.
    EXPECT_EQ(std::count(sparse.begin() + 4096, sparse.begin() + 3 * 4096, 0), 2 * 4096);
}

// Records may survive outside the file table, in clusters that were freed. The sweep looks for
// them there and marks what it finds as orphaned.
TEST(NtfsScan, StrayRecordsInFreeSpace)
{
    NtfsImage volume{4096, 256};
    const auto old_data = test::random_bytes(4096, 3);
    volume.put(volume.cluster_offset(120), old_data);
    // Cluster 90 is marked in use. It holds the live file's data, so it must neither be swept nor
    // count as free for another file.
    volume.bitmap({90})
        .record(5, folder(u".", 5, 5, 5, true))
        .record(30, deleted_file(u"live.bin", 5, 5, {{90, 1}}, 100).in_use());
    // An old copy of record 30 and its folder, left in free clusters; one
    // stray record of the older header kind; one in an allocated cluster.
    volume.put(volume.cluster_offset(200), RecordBuilder{}
                                               .number(30)
                                               .in_use()
                                               .file_name(5, 5, u"live.bin")
                                               .nonresident_data(encode_runs({{90, 1}}), 0, 100)
                                               .bytes());
    // Record 77 lies past the table of 64 records, so the folder exists as a stray alone. It is
    // deleted with sequence 2, which fits the reference with 1 in old.bin next to it.
    volume.put(volume.cluster_offset(201), RecordBuilder{}.number(77).dir().seq(2).file_name(5, 5, u"old folder").bytes());
    volume.put(volume.cluster_offset(201) + 1024, deleted_file(u"old.bin", 77, 1, {{120, 1}}, 4000).number(78).bytes());
    // Without a number in its header the record is not reported.
    volume.put(volume.cluster_offset(202), deleted_file(u"no number.bin", 5, 5, {{120, 1}}, 10).old_header().bytes());
    // A complete record, but inside an allocated cluster, where it is some file's content.
    volume.put(volume.cluster_offset(90), deleted_file(u"in use cluster.bin", 5, 5, {{120, 1}}, 10).number(79).bytes());
    auto image = volume.build();
    const auto found = scan(image);
    SCOPED_TRACE(paths(found));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].path, "live.bin");
    EXPECT_EQ(found[0].origin, Origin::orphaned);
    // The old copy maps cluster 90, which is allocated, so its content may belong to the present
    // file.
    EXPECT_EQ(found[0].quality, Quality::overwritten);
    EXPECT_EQ(found[1].path, "old folder/old.bin");
    EXPECT_EQ(found[1].origin, Origin::orphaned);
    EXPECT_EQ(found[1].quality, Quality::good);
    // The size of 4000 ends the file before the end of its cluster.
    EXPECT_EQ(content(image, found[1]), std::vector<std::uint8_t>(old_data.begin(), old_data.begin() + 4000));
}

// When nothing tells which clusters are free, the sweep covers the table too, and no file can be
// graded better than uncertain.
TEST(NtfsScan, WithoutBitmapEveryRecordIsFoundAgain)
{
    NtfsImage volume{4096, 256};
    // Record 6 present but damaged: its signature is gone.
    volume.record(5, folder(u".", 5, 5, 5, true))
        .record(6, RecordBuilder{}.in_use().file_name(5, 5, u"$Bitmap").resident_data({0xFF}))
        .record(30, deleted_file(u"deleted.bin", 5, 5, {{100, 1}}, 100))
        .record(31, deleted_file(u"live.bin", 5, 5, {{101, 1}}, 100).in_use());
    auto bytes = volume.bytes();
    // Spoils the F of the signature, so the record is refused as a whole and its bitmap with it.
    bytes[volume.record_offset(6)] = 'X';
    MemSource image{bytes};
    const auto found = scan(image);
    SCOPED_TRACE(paths(found));
    std::vector<std::string> seen;
    // Path, origin and quality in one string, since the same path is expected twice with different
    // grades.
    for (const FoundFile& f : found) seen.push_back(f.path + " " + origin_name(f.origin) + " " + quality_name(f.quality));
    // The file table's records come back from the sweep, live ones too, but
    // never the file system's own ($MFT); the second copy of deleted.bin gets
    // no clusters the first already has.
    const std::vector<std::string> expected{"deleted.bin deleted uncertain", "deleted.bin orphaned overwritten",
                                            "live.bin orphaned uncertain"};
    EXPECT_EQ(seen, expected);
}

TEST(NtfsScan, FileTableGrowsThroughItsExtensionRecord)
{
    // The table is split over three runs: record 0 maps the first, extension
    // record 3 maps the other two, and the last files live in the far runs.
    // Without a bitmap the sweep finds the far records too, as orphans.
    constexpr std::uint64_t record0_reference = 1ull << 48;  // record 0, sequence 1
    // Twelve records of 1 KiB are three clusters, four records in each.
    NtfsImage volume{4096, 256, /*mft_lcn*/ 4, /*records*/ 12};
    // Record 0 gives the full size but maps records 0 to 3 alone. Record 3 is therefore readable
    // before the rest is known, and it adds VCN 1 and 2, at clusters 50 and 60.
    volume.record(0, RecordBuilder{}.in_use().file_name(5, 5, u"$MFT").nonresident_data(encode_runs({{4, 1}}), 0, 12 * 1024))
        .record(3, RecordBuilder{}.in_use().base(record0_reference).nonresident_data(encode_runs({{50, 1}, {60, 1}}), 1, 0))
        .record(1, deleted_file(u"first.bin", 5, 5, {{100, 1}}, 10));
    auto bytes = volume.bytes();
    // Written straight into the image, because the builder would place record 4 right after record
    // 3 in cluster 5, where this table does not continue.
    const auto far_record = [&](std::uint64_t lcn, std::uint32_t number, const std::u16string& name) {
        const auto record = deleted_file(name, 5, 5, {{100 + number, 1}}, 10).number(number).bytes();
        std::copy(record.begin(), record.end(), bytes.begin() + static_cast<std::ptrdiff_t>(lcn * 4096));
    };
    // Cluster 50 holds records 4 to 7 and cluster 60 records 8 to 11, so each of these is the
    // first in its cluster.
    far_record(50, 4, u"second.bin");
    far_record(60, 8, u"third.bin");
    MemSource image{bytes};
    auto ntfs = Ntfs::open(image, 0, image.size() / 512);
    ASSERT_TRUE(ntfs.has_value());
    auto found = ntfs->scan();
    ASSERT_TRUE(found.has_value());
    SCOPED_TRACE(paths(*found));
    std::vector<std::string> deleted;
    // The files found by way of the table are what counts here; orphans from the sweep are left
    // out.
    for (const FoundFile& f : *found) {
        if (f.origin == Origin::deleted) deleted.push_back(f.path);
    }
    EXPECT_EQ(deleted, (std::vector<std::string>{"first.bin", "second.bin", "third.bin"}));
}

// The table is found through record 0, or through the copy in the mirror when record 0 cannot be
// read.
TEST(NtfsScan, FileTableLocation)
{
    NtfsImage volume{4096, 256};
    volume.mirror_lcn(2).bitmap().record(30, deleted_file(u"a.bin", 5, 5, {{100, 1}}, 10));
    auto bytes = volume.bytes();
    // The builder sets the mirror's cluster but writes nothing there, so record 0 is copied by
    // hand.
    const auto record0 = std::vector<std::uint8_t>(bytes.begin() + volume.record_offset(0),
                                                   bytes.begin() + volume.record_offset(1));
    std::copy(record0.begin(), record0.end(), bytes.begin() + 2 * 4096);
    // Record 0 unreadable at its place: the mirror's copy maps the table.
    MemSource memory{bytes};
    // Fails reads of record 0 and nothing else, so what is learned about the table has to come
    // from cluster 2.
    test::FaultySource faulty{memory, volume.record_offset(0), volume.record_offset(0) + 1024};
    auto ntfs = Ntfs::open(faulty, 0, memory.size() / 512);
    ASSERT_TRUE(ntfs.has_value());
    auto piece = ntfs->mft_piece();
    ASSERT_TRUE(piece.has_value());
    // 64 records of 1 KiB are 16 clusters, starting at cluster 4.
    EXPECT_EQ(piece->runs, (std::vector<qv::Run>{{4, 0, 16}}));

    // Neither copy usable.
    bytes[2 * 4096] = 'X';
    // Now the mirror's signature is gone as well. Opening still works, since it needs the boot
    // sector alone; the error comes from the scan.
    MemSource broken{bytes};
    test::FaultySource both{broken, volume.record_offset(0), volume.record_offset(0) + 1024};
    auto again = Ntfs::open(both, 0, broken.size() / 512);
    ASSERT_TRUE(again.has_value());
    auto failed = again->scan_and_carve();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "NTFS: the file table cannot be located");
}

TEST(NtfsScan, ResidentFileNeedsItsRecordPosition)
{
    // 512-byte clusters, the table after record 0 in single-cluster runs that
    // are not adjacent: every further 1 KiB record straddles two extents, so
    // it has no position on the source and a resident file cannot be addressed.
    NtfsImage volume{512, 2048, /*mft_lcn*/ 64, /*records*/ 8};
    // Record 0 takes the first two clusters. The 14 single ones hold the two halves of records 1
    // to 7.
    std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>> runs{{64, 2}};
    for (std::uint64_t i = 0; i < 14; ++i) runs.push_back({70 + 2 * i, 1});
    auto bytes = volume.bytes();
    // Removes the record 0 that the builder added; the table is then laid out by hand.
    std::fill(bytes.begin() + 64 * 512, bytes.begin() + 128 * 512, 0);
    const auto place = [&](std::uint64_t n, const RecordBuilder& record) {
        const auto r = RecordBuilder{record}.number(static_cast<std::uint32_t>(n)).bytes();
        for (std::uint64_t half = 0; half < 2; ++half) {
            // Two clusters per record with a gap of one between them: record 1 lies in 70 and 72,
            // record 2 in 74 and 76.
            const std::uint64_t lcn = n == 0 ? 64 + half : 70 + 2 * (2 * (n - 1) + half);
            std::copy(r.begin() + 512 * half, r.begin() + 512 * (half + 1),
                      bytes.begin() + static_cast<std::ptrdiff_t>(lcn * 512));
        }
    };
    // Its runs are adjacent, clusters 64 and 65, so the map of the table can be read in one piece.
    place(0, RecordBuilder{}.in_use().file_name(5, 5, u"$MFT").nonresident_data(encode_runs(runs), 0, 8 * 1024));
    place(1, RecordBuilder{}.file_name(5, 5, u"resident.txt").resident_data({1, 2, 3}));
    // Its data lies in cluster 1000 and not in the record, so it can be addressed although the
    // record is split.
    place(2, deleted_file(u"outside.bin", 5, 5, {{1000, 1}}, 300));
    MemSource image{bytes};
    const auto found = scan(image);
    SCOPED_TRACE(paths(found));
    // Without record 6 the sweep also meets record 0 again, which as the
    // file system's own file is never listed.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, "outside.bin");
    EXPECT_EQ(found[0].origin, Origin::deleted);
    // There is no bitmap to ask, so cluster 1000 may or may not be free.
    EXPECT_EQ(found[0].quality, Quality::uncertain);
}

TEST(NtfsScan, HostileVolumesFinish)
{
    // Each must scan or fail cleanly, quickly, without runaway memory.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases;
    {
        NtfsImage volume{4096, 64};
        // Record 0 claims a table of 2^40 bytes in a run far past the volume.
        volume.record(0, RecordBuilder{}.in_use().nonresident_data(encode_runs({{4, 0xFFFFFFFF}}), 0, 1ull << 40));
        cases.push_back({"table run past the volume", volume.bytes()});
    }
    {
        NtfsImage volume{4096, 64};
        // Here the run is true but the size is not: 2^62 bytes must lead neither to an allocation
        // nor to a loop of that length.
        volume.record(0, RecordBuilder{}.in_use().nonresident_data(encode_runs({{4, 16}}), 0, 1ull << 62));
        cases.push_back({"table size 2^62", volume.bytes()});
    }
    {
        NtfsImage volume{4096, 64};
        // Extension records that keep extending the table onto itself.
        volume.bitmap();
        // Each record adds the same 16 clusters at the next VCN, 16 * n, so the runs follow on
        // without a gap and the table seems to grow by itself.
        for (std::uint32_t n = 1; n < 40; ++n) {
            volume.record(n, RecordBuilder{}.in_use().base(1ull << 48).nonresident_data(encode_runs({{4, 16}}), 16 * n, 0));
        }
        cases.push_back({"table extending onto itself", volume.bytes()});
    }
    {
        NtfsImage volume{4096, 64};
        auto bytes = volume.bytes();
        // 40 KiB of noise cover records 1 to 40 of the table, while record 0 still maps it.
        const auto noise = test::random_bytes(40 * 1024, 9);
        std::copy(noise.begin(), noise.end(), bytes.begin() + volume.record_offset(1));
        cases.push_back({"noise after record 0", bytes});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemSource image{c.bytes};
        auto ntfs = Ntfs::open(image, 0, image.size() / 512);
        // The boot sectors are sound, so opening has to work; the trouble starts with the table.
        ASSERT_TRUE(ntfs.has_value());
        auto found = ntfs->scan_and_carve();
        // A file list and an error are both accepted. The bound catches a scan that counts the
        // same records again and again.
        if (found.has_value()) {
            EXPECT_LT(found->size(), 1000u);
        }
    }
}

TEST(NtfsScan, NameHeldByAnExtensionRecord)
{
    // A base record whose $FILE_NAME moved out with part of its runs; a
    // nameless record without data stays unreported.
    constexpr std::uint64_t base50 = 50 | 2ull << 48;
    NtfsImage volume{4096, 256};
    // Record 50 has the time, the size and VCN 0; record 52 has VCN 1. Record 51 holds both names,
    // the DOS one first, so the choice of name must work in an extension record too. The folder
    // docs is deleted with sequence 3 and referred to with 2, which fits.
    volume.bitmap()
        .record(5, folder(u".", 5, 5, 5, true))
        .record(40, folder(u"docs", 5, 5, 3, false))
        .record(50, RecordBuilder{}.std_info(filetime(2024, 1, 2)).nonresident_data(encode_runs({{100, 1}}), 0, 8192))
        .record(51, RecordBuilder{}.base(base50).file_name(40, 2, u"MOVED~1.BIN", 2).file_name(40, 2, u"moved name.bin", 1))
        .record(52, RecordBuilder{}.base(base50).nonresident_data(encode_runs({{120, 1}}), 1, 0))
        .record(53, RecordBuilder{}.std_info(filetime(2024, 1, 2)));
    auto image = volume.build();
    const auto found = scan(image);
    SCOPED_TRACE(paths(found));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, "docs/moved name.bin");
    EXPECT_EQ(found[0].quality, Quality::good);
    // Two clusters from two records, exactly the 8192 bytes that the base record states, hence the
    // good grade above.
    EXPECT_EQ(found[0].extents, (std::vector<Extent>{{100 * 4096, 4096}, {120 * 4096, 4096}}));
    EXPECT_EQ(found[0].modified, (StoredTime{2024, 1, 2, 0, 0, 0, std::int16_t{0}}));
}

}  // namespace
}  // namespace qv
