// carve_bench: the single-thread rate of raw carving over an image held in
// the page cache, beside `cat` of the same file. The image mixes zeros,
// random bytes and well-formed files of the carved kinds, and is generated
// once into a cache folder (default ./carve-bench-cache).
//
//   carve_bench [CACHE_FOLDER] [card]
//
// Without "card": 1 GiB with a few hundred files of 256 KiB to 3 MiB. With
// it: 2 GiB laid out like a camera card or a document stick, about 3,400
// files of 64 KiB to 1 MiB of every carved kind (JPEG, PNG, GIF, PDF, MP4,
// ZIP, DOCX, TIFF and compound documents).
#include "carve.h"
#include "device.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
// Both `cat` and the carver are timed this many times and the fastest run of each is kept, which
// filters out rounds slowed by other work on the machine.
constexpr int repeats = 3;

// The checksum that PNG chunks and ZIP members both carry. The table is filled on the first call;
// table[1] serves as the test because table[0] stays zero even once it is built.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n)
{
    static std::uint32_t table[256];
    if (table[1] == 0) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // Bits are taken lowest first, so the polynomial is in its reflected form and the
            // shift goes right.
            for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    }
    std::uint32_t c = 0xFFFFFFFF;
    for (std::size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

// Appends the low `width` bytes of v, highest first, and drops anything above them: 24 in four
// bytes becomes 00 00 00 18.
void be(Bytes& out, std::uint64_t v, int width)
{
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The same with the lowest byte first: 640 in two bytes becomes 80 02.
void le(Bytes& out, std::uint64_t v, int width)
{
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void text(Bytes& out, const std::string& t) { out.insert(out.end(), t.begin(), t.end()); }

// Builds the test files from one seeded random sequence. mt19937 gives the same numbers
// everywhere, so a seed fixes the whole image; an extra draw in any method changes everything
// generated after it.
class Generator {
public:
    explicit Generator(std::uint32_t seed) : m_rng(seed) {}
    // n must not be zero. One draw has 32 bits, so larger ranges cannot be covered.
    std::uint64_t below(std::uint64_t n) { return m_rng() % n; }
    void noise(Bytes& out, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(m_rng()));
    }

    // Entropy-coded data as an encoder writes it: FF is always stuffed, and
    // restart markers come at intervals.
    Bytes jpeg(std::size_t size)
    {
        // The APP0 length of 16 counts its own two bytes, the four letters and the ten zeros that
        // follow.
        Bytes out{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10};
        text(out, "JFIF");
        out.insert(out.end(), 10, 0);
        // Quantisation table, frame, Huffman table and scan header, filled with a dummy value. The
        // scan header must come last, as the entropy-coded data starts right after it.
        for (std::uint8_t m : {0xDB, 0xC0, 0xC4, 0xDA}) {
            out.push_back(0xFF);
            out.push_back(m);
            // The length includes its own two bytes, hence 18 bytes of filler.
            be(out, 20, 2);
            out.insert(out.end(), 18, 0x21);
        }
        std::uint8_t restart = 0;
        while (out.size() < size) {
            const std::uint8_t b = static_cast<std::uint8_t>(m_rng());
            out.push_back(b);
            // Without the zero, a random FF and the byte after it could read as a marker, even as
            // the end of the image.
            if (b == 0xFF) out.push_back(0x00);
            // A stuffed pair can step over a multiple of 8192, from 8191 to 8193, and then that
            // interval gets no marker.
            if (out.size() % 8192 == 0) {
                out.push_back(0xFF);
                // Restart markers count D0 to D7 and begin again. The counter's wrap at 256 falls
                // on a multiple of eight, so the cycle is not broken.
                out.push_back(static_cast<std::uint8_t>(0xD0 + (restart++ & 7)));
            }
        }
        out.push_back(0xFF);
        out.push_back(0xD9);
        return out;
    }

    Bytes png(std::size_t size)
    {
        Bytes out{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        // The length field counts the data alone, while the checksum covers type and data, hence n
        // + 4 bytes from `start`. IEND has no data, so its checksum covers just the four letters.
        const auto chunk = [&](const std::string& type, std::size_t n) {
            be(out, n, 4);
            const std::size_t start = out.size();
            text(out, type);
            noise(out, n);
            be(out, crc32(out.data() + start, n + 4), 4);
        };
        chunk("IHDR", 13);
        while (out.size() < size) chunk("IDAT", 65536);
        chunk("IEND", 0);
        return out;
    }

    Bytes pdf(std::size_t size)
    {
        Bytes out;
        text(out, "%PDF-1.7\n1 0 obj\n<< /Length 0 >>\nstream\n");
        while (out.size() < size) {
            // Compressed streams: binary, with the odd percent sign.
            const std::uint8_t b = static_cast<std::uint8_t>(m_rng());
            // A drawn percent sign is replaced, so the random body cannot contain "%%EOF" or a
            // second "%PDF" and the file has a single end.
            out.push_back(b == '%' ? '#' : b);
        }
        const std::size_t xref = out.size();
        text(out, "\nendstream\nendobj\nxref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 1 >>\nstartxref\n");
        text(out, std::to_string(xref) + "\n%%EOF\n");
        return out;
    }

    Bytes mp4(std::size_t size)
    {
        Bytes out;
        // The box length counts itself: 4 + 8 + 4 + 8 = 24 bytes.
        be(out, 24, 4);
        text(out, "ftypisom");
        be(out, 0, 4);
        text(out, "isommp41");
        be(out, 8 + 200, 4);
        text(out, "moov");
        out.insert(out.end(), 200, 0);
        // `size` is the length of this box with its 8-byte header, so it must be at least 8, or
        // the subtraction below wraps. The whole file is 232 bytes longer.
        be(out, size, 4);
        text(out, "mdat");
        noise(out, size - 8);
        return out;
    }

    // A stored ZIP of one member.
    Bytes zip(std::size_t size)
    {
        Bytes data;
        noise(data, size);
        return zip_of({{"data.bin", data}});
    }

    // An Office Open XML document: the parts a word processor writes, stored.
    Bytes docx(std::size_t size)
    {
        Bytes types;
        text(types, "<?xml version=\"1.0\"?><Types/>");
        Bytes document;
        text(document, "<?xml version=\"1.0\"?><w:document>");
        // `size` counts this noise alone; the markup and the ZIP records come on top.
        noise(document, size);
        return zip_of({{"[Content_Types].xml", types}, {"word/document.xml", document}});
    }

    Bytes gif(std::size_t size)
    {
        Bytes out;
        text(out, "GIF89a");
        le(out, 640, 2);
        le(out, 480, 2);
        out.push_back(0x80);  // a global colour table of two entries
        out.push_back(0);
        out.push_back(0);
        // Two colours of three bytes each.
        noise(out, 6);
        out.push_back(',');
        out.insert(out.end(), 4, 0);
        le(out, 640, 2);
        le(out, 480, 2);
        out.push_back(0);
        out.push_back(8);  // LZW minimum code size
        // Image data goes in sub-blocks, each led by its length; 255 is the longest. The zero
        // after the loop is the empty block that ends them. Each pass adds 256 bytes, so the file
        // may run past `size` by up to a block.
        while (out.size() < size) {
            out.push_back(255);
            noise(out, 255);
        }
        out.push_back(0);
        out.push_back(';');
        return out;
    }

    // A little-endian TIFF of one strip.
    Bytes tiff(std::size_t size)
    {
        Bytes out;
        // The explicit length keeps the final zero byte, at which a plain C string would end.
        text(out, std::string{"II\x2A\x00", 4});
        le(out, 8, 4);
        const std::size_t strip = 64;
        // A directory entry of 12 bytes with a count of one. Type 3 is a 16-bit value, yet four
        // bytes can be written for it: in little-endian order the value lands in the first two and
        // the rest is zero.
        const auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
            le(out, tag, 2);
            le(out, type, 2);
            le(out, 1, 4);
            le(out, value, 4);
        };
        // Width, height, strip offset and strip length, in the ascending tag order TIFF asks for.
        // The directory ends at 8 + 2 + 4 x 12 + 4 = 62, just short of the strip at 64.
        le(out, 4, 2);
        entry(256, 3, 640);
        entry(257, 3, 480);
        entry(273, 4, strip);
        entry(279, 4, static_cast<std::uint32_t>(size));
        le(out, 0, 4);
        out.resize(strip, 0);
        noise(out, size);
        return out;
    }

    // A compound document with 4096-byte sectors: one FAT sector, one
    // directory sector naming a word-processor stream, then the stream.
    Bytes ole(std::size_t size)
    {
        constexpr std::size_t sector = 4096;
        // Rounded up to whole sectors: 100,000 bytes take 25. The cap keeps the chain within the
        // single FAT sector, which has room for 4096 / 4 = 1024 entries, two of them already
        // taken.
        const std::size_t data_sectors = std::min<std::size_t>((size + sector - 1) / sector, 1000);
        Bytes out{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
        out.insert(out.end(), 16, 0);
        le(out, 0x3E, 2);
        le(out, 4, 2);
        le(out, 0xFFFE, 2);
        // Sector sizes are stored as powers of two: 12 for 4096 bytes, and 6 for mini sectors of
        // 64.
        le(out, 12, 2);
        le(out, 6, 2);
        out.insert(out.end(), 10, 0);
        le(out, 1, 4);  // FAT sectors
        le(out, 1, 4);  // first directory sector
        le(out, 0, 4);
        le(out, 4096, 4);  // mini stream cutoff
        le(out, 0xFFFFFFFE, 4);  // no mini FAT
        le(out, 0, 4);
        le(out, 0xFFFFFFFE, 4);  // no DIFAT sectors
        le(out, 0, 4);
        le(out, 0, 4);  // the FAT is sector 0
        while (out.size() < 512) le(out, 0xFFFFFFFF, 4);
        // The header fills a whole sector, so sector n starts at (n + 1) x 4096: the FAT at 4096,
        // the directory at 8192, the stream at 12288.
        out.resize(sector, 0);
        // FAT: itself, the directory's end, then the stream's chain.
        le(out, 0xFFFFFFFD, 4);
        le(out, 0xFFFFFFFE, 4);
        // Entry i + 2 names the sector after its own, and the last one ends the chain. Three data
        // sectors give 3, 4, FFFFFFFE.
        for (std::size_t i = 0; i < data_sectors; ++i) le(out, i + 1 < data_sectors ? i + 3 : 0xFFFFFFFE, 4);
        // Entries of all FF mark unused sectors.
        out.resize(2 * sector, 0xFF);
        // Writes one 128-byte entry. The padding steps, counted from `at`, put each field at its
        // fixed offset, so the name may have at most 31 characters.
        const auto directory_entry = [&](const std::u16string& name, std::uint8_t type, std::uint32_t first,
                                         std::uint32_t length) {
            const std::size_t at = out.size();
            for (const char16_t c : name) le(out, c, 2);
            out.resize(at + 64, 0);
            // The name's length is in bytes and includes the closing zero: 26 for "WordDocument".
            le(out, 2 * (name.size() + 1), 2);
            out.push_back(type);
            out.push_back(1);
            le(out, 0xFFFFFFFF, 4);
            le(out, 0xFFFFFFFF, 4);
            // The root, type 5, points to entry 1 as its child, which is why the stream must be
            // written second.
            le(out, type == 5 ? 1 : 0xFFFFFFFF, 4);
            out.resize(at + 116, 0);
            le(out, first, 4);
            le(out, length, 4);
            le(out, 0, 4);
        };
        directory_entry(u"Root Entry", 5, 0xFFFFFFFE, 0);
        // The stream starts at sector 2. Its length is whole sectors, so it does not fall below
        // the 4096-byte cutoff under which it would belong in the mini stream.
        directory_entry(u"WordDocument", 2, 2, static_cast<std::uint32_t>(data_sectors * sector));
        out.resize(3 * sector, 0);
        noise(out, data_sectors * sector);
        return out;
    }

    // Writes the members in order, then the central directory, then the end record. Each member's
    // offset is noted on the way, because the directory has to point back to it.
    Bytes zip_of(const std::vector<std::pair<std::string, Bytes>>& members)
    {
        Bytes out;
        std::vector<std::size_t> local;
        for (const auto& [name, data] : members) {
            local.push_back(out.size());
            text(out, "PK\x03\x04");
            le(out, 20, 2);
            le(out, 0, 2);
            le(out, 0, 2);
            le(out, 0, 4);
            le(out, crc32(data.data(), data.size()), 4);
            // Compressed and uncompressed size are equal, as the members are stored.
            le(out, data.size(), 4);
            le(out, data.size(), 4);
            le(out, name.size(), 2);
            le(out, 0, 2);
            text(out, name);
            out.insert(out.end(), data.begin(), data.end());
        }
        const std::size_t directory = out.size();
        for (std::size_t i = 0; i < members.size(); ++i) {
            const auto& [name, data] = members[i];
            text(out, "PK\x01\x02");
            le(out, 20, 2);
            le(out, 20, 2);
            out.insert(out.end(), 12, 0);
            le(out, data.size(), 4);
            le(out, data.size(), 4);
            le(out, name.size(), 2);
            out.insert(out.end(), 12, 0);
            le(out, local[i], 4);
            text(out, name);
        }
        // Taken before the end record is appended, which is not part of the directory.
        const std::size_t directory_size = out.size() - directory;
        text(out, "PK\x05\x06");
        le(out, 0, 4);
        le(out, members.size(), 2);
        le(out, members.size(), 2);
        le(out, directory_size, 4);
        le(out, directory, 4);
        le(out, 0, 2);
        return out;
    }

private:
    std::mt19937 m_rng;
};

// Files start at 4 KiB boundaries, as on a file system.
bool write_piece(std::ofstream& out, Bytes& piece, std::uint64_t& written, std::uint64_t image_size)
{
    // Rounds up with zeros: 5000 bytes become 8192.
    piece.resize((piece.size() + 4095) / 4096 * 4096, 0);
    // The last piece is cut so that the image has exactly the size asked for; main() recognises a
    // finished image by that size.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), image_size - written));
    out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
    written += n;
    return static_cast<bool>(out);
}

// Six kinds in ten are files, one is noise and three are zeros. Sizes are drawn from 256 KiB to
// just under 3.25 MiB, and kind 1 uses a quarter of that.
bool generate(const std::string& path, std::uint64_t image_size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    Generator g{20261216};
    std::uint64_t written = 0;
    std::uint64_t files = 0;
    while (written < image_size) {
        Bytes piece;
        const std::uint64_t kind = g.below(10);
        const std::size_t size = static_cast<std::size_t>(256 * 1024 + g.below(3 * 1024 * 1024));
        switch (kind) {
        case 0: piece = g.jpeg(size); break;
        case 1: piece = g.jpeg(size / 4); break;
        case 2: piece = g.png(size); break;
        case 3: piece = g.pdf(size); break;
        case 4: piece = g.mp4(size); break;
        case 5: piece = g.zip(size); break;
        case 6: g.noise(piece, size); break;  // unrecognised content
        default: piece.assign(size, 0); break;  // never-written space
        }
        // The limit follows the case numbers above: a file kind added to the switch must stay
        // below it. A file cut off at the image's end is counted too.
        files += kind < 6 ? 1 : 0;
        if (!write_piece(out, piece, written, image_size)) return false;
    }
    std::printf("generated %s: %llu files among zeros and noise\n", path.c_str(), static_cast<unsigned long long>(files));
    return true;
}

// Eleven kinds in fourteen are files, three of them JPEG. Sizes run from 64 KiB to just under 1
// MiB, halved for GIF, DOCX and compound documents.
bool generate_card(const std::string& path, std::uint64_t image_size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    Generator g{20261217};
    std::uint64_t written = 0;
    std::uint64_t files = 0;
    while (written < image_size) {
        Bytes piece;
        const std::uint64_t kind = g.below(14);
        const std::size_t size = static_cast<std::size_t>(64 * 1024 + g.below(960 * 1024));
        switch (kind) {
        case 0:
        case 1:
        case 2: piece = g.jpeg(size); break;
        case 3: piece = g.png(size); break;
        case 4: piece = g.gif(size / 2); break;
        case 5: piece = g.pdf(size); break;
        case 6: piece = g.mp4(size); break;
        case 7: piece = g.zip(size); break;
        case 8: piece = g.docx(size / 2); break;
        case 9: piece = g.tiff(size); break;
        case 10: piece = g.ole(size / 2); break;
        case 11: g.noise(piece, size); break;
        default: piece.assign(size, 0); break;
        }
        files += kind < 11 ? 1 : 0;
        if (!write_piece(out, piece, written, image_size)) return false;
    }
    std::printf("generated %s: %llu files among zeros and noise\n", path.c_str(), static_cast<unsigned long long>(files));
    return true;
}

// The steady clock is not moved when the system time is set.
double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const std::filesystem::path folder = argc > 1 ? argv[1] : "carve-bench-cache";
    // The word counts only as the second argument, so a folder has to be given before it.
    const bool card = argc > 2 && std::string{argv[2]} == "card";
    const std::uint64_t image_size = card ? 2ull << 30 : 1ull << 30;
    std::filesystem::create_directories(folder);
    const std::string path = (folder / (card ? "card-2g.img" : "mixed-1g.img")).string();
    std::error_code ignored;
    // For a missing file file_size() returns the largest value instead of throwing, so it is
    // generated. An image of the right size is reused as it is: after a change to the generator,
    // delete it to get a new one.
    if (std::filesystem::file_size(path, ignored) != image_size
        && !(card ? generate_card(path, image_size) : generate(path, image_size))) {
        std::fprintf(stderr, "carve_bench: cannot write %s\n", path.c_str());
        return 1;
    }
    const std::string cat = "cat '" + path + "' > /dev/null";
    if (std::system(cat.c_str()) != 0) return 1;  // into the page cache

    // Far longer than a real run, so the first measurement replaces it.
    double best_cat = 1e9;
    double best_carve = 1e9;
    std::size_t found = 0;
    for (int i = 0; i < repeats; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (std::system(cat.c_str()) != 0) return 1;
        best_cat = std::min(best_cat, seconds_since(start));

        auto source = qv::FileSource::open(path);
        if (!source.has_value()) {
            std::fprintf(stderr, "carve_bench: %s: %s\n", path.c_str(), source.error().text().c_str());
            return 1;
        }
        // The clock restarts after the file is opened, so only carving is timed.
        start = std::chrono::steady_clock::now();
        found = qv::carve_raw(*source, 0, source->size()).size();
        best_carve = std::min(best_carve, seconds_since(start));
    }
    // Decimal megabytes: 1 GiB shows as 1074 MB. Both rates divide this by the shortest time, so
    // 0.5 seconds would give about 2147 MB/s.
    const double mb = static_cast<double>(image_size) / 1e6;
    std::printf("image      %s (%.0f MB, page-cached)\n", path.c_str(), mb);
    std::printf("cat        %8.0f MB/s\n", mb / best_cat);
    std::printf("carve_raw  %8.0f MB/s  (%zu files, single thread, best of %d)\n", mb / best_carve, found, repeats);
    return 0;
}
