// Measurement rules for the kinds whose header states their length, or the
// numbers it follows from: BMP images, 7z archives and SQLite databases.
#include "carve_rules.h"

#include <cstring>

namespace qv::carve_detail {

namespace {

// ---- BMP -----------------------------------------------------------------------
//
// File header, little-endian:
//   off size field
//     0   2  "BM"
//     2   4  file size
//     6   4  reserved, zero
//    10   4  offset of the pixel data
//    14   4  size of the info header: 12 (core) or 40..124
// Core info header: 18 width (16), 20 height (16), 22 planes (16), 24 bits per pixel (16).
// Later info headers: 18 width (32), 22 height (32, negative when stored
// top-down), 26 planes (16), 28 bits per pixel (16), 30 compression (32).

constexpr std::uint32_t bmp_rgb = 0;
constexpr std::uint32_t bmp_bitfields = 3;
constexpr std::uint32_t bmp_alpha_bitfields = 6;

bool is_bmp_info_size(std::uint32_t size)
{
    return size == 12 || size == 40 || size == 52 || size == 56 || size == 64 || size == 108 || size == 124;
}

// ---- 7z ----------------------------------------------------------------------------
//
// Signature header, 32 bytes, little-endian:
//     0   6  37 7A BC AF 27 1C
//     6   2  format version: major 0, minor
//     8   4  CRC-32 of bytes 12..31
//    12   8  offset of the next header, from byte 32
//    20   8  size of the next header
//    28   4  CRC-32 of the next header
// The next header (a Header 01 or an EncodedHeader 17 property) ends the archive.

constexpr std::uint64_t seven_zip_max_header = 64ull << 20;

// ---- SQLite ------------------------------------------------------------------------
//
// Database header, the first 100 bytes, big-endian:
//     0  16  "SQLite format 3" and a zero
//    16   2  page size, a power of two from 512 to 32768, or 1 for 65536
//    18   1  write version, 1 or 2
//    19   1  read version, 1 or 2
//    21   3  payload fractions 64, 32, 32
//    24   4  change counter
//    28   4  database size in pages, valid when 24 equals 92
//    92   4  change counter at which the size was written

// ---- Fujifilm raw --------------------------------------------------------------------
//
// "FUJIFILMCCD-RAW " and a 4-digit format version, then at 84 pairs of
// big-endian 32-bit offset and length: the embedded JPEG (84), the CFA
// header (92) and the CFA data (100); cameras with a second sensor add a
// second header and data pair at 120 and 128. The file ends with the
// farthest of them.

constexpr std::uint64_t raf_header = 148;
constexpr std::size_t raf_pairs[] = {84, 92, 100, 120, 128};

// ---- Minolta raw -----------------------------------------------------------------------
//
// Blocks of a 4-byte name and a big-endian 32-bit length: "\0MRM" holds the
// others and the raw data follows it. The data of its "\0PRD" block gives,
// after an 8-byte version, the sensor height and width (16 bits each) and at
// 18 the storage: 59 for 16-bit samples, 52 for packed 12-bit ones.

constexpr std::uint64_t mrw_max_blocks = 64;

}  // namespace

bool is_bmp_start(std::span<const std::uint8_t> h)
{
    // Only the first 16 bytes: the low half of the info header size is enough.
    return h.size() >= 16 && h[0] == 'B' && h[1] == 'M' && le32(h.data() + 6) == 0 && is_bmp_info_size(le16(h.data() + 14))
        && le32(h.data() + 10) >= 14u + le16(h.data() + 14) && le32(h.data() + 2) >= le32(h.data() + 10);
}

std::optional<Measured> measure_bmp(Reader& reader)
{
    const auto header = reader.get<34>(0);
    if (!header || !is_bmp_start(*header)) return std::nullopt;
    const std::uint8_t* h = header->data();
    if (!is_bmp_info_size(le32(h + 14))) return std::nullopt;
    const std::uint64_t file_size = le32(h + 2);
    const std::uint64_t data = le32(h + 10);
    const std::uint32_t info = le32(h + 14);
    std::uint64_t width, height;
    std::uint16_t planes, bits;
    std::uint32_t compression = bmp_rgb;
    if (info == 12) {
        width = le16(h + 18);
        height = le16(h + 20);
        planes = le16(h + 22);
        bits = le16(h + 24);
    } else {
        const auto w = static_cast<std::int32_t>(le32(h + 18));
        const auto ht = static_cast<std::int32_t>(le32(h + 22));
        if (w <= 0 || ht == 0 || ht == INT32_MIN) return std::nullopt;
        width = static_cast<std::uint64_t>(w);
        height = static_cast<std::uint64_t>(ht < 0 ? -static_cast<std::int64_t>(ht) : ht);
        planes = le16(h + 26);
        bits = le16(h + 28);
        compression = le32(h + 30);
    }
    if (width == 0 || height == 0 || planes != 1) return std::nullopt;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return std::nullopt;
    if (compression == bmp_rgb || compression == bmp_bitfields || compression == bmp_alpha_bitfields) {
        // Rows are padded to 4 bytes; width < 2^31 and bits <= 32, so no overflow.
        const std::uint64_t row = (width * bits + 31) / 32 * 4;
        const auto pixels = checked_mul(row, height);
        const auto end = pixels ? checked_add(data, *pixels) : std::nullopt;
        if (!end || *end > file_size) return std::nullopt;
    } else if (compression > 5) {
        return std::nullopt;
    }
    if (file_size > reader.len()) return std::nullopt;
    return Measured{"bmp", file_size};
}

std::optional<Measured> measure_seven_zip(Reader& reader)
{
    const auto header = reader.get<32>(0);
    if (!header) return std::nullopt;
    const std::uint8_t* h = header->data();
    if (std::memcmp(h, "7z\xBC\xAF\x27\x1C", 6) != 0 || h[6] != 0) return std::nullopt;
    if (crc32_update(0, {h + 12, 20}) != le32(h + 8)) return std::nullopt;
    const std::uint64_t offset = le32(h + 12) | (std::uint64_t{le32(h + 16)} << 32);
    const std::uint64_t size = le32(h + 20) | (std::uint64_t{le32(h + 24)} << 32);
    if (size == 0 || size > seven_zip_max_header) return std::nullopt;
    const auto start = checked_add(32, offset);
    const auto end = start ? checked_add(*start, size) : std::nullopt;
    if (!end || *end > reader.len()) return std::nullopt;
    const auto kind = reader.u8(*start);
    if (kind != std::uint8_t{0x01} && kind != std::uint8_t{0x17}) return std::nullopt;
    std::uint32_t crc = 0;
    for (std::uint64_t at = *start; at < *end;) {
        const auto bytes = reader.block(at);
        if (bytes.empty()) return std::nullopt;
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), *end - at));
        crc = crc32_update(crc, bytes.first(take));
        at += take;
    }
    if (crc != le32(h + 28)) return std::nullopt;
    return Measured{"7z", *end};
}

std::optional<Measured> measure_sqlite(Reader& reader)
{
    const auto header = reader.get<100>(0);
    if (!header) return std::nullopt;
    const std::uint8_t* h = header->data();
    if (std::memcmp(h, "SQLite format 3\0", 16) != 0) return std::nullopt;
    const std::uint32_t raw_page = be16(h + 16);
    const std::uint64_t page = raw_page == 1 ? 65536 : raw_page;
    const bool power_of_two = page >= 512 && page <= 65536 && (page & (page - 1)) == 0;
    if (!power_of_two || h[18] < 1 || h[18] > 2 || h[19] < 1 || h[19] > 2) return std::nullopt;
    if (h[21] != 64 || h[22] != 32 || h[23] != 32) return std::nullopt;
    // Files written before the size field existed leave it stale; their end
    // cannot be told from the header.
    const std::uint64_t pages = be32(h + 28);
    if (pages == 0 || be32(h + 24) != be32(h + 92)) return std::nullopt;
    const std::uint64_t length = page * pages;  // below 2^48
    // The first page's b-tree header follows the database header: a table
    // leaf (0D) or interior (05) page.
    const auto type = reader.u8(100);
    if (length > reader.len() || (type != std::uint8_t{0x0D} && type != std::uint8_t{0x05})) return std::nullopt;
    return Measured{"sqlite", length};
}

std::optional<Measured> measure_raf(Reader& reader)
{
    const auto header = reader.get<raf_header>(0);
    if (!header) return std::nullopt;
    const std::uint8_t* h = header->data();
    if (std::memcmp(h, "FUJIFILMCCD-RAW ", 16) != 0) return std::nullopt;
    for (int i = 16; i < 20; ++i) {
        if (h[i] < '0' || h[i] > '9') return std::nullopt;
    }
    std::uint64_t end = raf_header;
    for (const std::size_t at : raf_pairs) {
        const std::uint64_t offset = be32(h + at);
        const std::uint64_t length = be32(h + at + 4);
        if (offset == 0 || length == 0) continue;
        if (offset < raf_header) return std::nullopt;
        end = std::max(end, offset + length);
    }
    // The embedded preview is a JPEG.
    const auto preview = reader.get<2>(be32(h + 84));
    if (!preview || (*preview)[0] != 0xFF || (*preview)[1] != 0xD8 || end > reader.len()) return std::nullopt;
    return Measured{"raf", end};
}

std::optional<Measured> measure_mrw(Reader& reader)
{
    const auto outer = reader.get<8>(0);
    if (!outer || std::memcmp(outer->data(), "\0MRM", 4) != 0) return std::nullopt;
    const std::uint64_t data = 8 + std::uint64_t{be32(outer->data() + 4)};
    std::optional<std::uint64_t> raw_size;
    std::uint64_t at = 8;
    for (std::uint64_t n = 0; n < mrw_max_blocks && at + 8 <= data; ++n) {
        const auto block = reader.get<8>(at);
        if (!block || block->data()[0] != 0) return std::nullopt;
        const std::uint64_t length = be32(block->data() + 4);
        if (std::memcmp(block->data(), "\0PRD", 4) == 0) {
            const auto prd = reader.get<24>(at + 8);
            if (length < 24 || !prd) return std::nullopt;
            const std::uint64_t pixels = std::uint64_t{be16(prd->data() + 8)} * be16(prd->data() + 10);
            const std::uint8_t storage = (*prd)[18];
            if (storage == 0x59)
                raw_size = pixels * 2;
            else if (storage == 0x52)
                raw_size = pixels * 3 / 2;
            else
                return std::nullopt;
        }
        at += 8 + length;
    }
    if (at != data || !raw_size || *raw_size == 0) return std::nullopt;
    const std::uint64_t end = data + *raw_size;
    if (end > reader.len()) return std::nullopt;
    return Measured{"mrw", end};
}

}  // namespace qv::carve_detail
