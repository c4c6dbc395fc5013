// Small, exact instances of the carved formats, built in memory so that one
// byte can be changed or cut where a rule must fail.
#pragma once

#include "support.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qv::test {

using Bytes8 = std::vector<std::uint8_t>;

// The textbook bitwise CRC-32, independent of the engine's sliced one.
inline std::uint32_t reference_crc32(const std::uint8_t* p, std::size_t n)
{
    // Starting from all ones and inverting at the end makes empty input give 0. Bits are taken
    // lowest first, which is why the polynomial appears in its reflected form.
    std::uint32_t c = 0xFFFFFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

inline void append(Bytes8& out, const Bytes8& more) { out.insert(out.end(), more.begin(), more.end()); }
inline void append(Bytes8& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }
inline void append_be(Bytes8& out, std::uint64_t v, int width)
{
    // Highest byte first: 0x1234 with width 2 gives 12 34. Bits above the width are dropped
    // silently, so a value too large for its field is written truncated. append_le shares this.
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void append_le(Bytes8& out, std::uint64_t v, int width)
{
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline Bytes8 text_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// ---- PNG -------------------------------------------------------------------

inline Bytes8 png_chunk(const std::string& type, const Bytes8& data, bool bad_crc = false)
{
    Bytes8 out;
    append_be(out, data.size(), 4);
    append(out, type);
    append(out, data);
    // The CRC covers type and data but not the length, hence the skip of the first four bytes. It
    // must be taken before the CRC itself is appended.
    const std::uint32_t crc = reference_crc32(out.data() + 4, out.size() - 4);
    append_be(out, bad_crc ? crc ^ 1 : crc, 4);
    return out;
}

inline Bytes8 png_signature() { return {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}; }

inline Bytes8 png_file(const Bytes8& idat = Bytes8(100, 0x5A))
{
    Bytes8 out = png_signature();
    // A 4 by 4 image, 8 bits per channel, colour type 2. The IDAT bytes are plain filler, so the
    // chunk structure and CRCs hold but there is no picture to decode.
    append(out, png_chunk("IHDR", {0, 0, 0, 4, 0, 0, 0, 4, 8, 2, 0, 0, 0}));
    append(out, png_chunk("IDAT", idat));
    append(out, png_chunk("IEND", {}));
    return out;
}

// ---- JPEG ------------------------------------------------------------------

inline Bytes8 jpeg_segment(std::uint8_t marker, std::size_t payload, std::uint8_t fill = 0x11)
{
    Bytes8 out{0xFF, marker};
    // The length field counts its own two bytes but not the marker: a payload of 14 is written as
    // 16. It is 16 bits wide, so the payload may be at most 65533.
    append_be(out, payload + 2, 2);
    out.insert(out.end(), payload, fill);
    return out;
}

// SOI, APP0, DQT, SOF0, DHT, SOS, the given entropy-coded bytes, EOI.
inline Bytes8 jpeg_file(const Bytes8& entropy = Bytes8(300, 0x42), bool with_frame = true)
{
    Bytes8 out{0xFF, 0xD8};
    append(out, jpeg_segment(0xE0, 14));
    append(out, jpeg_segment(0xDB, 65));
    // Leaving out the frame header keeps all other segments intact, so a test can blame a failure
    // on the missing SOF0 alone.
    if (with_frame) append(out, jpeg_segment(0xC0, 15));
    append(out, jpeg_segment(0xC4, 28));
    append(out, jpeg_segment(0xDA, 10));
    // Copied without byte stuffing: a caller that puts 0xFF in the entropy bytes must add the 00
    // itself, or the pair reads as a marker.
    append(out, entropy);
    append(out, Bytes8{0xFF, 0xD9});
    return out;
}

// ---- GIF -------------------------------------------------------------------

inline Bytes8 gif_image_block(std::uint8_t flags = 0)
{
    Bytes8 out{','};
    out.insert(out.end(), 8, 0);
    out.push_back(flags);
    // The low three bits n of the flags mean 2^(n+1) colours of three bytes each: flags 0x81 give
    // 3 << 2 = 12 bytes. Without the top bit there is no table.
    if ((flags & 0x80) != 0) out.insert(out.end(), 3u << ((flags & 7) + 1), 0x33);
    out.push_back(2);  // LZW code size
    // One data sub-block of three bytes, then the zero length that ends the image data.
    append(out, Bytes8{3, 0x44, 0x01, 0x00, 0});
    return out;
}

inline Bytes8 gif_file(int images = 1, std::uint8_t screen_flags = 0x80)
{
    Bytes8 out = text_bytes("GIF89a");
    append(out, Bytes8{4, 0, 4, 0, screen_flags, 0, 0});
    if ((screen_flags & 0x80) != 0) out.insert(out.end(), 3u << ((screen_flags & 7) + 1), 0x22);
    // A graphic control extension: label, a block of four bytes, and the closing zero.
    append(out, Bytes8{'!', 0xF9, 4, 0, 0, 0, 0, 0});
    // Even images carry a four-colour local table and odd ones none, so two or more images
    // exercise both forms. A count of 0 leaves a file without images.
    for (int i = 0; i < images; ++i) append(out, gif_image_block(i % 2 == 0 ? 0x81 : 0));
    out.push_back(';');
    return out;
}

// ---- PDF -------------------------------------------------------------------

// One revision's tail: xref, trailer, startxref and %%EOF with its line end.
inline std::string pdf_tail(std::size_t startxref, const std::string& eol = "\n")
{
    return "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 1 >>\nstartxref\n" + std::to_string(startxref) + "\n%%EOF" + eol;
}

inline std::string pdf_file()
{
    std::string pdf = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n";
    // The size is read before the tail is appended, so startxref holds the offset of the word
    // xref, here 45. Text added in front of the tail must be in place by then.
    pdf += pdf_tail(pdf.size());
    return pdf;
}

// ---- ISO base media --------------------------------------------------------

inline Bytes8 iso_box(const std::string& type, std::size_t payload, std::uint8_t fill = 0)
{
    Bytes8 out;
    // The size field includes the eight bytes of size and type, so an empty payload gives a box of
    // size 8.
    append_be(out, payload + 8, 4);
    append(out, type);
    out.insert(out.end(), payload, fill);
    return out;
}

inline Bytes8 ftyp_box(const std::string& brand)
{
    Bytes8 out;
    // 24 is size, type, major brand and minor version at four bytes each, plus two compatible
    // brands. It is fixed, so brand must be exactly four characters.
    append_be(out, 24, 4);
    append(out, "ftyp" + brand);
    append_be(out, 0, 4);
    append(out, "isom" + brand);
    return out;
}

// ---- ZIP -------------------------------------------------------------------

struct ZipEntry {
    std::string name;
    Bytes8 data;
    std::uint16_t method = 0;  // 0 stored; 8 claims deflate, the data taken as already compressed
};

// A complete archive. total_entries overrides the end record's entry count.
inline Bytes8 zip_file(const std::vector<ZipEntry>& entries, const std::string& comment = "", int total_entries = -1)
{
    // Local entries go straight to out while their directory records collect in directory, which
    // is appended once all entries are written.
    Bytes8 out;
    Bytes8 directory;
    for (const ZipEntry& e : entries) {
        // Taken before the local header is written, because the directory record must point at its
        // first byte. After one entry with a 1-byte name and 3 data bytes, the next starts at 30 +
        // 1 + 3 = 34.
        const std::size_t local = out.size();
        const std::uint32_t crc = reference_crc32(e.data.data(), e.data.size());
        append(out, "PK\x03\x04");
        append_le(out, 20, 2);
        // Zero flags promise that the sizes and CRC stand in this header, with no data descriptor
        // after the data.
        append_le(out, 0, 2);
        append_le(out, e.method, 2);
        append_le(out, 0, 4);  // time, date
        append_le(out, crc, 4);
        // Compressed and uncompressed size are both the length of data as given, and the CRC
        // covers those same bytes, whatever the method says.
        append_le(out, e.data.size(), 4);
        append_le(out, e.data.size(), 4);
        append_le(out, e.name.size(), 2);
        append_le(out, 0, 2);
        append(out, e.name);
        append(out, e.data);

        append(directory, "PK\x01\x02");
        append_le(directory, 20, 2);
        append_le(directory, 20, 2);
        append_le(directory, 0, 2);
        append_le(directory, e.method, 2);
        append_le(directory, 0, 4);
        append_le(directory, crc, 4);
        append_le(directory, e.data.size(), 4);
        append_le(directory, e.data.size(), 4);
        append_le(directory, e.name.size(), 2);
        append_le(directory, 0, 2);  // extra
        append_le(directory, 0, 2);  // comment
        append_le(directory, 0, 2);  // disk
        append_le(directory, 0, 2);  // internal attributes
        append_le(directory, 0, 4);  // external attributes
        append_le(directory, local, 4);
        append(directory, e.name);
    }
    const std::size_t directory_offset = out.size();
    append(out, directory);
    append(out, "PK\x05\x06");
    append_le(out, 0, 4);
    // Any negative value means the real count, so 0 can be used as an override. The same number
    // goes into both count fields, the one for this disk and the total.
    const std::size_t count = total_entries >= 0 ? static_cast<std::size_t>(total_entries) : entries.size();
    append_le(out, count, 2);
    append_le(out, count, 2);
    append_le(out, directory.size(), 4);
    append_le(out, directory_offset, 4);
    append_le(out, comment.size(), 2);
    append(out, comment);
    return out;
}

// ---- Compound files --------------------------------------------------------

struct OleFile {
    std::uint16_t major = 3;
    // Sector size as a power of two: 9 gives 512 bytes, 12 gives 4096. build() does not tie it to
    // major, so a caller changing one sets the other too, unless the mismatch is wanted.
    std::uint16_t shift = 9;
    std::vector<std::string> names;  // stream names after "Root Entry"
    std::uint32_t data_sectors = 2;  // a chain of filler sectors after the directory
    std::uint32_t fat_sectors = 1;  // more than 109 needs DIFAT sectors

    // Layout: FAT sectors, DIFAT sectors, directory sectors, data sectors.
    Bytes8 build() const
    {
        const std::size_t ss = std::size_t{1} << shift;
        const std::size_t per = ss / 4;
        // Each DIFAT sector lists per - 1 FAT sectors, as its last slot is the link, and the
        // division rounds up. With 512-byte sectors, 110 to 236 FAT sectors need one and 237 need
        // two.
        const std::size_t difat = fat_sectors > 109 ? (fat_sectors - 109 + per - 2) / (per - 1) : 0;
        const std::size_t per_dir = ss / 128;
        // The root entry counts as well, rounded up to whole sectors: at four entries per sector,
        // three names fit in one sector and four names need two.
        const std::size_t dir = (names.size() + 1 + per_dir - 1) / per_dir;
        const std::size_t total = fat_sectors + difat + dir + data_sectors;
        Bytes8 out((total + 1) * ss, 0);
        // The header takes the space of one sector, so sector 0 begins at offset ss.
        const auto sector_at = [&](std::size_t n) { return (n + 1) * ss; };

        std::copy_n("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8, out.begin());
        put_le(out, 24, 0x3E, 2);
        put_le(out, 26, major, 2);
        put_le(out, 28, 0xFFFE, 2);
        put_le(out, 30, shift, 2);
        put_le(out, 32, 6, 2);
        put_le(out, 44, fat_sectors, 4);
        put_le(out, 48, fat_sectors + difat, 4);
        put_le(out, 56, 4096, 4);
        // End of chain here and a count of 0 below: the file has no mini FAT.
        put_le(out, 60, 0xFFFFFFFE, 4);
        put_le(out, 64, 0, 4);
        put_le(out, 68, difat > 0 ? fat_sectors : 0xFFFFFFFE, 4);
        put_le(out, 72, difat, 4);
        // The FAT occupies the first sectors of the file, so slot i simply holds i. Slots beyond
        // fat_sectors are marked free.
        for (std::size_t i = 0; i < 109; ++i) put_le(out, 76 + 4 * i, i < fat_sectors ? i : 0xFFFFFFFF, 4);
        // DIFAT sectors: per - 1 FAT sector numbers, then the next DIFAT sector.
        std::size_t listed = std::min<std::size_t>(fat_sectors, 109);
        for (std::size_t d = 0; d < difat; ++d) {
            const std::size_t at = sector_at(fat_sectors + d);
            // listed runs on across DIFAT sectors from the 109 already in the header, and slots
            // left over in the last one are marked free.
            for (std::size_t i = 0; i + 1 < per; ++i) put_le(out, at + 4 * i, listed < fat_sectors ? listed++ : 0xFFFFFFFF, 4);
            put_le(out, at + 4 * (per - 1), d + 1 < difat ? fat_sectors + d + 1 : 0xFFFFFFFE, 4);
        }
        // FAT entries, spread over the FAT sectors in order.
        const auto set_fat = [&](std::size_t n, std::uint32_t v) { put_le(out, sector_at(n / per) + 4 * (n % per), v, 4); };
        // Everything is marked free first, and the loops below overwrite the sectors in use, so
        // this one has to come first. FAT and DIFAT sectors get their own marks instead of chain
        // links.
        for (std::size_t n = 0; n < fat_sectors * per; ++n) set_fat(n, 0xFFFFFFFF);
        for (std::size_t n = 0; n < fat_sectors; ++n) set_fat(n, 0xFFFFFFFD);
        for (std::size_t n = 0; n < difat; ++n) set_fat(fat_sectors + n, 0xFFFFFFFC);
        const std::size_t first_dir = fat_sectors + difat;
        for (std::size_t n = 0; n < dir; ++n) set_fat(first_dir + n, n + 1 < dir ? first_dir + n + 1 : 0xFFFFFFFE);
        const std::size_t first_data = first_dir + dir;
        for (std::size_t n = 0; n < data_sectors; ++n)
            set_fat(first_data + n, n + 1 < data_sectors ? first_data + n + 1 : 0xFFFFFFFE);
        // Directory entries.
        std::vector<std::string> all{"Root Entry"};
        all.insert(all.end(), names.begin(), names.end());
        for (std::size_t i = 0; i < all.size(); ++i) {
            const std::size_t at = sector_at(first_dir + i / per_dir) + 128 * (i % per_dir);
            const std::string& name = all[i];
            // Each byte is widened to a UTF-16 unit. Names are cut at 31 units so that the
            // terminator, already zero in the buffer, still fits in the 64-byte field.
            for (std::size_t k = 0; k < name.size() && k < 31; ++k)
                put_le(out, at + 2 * k, static_cast<std::uint8_t>(name[k]), 2);
            // Length in bytes including the terminator: "Root Entry" gives 2 * 10 + 2 = 22.
            put_le(out, at + 64, 2 * std::min<std::size_t>(name.size(), 31) + 2, 2);
            // Type 5 is the root and 2 a stream. Start sector and size stay zero, so no entry
            // points at the data chain.
            out[at + 66] = i == 0 ? 5 : 2;
        }
        for (std::size_t n = 0; n < data_sectors; ++n)
            std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(sector_at(first_data + n)), ss, 0x77);
        return out;
    }
};

// ---- TIFF ------------------------------------------------------------------

// Writes TIFF structures at chosen offsets in the file's byte order.
class TiffWriter {
public:
    explicit TiffWriter(bool little, std::size_t size = 4096) : m_little(little), m_bytes(size, 0)
    {
        // The explicit count matters, as the signature contains a zero byte that would end a C
        // string early.
        if (little)
            std::copy_n("II\x2A\x00", 4, m_bytes.begin());
        else
            std::copy_n("MM\x00\x2A", 4, m_bytes.begin());
        // The first directory is expected at 8. A test that puts it elsewhere overwrites this
        // field with u32(4, ...).
        u32(4, 8);
    }
    TiffWriter& u16(std::size_t at, std::uint16_t v) { return put(at, v, 2); }
    TiffWriter& u32(std::size_t at, std::uint32_t v) { return put(at, v, 4); }
    TiffWriter& text(std::size_t at, const std::string& t)
    {
        // No terminator is written; the zeroed buffer supplies it. The caller keeps the text
        // inside the buffer, which does not grow.
        std::copy(t.begin(), t.end(), m_bytes.begin() + static_cast<std::ptrdiff_t>(at));
        return *this;
    }
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count, value;  // an inline SHORT value goes in the first two bytes
    };
    TiffWriter& directory(std::size_t at, const std::vector<Entry>& entries, std::uint32_t next = 0)
    {
        u16(at, static_cast<std::uint16_t>(entries.size()));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            const std::size_t p = at + 2 + 12 * i;
            u16(p, e.tag).u16(p + 2, e.type).u32(p + 4, e.count);
            // A lone SHORT sits in the first two bytes of the value field. Big-endian, 10 must be
            // 00 0A 00 00; written as 32 bits it would be 00 00 00 0A and read back as 0.
            if (e.type == 3 && e.count == 1)
                u16(p + 8, static_cast<std::uint16_t>(e.value)).u16(p + 10, 0);
            else
                u32(p + 8, e.value);
        }
        // The offset of the following directory comes right after the last entry; 0 ends the
        // chain.
        return u32(at + 2 + 12 * entries.size(), next);
    }
    Bytes8& bytes() { return m_bytes; }

private:
    TiffWriter& put(std::size_t at, std::uint64_t v, int width)
    {
        for (int i = 0; i < width; ++i) {
            const int shift = m_little ? 8 * i : 8 * (width - 1 - i);
            // at() throws on a write beyond the fixed buffer, so a wrong offset stops the test
            // instead of corrupting memory.
            m_bytes.at(at + i) = static_cast<std::uint8_t>(v >> shift);
        }
        return *this;
    }
    bool m_little;
    Bytes8 m_bytes;
};

// A minimal striped TIFF: one directory at 8 with width, length, one strip
// of 100 bytes at 200, optionally a make at 150.
inline Bytes8 tiff_file(bool little, const std::string& make = "", bool dng = false)
{
    TiffWriter w{little, 300};
    std::vector<TiffWriter::Entry> entries{{256, 3, 1, 10}, {257, 3, 1, 10}};
    if (!make.empty()) {
        w.text(150, make);
        // The count includes the terminating zero. The text has to end before the strip at 200,
        // which would otherwise overwrite it. Entries are pushed in ascending tag order, as TIFF
        // requires.
        entries.push_back({271, 2, static_cast<std::uint32_t>(make.size() + 1), 150});
    }
    entries.push_back({273, 4, 1, 200});
    entries.push_back({279, 4, 1, 100});
    if (dng) entries.push_back({50706, 1, 4, 0x01040000});
    w.directory(8, entries);
    std::fill(w.bytes().begin() + 200, w.bytes().end(), 0x99);
    return w.bytes();
}

// ---- Streams ----------------------------------------------------------------

// A RIFF chunk: id, little-endian size, data, and the pad byte of an odd size.
inline Bytes8 riff_chunk(const std::string& id, std::size_t size, bool pad = true)
{
    Bytes8 out = text_bytes(id);
    // The recorded size leaves out the pad byte: size 5 is stored as 5 but takes 8 + 5 + 1 = 14
    // bytes.
    append_le(out, size, 4);
    out.resize(out.size() + size + (pad ? size % 2 : 0), 0x33);
    return out;
}

inline Bytes8 riff_file(const std::string& form, const std::vector<Bytes8>& chunks)
{
    Bytes8 body = text_bytes(form);
    for (const Bytes8& c : chunks) append(body, c);
    Bytes8 out = text_bytes("RIFF");
    // Counts the form type and the chunks but not the first eight bytes, so the file is this value
    // plus 8 long.
    append_le(out, body.size(), 4);
    append(out, body);
    return out;
}

// MPEG-1 layer III frames at 128 kbit/s: 417 bytes at 44.1 kHz, 384 at 48 kHz.
inline Bytes8 mp3_frames(int count, bool khz48 = false)
{
    Bytes8 out;
    for (int i = 0; i < count; ++i) {
        // The third byte holds bit rate and sampling rate; 0x90 and 0x94 differ only in the
        // latter. The padding bit is clear, so 144 * 128000 / 44100 rounds down to 417.
        append(out, Bytes8{0xFF, 0xFB, static_cast<std::uint8_t>(khz48 ? 0x94 : 0x90), 0x64});
        out.resize(out.size() + (khz48 ? 384 : 417) - 4, 0x55);
    }
    return out;
}

// An Ogg page with its CRC (polynomial 04C11DB7, unreflected, initial 0).
inline Bytes8 ogg_page(std::uint8_t type, std::uint32_t serial, std::uint32_t sequence, std::size_t payload)
{
    Bytes8 out = text_bytes("OggS");
    out.push_back(0);
    out.push_back(type);
    append_le(out, 0, 8);
    append_le(out, serial, 4);
    append_le(out, sequence, 4);
    // The CRC field has to be zero while the checksum is computed; it is filled in at offset 22
    // afterwards.
    append_le(out, 0, 4);
    Bytes8 lacing;
    // A value below 255 ends the packet, so a multiple of 255 needs a closing 0: 600 gives 255,
    // 255, 90 and 510 gives 255, 255, 0. The count must fit one byte, which limits payload to
    // 65024.
    for (std::size_t left = payload;; left -= 255) {
        lacing.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(left, 255)));
        if (left < 255) break;
    }
    out.push_back(static_cast<std::uint8_t>(lacing.size()));
    append(out, lacing);
    out.resize(out.size() + payload, 0x77);
    std::uint32_t crc = 0;
    for (const std::uint8_t b : out) {
        crc ^= std::uint32_t{b} << 24;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    out[22] = static_cast<std::uint8_t>(crc);
    out[23] = static_cast<std::uint8_t>(crc >> 8);
    out[24] = static_cast<std::uint8_t>(crc >> 16);
    out[25] = static_cast<std::uint8_t>(crc >> 24);
    return out;
}

// An EBML element with an 8-byte size, or an unknown size.
inline Bytes8 ebml(const Bytes8& id, const Bytes8& data, bool unknown_size = false)
{
    Bytes8 out = id;
    // The leading 0x01 announces an eight-byte size, seven bytes of which follow. All value bits
    // set means unknown.
    out.push_back(0x01);
    append_be(out, unknown_size ? 0x00FFFFFFFFFFFFFFull : data.size(), 7);
    append(out, data);
    return out;
}

inline Bytes8 ebml_header(const std::string& doc_type)
{
    return ebml({0x1A, 0x45, 0xDF, 0xA3}, ebml({0x42, 0x82}, text_bytes(doc_type)));
}

// Transport stream packets: the first opens the program association table.
inline Bytes8 ts_packets(int count, bool timed = false)
{
    Bytes8 out;
    for (int i = 0; i < count; ++i) {
        // The four-byte time stamp in front makes each packet 192 bytes instead of 188, so the
        // sync byte sits at offset 4.
        if (timed) append_be(out, 0x0EBF4622 + i, 4);
        // The first packet has the start flag and PID 0, the others PID 0x100 without it. All
        // carry payload only, with a continuity counter of 0.
        append(out, Bytes8{0x47, static_cast<std::uint8_t>(i == 0 ? 0x40 : 0x01), 0x00, 0x10});
        out.resize(out.size() + 184, 0xFF);
    }
    return out;
}

// A program stream pack: an MPEG-2 pack header and one video packet.
inline Bytes8 ps_pack(bool mpeg2 = true)
{
    Bytes8 out{0x00, 0x00, 0x01, 0xBA};
    // The two versions differ in the leading bits of the first byte, 01 against 0010, and in
    // header length, 14 bytes against 12 with the start code.
    if (mpeg2)
        append(out, Bytes8{0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8});
    else
        append(out, Bytes8{0x21, 0, 1, 0, 1, 0x80, 0x1B, 0x91});
    append(out, Bytes8{0x00, 0x00, 0x01, 0xE0});
    // Counts only the bytes after this field, so an MPEG-2 pack is 14 + 6 + 100 = 120 bytes long.
    append_be(out, 100, 2);
    out.resize(out.size() + 100, 0x66);
    return out;
}

}  // namespace qv::test
