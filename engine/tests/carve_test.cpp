/*
 * Checks carving from single byte patterns up to whole disk images. Recognition by signature and
 * by extension comes first, then the layers that measurements read through: the block reader, its
 * search, the CRC and the view over extents. Tables of small hand-built files then test the rules
 * of each format, passing through check and measure_bytes, where an empty optional means that the
 * bytes were refused. The last part combines these pieces: carving an image, merging the result
 * with files known from metadata, and checking a file's content against its name. Pseudo-random
 * input comes from fixed seeds, so a failure repeats.
 */
#include "carve.h"
#include "carve_builders.h"
#include "carve_rules.h"
#include "support.h"

#include <algorithm>
#include <random>

namespace qv {
namespace {

using namespace test;

// The view ends exactly where the vector does, so a file cut by one byte looks like one that runs
// off the disk. Source, window and reader are locals built on one another, and only the result
// leaves the function.
std::optional<Measured> measure_bytes(CarveKind kind, const Bytes8& bytes)
{
    MemSource source{bytes};
    Window window{source, 0, bytes.size()};
    Reader reader{window};
    return measure(kind, reader);
}

// Takes a copy, so one built file can serve many cases. A keep above the size would append zeros
// instead of cutting.
Bytes8 cut(Bytes8 bytes, std::size_t keep)
{
    bytes.resize(keep);
    return bytes;
}

// at() throws on an offset outside the file, so a wrong position in a case shows up as a failure.
// Calls nest to change several bytes: with(with(plain, 4, 0), 5, 1) writes the big-endian 16-bit
// number 1 at offset 4.
Bytes8 with(Bytes8 bytes, std::size_t at, std::uint8_t value)
{
    bytes.at(at) = value;
    return bytes;
}

// The first argument is a copy that grows, so the caller's vectors stay unchanged and calls can be
// nested.
Bytes8 concat(Bytes8 a, const Bytes8& b)
{
    append(a, b);
    return a;
}

// Fills with zeros up to size but does not shorten: a 4-byte head becomes 16 bytes, and a head
// longer than size is returned whole.
Bytes8 padded(const Bytes8& head, std::size_t size)
{
    Bytes8 out = head;
    out.resize(std::max(size, head.size()), 0);
    return out;
}

// A miss returns hay.size(), the distance to the end, and not an error value, so a caller must
// compare the result with the position it expects. from may not exceed the size of hay.
std::size_t find_bytes(const Bytes8& hay, const std::string& needle, std::size_t from = 0)
{
    const Bytes8 pattern = text_bytes(needle);
    const auto it = std::search(hay.begin() + static_cast<std::ptrdiff_t>(from), hay.end(), pattern.begin(), pattern.end());
    return static_cast<std::size_t>(it - hay.begin());
}

// ---- Signatures ------------------------------------------------------------

TEST(Identify, Signatures)
{
    // One row of the signature table: the opening bytes and the kind they must announce, or an
    // empty optional when no kind may claim them.
    struct Case {
        const char* name;
        // Just the bytes that matter; the loop below fills the rest of the 16 with zeros.
        Bytes8 head;
        std::optional<CarveKind> kind;
    };
    // Rows come close to the limits of each rule. An ftyp box is accepted at 16, 24 and 1024 bytes
    // and refused at 12, at 1028 and at 26, which is no multiple of four. A BMP with a 0x7C byte
    // info header has its data at 0x8A, that is 14 + 124 = 138; data at 0x20 = 32 would lie inside
    // headers of 14 + 40 = 54 bytes. Strings with embedded zeros carry an explicit length, because
    // a plain literal would end at the first zero.
    const Case cases[] = {
        {"JPEG FF D8 FF DB", {0xFF, 0xD8, 0xFF, 0xDB}, CarveKind::Jpeg},
        {"JPEG FF D8 FF E1", {0xFF, 0xD8, 0xFF, 0xE1}, CarveKind::Jpeg},
        {"JPEG fourth byte FF", {0xFF, 0xD8, 0xFF, 0xFF}, std::nullopt},
        {"JPEG fourth byte BF", {0xFF, 0xD8, 0xFF, 0xBF}, std::nullopt},
        {"PNG", png_signature(), CarveKind::Png},
        {"PNG one byte off", with(png_signature(), 7, 0x0B), std::nullopt},
        {"GIF87a", text_bytes("GIF87a"), CarveKind::Gif},
        {"GIF89a", text_bytes("GIF89a"), CarveKind::Gif},
        {"GIF88a", text_bytes("GIF88a"), std::nullopt},
        {"PDF", text_bytes("%PDF-1.7"), CarveKind::Pdf},
        {"PDF letter", text_bytes("%PDF-x.7"), std::nullopt},
        {"ftyp 24", ftyp_box("isom"), CarveKind::IsoMedia},
        {"ftyp 16", {0, 0, 0, 0x10, 'f', 't', 'y', 'p'}, CarveKind::IsoMedia},
        {"ftyp 1024", {0, 0, 4, 0, 'f', 't', 'y', 'p'}, CarveKind::IsoMedia},
        {"ftyp 26", {0, 0, 0, 0x1A, 'f', 't', 'y', 'p'}, std::nullopt},
        {"ftyp 1028", {0, 0, 4, 4, 'f', 't', 'y', 'p'}, std::nullopt},
        {"ftyp 12", {0, 0, 0, 0x0C, 'f', 't', 'y', 'p'}, std::nullopt},
        {"TIFF II", {'I', 'I', 0x2A, 0}, CarveKind::Tiff},
        {"TIFF MM", {'M', 'M', 0, 0x2A}, CarveKind::Tiff},
        {"TIFF mixed", {'I', 'I', 0, 0x2A}, std::nullopt},
        {"ZIP", text_bytes("PK\x03\x04"), CarveKind::Zip},
        {"ZIP end record", text_bytes("PK\x05\x06"), std::nullopt},
        {"OLE", {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}, CarveKind::Ole},
        {"ID3v2.4", text_bytes("ID3\x04"), CarveKind::Mp3},
        {"ID3 version 5", text_bytes("ID3\x05"), std::nullopt},
        {"MPEG-1 layer III frame", {0xFF, 0xFB, 0x90, 0x64}, CarveKind::Mp3},
        {"MPEG-2 layer III frame", {0xFF, 0xF3, 0x90, 0x64}, CarveKind::Mp3},
        {"layer II frame", {0xFF, 0xFD, 0x90, 0x64}, std::nullopt},
        {"frame with bitrate index 15", {0xFF, 0xFB, 0xF0, 0x64}, std::nullopt},
        {"frame with sample-rate index 3", {0xFF, 0xFB, 0x9C, 0x64}, std::nullopt},
        {"RIFF WAVE", text_bytes(std::string("RIFF\x10\0\0\0WAVE", 12)), CarveKind::Riff},
        {"RIFF AVI", text_bytes(std::string("RIFF\x10\0\0\0AVI ", 12)), CarveKind::Riff},
        {"RIFF WEBP", text_bytes(std::string("RIFF\x10\0\0\0WEBP", 12)), CarveKind::Riff},
        {"RIFF RMID", text_bytes(std::string("RIFF\x10\0\0\0RMID", 12)), std::nullopt},
        {"FLAC", text_bytes("fLaC"), CarveKind::Flac},
        {"Ogg first page", text_bytes(std::string("OggS\0\x02", 6)), CarveKind::Ogg},
        {"Ogg later page", text_bytes(std::string("OggS\0\0", 6)), std::nullopt},
        {"EBML", {0x1A, 0x45, 0xDF, 0xA3}, CarveKind::Matroska},
        {"TS table packet", {0x47, 0x40, 0x00, 0x10}, CarveKind::MpegTs},
        {"TS video packet", {0x47, 0x41, 0x00, 0x10}, std::nullopt},
        {"TS scrambled", {0x47, 0x40, 0x00, 0x90}, std::nullopt},
        {"timed TS table packet", {0x0E, 0xBF, 0x46, 0x22, 0x47, 0x40, 0x11, 0x10}, CarveKind::MpegTs},
        {"MPEG-2 pack", {0, 0, 1, 0xBA, 0x44}, CarveKind::MpegPs},
        {"MPEG-1 pack", {0, 0, 1, 0xBA, 0x21}, CarveKind::MpegPs},
        {"pack with version bits 00", {0, 0, 1, 0xBA, 0x04}, std::nullopt},
        {"video sequence header", {0, 0, 1, 0xB3, 0x44}, std::nullopt},
        {"moov first", {0, 0, 0x0F, 0x17, 'm', 'o', 'o', 'v'}, CarveKind::QuickTime},
        {"wide first", {0, 0, 0, 8, 'w', 'i', 'd', 'e'}, CarveKind::QuickTime},
        {"mdat of 100 MB first", {0x06, 0, 0, 0, 'm', 'd', 'a', 't'}, CarveKind::QuickTime},
        {"free of size 0", {0, 0, 0, 0, 'f', 'r', 'e', 'e'}, std::nullopt},
        {"uuid first", {0, 0, 0, 24, 'u', 'u', 'i', 'd'}, std::nullopt},
        {"BMP", {'B', 'M', 0x9A, 0x0E, 0, 0, 0, 0, 0, 0, 0x8A, 0, 0, 0, 0x7C, 0}, CarveKind::Bmp},
        {"BMP reserved set", {'B', 'M', 0x9A, 0x0E, 0, 0, 1, 0, 0, 0, 0x8A, 0, 0, 0, 0x7C, 0}, std::nullopt},
        {"BMP info size 41", {'B', 'M', 0x9A, 0x0E, 0, 0, 0, 0, 0, 0, 0x8A, 0, 0, 0, 0x29, 0}, std::nullopt},
        {"BMP data before its headers", {'B', 'M', 0x9A, 0x0E, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0x28, 0}, std::nullopt},
        {"7z", {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4}, CarveKind::SevenZip},
        {"7z major version 1", {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 1, 0}, std::nullopt},
        {"SQLite", text_bytes(std::string("SQLite format 3\0", 16)), CarveKind::Sqlite},
        {"SQLite without the zero", text_bytes("SQLite format 3 "), std::nullopt},
        {"Olympus raw IIRO", text_bytes("IIRO"), CarveKind::Tiff},
        {"Olympus raw MMOR", text_bytes("MMOR"), CarveKind::Tiff},
        {"Panasonic raw", {'I', 'I', 'U', 0}, CarveKind::Tiff},
        {"Panasonic magic big-endian", {'M', 'M', 0, 'U'}, std::nullopt},
        {"Fujifilm raw", text_bytes("FUJIFILMCCD-RAW "), CarveKind::Raf},
        {"Minolta raw", text_bytes(std::string("\0MRM", 4)), CarveKind::Mrw},
        {"gzip", {0x1F, 0x8B, 0x08, 0x08}, CarveKind::Gzip},
        {"gzip with a reserved flag", {0x1F, 0x8B, 0x08, 0x20}, std::nullopt},
        {"gzip of another method", {0x1F, 0x8B, 0x07, 0x00}, std::nullopt},
        {"zeros", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Bytes a row does not give count as zeros, so "ftyp 16" is accepted with a brand of four
        // zeros, and the empty last row is a head of 16 zeros.
        EXPECT_EQ(identify(padded(c.head, 16)), c.kind);
    }
    // Fewer than 12 bytes never match, whatever they hold.
    EXPECT_EQ(identify(cut(padded(png_signature(), 16), 11)), std::nullopt);
    // The PNG signature itself has 8 bytes, so the refusal at 11 comes from the length of the head
    // and not from the pattern.
    EXPECT_EQ(identify(cut(padded(png_signature(), 16), 12)), CarveKind::Png);
}

TEST(KindForExtension, Table)
{
    struct Case {
        const char* extension;
        std::optional<CarveKind> kind;
    };
    // Matching ignores case but needs the whole extension: "jp" and "jpegx" claim nothing, and
    // neither does "sqlite33". The table is also not the reverse of what a measurement can answer:
    // "ole" is a measured extension, yet as a name it has no kind.
    const Case cases[] = {
        {"JPG", CarveKind::Jpeg},
        {"Jpeg", CarveKind::Jpeg},
        {"TIFF", CarveKind::Tiff},
        {"heif", CarveKind::IsoMedia},
        {"msg", CarveKind::Ole},
        {"hwpx", CarveKind::Zip},
        {"CR2", CarveKind::Tiff},
        {"cr3", CarveKind::IsoMedia},
        {"epub", CarveKind::Zip},
        {"gif", CarveKind::Gif},
        {"PDF", CarveKind::Pdf},
        {"png", CarveKind::Png},
        {"txt", std::nullopt},
        {"", std::nullopt},
        {"jpegx", std::nullopt},
        {"jp", std::nullopt},
        {"ole", std::nullopt},
        {"odg", std::nullopt},
        {"MP3", CarveKind::Mp3},
        {"wav", CarveKind::Riff},
        {"avi", CarveKind::Riff},
        {"webp", CarveKind::Riff},
        {"flac", CarveKind::Flac},
        {"opus", CarveKind::Ogg},
        {"ogv", CarveKind::Ogg},
        {"webm", CarveKind::Matroska},
        {"MTS", CarveKind::MpegTs},
        {"m2ts", CarveKind::MpegTs},
        {"vob", CarveKind::MpegPs},
        {"bmp", CarveKind::Bmp},
        {"7z", CarveKind::SevenZip},
        {"sqlite3", CarveKind::Sqlite},
        // TypeScript sources and the many unrelated "db" files claim no kind.
        {"tgz", CarveKind::Gzip},
        {"ts", std::nullopt},
        {"db", std::nullopt},
        {"sqlite33", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        EXPECT_EQ(kind_for_extension(c.extension), c.kind);
    }
}

TEST(TakeDigits, Table)
{
    // The result pairs the number with the text left after it; the space before "0 obj" is not
    // consumed.
    EXPECT_EQ(take_digits("123 0 obj"), (std::pair<std::uint64_t, std::string_view>{123, " 0 obj"}));
    // Twelve digits are the longest run accepted. The 13-digit row below is refused outright and
    // not cut to its first twelve, which keeps the value far from overflowing 64 bits.
    EXPECT_EQ(take_digits("999999999999x"), (std::pair<std::uint64_t, std::string_view>{999999999999, "x"}));
    EXPECT_EQ(take_digits("0"), (std::pair<std::uint64_t, std::string_view>{0, ""}));
    EXPECT_EQ(take_digits("1234567890123"), std::nullopt);  // 13 digits
    EXPECT_EQ(take_digits("x1"), std::nullopt);
    EXPECT_EQ(take_digits(""), std::nullopt);
}

// ---- Reader and byte views ---------------------------------------------------

TEST(Reader, BlocksAndGathering)
{
    // 200000 bytes make three full blocks of 65536 and a last one of 3392, so whole blocks, block
    // boundaries and the short end all occur.
    const Bytes8 bytes = random_bytes(200000, 7);
    MemSource memory{bytes};
    // Given no failing range, this wrapper serves here as a counter of reads.
    FaultySource counted{memory};
    Window window{counted, 0, bytes.size()};
    Reader reader{window};

    EXPECT_EQ(reader.len(), 200000u);
    // A block runs from the asked position to the end of its 64 KiB block and not for 64 KiB from
    // there: position 10 yields 65526 bytes.
    EXPECT_EQ(reader.block(10).size(), 65536u - 10);
    EXPECT_EQ(reader.block(196608).size(), 200000u - 196608);  // the short last block
    EXPECT_TRUE(reader.block(200000).empty());
    EXPECT_EQ(reader.u8(199999), bytes[199999]);
    EXPECT_EQ(reader.u8(200000), std::nullopt);

    // Six of the sixteen bytes lie in the first block and ten in the second, so the value has to
    // be gathered from both.
    const auto across = reader.get<16>(65530);
    ASSERT_TRUE(across.has_value());
    EXPECT_TRUE(std::equal(across->begin(), across->end(), bytes.begin() + 65530));
    // The last byte asked for would be at 200000, one past the end. No partial result is given.
    EXPECT_EQ(reader.get<4>(199997), std::nullopt);

    EXPECT_EQ(reader.vec(100, 1 << 20), std::nullopt);  // past the end
    // The sum of position and length wraps around to 2 in 64 bits, so a bounds check that simply
    // adds them would let this through.
    EXPECT_EQ(reader.vec(UINT64_MAX - 1, 4), std::nullopt);
    // Covers 1000 to 150999 and so copies from three blocks in a row.
    const auto copy = reader.vec(1000, 150000);
    ASSERT_TRUE(copy.has_value());
    EXPECT_TRUE(std::equal(copy->begin(), copy->end(), bytes.begin() + 1000));

    // Reads within the cached block cost nothing more.
    const std::uint64_t before = counted.reads;
    for (std::uint64_t at = 65536; at < 65536 + 1000; ++at) ASSERT_TRUE(reader.u8(at).has_value());
    EXPECT_EQ(counted.reads, before + 1);

    // The view is 10 bytes longer than 1 MiB, so the second request would still fit inside it. Its
    // refusal is due to the ceiling alone.
    MemSource big{Bytes8((1 << 20) + 10, 0)};
    Window big_window{big, 0, big.size()};
    Reader big_reader{big_window};
    EXPECT_TRUE(big_reader.vec(0, 1 << 20).has_value());
    EXPECT_EQ(big_reader.vec(0, (1 << 20) + 1), std::nullopt);  // above the copy ceiling
}

TEST(Reader, FindMatchesLikeTheSimpleScan)
{
    // Dots fill two blocks, the second one short, and the marks planted next are placed so that
    // partial matches come before the real one.
    std::string text(70000, '.');
    text.replace(65534, 5, "%%EOF");  // across the first block boundary
    text.replace(100, 6, "%%%EOF");  // a restart after a failed partial match is missed
    text.replace(300, 6, "%%E%%E");
    MemSource source{text_bytes(text)};
    Window window{source, 0, text.size()};
    Reader reader{window};

    // Neither planted decoy counts as a match, and the hit at 65534 lies partly in each block.
    EXPECT_EQ(reader.find(0, UINT64_MAX, "%%EOF"), 65534u);
    // The upper bound is exclusive: the match covers 65534 to 65538, so a bound of 65538 leaves
    // out its last byte and 65539 takes it in.
    EXPECT_EQ(reader.find(0, 65538, "%%EOF"), std::nullopt);  // must lie wholly inside
    EXPECT_EQ(reader.find(0, 65539, "%%EOF"), 65534u);
    // Starting one byte late leaves just "%EOF" of the real marker.
    EXPECT_EQ(reader.find(65535, 70000, "%%EOF"), std::nullopt);
    // The "%%E" that begins at 101 is skipped: the percent sign at 100 starts a partial match that
    // fails on the third one. The first hit is therefore 300.
    EXPECT_EQ(reader.find(0, 70000, "%%E"), 300u);
    EXPECT_EQ(reader.find(0, 70000, "."), 0u);
    EXPECT_EQ(reader.find(70000, 80000, "."), std::nullopt);

    MemSource memory{text_bytes(text)};
    // The byte at 65536 cannot be read, and it belongs to the second block.
    FaultySource failing{memory, 65536, 65537};
    Window failing_window{failing, 0, text.size()};
    Reader failing_reader{failing_window};
    // The first block has no match from 200 on, so the search must go on into the failing block.
    // The caller gets the same empty answer as for a pattern that is absent.
    EXPECT_EQ(failing_reader.find(200, 70000, "%%EOF"), std::nullopt);  // the second block cannot be read
}

// The byte-wise scan that find must agree with, kept as plain as it can be.
std::optional<std::uint64_t> simple_find(const Bytes8& hay, std::uint64_t from, std::uint64_t to, const std::string& pattern)
{
    // Clamping to the size lets callers pass UINT64_MAX for "to the end". With from at or beyond
    // the limit the loop does not run.
    const std::uint64_t limit = std::min<std::uint64_t>(to, hay.size());
    // How many leading bytes of the pattern the bytes just read have matched so far.
    std::size_t matched = 0;
    for (std::uint64_t at = from; at < limit; ++at) {
        const char c = static_cast<char>(hay[at]);
        // On a mismatch only the current byte is tried as a new first byte; earlier bytes are not
        // looked at again. With "%%EOF" on "%%%EOF" the count goes 1, 2, back to 1 on the third
        // percent sign, then 0 on the E, so the marker is missed. find must give exactly this
        // answer, so improving one of the two alone breaks the comparison.
        if (c == pattern[matched])
            ++matched;
        else
            matched = c == pattern[0] ? 1 : 0;
        // at is the last matched byte, so the start is at + 1 minus the pattern's length: a 5-byte
        // pattern completed at 65538 starts at 65534.
        if (matched == pattern.size()) return at + 1 - pattern.size();
    }
    return std::nullopt;
}

// Compares the reader's search with simple_find over the same bytes and ranges. No position is
// written down; the plain scan supplies the expected answer.
TEST(Reader, FindAgreesWithTheSimpleScanOnDenseText)
{
    // Few distinct bytes, so first bytes, pairs and partial matches crowd
    // together, also across block boundaries and at the ends of the range.
    const std::string alphabet = "%%%EOFPK\x05\x06a";
    std::mt19937 rng{11};
    // Three full blocks and a tail of 100 bytes, so that searches cross boundaries and end in a
    // short block.
    Bytes8 hay(3 * 65536 + 100);
    for (std::uint8_t& b : hay) b = static_cast<std::uint8_t>(alphabet[rng() % alphabet.size()]);
    MemSource source{hay};
    Window window{source, 0, hay.size()};
    Reader reader{window};
    const std::string patterns[] = {"%%EOF", "PK\x05\x06", "%%", "%E", "aa", "a", "EOF%"};
    for (const std::string& pattern : patterns) {
        for (int trial = 0; trial < 200; ++trial) {
            const std::uint64_t from = rng() % hay.size();
            // The range may reach beyond the end of the data, so clamping is tested as well, and
            // rng() % 70000 can be 0, which makes an empty range.
            const std::uint64_t to = from + rng() % 70000;
            SCOPED_TRACE(pattern + " from " + std::to_string(from) + " to " + std::to_string(to));
            ASSERT_EQ(reader.find(from, to, pattern), simple_find(hay, from, to, pattern));
        }
        // Walks from hit to hit until both scans report none. Each round starts one byte after the
        // previous hit, so overlapping matches are visited too and the loop is sure to advance.
        for (std::uint64_t from = 0; from < hay.size();) {
            const auto hit = reader.find(from, UINT64_MAX, pattern);
            ASSERT_EQ(hit, simple_find(hay, from, UINT64_MAX, pattern));
            if (!hit) break;
            from = *hit + 1;
        }
    }
}

TEST(Reader, ResidentBytesServeOnlyWholeBlocks)
{
    const Bytes8 bytes = random_bytes(200000, 8);
    MemSource memory{bytes};
    // The one unreadable byte, 100000, lies in the second block, which covers 65536 to 131071.
    FaultySource failing{memory, 100000, 100001};
    Window window{failing, 0, bytes.size()};
    // The caller holds the first 70,000 bytes: the first block is answered
    // from them, the second reaches past them and meets the bad byte.
    Reader reader{window, std::span<const std::uint8_t>{bytes}.first(70000)};
    // Served from the caller's bytes, although the source would have to be read for it otherwise;
    // the read count below confirms that this cost nothing.
    const auto first = reader.block(10);
    ASSERT_EQ(first.size(), 65536u - 10);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), bytes.begin() + 10));
    // Bytes 65530 to 65537 are all among the 70000 held, but the last two belong to the second
    // block, which is not held whole. The reader goes to the source for that block and fails.
    EXPECT_EQ(reader.get<8>(65530), std::nullopt);
    EXPECT_TRUE(reader.block(66000).empty());
    // One read for each of the two failed attempts. The first block added none, and a failed block
    // is not remembered as loaded, since the second attempt tried again.
    EXPECT_EQ(failing.reads, 2u);

    // Held whole, the view needs no read at all, even on the short last block.
    Reader held{window, std::span<const std::uint8_t>{bytes}};
    // 60000 + 140000 reaches exactly the end and passes over the unreadable byte, which does no
    // harm because the source is not asked.
    const auto copy = held.vec(60000, 140000);
    ASSERT_TRUE(copy.has_value());
    EXPECT_TRUE(std::equal(copy->begin(), copy->end(), bytes.begin() + 60000));
    EXPECT_EQ(failing.reads, 2u);

    // A borrowed block buffer left full by one reader holds nothing for the next.
    std::vector<std::uint8_t> cache;
    // The same memory without the failing range, so that the check of the shared buffer is not
    // disturbed by it.
    Window healthy{memory, 0, bytes.size()};
    Reader one{healthy, cache};
    EXPECT_EQ(one.u8(5), bytes[5]);
    // This window begins one byte later, so its position 5 is byte 6 of the data. Had the second
    // reader trusted what the first one left in the buffer, it would answer with byte 5.
    Window shifted{memory, 1, bytes.size() - 1};
    Reader two{shifted, cache};
    EXPECT_EQ(two.u8(5), bytes[6]);
}

TEST(Crc32, KnownAnswersAndEveryLength)
{
    // Starts from 0 and returns the finished value, with no inversion left to the caller. The same
    // convention lets a result be passed back in as the start for the next piece.
    const auto crc = [](const std::string& text) {
        return carve_detail::crc32_update(0, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    };
    EXPECT_EQ(crc(""), 0u);
    EXPECT_EQ(crc("a"), 0xE8B7BE43u);
    // The usual check value of the CRC-32 that ZIP, gzip and PNG use.
    EXPECT_EQ(crc("123456789"), 0xCBF43926u);
    EXPECT_EQ(crc("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
    EXPECT_EQ(crc(std::string(4096, '\0')), 0xC71C0011u);

    // Every length through the folded bulk, its 16-byte steps and the
    // byte-wise tail, from aligned and unaligned starts, whole and in pieces.
    const Bytes8 bytes = random_bytes(70000, 9);
    // 600 lengths at three starting offsets, compared with a separate reference implementation and
    // not with stored numbers.
    for (std::size_t length = 0; length < 600; ++length) {
        for (std::size_t start = 0; start < 3; ++start) {
            const std::span<const std::uint8_t> piece{bytes.data() + start, length};
            // ASSERT stops at the first wrong length, which avoids hundreds of follow-up failures
            // from one broken step.
            ASSERT_EQ(carve_detail::crc32_update(0, piece), reference_crc32(piece.data(), length)) << length << " at " << start;
        }
    }
    // Splits on both sides of 64 bytes, and one at a block of 64 KiB. The CRC of the first part is
    // the starting value for the rest, and the result must equal that of one pass.
    for (const std::size_t split : {1u, 63u, 64u, 65u, 4097u, 65536u}) {
        const std::span<const std::uint8_t> all{bytes};
        const std::uint32_t running = carve_detail::crc32_update(carve_detail::crc32_update(0, all.first(split)),
                                                                 all.subspan(split));
        EXPECT_EQ(running, reference_crc32(bytes.data(), bytes.size())) << split;
    }
}

TEST(ExtentBytes, ReadsExtentsInOrder)
{
    Bytes8 disk(4096);
    // Each run of 16 bytes has its own value, and the 4096 bytes give exactly 256 of them without
    // repeating. A read that is off by 16 bytes or more therefore shows.
    for (std::size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<std::uint8_t>(i / 16);
    MemSource source{disk};
    // In the view, 0 to 99 come from disk offset 1024, the empty extent adds nothing, 100 to 149
    // are a hole, and the rest starts at 2048. The extents add up to 1150 bytes, but the size
    // given to the view limits it to 300.
    const std::vector<Extent> extents{{1024, 100}, {0, 0}, {Extent::no_data, 50}, {2048, 1000}};
    ExtentBytes view{source, extents, 300};
    EXPECT_EQ(view.len(), 300u);

    Bytes8 out(200);
    // One read over three pieces: 50 bytes from 1024 + 50 = 1074, then the 50 zeros of the hole,
    // then 100 bytes from 2048.
    ASSERT_TRUE(view.read_at(50, out).has_value());
    for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(out[i], disk[1074 + i]);
    for (std::size_t i = 50; i < 100; ++i) EXPECT_EQ(out[i], 0);
    for (std::size_t i = 100; i < 200; ++i) EXPECT_EQ(out[i], disk[2048 + i - 100]);

    Bytes8 one(1);
    EXPECT_FALSE(view.read_at(300, one).has_value());  // past the size
    // The extents hold 10 bytes while the view claims 20. A read of 5 to 14 lies inside the
    // claimed size but runs out of extents halfway, and this has an error kind of its own.
    const std::vector<Extent> too_short{{0, 10}};
    ExtentBytes short_view{source, too_short, 20};
    Bytes8 ten(10);
    EXPECT_EQ(short_view.read_at(5, ten).error().error_kind(), ErrorKind::unexpected_end);
    // 4000 + 200 goes past the 4096 bytes of the source, so the failure comes from the disk's end
    // and not from the view's size.
    const std::vector<Extent> past_disk{{4000, 200}};
    ExtentBytes outside{source, past_disk, 200};
    Bytes8 two_hundred(200);
    EXPECT_FALSE(outside.read_at(0, two_hundred).has_value());
}

// ---- Measurement rules on exact hand-built instances ------------------------

struct MeasureCase {
    const char* name;
    // The rule to run. It is passed to measure directly, without asking identify, so a table can
    // also hold bytes whose head is damaged.
    CarveKind kind;
    Bytes8 bytes;
    // Empty when the bytes must be refused. Otherwise both the extension and the length have to
    // agree.
    std::optional<Measured> expected;
};

// EXPECT and not ASSERT, so one wrong row does not hide the others; the trace names the row.
void check(const std::vector<MeasureCase>& cases)
{
    for (const MeasureCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(measure_bytes(c.kind, c.bytes), c.expected);
    }
}

// Appends noise, as a file on a disk is followed by other data. A rule that simply took the end of
// the view would then give a length 100 too large. The seed is fixed, so the noise is the same in
// each call.
Bytes8 trailing(Bytes8 bytes, std::size_t garbage = 100)
{
    const Bytes8 tail = random_bytes(garbage, 99);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

TEST(MeasureJpeg, Rules)
{
    const Bytes8 plain = jpeg_file();
    // The coded data holds a stuffed FF 00 and a restart marker FF D3 among plain bytes, is filled
    // up to 150 bytes and ends in FF FF. Neither pair may end the scan, and the two fill bytes
    // must not hide the FF D9 that follows them.
    Bytes8 tricky_entropy(50, 0x42);
    append(tricky_entropy, Bytes8{0xFF, 0x00, 0x42, 0xFF, 0xD3, 0x42});
    tricky_entropy.resize(150, 0x42);
    append(tricky_entropy, Bytes8{0xFF, 0xFF});
    const Bytes8 tricky = jpeg_file(tricky_entropy);  // ... FF FF, then the final FF D9
    // Takes off the two bytes of the end marker. The row that is cut by one byte still has its FF,
    // so both forms of a missing end are covered.
    Bytes8 no_eoi = plain;
    no_eoi.resize(plain.size() - 2);
    // Offsets 2 to 5 are the first segment: FF, its marker code and a big-endian length. The
    // changed rows break one of these at a time. A length of 1 cannot be right, because the length
    // counts its own two bytes.
    check({
        {"plain", CarveKind::Jpeg, trailing(plain), Measured{"jpg", plain.size()}},
        {"FF 00, FF D3 and FF FF FF D9 in entropy data", CarveKind::Jpeg, trailing(tricky), Measured{"jpg", tricky.size()}},
        {"cut before EOI", CarveKind::Jpeg, cut(plain, plain.size() - 1), std::nullopt},
        {"no EOI", CarveKind::Jpeg, no_eoi, std::nullopt},
        {"no frame", CarveKind::Jpeg, jpeg_file(Bytes8(300, 0x42), false), std::nullopt},
        {"SOI then EOI", CarveKind::Jpeg, padded({0xFF, 0xD8, 0xFF, 0xD9}, 64), std::nullopt},
        {"reserved marker", CarveKind::Jpeg, with(plain, 3, 0x80), std::nullopt},
        {"segment length 1", CarveKind::Jpeg, with(with(plain, 4, 0), 5, 1), std::nullopt},
        {"not FF before marker", CarveKind::Jpeg, with(plain, 2, 0xFE), std::nullopt},
    });
}

TEST(MeasureJpeg, EntropyDataAcrossBlocks)
{
    // Coded data of stuffed FFs, restart markers and fill before stuffing,
    // long enough to cross several 64 KiB blocks; an end-of-image marker is
    // planted at chosen spots, the first of which ends the file.
    std::mt19937 rng{12};
    // Every token ends in a byte other than FF, so no join of two tokens can form a marker by
    // accident. Keep that true when adding one, or the coded data might end early.
    const std::vector<Bytes8> tokens{
        {0x42}, {0x42, 0x13}, {0xFF, 0x00}, {0xFF, 0xD0}, {0xFF, 0xD7}, {0xFF, 0xFF, 0x00}, {0xFF, 0xFF, 0xFF, 0xD3}};
    Bytes8 entropy;
    while (entropy.size() < 200000) append(entropy, tokens[rng() % tokens.size()]);
    const Bytes8 whole = jpeg_file(entropy);
    // Subtracts the end marker and the coded data from the whole, which leaves the size of the
    // headers.
    const std::size_t coded = whole.size() - 2 - entropy.size();  // where the coded data begins
    EXPECT_EQ(measure_bytes(CarveKind::Jpeg, trailing(whole)), (Measured{"jpg", whole.size()}));

    // The spots cover the first bytes, the surroundings of offset 16 and the block boundaries.
    // With 65535 - coded the FF is the last byte of the first block and the D9 the first of the
    // next; with 65536 - coded both lie in the second block.
    const std::size_t spots[] = {0, 1, 15, 16, 17, 65535 - coded, 65536 - coded, 65537 - coded, 131071 - coded, 199990};
    for (const std::size_t spot : spots) {
        SCOPED_TRACE(spot);
        // A fresh copy for each spot, so earlier plants do not end the file sooner.
        Bytes8 early = whole;
        // An FF right before the planted pair would join it as a fill byte, and a stuffed pair
        // could be torn apart. The loop below therefore overwrites the two bytes before the spot,
        // and a longer run of FF if one leads up to them, but does not go back beyond the start of
        // the coded data.
        early[coded + spot] = 0xFF;
        early[coded + spot + 1] = 0xD9;
        // The bytes just before become plain data, and so does any FF run
        // that would now be followed by them.
        std::size_t k = coded + spot;
        while (k > coded && (k + 2 > coded + spot || early[k - 1] == 0xFF)) early[--k] = 0x42;
        // The file now ends with the planted marker, two bytes after its start, and the real one
        // further on is ignored.
        EXPECT_EQ(measure_bytes(CarveKind::Jpeg, early), (Measured{"jpg", coded + spot + 2}));
    }
}

TEST(MeasurePng, Rules)
{
    const Bytes8 plain = png_file();
    // The builder's last argument makes the stored CRC of the IDAT chunk wrong. The structure is
    // otherwise complete, so nothing but the CRC can cause the refusal.
    Bytes8 bad_crc = png_signature();
    append(bad_crc, png_chunk("IHDR", Bytes8(13, 1)));
    append(bad_crc, png_chunk("IDAT", Bytes8(10, 2), true));
    append(bad_crc, png_chunk("IEND", {}));
    // Chunk types consist of letters. The 5 in this one breaks that rule while length and CRC are
    // in order.
    Bytes8 digit_type = png_signature();
    append(digit_type, png_chunk("IHDR", Bytes8(13, 1)));
    append(digit_type, png_chunk("tE5t", Bytes8(10, 2)));
    append(digit_type, png_chunk("IEND", {}));
    Bytes8 first_not_ihdr = png_signature();
    append(first_not_ihdr, png_chunk("IDAT", Bytes8(13, 2)));
    append(first_not_ihdr, png_chunk("IEND", {}));
    // An IHDR chunk holds exactly 13 bytes; this one has 12.
    Bytes8 short_ihdr = png_signature();
    append(short_ihdr, png_chunk("IHDR", Bytes8(12, 1)));
    append(short_ihdr, png_chunk("IEND", {}));
    // The IDAT chunk claims 0x3FFFFFFF bytes in a view of 200, so its end must be checked against
    // the view.
    Bytes8 huge = png_signature();
    append(huge, png_chunk("IHDR", Bytes8(13, 1)));
    append_be(huge, 0x3FFFFFFF, 4);
    append(huge, "IDAT");
    huge.resize(200, 0);
    // A chunk long enough to cross several cache blocks checks the sliced CRC.
    const Bytes8 long_chunk = png_file(random_bytes(300000, 3));
    // In the last row, byte 8 is the top byte of the IHDR length, which becomes 0x8000000D. PNG
    // lengths stay below 2^31.
    check({
        {"plain", CarveKind::Png, trailing(plain), Measured{"png", plain.size()}},
        {"long IDAT", CarveKind::Png, long_chunk, Measured{"png", long_chunk.size()}},
        {"cut", CarveKind::Png, cut(plain, plain.size() - 1), std::nullopt},
        {"wrong CRC", CarveKind::Png, bad_crc, std::nullopt},
        {"digit in type", CarveKind::Png, digit_type, std::nullopt},
        {"first chunk not IHDR", CarveKind::Png, first_not_ihdr, std::nullopt},
        {"IHDR of 12 bytes", CarveKind::Png, short_ihdr, std::nullopt},
        {"1 GiB chunk in a small view", CarveKind::Png, huge, std::nullopt},
        {"length 2^31", CarveKind::Png, with(plain, 8, 0x80), std::nullopt},
    });
}

TEST(MeasureGif, Rules)
{
    const Bytes8 one = gif_file(1);
    // A flag byte of 0 announces no global colour table, so the first block follows the screen
    // descriptor directly.
    const Bytes8 three = gif_file(3, 0x00);
    Bytes8 no_image = text_bytes("GIF89a");
    // Seven bytes of screen descriptor, for a 4 x 4 picture without a colour table, and then at
    // once the trailer. The structure is complete, but a GIF without an image is refused.
    append(no_image, Bytes8{4, 0, 4, 0, 0, 0, 0, ';'});
    // The "unknown block" row replaces the trailer, the last byte, with 0, which introduces no GIF
    // block.
    check({
        {"one image", CarveKind::Gif, trailing(one), Measured{"gif", one.size()}},
        {"three images, no global table", CarveKind::Gif, trailing(three), Measured{"gif", three.size()}},
        {"no image", CarveKind::Gif, no_image, std::nullopt},
        {"cut", CarveKind::Gif, cut(one, one.size() - 1), std::nullopt},
        {"unknown block", CarveKind::Gif, with(one, one.size() - 1, 0x00), std::nullopt},
    });
}

TEST(MeasurePdf, Rules)
{
    const std::string one = pdf_file();
    // An object after the first end marker opens a second revision, so the length must reach to
    // the second marker.
    std::string two = one + "2 0 obj\n<< >>\nendobj\n";
    two += pdf_tail(one.size() + 1, "\r\n");
    // Here the update opens with the cross-reference part itself, without an object before it, and
    // uses bare carriage returns as line ends.
    std::string xref_update = one;
    xref_update += pdf_tail(one.size(), "\r");
    // A comment line after the end marker may belong to an update or to something unrelated. It
    // counts here because an object follows it. In the next string only filler follows, and the
    // file ends with its first revision.
    std::string commented = one + "%BeginEditorUpdate\n4 0 obj\n<< >>\nendobj\n" + pdf_tail(one.size() + 1);
    std::string comment_only = one + "%just a comment\n" + std::string(100, 'z');
    // An update clearly begins, but its end marker is missing. The whole file is refused; it is
    // not cut back to the revision that was complete.
    std::string missing_second = one + "3 0 obj\n<< >>\nendobj\nxref\n";
    std::string no_startxref = "%PDF-1.4\n1 0 obj\n" + std::string(100, ' ') + "\n%%EOF\n";
    // The offset 9999 lies far behind the marker of this short file, while a real one points back
    // to something before it.
    std::string late_startxref = "%PDF-1.4\n1 0 obj\nstartxref\n9999\n%%EOF\n";
    // As in the search tests, "%%%EOF" is not found as an end marker.
    std::string three_percent = "%PDF-1.4\nstartxref\n1\n%%%EOF\n";
    // In the last row, byte 5 is the first character after "%PDF-", the major version.
    check({
        {"one revision", CarveKind::Pdf, trailing(text_bytes(one)), Measured{"pdf", one.size()}},
        {"two revisions", CarveKind::Pdf, trailing(text_bytes(two)), Measured{"pdf", two.size()}},
        {"update starting with xref", CarveKind::Pdf, text_bytes(xref_update), Measured{"pdf", xref_update.size()}},
        {"update opened by a comment line", CarveKind::Pdf, text_bytes(commented), Measured{"pdf", commented.size()}},
        {"comment line alone", CarveKind::Pdf, text_bytes(comment_only), Measured{"pdf", one.size()}},
        {"second marker missing", CarveKind::Pdf, text_bytes(missing_second), std::nullopt},
        {"no startxref", CarveKind::Pdf, text_bytes(no_startxref), std::nullopt},
        {"startxref not before the marker", CarveKind::Pdf, text_bytes(late_startxref), std::nullopt},
        {"three percent signs", CarveKind::Pdf, text_bytes(three_percent), std::nullopt},
        {"version not a digit", CarveKind::Pdf, with(text_bytes(one), 5, 'x'), std::nullopt},
    });
}

TEST(MeasureIsoMedia, Rules)
{
    // The builder's second argument is the payload size, and the 8 header bytes come on top: the
    // mdat box here takes 1008 bytes.
    Bytes8 movie = ftyp_box("isom");
    append(movie, iso_box("moov", 100));
    append(movie, iso_box("mdat", 1000));
    Bytes8 large_size = ftyp_box("qt  ");
    append(large_size, iso_box("moov", 40));
    // A 32-bit size of 1 means that the real size follows the type as a 64-bit number. It counts
    // the longer header of 16 bytes as well as the 500 of payload.
    append_be(large_size, 1, 4);
    append(large_size, "mdat");
    append_be(large_size, 16 + 500, 8);
    large_size.insert(large_size.end(), 500, 0);
    // Without a moov or meta box there is nothing that describes the media data, and the file is
    // refused.
    Bytes8 media_only = ftyp_box("isom");
    append(media_only, iso_box("mdat", 1000));
    Bytes8 overlong = ftyp_box("isom");
    append(overlong, iso_box("moov", 100));
    append(overlong, iso_box("mdat", 1000));
    // One byte short, so the mdat box claims more than the view holds. A box that overruns the
    // view refuses the file, unlike the malformed one below, which just ends the walk.
    const Bytes8 overlong_cut = cut(overlong, overlong.size() - 1);
    Bytes8 size_three = movie;
    // A size of 3 is smaller than the 8-byte box header and cannot be stepped over. The boxes
    // before it already make a movie, so the length up to there stands.
    append(size_three, Bytes8{0, 0, 0, 3, 'f', 'r', 'e', 'e'});
    size_three.resize(size_three.size() + 100, 0);
    // A second ftyp box is taken as the beginning of another file and not as part of this one.
    Bytes8 second_ftyp = movie;
    append(second_ftyp, ftyp_box("isom"));
    struct Brand {
        const char* brand;
        const char* extension;
    };
    // Brands have four characters, filled up with spaces. Several may share one extension, as 3gp5
    // and 3g2a do. isom and mp42 both come out as mp4.
    const Brand brands[] = {{"qt  ", "mov"},  {"M4V ", "m4v"}, {"M4A ", "m4a"},  {"3gp5", "3gp"},
                            {"3g2a", "3gp"},  {"crx ", "cr3"}, {"heic", "heic"}, {"mif1", "heic"},
                            {"avif", "avif"}, {"isom", "mp4"}, {"mp42", "mp4"}};
    std::vector<MeasureCase> cases{
        {"ftyp moov mdat then garbage", CarveKind::IsoMedia, trailing(movie), Measured{"mp4", movie.size()}},
        {"64-bit size", CarveKind::IsoMedia, large_size, Measured{"mov", large_size.size()}},
        {"ftyp and mdat only", CarveKind::IsoMedia, media_only, std::nullopt},
        {"mdat past the view", CarveKind::IsoMedia, overlong_cut, std::nullopt},
        {"second ftyp stops the walk", CarveKind::IsoMedia, second_ftyp, Measured{"mp4", movie.size()}},
        {"box of size 3 stops the walk", CarveKind::IsoMedia, size_three, Measured{"mp4", movie.size()}},
    };
    // These files have a meta box instead of moov, as still pictures do, so the rows also show
    // that meta is enough. The free box has no payload, and its 8 header bytes still count towards
    // the length.
    for (const Brand& b : brands) {
        Bytes8 file = ftyp_box(b.brand);
        append(file, iso_box("meta", 30));
        append(file, iso_box("free", 0));
        cases.push_back({b.brand, CarveKind::IsoMedia, file, Measured{b.extension, file.size()}});
    }
    check(cases);
}

TEST(MeasureZip, Rules)
{
    const Bytes8 plain = zip_file({{"a.txt", text_bytes("hello")}, {"b/c.txt", text_bytes("world")}}, "a comment");
    // The stored data opens with the signature of an end record and is long enough to hold one,
    // but its fields are filled with 0x01. The rule has to reject it and go on to the real record
    // behind it.
    Bytes8 decoy_data = text_bytes("PK\x05\x06");
    decoy_data.resize(40, 0x01);
    const Bytes8 decoy = zip_file({{"decoy.bin", decoy_data}});
    // Both marks are present, and the stored mimetype decides over the manifest.
    const Bytes8 epub = zip_file({{"mimetype", text_bytes("application/epub+zip")}, {"META-INF/MANIFEST.MF", text_bytes("x")}});
    // The third member is the compression method, and 8 is deflate. A compressed mimetype is not
    // taken into account, so the manifest makes this a JAR, and without one the next archive is a
    // plain ZIP.
    const Bytes8 deflated_epub = zip_file(
        {{"mimetype", Bytes8{0x4B, 0x2C, 0x28, 0xC8}, 8}, {"META-INF/MANIFEST.MF", text_bytes("x")}});
    const Bytes8 deflated_plain = zip_file({{"mimetype", Bytes8{0x4B, 0x2C, 0x28, 0xC8}, 8}});
    const Bytes8 xlsx = zip_file({{"[Content_Types].xml", text_bytes("<Types/>")}, {"xl/workbook.xml", text_bytes("<w/>")}});
    const Bytes8 word_only = zip_file({{"word/document.xml", text_bytes("<w/>")}});
    // The last argument replaces the entry count in the end record with 0, although the archive
    // holds one entry.
    const Bytes8 empty_count = zip_file({{"a", text_bytes("a")}}, "", 0);
    // The end record still announces a comment of 7 bytes, and after the cut only 6 are left.
    Bytes8 long_comment = zip_file({{"a", text_bytes("a")}}, "comment");
    long_comment.resize(long_comment.size() - 1);
    check({
        {"plain with comment", CarveKind::Zip, trailing(plain), Measured{"zip", plain.size()}},
        {"first end record inside stored data", CarveKind::Zip, trailing(decoy), Measured{"zip", decoy.size()}},
        {"stored epub mimetype beats manifest", CarveKind::Zip, epub, Measured{"epub", epub.size()}},
        {"deflated mimetype with manifest", CarveKind::Zip, deflated_epub, Measured{"jar", deflated_epub.size()}},
        {"deflated mimetype", CarveKind::Zip, deflated_plain, Measured{"zip", deflated_plain.size()}},
        {"content types and xl part", CarveKind::Zip, xlsx, Measured{"xlsx", xlsx.size()}},
        {"word part without content types", CarveKind::Zip, word_only, Measured{"zip", word_only.size()}},
        {"end record with 0 entries", CarveKind::Zip, empty_count, std::nullopt},
        {"comment past the view", CarveKind::Zip, long_comment, std::nullopt},
        {"cut", CarveKind::Zip, cut(plain, plain.size() - 10), std::nullopt},
    });
}

TEST(MeasureOle, Rules)
{
    // The shift is the sector size as a power of two: 9 gives 512 bytes and 12 gives 4096. Version
    // 3 goes with 9 and version 4 with 12; one row below mixes them and is refused.
    const auto build = [](std::vector<std::string> names, std::uint16_t major = 3, std::uint16_t shift = 9) {
        OleFile f;
        f.names = std::move(names);
        f.major = major;
        f.shift = shift;
        return f.build();
    };
    const Bytes8 doc = build({"WordDocument", "1Table"});
    const Bytes8 big_sectors = build({"Workbook"}, 4, 12);
    // The header itself lists 109 FAT sectors. The other 11 of these 120 must be found through a
    // DIFAT sector, and the directory name can be read only when that chain is followed.
    OleFile many;
    many.fat_sectors = 120;  // 11 beyond the header's list: one DIFAT sector
    many.names = {"PowerPoint Document"};
    const Bytes8 difat = many.build();
    OleFile forty;  // sectors 0..40 in use: FAT, directory and 39 data sectors
    forty.data_sectors = 39;
    forty.names = {"Book"};
    // The noise after the file spans more than nine sectors. The length comes from the last sector
    // the FAT marks as used: the header and sectors 0 to 40 make 42 * 512 = 21504 bytes.
    const Bytes8 forty_one = trailing(forty.build(), 5000);
    // The sector right after the header is the FAT, and FF FF FF FF marks a free entry. With
    // nothing in use, no last sector exists to measure by.
    Bytes8 free_fat = doc;
    for (std::size_t i = 0; i < 512; ++i) free_fat[512 + i] = 0xFF;
    // The expected 5 * 512 is the header plus the four sectors of the builder's small file.
    // FileHeader needs DocInfo or BodyText beside it to mean HWP, in whichever order they are
    // listed. Bytes 28 and 44 belong to the byte-order mark and to the count of FAT sectors.
    check({
        {"doc", CarveKind::Ole, trailing(doc), Measured{"doc", doc.size()}},
        {"xls, 4096-byte sectors", CarveKind::Ole, big_sectors, Measured{"xls", big_sectors.size()}},
        {"ppt through a DIFAT sector", CarveKind::Ole, difat, Measured{"ppt", difat.size()}},
        {"last used sector 40", CarveKind::Ole, forty_one, Measured{"xls", 42 * 512}},
        {"FileHeader and BodyText", CarveKind::Ole, build({"FileHeader", "BodyText"}), Measured{"hwp", 5 * 512}},
        {"FileHeader and DocInfo", CarveKind::Ole, build({"DocInfo", "FileHeader"}), Measured{"hwp", 5 * 512}},
        {"FileHeader alone", CarveKind::Ole, build({"FileHeader"}), Measured{"ole", 5 * 512}},
        {"names compare exactly", CarveKind::Ole, build({"worddocument"}), Measured{"ole", 5 * 512}},
        {"version 3 with 4096-byte sectors", CarveKind::Ole, build({"WordDocument"}, 3, 12), std::nullopt},
        {"byte-order mark", CarveKind::Ole, with(doc, 28, 0xFF), std::nullopt},
        {"no FAT sectors", CarveKind::Ole, with(doc, 44, 0), std::nullopt},
        {"FAT all free", CarveKind::Ole, free_fat, std::nullopt},
        {"cut", CarveKind::Ole, cut(doc, doc.size() - 1), std::nullopt},
    });
}

TEST(MeasureTiff, Rules)
{
    // The first argument selects little-endian "II" when true and big-endian "MM" when false. The
    // strip in these files ends at 300, so that is the expected length even with noise behind it.
    const Bytes8 tif = tiff_file(true);
    const Bytes8 nef = tiff_file(true, "NIKON CORPORATION");
    const Bytes8 arw = tiff_file(false, "SONY");
    const Bytes8 dng = tiff_file(false, "Canon", true);
    Bytes8 cr2 = tiff_file(true, "Canon");
    // Canon puts "CR" at 8, so its first directory sits further on.
    {
        TiffWriter w{true, 300};
        // Byte 4 holds the offset of the first directory, moved to 16 to make room for "CR" at 8.
        // The maker is NIKON on purpose, to show that "CR" decides over it.
        w.u32(4, 16).text(8, "CR\x02\x00").text(150, "NIKON");
        // An entry is tag, type, count and value. Tags 256 and 257 are the picture size, 271 is
        // the maker; the strip starts at 200 (273) and has 100 bytes (279), so it ends at 300.
        w.directory(16, {{256, 3, 1, 1}, {257, 3, 1, 1}, {271, 2, 6, 150}, {273, 4, 1, 200}, {279, 4, 1, 100}});
        cr2 = w.bytes();
    }
    // The directories at 8 and 100 name each other as the next one. The walk has to notice that it
    // has been there and still give the length.
    TiffWriter looped{true, 300};
    looped.directory(8, {{256, 3, 1, 1}, {273, 4, 1, 200}, {279, 4, 1, 100}}, 100);
    looped.directory(100, {{257, 3, 1, 1}}, 8);
    // A directory of one entry takes 2 + 12 + 4 = 18 bytes and is placed every 20. This chain has
    // one more than the 64 that are allowed.
    TiffWriter chain{true, 66 * 20 + 100};
    for (std::uint32_t i = 0; i < 65; ++i) chain.directory(8 + 20 * i, {{256, 3, 1, 1}}, i + 1 < 65 ? 8 + 20 * (i + 1) : 0);
    // No strips here, so the length comes from the directories: the last one starts at 8 + 20 * 63
    // = 1268 and ends at 1286.
    TiffWriter sixty_four{true, 66 * 20 + 100};
    for (std::uint32_t i = 0; i < 64; ++i) sixty_four.directory(8 + 20 * i, {{256, 3, 1, 1}}, i + 1 < 64 ? 8 + 20 * (i + 1) : 0);
    TiffWriter no_size{true, 300};
    no_size.directory(8, {{273, 4, 1, 200}, {279, 4, 1, 100}});
    TiffWriter exif{true, 600};  // an EXIF directory holds the strip that ends the file
    // Tag 34665 points to the EXIF directory at 100, whose strip ends at 400 + 200 = 600. Ignoring
    // that directory would give a length that is too short.
    exif.directory(8, {{256, 3, 1, 1}, {34665, 4, 1, 100}});
    exif.directory(100, {{273, 4, 1, 400}, {279, 4, 1, 200}});
    // Type 5 is RATIONAL, a fraction, which makes no sense as a file offset.
    TiffWriter bad_type{true, 300};
    bad_type.directory(8, {{256, 3, 1, 1}, {273, 5, 1, 200}, {279, 4, 1, 100}});
    TiffWriter strips{true, 400};  // three strips through value arrays
    // Three values do not fit the 4 bytes inside an entry, so the entry holds the offset of an
    // array: 32-bit offsets at 100 and 16-bit counts at 120.
    strips.directory(8, {{256, 3, 1, 1}, {273, 4, 3, 100}, {279, 3, 3, 120}});
    // The strips end at 210, 390 and 270. The furthest end counts, which is neither the last in
    // the list nor the last offset plus the last count by chance.
    strips.u32(100, 200).u32(104, 300).u32(108, 250).u16(120, 10).u16(122, 90).u16(124, 20);
    TiffWriter panasonic{true, 300};  // sensor width and height (tags 2, 3) instead of 256, 257
    panasonic.directory(8, {{2, 3, 1, 10}, {3, 3, 1, 10}, {273, 4, 1, 200}, {279, 4, 1, 100}});
    // Tags 513 and 514 give the offset and length of an embedded JPEG, which ends the file at 600
    // + 100 = 700.
    TiffWriter thumbnail{false, 700};
    thumbnail.directory(8, {{257, 3, 1, 1}, {513, 4, 1, 600}, {514, 4, 1, 100}});
    // The changed bytes follow the layout of a little-endian file: 4 is the low byte of the first
    // directory's offset, which would then lie inside the 8-byte header; 8 is the low byte of the
    // entry count; 12 is the type of the first entry, where 14 is undefined. Bytes 2 and 3 are the
    // magic number, and replacing it turns the same structure into an Olympus or Panasonic raw.
    check({
        {"tif", CarveKind::Tiff, trailing(tif), Measured{"tif", 300}},
        {"NIKON CORPORATION is nef", CarveKind::Tiff, nef, Measured{"nef", 300}},
        {"SONY is arw", CarveKind::Tiff, arw, Measured{"arw", 300}},
        {"DNG version", CarveKind::Tiff, dng, Measured{"dng", 300}},
        {"CR at 8 whatever the make", CarveKind::Tiff, cr2, Measured{"cr2", 300}},
        {"chain looping back", CarveKind::Tiff, looped.bytes(), Measured{"tif", 300}},
        {"64 directories", CarveKind::Tiff, sixty_four.bytes(), Measured{"tif", 8 + 20 * 63 + 18}},
        {"65 directories", CarveKind::Tiff, chain.bytes(), std::nullopt},
        {"no image size", CarveKind::Tiff, no_size.bytes(), std::nullopt},
        {"strip past the view", CarveKind::Tiff, cut(tif, 299), std::nullopt},
        {"EXIF directory", CarveKind::Tiff, exif.bytes(), Measured{"tif", 600}},
        {"strip offsets of RATIONAL type", CarveKind::Tiff, bad_type.bytes(), std::nullopt},
        {"strip arrays", CarveKind::Tiff, strips.bytes(), Measured{"tif", 390}},
        {"thumbnail", CarveKind::Tiff, thumbnail.bytes(), Measured{"tif", 700}},
        {"directory at 4", CarveKind::Tiff, with(tif, 4, 4), std::nullopt},
        {"zero entries", CarveKind::Tiff, with(tif, 8, 0), std::nullopt},
        {"invalid type", CarveKind::Tiff, with(tif, 12, 14), std::nullopt},
        {"IIRO is orf", CarveKind::Tiff, with(with(tif, 2, 'R'), 3, 'O'), Measured{"orf", 300}},
        {"MMOR is orf whatever the make", CarveKind::Tiff, with(with(arw, 2, 'O'), 3, 'R'), Measured{"orf", 300}},
        {"IIU with sensor size tags is rw2", CarveKind::Tiff, with(with(panasonic.bytes(), 2, 'U'), 3, 0), Measured{"rw2", 300}},
        {"sensor size tags in a plain TIFF", CarveKind::Tiff, panasonic.bytes(), std::nullopt},
    });
}

TEST(MeasureStreams, Rules)
{
    // A tag header of 10 bytes whose last four give the size of the rest, 20. The tag therefore
    // takes 30 bytes in all.
    const Bytes8 id3 = [] {
        Bytes8 tag = text_bytes("ID3\x03");
        append(tag, Bytes8{0, 0, 0, 0, 0, 20});
        tag.resize(30, 0);
        return tag;
    }();
    // Four frames and then two of another sample rate. The stream ends where the rate changes,
    // after 4 * 417 = 1668 bytes, and four frames are just enough to be accepted.
    Bytes8 rate_change = mp3_frames(4);
    append(rate_change, mp3_frames(2, true));
    Bytes8 tagged = id3;
    append(tagged, mp3_frames(4));
    append(tagged, "TAG");
    // "TAG" and 125 bytes make the 128 of an ID3v1 tag. When the last byte is cut, the tag no
    // longer counts and the length falls back to 30 + 1668.
    tagged.resize(tagged.size() + 125, 0x20);
    Bytes8 five = mp3_frames(5);

    Bytes8 avi = riff_file("AVI ", {riff_chunk("LIST", 40), riff_chunk("idx1", 16)});
    // A long AVI goes on in further RIFF lists of type AVIX, and these belong to the same file.
    append(avi, riff_file("AVIX", {riff_chunk("LIST", 100)}));
    // RIFF pads odd chunks to an even length. The final argument leaves the pad byte out after
    // these 11 bytes, and the file must still be accepted.
    const Bytes8 odd = riff_file("WAVE", {riff_chunk("fmt ", 16), riff_chunk("data", 11, false)});
    Bytes8 overrun = riff_file("WAVE", {riff_chunk("fmt ", 16), riff_chunk("data", 40)});
    // The 40 payload bytes come last and the 4-byte size stands before them, so the low byte of
    // the little-endian size is 44 from the end.
    overrun[overrun.size() - 44] = 60;  // the data chunk claims 60 bytes of the list's 40

    // The arguments are the page flags, the stream's serial number, the page number and a size.
    // Flag 2 marks the first page of a stream and 4 its last. Streams 7 and 9 are interleaved, and
    // the file ends when both have ended.
    Bytes8 two_streams = ogg_page(2, 7, 0, 30);
    append(two_streams, ogg_page(2, 9, 0, 30));
    append(two_streams, ogg_page(0, 7, 1, 600));
    append(two_streams, ogg_page(4, 9, 1, 50));
    append(two_streams, ogg_page(4, 7, 2, 50));
    Bytes8 bad_crc = two_streams;
    // Flips one bit 40 bytes past the first page, so a page that follows no longer matches its
    // stored CRC.
    bad_crc[ogg_page(2, 7, 0, 30).size() + 40] ^= 1;
    // Stream 8 appears without a first page of its own.
    Bytes8 stranger = ogg_page(2, 7, 0, 30);
    append(stranger, ogg_page(4, 8, 1, 30));
    // Stream 9 ends but stream 7 does not, so the end of the file is unknown and it is refused.
    Bytes8 half_ended = ogg_page(2, 7, 0, 30);
    append(half_ended, ogg_page(2, 9, 0, 30));
    append(half_ended, ogg_page(4, 9, 1, 30));

    const Bytes8 segment_id{0x18, 0x53, 0x80, 0x67};
    const Bytes8 info = ebml({0x15, 0x49, 0xA9, 0x66}, Bytes8(20, 1));
    const Bytes8 cluster = ebml({0x1F, 0x43, 0xB6, 0x75}, Bytes8(300, 2));
    Bytes8 children = info;
    append(children, cluster);
    Bytes8 mkv = ebml_header("matroska");
    append(mkv, ebml(segment_id, children));
    Bytes8 unsized = ebml_header("webm");
    // The last argument writes the segment with an unknown size, as live recordings have it. Its
    // end then has to be found from the elements inside.
    append(unsized, ebml(segment_id, children, true));
    // Noted before the stray element is added: the file ends where an element begins that cannot
    // belong to a segment.
    const std::size_t unsized_end = unsized.size();
    append(unsized, Bytes8{0x42, 0x42, 0x80});  // not a segment child
    Bytes8 overrunning = mkv;
    // The cluster's 300 bytes end the file, so the byte before them is the lowest byte of its
    // size. Raising it from 0x2C to 0xFF turns 300 into 511, more than the segment holds.
    overrunning[overrunning.size() - 300 - 1] = 0xFF;  // the cluster's last size byte
    Bytes8 no_cluster = ebml_header("matroska");
    append(no_cluster, ebml(segment_id, info));
    // The structure is complete; just the document type is neither matroska nor webm.
    Bytes8 other_type = ebml_header("avi");
    append(other_type, ebml(segment_id, children));

    Bytes8 ps = ps_pack();
    append(ps, ps_pack());
    append(ps, ps_pack());
    // The program end code. Its four bytes count towards the length, and the MPEG-1 stream below
    // shows that a stream may also stop without one.
    append(ps, Bytes8{0, 0, 1, 0xB9});
    Bytes8 mpeg1 = ps_pack(false);
    append(mpeg1, ps_pack(false));
    Bytes8 one_pack = ps_pack();
    append(one_pack, Bytes8{0, 0, 1, 0xB9});

    // Some rows fix the smallest accepted amount: 16 transport packets pass and 15 do not. For
    // QuickTime, moov and mdat take 58 + 88 = 146 bytes; in the last row wide and moov take 8 + 58
    // = 66, and the ftyp box after them begins another file.
    check({
        {"MP3 stops at a frame of another rate", CarveKind::Mp3, rate_change, Measured{"mp3", 4 * 417}},
        {"MP3 of three frames", CarveKind::Mp3, mp3_frames(3), std::nullopt},
        {"MP3 with ID3v2 and ID3v1", CarveKind::Mp3, trailing(tagged), Measured{"mp3", tagged.size()}},
        {"MP3 with ID3v1 cut", CarveKind::Mp3, cut(tagged, tagged.size() - 1), Measured{"mp3", 30 + 4 * 417}},
        {"MP3 last frame cut", CarveKind::Mp3, cut(five, five.size() - 1), Measured{"mp3", 4 * 417}},
        {"AVI with an extension list", CarveKind::Riff, trailing(avi), Measured{"avi", avi.size()}},
        {"WAV without a data chunk", CarveKind::Riff, riff_file("WAVE", {riff_chunk("fmt ", 16)}), std::nullopt},
        {"WAV with an odd last chunk unpadded", CarveKind::Riff, trailing(odd), Measured{"wav", odd.size()}},
        {"WAV chunk overrunning its list", CarveKind::Riff, overrun, std::nullopt},
        {"WebP without an image chunk first", CarveKind::Riff, riff_file("WEBP", {riff_chunk("EXIF", 10)}), std::nullopt},
        {"Ogg of two streams", CarveKind::Ogg, trailing(two_streams), Measured{"ogg", two_streams.size()}},
        {"Ogg page with a wrong CRC", CarveKind::Ogg, bad_crc, std::nullopt},
        {"Ogg page of a stream never begun", CarveKind::Ogg, stranger, std::nullopt},
        {"Ogg with one stream not ended", CarveKind::Ogg, trailing(half_ended), std::nullopt},
        {"Matroska", CarveKind::Matroska, trailing(mkv), Measured{"mkv", mkv.size()}},
        {"WebM of unknown size", CarveKind::Matroska, trailing(unsized), Measured{"webm", unsized_end}},
        {"cluster overrunning the segment", CarveKind::Matroska, overrunning, std::nullopt},
        {"segment without a cluster", CarveKind::Matroska, no_cluster, std::nullopt},
        {"doc type avi", CarveKind::Matroska, other_type, std::nullopt},
        {"16 packets", CarveKind::MpegTs, trailing(ts_packets(16)), Measured{"m2t", 16 * 188}},
        {"15 packets", CarveKind::MpegTs, trailing(ts_packets(15)), std::nullopt},
        {"20 timed packets", CarveKind::MpegTs, trailing(ts_packets(20, true)), Measured{"mts", 20 * 192}},
        {"program stream with an end code", CarveKind::MpegPs, trailing(ps), Measured{"mpg", ps.size()}},
        {"MPEG-1 program stream without an end code", CarveKind::MpegPs, trailing(mpeg1), Measured{"mpg", mpeg1.size()}},
        {"program stream of three packets", CarveKind::MpegPs, one_pack, std::nullopt},
        {"QuickTime moov and mdat", CarveKind::QuickTime, trailing(concat(iso_box("moov", 50), iso_box("mdat", 80))),
         Measured{"mov", 146}},
        {"QuickTime mdat alone", CarveKind::QuickTime, iso_box("mdat", 80), std::nullopt},
        {"QuickTime stops at an ftyp", CarveKind::QuickTime,
         concat(concat(iso_box("wide", 0), iso_box("moov", 50)), ftyp_box("qt  ")), Measured{"mov", 66}},
    });
}

// ---- Carver ------------------------------------------------------------------

TEST(Carver, FeedRules)
{
    const Bytes8 jpeg = jpeg_file();
    const Bytes8 png = png_file(Bytes8(6000, 1));
    const Bytes8 pdf = text_bytes(pdf_file());
    // Each file is placed to test one rule about position or cluster state. With 4 KiB clusters
    // the offsets are clusters 1, 4, 6 and 8, and the last JPEG starts 100 bytes into cluster 10.
    ImageBuilder image{64 * 1024};
    image.bytes_at(4096, png);  // spans 4096..7231: clusters 1 and 2 (4 KiB clusters from 0)
    image.bytes_at(16384, jpeg);
    image.bytes_at(24576, tiff_file(true, "", true));
    image.bytes_at(32768, pdf);
    image.bytes_at(40960 + 100, jpeg);  // not at a candidate position
    MemSource source = image.build();

    // The predicate answers true for a free cluster, so clusters 1 and 5 are the ones in use.
    const auto allocated_cluster_1 = [](std::uint64_t at) { return at / 4096 != 1 && at / 4096 != 5; };
    // The arguments are the source, the first candidate position, the step between candidates and
    // the end that a measurement may not pass.
    Carver carver{source, 0, 4096, source.size()};
    // Two feeds split at 16384 + 8: the JPEG's first 16 bytes straddle them.
    const auto& bytes = source.bytes();
    carver.feed(0, std::span{bytes}.first(16384 + 8), allocated_cluster_1);
    // Continues exactly where the first feed ended. The JPEG at 16384 had 8 bytes in the first
    // feed and has the rest in this one, and it is not found, although the second carver below
    // finds it when it is fed whole. A caller has to keep a candidate's first 16 bytes within one
    // feed.
    carver.feed(16384 + 8, std::span{bytes}.subspan(16384 + 8), allocated_cluster_1);
    const std::vector<FoundFile>& found = carver.found();
    // The DNG and the PDF are left. The PNG starts in a used cluster, the first JPEG straddles the
    // feeds, and the second one is not on a candidate position.
    ASSERT_EQ(found.size(), 2u);
    // The PNG starts in cluster 1, which is allocated: not tried at all.
    EXPECT_EQ(found[0].path, "_carved/dng/000000006000.dng");
    // The 300 bytes of this file lie in a free cluster, so the lower grade does not come from the
    // allocation state.
    EXPECT_EQ(found[0].quality, Quality::uncertain);
    // The name is the file's offset on the disk as 12 hex digits: 32768 is 0x8000.
    EXPECT_EQ(found[1].path, "_carved/pdf/000000008000.pdf");
    EXPECT_EQ(found[1].quality, Quality::good);
    EXPECT_EQ(found[1].size, pdf.size());
    // A carved file is one unbroken run from its first byte, as nothing tells where fragments
    // would lie. For the same reason it has no modification time.
    EXPECT_EQ(found[1].extents, (std::vector<Extent>{{32768, pdf.size()}}));
    EXPECT_EQ(found[1].origin, Origin::carved);
    EXPECT_EQ(found[1].modified, std::nullopt);

    // With the PNG's start free but its second cluster allocated it is uncertain.
    const auto allocated_cluster_2 = [](std::uint64_t at) { return at / 4096 != 2; };
    Carver second{source, 0, 4096, source.size()};
    // Everything in a single feed, so no head is split.
    second.feed(0, bytes, allocated_cluster_2);
    // At least two, because further files in the image follow; the checks look at the first two,
    // which come in disk order.
    ASSERT_GE(second.found().size(), 2u);
    EXPECT_EQ(second.found()[0].path, "_carved/png/000000001000.png");
    // Just the first cluster decides whether a position is tried. A used cluster further on lowers
    // the grade instead.
    EXPECT_EQ(second.found()[0].quality, Quality::uncertain);
    EXPECT_EQ(second.found()[1].path, "_carved/jpg/000000004000.jpg");
    EXPECT_EQ(second.found()[1].quality, Quality::good);
}

TEST(Carver, StartStepAndEnd)
{
    const Bytes8 jpeg = jpeg_file();
    ImageBuilder image{32768};
    image.bytes_at(1000, jpeg);
    image.bytes_at(8000, jpeg);
    image.bytes_at(20000, jpeg);
    MemSource source = image.build();
    const auto free = [](std::uint64_t) { return true; };
    // Candidates at 1000 + k * 7000: 1000, 8000, 15000, 22000; the one at
    // 20000 is not a candidate. A step of 0 becomes 1.
    Carver carver{source, 1000, 7000, 1000000};
    carver.feed(0, source.bytes(), free);
    // The JPEG at 20000 lies between the candidates 15000 and 22000 and is missed.
    ASSERT_EQ(carver.found().size(), 2u);
    EXPECT_EQ(carver.found()[1].extents.front().offset, 8000u);

    // The measurement may not run past end.
    Carver short_end{source, 8000, 0, 8000 + jpeg.size() - 1};
    short_end.feed(0, source.bytes(), free);
    EXPECT_TRUE(short_end.found().empty());
    // Starts 10 bytes early with a step of 1, so the JPEG at 8000 is reached by walking byte by
    // byte. The end is exclusive: it equals the last byte's position plus one and is accepted,
    // while one byte less above meant a refusal. 8000 is 0x1f40.
    Carver exact_end{source, 7990, 0, 8000 + jpeg.size()};
    exact_end.feed(0, source.bytes(), free);
    ASSERT_EQ(exact_end.found().size(), 1u);
    EXPECT_EQ(exact_end.found()[0].path, "_carved/jpg/000000001f40.jpg");
}

TEST(Carver, NestedFilesAreSkipped)
{
    const Bytes8 jpeg = jpeg_file();
    // A JPEG stored inside a ZIP, at a sector boundary inside it.
    const std::string name = std::string(512 - 30 - 4, 'n') + ".jpg";
    // The size without a comment gives the padding: a remainder of 500 needs 12 characters. The
    // outer remainder turns a full 512 into 0 when the size already fits.
    const std::size_t unpadded = zip_file({{name, jpeg}}).size();
    // A comment pads the archive to whole sectors, so the next candidate is its end.
    const Bytes8 zip_head = zip_file({{name, jpeg}}, std::string((512 - unpadded % 512) % 512, 'c'));
    // Confirms what the test rests on: a local header has 30 bytes and the name 478 + 4 = 482, so
    // the JPEG begins at 512, on a candidate position. If it lay elsewhere, the carver would miss
    // it anyway and the test would show nothing.
    ASSERT_EQ(find_bytes(zip_head, "\xFF\xD8\xFF"), 512u);
    ASSERT_EQ(zip_head.size() % 512, 0u);
    ImageBuilder image{64 * 1024};
    image.bytes_at(0, zip_head);
    const std::uint64_t aligned = zip_head.size();
    // A second JPEG directly behind the archive checks that the search resumes at its end and not
    // a step later.
    image.bytes_at(aligned, jpeg);
    MemSource source = image.build();
    const std::vector<FoundFile> files = carve_raw(source, 0, source.size());
    // Two and not three: the JPEG inside the archive is not listed.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, "_carved/zip/000000000000.zip");
    EXPECT_EQ(files[0].size, zip_head.size());
    EXPECT_EQ(files[1].extents.front().offset, aligned);
}

// ---- Merge -----------------------------------------------------------------

FoundFile metadata_file(std::vector<Extent> extents)
{
    FoundFile f;
    f.path = "DCIM/a.jpg";
    // A hole has no bytes on the disk, so its length is not counted.
    for (const Extent& e : extents) f.size += e.offset == Extent::no_data ? 0 : e.length;
    f.extents = std::move(extents);
    return f;
}

// A carved file of 10 bytes. The merge compares its first byte with the ranges of the metadata
// files, so the offset is what a case varies.
FoundFile carved_at(std::uint64_t offset)
{
    FoundFile f;
    f.path = "_carved/jpg/x.jpg";
    f.size = 10;
    f.extents = {{offset, 10}};
    f.origin = Origin::carved;
    return f;
}

TEST(MergeCarved, KeepsWhatNoMetadataFileHolds)
{
    // The first file holds bytes 1000 to 1499. Its hole and its empty extent at 3000 cover nothing
    // on the disk. The second file holds 8000 to 8099.
    std::vector<FoundFile> found{metadata_file({{1000, 500}, {Extent::no_data, 4096}, {3000, 0}}), metadata_file({{8000, 100}})};
    FoundFile no_extents = carved_at(0);
    no_extents.extents.clear();
    // 1499, 1000 and 8050 fall inside a range and are dropped. 1500 is one past the end. 999 is
    // kept although its later bytes overlap, because the first byte decides. The last offset lies
    // near the top of the 64-bit range, where careless sums would wrap.
    std::vector<FoundFile> carved{carved_at(1499), carved_at(1500), carved_at(999), carved_at(1000),
                                  carved_at(3000), carved_at(8050), no_extents,     carved_at(UINT64_MAX - 20)};
    merge_carved(found, carved);
    std::vector<std::uint64_t> kept;
    // Starts at 2 because the two metadata files stay in front and the kept files are appended in
    // their order. The number 1 stands for the file without extents.
    for (std::size_t i = 2; i < found.size(); ++i) kept.push_back(found[i].extents.empty() ? 1 : found[i].extents[0].offset);
    EXPECT_EQ(kept, (std::vector<std::uint64_t>{1500, 999, 3000, 1, UINT64_MAX - 20}));
}

TEST(MergeCarved, OnlyTheEightNearestRangesAreExamined)
{
    // A long extent, then short ranges starting inside it.
    const auto build = [](int short_ranges) {
        std::vector<FoundFile> found{metadata_file({{0, 1000000}})};
        // The short ranges start at 1000, 1010, 1020 and so on with 5 bytes each, so none of them
        // covers 500000, but all start nearer to it than the long extent does.
        for (int i = 0; i < short_ranges; ++i) found.push_back(metadata_file({{1000 + 10 * std::uint64_t(i), 5}}));
        merge_carved(found, {carved_at(500000)});
        // True when the carved file was kept: the long file, the short ones and one more.
        return found.size() == static_cast<std::size_t>(short_ranges) + 2;
    };
    // Ranges are looked at backwards from the carved offset. With 7 short ones the long extent is
    // the eighth and hides the file; with 8 it is the ninth and is no longer reached, so the
    // carved file stays as a duplicate. This bounds the work per file.
    EXPECT_FALSE(build(7));  // the long extent is among the eight nearest: dropped
    EXPECT_TRUE(build(8));
    EXPECT_TRUE(build(20));
}

// A metadata file over a carved file's first byte hides it only when its own
// bytes may be right: graded damaged or uncertain, it must pass its content
// check; graded good, it must not fail it (and is graded damaged when it does).
TEST(MergeCarved, WithTheSourceOnlyFilesThatMayBeRightHideCarvedOnes)
{
    const Bytes8 jpeg = jpeg_file();
    ImageBuilder image{65536};
    // The picture starts at 32768, and it is what the carved file in each row describes.
    image.bytes_at(32768, jpeg);
    MemSource source = image.build();
    const std::uint64_t at = 32768;
    struct Case {
        const char* name;
        const char* path;
        Extent extent;  // the metadata file's one extent, covering the carved start
        Quality quality;
        bool carved_kept;
        // Expected after the merge, which may change the grade of a metadata file as well as drop
        // carved ones.
        Quality quality_after;
    };
    // "Placed wrongly" is an extent that begins 4096 bytes before the picture: it covers the
    // carved start, but its own first bytes are not those of a JPEG, so the check by name fails. A
    // .txt name has no check, and then the grade decides alone: good hides the carved file and
    // damaged does not. An overwritten file hides it whatever its content.
    const Case cases[] = {
        {"good over the same bytes", "a.jpg", {at, jpeg.size()}, Quality::good, false, Quality::good},
        {"good placed wrongly", "a.jpg", {at - 4096, 8192}, Quality::good, true, Quality::damaged},
        {"good, no check by its name", "a.txt", {at - 4096, 8192}, Quality::good, false, Quality::good},
        {"uncertain over the same bytes", "a.jpg", {at, jpeg.size()}, Quality::uncertain, false, Quality::uncertain},
        {"uncertain placed wrongly", "a.jpg", {at - 4096, 8192}, Quality::uncertain, true, Quality::uncertain},
        {"damaged placed wrongly", "a.jpg", {at - 4096, 8192}, Quality::damaged, true, Quality::damaged},
        {"damaged, no check by its name", "a.txt", {at - 4096, 8192}, Quality::damaged, true, Quality::damaged},
        {"overwritten placed wrongly", "a.jpg", {at - 4096, 8192}, Quality::overwritten, false, Quality::overwritten},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FoundFile metadata = metadata_file({c.extent});
        metadata.path = c.path;
        metadata.quality = c.quality;
        FoundFile carved = carved_at(at);
        // The helper's 10 bytes are replaced by the real size and extent of the picture.
        carved.size = jpeg.size();
        carved.extents = {{at, jpeg.size()}};
        std::vector<FoundFile> found{metadata};
        // The overload with the source can read the contents; the one without it goes by position
        // alone.
        merge_carved(source, found, {carved});
        // The metadata file stays at index 0 in either case; just the carved one may be missing.
        EXPECT_EQ(found.size(), c.carved_kept ? 2u : 1u);
        EXPECT_EQ(found[0].quality, c.quality_after);
    }
}

// ---- Format check --------------------------------------------------------------

TEST(PassesFormatCheck, ByNameAndContent)
{
    const Bytes8 jpeg = jpeg_file();
    const Bytes8 zip = zip_file({{"a.txt", text_bytes("hello")}});
    ImageBuilder image{16384};
    // The JPEG is split over two places, so a check that read on from the first extent alone would
    // fail after 100 bytes.
    image.bytes_at(0, Bytes8(jpeg.begin(), jpeg.begin() + 100));
    image.bytes_at(4096, Bytes8(jpeg.begin() + 100, jpeg.end()));
    image.bytes_at(8192, zip);
    const Bytes8 compound = OleFile{}.build();
    image.bytes_at(12288, compound);
    MemSource source = image.build();
    const auto file = [](std::string path, std::vector<Extent> extents, std::uint64_t size) {
        FoundFile f;
        f.path = std::move(path);
        f.extents = std::move(extents);
        f.size = size;
        return f;
    };
    // The two pieces in file order, which together give the exact size of the picture.
    const std::vector<Extent> fragments{{0, 100}, {4096, jpeg.size() - 100}};
    struct Case {
        const char* name;
        FoundFile file;
        // Empty when the name has no format to check against, which is different from false, a
        // check that failed.
        std::optional<bool> expected;
    };
    // The content must be of the kind the name stands for, not give the same extension: a plain
    // ZIP passes as .docx. It may end before the recorded size, but not after it. An Office name
    // also accepts a compound file, since encrypted documents are stored that way, while .zip does
    // not. The extension is taken from the last path component, so the dot in docs.d gives README
    // none.
    const Case cases[] = {
        {"complete fragmented JPEG", file("DCIM/photo.JPG", fragments, jpeg.size()), true},
        {"cut before its end", file("DCIM/photo.JPG", fragments, jpeg.size() - 1), false},
        {"a name made of a dot and jpg", file("x/.jpg", fragments, jpeg.size()), true},
        {"valid ZIP named docx", file("report.docx", {{8192, zip.size()}}, zip.size()), true},
        {"content ends before the size", file("a.zip", {{8192, 4096}}, 4096), true},
        {"JPEG named png", file("a.png", fragments, jpeg.size()), false},
        {"extent beyond the disk", file("a.jpg", {{16000, 1000}}, 1000), false},
        {"hole only", file("a.jpg", {{Extent::no_data, 1000}}, 1000), false},
        {"encrypted OOXML: a compound file named XLSX", file("book.XLSX", {{12288, compound.size()}}, compound.size()), true},
        {"compound file named zip", file("a.zip", {{12288, compound.size()}}, compound.size()), false},
        {"compound file named docx, cut", file("a.docx", {{12288, compound.size()}}, compound.size() - 1), false},
        {"notes.txt", file("notes.txt", fragments, jpeg.size()), std::nullopt},
        {"README", file("docs.d/README", fragments, jpeg.size()), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The content is read through the file's extents on the image, so an extent past the end
        // of the disk or a mere hole counts as a failed check and not as an unknown format.
        EXPECT_EQ(passes_format_check(source, c.file), c.expected);
    }
}

}  // namespace
}  // namespace qv
