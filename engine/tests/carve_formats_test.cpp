// Measurement and raw carving on real files made by the real tools.
#include "carve.h"
#include "carve_samples.h"
#include "support.h"

#include <algorithm>

namespace qv {
namespace {

using namespace test;

std::optional<Measured> measure_bytes(CarveKind kind, const Bytes8& bytes)
{
    MemSource source{bytes};
    Window window{source, 0, bytes.size()};
    Reader reader{window};
    return measure(kind, reader);
}

std::size_t last_of(const Bytes8& bytes, std::size_t before, const std::string& needle)
{
    const Bytes8 pattern = text_bytes(needle);
    const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(before);
    const auto it = std::find_end(bytes.begin(), end, pattern.begin(), pattern.end());
    return it == end ? std::string::npos : static_cast<std::size_t>(it - bytes.begin());
}

// The file shortened so that its structure ends one byte early. A PDF may
// lose its final line end without harm, so it is cut inside its last marker.
Bytes8 one_short(const Sample& s)
{
    std::size_t keep = s.length - 1;
    if (s.kind == CarveKind::Pdf) keep = last_of(s.bytes, s.length, "%%EOF") + 4;
    return Bytes8(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(keep));
}

// Streams that end where their chain of frames or packets stops: cut short,
// they are measured to their last whole frame or packet.
bool ends_where_chain_stops(CarveKind kind)
{
    return kind == CarveKind::Mp3 || kind == CarveKind::MpegTs || kind == CarveKind::MpegPs;
}

// One structural byte changed where the kind's rule must fail.
Bytes8 broken(const Sample& s)
{
    Bytes8 b = s.bytes;
    switch (s.kind) {
    case CarveKind::Jpeg: b[1] = 0xD9; break;  // no SOI
    case CarveKind::Png: b[16] ^= 0x01; break;  // IHDR data no longer matches its CRC
    case CarveKind::Gif: b[s.length - 1] = 0x00; break;  // trailer
    case CarveKind::Pdf: b[last_of(b, s.length, "%%EOF") + 4] = 'X'; break;
    case CarveKind::IsoMedia: b[7] = 'q'; break;  // "ftyq"
    case CarveKind::Zip: {
        const std::size_t end = last_of(b, s.length, "PK\x05\x06");
        const std::size_t directory = b[end + 16] | (b[end + 17] << 8) | (b[end + 18] << 16) | (std::size_t{b[end + 19]} << 24);
        b[directory + 2] = 0;  // central directory signature
        break;
    }
    case CarveKind::Ole: b[28] = 0xFF; break;  // byte-order mark
    case CarveKind::Tiff:
        std::fill(b.begin() + 4, b.begin() + 8, 0);  // first directory at 4
        b[b[0] == 'I' ? 4 : 7] = 4;
        break;
    case CarveKind::QuickTime: b[7] = 'q'; break;  // "wide" or "moov" no longer a box type
    case CarveKind::Riff: b[12] = 0x01; break;  // first chunk id not a name
    case CarveKind::Mp3:
        if (b[0] == 'I')
            b[3] = 9;  // ID3 version
        else
            b[1] = 0xFF;  // layer I
        break;
    case CarveKind::Flac: b[4] = 0x01; break;  // first block not STREAMINFO
    case CarveKind::Ogg: b[22] ^= 0x01; break;  // first page CRC
    case CarveKind::Matroska: b[last_of(b, 64, "\x18\x53\x80\x67")] = 0x19; break;  // Segment id
    case CarveKind::MpegTs: b[b[0] == 0x47 ? 188 : 196] = 0x48; break;  // second sync byte
    case CarveKind::MpegPs: b[4] = 0x00; break;  // pack header version bits
    case CarveKind::Bmp: b[26] = 2; break;  // planes
    case CarveKind::SevenZip: b[8] ^= 0x01; break;  // start header CRC
    case CarveKind::Sqlite: b[21] = 65; break;  // payload fraction
    case CarveKind::Raf: b[148] = 0x00; break;  // embedded preview not a JPEG
    case CarveKind::Mrw: b[8 + 8 + 18] = 0x41; break;  // storage method
    case CarveKind::Gzip: b[s.length - 1] ^= 0x01; break;  // trailer's size
    }
    return b;
}

TEST(RealFiles, MeasureTheirLengthAndSubFormat)
{
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        ASSERT_GT(s.bytes.size(), 16u);
        EXPECT_EQ(identify(std::span{s.bytes}.first(16)), s.kind);
        EXPECT_EQ(measure_bytes(s.kind, s.bytes), (Measured{s.extension, s.length}));
        const Bytes8 cut = one_short(s);
        if (ends_where_chain_stops(s.kind)) {
            const auto measured = measure_bytes(s.kind, cut);
            ASSERT_TRUE(measured.has_value());
            EXPECT_LT(measured->length, cut.size());
        } else {
            EXPECT_EQ(measure_bytes(s.kind, cut), std::nullopt);
        }
        EXPECT_EQ(measure_bytes(s.kind, broken(s)), std::nullopt);
    }
}

TEST(RealFiles, PassTheFormatCheckUnderTheirOwnName)
{
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        // The one bare compound file among the samples is an encrypted workbook.
        const std::string claimed = s.extension == "ole" ? "xlsx" : s.extension;
        Bytes8 image(4096, 0);
        append(image, s.bytes);
        image.resize(image.size() + 4096, 0);
        MemSource source{image};
        FoundFile file;
        file.path = "folder/file." + claimed;
        file.size = s.bytes.size();
        file.extents = {{4096, s.bytes.size()}};
        EXPECT_EQ(passes_format_check(source, file), true);
        file.size = one_short(s).size();
        EXPECT_EQ(passes_format_check(source, file), ends_where_chain_stops(s.kind));
    }
}

const Sample& sample(const std::string& name)
{
    for (const Sample& s : samples()) {
        if (s.name == name) return s;
    }
    throw std::runtime_error("no sample " + name);
}

// Header fields of real files changed to what other writers, or damage, leave.
TEST(RealFiles, EditedHeaders)
{
    const auto edited = [](const std::string& name, std::size_t at, const Bytes8& bytes) {
        Bytes8 b = sample(name).bytes;
        std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    const Sample& bmp = sample("BMP");
    const Bytes8& archive = sample("7z").bytes;
    Bytes8 seven_zip = archive;
    seven_zip.back() ^= 0x01;  // inside the next header, which its CRC covers
    struct Case {
        const char* name;
        CarveKind kind;
        Bytes8 bytes;
        std::optional<Measured> expected;
    };
    const Case cases[] = {
        {"BMP stored top-down", CarveKind::Bmp, edited("BMP", 22, {0xE2, 0xFF, 0xFF, 0xFF}), Measured{"bmp", bmp.length}},
        {"BMP pixels past its size", CarveKind::Bmp, edited("BMP", 10, {0x90, 0x0E, 0, 0}), std::nullopt},
        {"7z next header changed", CarveKind::SevenZip, seven_zip, std::nullopt},
        {"SQLite page count stale", CarveKind::Sqlite, edited("SQLite", 27, {0x77}), std::nullopt},
        {"FLAC of unknown length", CarveKind::Flac, edited("FLAC", 8 + 13, {0xF0, 0, 0, 0, 0}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(measure_bytes(c.kind, c.bytes), c.expected);
    }
}

struct Expected {
    std::uint64_t offset;
    std::string extension;
    std::uint64_t size;
    Quality quality;
};

// Zeros, random bytes and real files at sector boundaries, some inside a ZIP,
// one misaligned, one running into an unreadable stretch.
class MixedImage {
public:
    static constexpr std::uint64_t mib = 1 << 20;
    static constexpr std::uint64_t bad_from = 4 * mib;  // the chunk [4, 8) MiB cannot be read
    static constexpr std::uint64_t bad_to = 4 * mib + 512;

    MixedImage() : m_image(12 * mib)
    {
        m_image.bytes_at(64 * 1024, random_bytes(900 * 1024, 11));
        std::uint64_t at = mib;
        for (const Sample& s : samples()) {
            if (s.length != s.bytes.size() || s.bytes.size() > 300 * 1024) continue;
            // Every sample fits below the stretches the fixed files use.
            if (at + s.bytes.size() > 3 * mib + 512 * 1024) throw std::runtime_error("mixed image too small for " + s.name);
            place(at, s);
            at = align(at + s.bytes.size() + 700);
        }
        // A JPEG inside a ZIP is part of the ZIP only.
        const Sample& zip = sample("plain ZIP");
        place(at, zip);
        at = align(at + zip.bytes.size());
        const Sample& jpeg = sample("baseline JPEG with thumbnail");
        Bytes8 stored = zip_file({{"DCIM/photo.jpg", jpeg.bytes}});
        m_image.bytes_at(at, stored);
        m_expected.push_back({at, "zip", stored.size(), Quality::good});
        at = align(at + stored.size());
        // Misaligned: 256 bytes into a sector.
        m_image.bytes_at(at + 256, sample("PNG").bytes);
        // Straddling the unreadable stretch: its start is readable, its end is not.
        m_image.bytes_at(bad_from - 1024, jpeg.bytes);
        // Inside the unreadable chunk, but after the bad stretch itself.
        m_image.bytes_at(6 * mib, jpeg.bytes);
        // After it, found again; the last one runs to the very end of the image.
        place(8 * mib, sample("GIF89a"));
        place(8 * mib + 4096, sample("compound DOC"));
        const Sample& tail = sample("PNG");
        place(12 * mib - align(tail.bytes.size()), tail);
    }
    MemSource source() const { return m_image.build(); }
    const std::vector<Expected>& expected() const { return m_expected; }

private:
    static std::uint64_t align(std::uint64_t v) { return (v + 511) / 512 * 512; }
    void place(std::uint64_t at, const Sample& s)
    {
        m_image.bytes_at(at, s.bytes);
        const bool raw = s.extension == "cr2" || s.extension == "nef" || s.extension == "arw" || s.extension == "dng"
                      || s.extension == "orf" || s.extension == "rw2" || s.extension == "raf" || s.extension == "mrw";
        m_expected.push_back({at, s.extension, s.length, raw ? Quality::uncertain : Quality::good});
    }
    ImageBuilder m_image;
    std::vector<Expected> m_expected;
};

std::string hex12(std::uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "%012llx", static_cast<unsigned long long>(v));
    return text;
}

TEST(CarveRaw, MixedImage)
{
    const MixedImage mixed;
    MemSource memory = mixed.source();
    FaultySource source{memory, MixedImage::bad_from, MixedImage::bad_to};
    const std::vector<FoundFile> files = carve_raw(source, 0, source.size());

    std::vector<Expected> expected = mixed.expected();
    ASSERT_EQ(files.size(), expected.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Expected& e = expected[i];
        SCOPED_TRACE(e.extension + " at " + std::to_string(e.offset));
        EXPECT_EQ(files[i].path, "_carved/" + e.extension + "/" + hex12(e.offset) + "." + e.extension);
        EXPECT_EQ(files[i].size, e.size);
        EXPECT_EQ(files[i].extents, (std::vector<Extent>{{e.offset, e.size}}));
        EXPECT_EQ(files[i].quality, e.quality);
        EXPECT_EQ(files[i].origin, Origin::carved);
    }
}

TEST(CarveRaw, RangeBounds)
{
    const Bytes8 jpeg = jpeg_file(Bytes8(20000, 0x42));
    ImageBuilder image{256 * 1024};
    image.bytes_at(10240, jpeg);
    image.bytes_at(65536, jpeg);
    MemSource source = image.build();
    // Candidates count from the range start: 10240 is 512-aligned from 1024, not from 100.
    EXPECT_EQ(carve_raw(source, 1024, source.size()).size(), 2u);
    EXPECT_EQ(carve_raw(source, 100, source.size()).size(), 0u);
    // A range ending inside a file cuts the measurement short.
    EXPECT_EQ(carve_raw(source, 0, 65536 + jpeg.size() - 1).size(), 1u);
    EXPECT_EQ(carve_raw(source, 0, UINT64_MAX).size(), 2u);
    EXPECT_TRUE(carve_raw(source, 300000, 400000).empty());
    EXPECT_TRUE(carve_raw(source, 5000, 5000).empty());
}

TEST(CarveTool, PrintsTheCarvedFilesOfARange)
{
    TempDir dir;
    const MixedImage mixed;
    MemSource memory = mixed.source();
    const std::string path = dir.file("mixed.img");
    write_file(path, memory.bytes());

    const std::string whole = run(std::string(QV_ENGINE_TOOL) + " carve " + path);
    EXPECT_EQ(whole, "[" + files_json(carve_raw(memory, 0, memory.size())) + "]\n");
    EXPECT_NE(whole.find("{\"index\":0,\"path\":\"_carved/"), std::string::npos);

    const std::uint64_t start = 8 * MixedImage::mib;
    const std::string part = run(std::string(QV_ENGINE_TOOL) + " carve " + path + " " + std::to_string(start) + " "
                                 + std::to_string(start + 16384));
    EXPECT_EQ(part, "[" + files_json(carve_raw(memory, start, start + 16384)) + "]\n");
    EXPECT_NE(part.find("{\"index\":0,\"path\":\"_carved/gif/000000800000.gif\""), std::string::npos);
    EXPECT_NE(part.find("{\"index\":1,\"path\":\"_carved/doc/000000801000.doc\""), std::string::npos);

    EXPECT_EQ(run(std::string(QV_ENGINE_TOOL) + " carve " + path + " 0 0"), "[]\n");
    run(std::string(QV_ENGINE_TOOL) + " carve " + dir.file("missing.img"), false);
    const std::string refused = run(std::string(QV_ENGINE_TOOL) + " carve " + path + " 9 1 2>&1; echo status $?", false);
    EXPECT_NE(refused.find("usage:"), std::string::npos);
    EXPECT_NE(refused.find("status 2"), std::string::npos);
}

}  // namespace
}  // namespace qv
