// Measurement rules for the container kinds, whose end and sub-format come
// from an index inside them: ZIP archives, compound files and TIFF.
#include "carve_rules.h"

#include "text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace qv::carve_detail {

namespace {

using namespace std::string_view_literals;

std::string_view as_text(std::span<const std::uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---- ZIP --------------------------------------------------------------------
//
// End of central directory ("PK" 5 6), 22 bytes, little-endian:
//   off size field
//    10   2  total number of entries
//    12   4  size of the central directory
//    16   4  offset of the central directory
//    20   2  comment length
// Central directory entry ("PK" 1 2), 46 bytes, then the name:
//    20   4  compressed size
//    28   2  name length
//    30   2  extra length
//    32   2  comment length
//    42   4  offset of the local header
// Local header, 30 bytes, then name, extra field and the stored data:
//    26   2  name length
//    28   2  extra length

constexpr std::uint64_t zip_max_search = 256ull << 20;
constexpr std::uint64_t zip_max_entries = 256;
constexpr std::uint64_t zip_max_content_type = 64;

struct EndRecord {
    std::uint64_t offset;
    std::uint64_t entries;
    std::uint64_t directory;
    std::uint64_t length;  // of the whole archive
};

std::optional<EndRecord> end_record_at(Reader& reader, std::uint64_t d)
{
    const auto record = reader.get<22>(d);
    if (!record) return std::nullopt;
    const std::uint8_t* r = record->data();
    const std::uint64_t entries = le16(r + 10);
    const std::uint64_t directory_size = le32(r + 12);
    const std::uint64_t directory = le32(r + 16);
    const std::uint64_t comment = le16(r + 20);
    if (entries == 0 || d != directory + directory_size) return std::nullopt;
    const std::uint64_t length = d + 22 + comment;
    if (length > reader.len()) return std::nullopt;
    const auto signature = reader.get<4>(directory);
    if (!signature || std::memcmp(signature->data(), "PK\x01\x02", 4) != 0) return std::nullopt;
    return EndRecord{d, entries, directory, length};
}

// The sub-format an uncompressed "mimetype" entry announces.
std::optional<std::string_view> zip_content_type(Reader& reader, std::uint64_t local_header, std::uint64_t compressed)
{
    const auto header = reader.get<30>(local_header);
    if (!header) return std::nullopt;
    const std::uint64_t data = local_header + 30 + le16(header->data() + 26) + le16(header->data() + 28);
    const auto content = reader.vec(data, std::min(compressed, zip_max_content_type));
    if (!content) return std::nullopt;
    const std::string_view type = as_text(*content);
    if (type == "application/hwp+zip") return "hwpx";
    if (type == "application/epub+zip") return "epub";
    if (type == "application/vnd.oasis.opendocument.text") return "odt";
    if (type == "application/vnd.oasis.opendocument.spreadsheet") return "ods";
    if (type == "application/vnd.oasis.opendocument.presentation") return "odp";
    return std::nullopt;
}

// ---- Compound files -----------------------------------------------------------
//
// Header (first 512 bytes), little-endian:
//   off size field
//     0   8  signature D0 CF 11 E0 A1 B1 1A E1
//    26   2  major version (3: 512-byte sectors, 4: 4096-byte sectors)
//    28   2  byte-order mark FFFE
//    30   2  sector shift (9 or 12)
//    44   4  number of FAT sectors
//    48   4  first directory sector
//    68   4  first DIFAT sector
//    76 436  the first 109 DIFAT entries
// Sector n lies at (n + 1) * sector size. Directory entries are 128 bytes:
//     0  64  name, UTF-16LE
//    64   2  name length in bytes with the terminating zero
//    66   1  object type

constexpr std::uint32_t max_regular_sector = 0xFFFFFFF9;  // FFFFFFFA and above are markers
constexpr std::uint32_t free_sector = 0xFFFFFFFF;
constexpr std::uint64_t ole_max_fat_sectors = 65536;
constexpr std::uint64_t ole_max_difat_sectors = 4096;
constexpr std::uint64_t ole_max_directory_sectors = 16;
constexpr std::size_t ole_header_difat = 109;
constexpr std::size_t ole_directory_entry = 128;

std::optional<std::uint64_t> sector_offset(std::uint64_t sector, std::uint64_t sector_size)
{
    return checked_mul(sector + 1, sector_size);  // sector < 2^32, no overflow in + 1
}

bool read_sector(Reader& reader, std::uint64_t sector, std::span<std::uint8_t> out)
{
    const auto at = sector_offset(sector, out.size());
    return at && reader.read_into(*at, out);
}

std::string_view ole_extension(const std::vector<std::string>& names)
{
    const auto has = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    if (has("WordDocument")) return "doc";
    if (has("Workbook") || has("Book")) return "xls";
    if (has("PowerPoint Document")) return "ppt";
    if (has("FileHeader") && (has("BodyText") || has("DocInfo"))) return "hwp";
    return "ole";
}

void gather_directory_names(std::span<const std::uint8_t> sector, std::vector<std::string>& names)
{
    for (std::size_t at = 0; at + ole_directory_entry <= sector.size(); at += ole_directory_entry) {
        const std::uint8_t* entry = sector.data() + at;
        const std::uint16_t name_length = le16(entry + 64);
        const std::uint8_t type = entry[66];
        if (type < 1 || type > 5 || name_length < 2 || name_length > 64) continue;
        // An odd byte count leaves half a code unit at the end; it is dropped.
        std::vector<std::uint16_t> units(static_cast<std::size_t>(name_length - 2) / 2);
        for (std::size_t i = 0; i < units.size(); ++i) units[i] = le16(entry + 2 * i);
        names.push_back(utf16_to_utf8(units));
    }
}

// ---- TIFF -----------------------------------------------------------------------
//
// Header: "II" 2A 00 (little-endian) or "MM" 00 2A (big-endian), the 32-bit
// offset of the first directory, and "CR" at 8 in Canon raw files. Olympus
// raw files put "IIRO", "IIRS" or "MMOR" in the first four bytes and
// Panasonic ones "IIU" 00; the directories are TIFF's. A
// directory: 16-bit entry count, 12-byte entries, 32-bit next offset. An
// entry: tag (2), type (2), count (4), value or value offset (4); the value
// sits in the entry when it takes at most 4 bytes.

constexpr std::size_t tiff_max_directories = 64;
constexpr std::uint64_t tiff_max_entries = 1000;
constexpr std::uint64_t tiff_max_pushed = 16;
constexpr std::uint64_t tiff_max_strips = 65536;
constexpr std::uint64_t tiff_max_make = 32;

// Panasonic raw files have no image width or length in their first
// directory; their sensor size tags stand for it.
constexpr std::uint16_t tag_panasonic_sensor_width = 2;
constexpr std::uint16_t tag_panasonic_sensor_height = 3;
constexpr std::uint16_t tag_image_width = 256;
constexpr std::uint16_t tag_image_length = 257;
constexpr std::uint16_t tag_make = 271;
constexpr std::uint16_t tag_strip_offsets = 273;
constexpr std::uint16_t tag_strip_byte_counts = 279;
constexpr std::uint16_t tag_tile_offsets = 324;
constexpr std::uint16_t tag_tile_byte_counts = 325;
constexpr std::uint16_t tag_sub_directories = 330;
constexpr std::uint16_t tag_thumbnail_offset = 513;
constexpr std::uint16_t tag_thumbnail_length = 514;
constexpr std::uint16_t tag_exif_directory = 34665;
constexpr std::uint16_t tag_gps_directory = 34853;
constexpr std::uint16_t tag_dng_version = 50706;

constexpr std::uint16_t type_short = 3;
constexpr std::uint16_t type_long = 4;
constexpr std::uint16_t type_ifd = 13;

std::uint64_t tiff_type_size(std::uint16_t type)
{
    switch (type) {
    case 1:
    case 2:
    case 6:
    case 7: return 1;
    case 3:
    case 8: return 2;
    case 4:
    case 9:
    case 11:
    case 13: return 4;
    case 5:
    case 10:
    case 12: return 8;
    default: return 0;
    }
}

class TiffNumbers {
public:
    explicit TiffNumbers(bool little) : m_little(little) {}
    std::uint16_t u16(const std::uint8_t* p) const { return m_little ? le16(p) : be16(p); }
    std::uint32_t u32(const std::uint8_t* p) const { return m_little ? le32(p) : be32(p); }

private:
    bool m_little;
};

// An array-valued entry: where its values lie, their type and their number.
struct TiffArray {
    std::uint64_t position;
    std::uint16_t type;
    std::uint64_t count;
};

std::optional<std::uint64_t> array_value(Reader& reader, const TiffNumbers& numbers, const TiffArray& a, std::uint64_t i)
{
    if (a.type == type_short) {
        const auto v = reader.get<2>(a.position + 2 * i);
        if (!v) return std::nullopt;
        return numbers.u16(v->data());
    }
    if (a.type == type_long || a.type == type_ifd) {
        const auto v = reader.get<4>(a.position + 4 * i);
        if (!v) return std::nullopt;
        return numbers.u32(v->data());
    }
    return std::nullopt;
}

// E = max(E, offset i + count i) over the paired arrays; false on a failed
// read or an overflowing sum.
bool extend_by_pieces(Reader& reader, const TiffNumbers& numbers, const std::optional<TiffArray>& offsets,
                      const std::optional<TiffArray>& counts, std::uint64_t& end)
{
    if (!offsets || !counts) return true;
    const std::uint64_t n = std::min({offsets->count, counts->count, tiff_max_strips});
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto offset = array_value(reader, numbers, *offsets, i);
        const auto count = array_value(reader, numbers, *counts, i);
        if (!offset || !count) return false;
        const auto piece_end = checked_add(*offset, *count);
        if (!piece_end) return false;
        end = std::max(end, *piece_end);
    }
    return true;
}

}  // namespace

std::optional<Measured> measure_zip(Reader& reader)
{
    const auto signature = reader.get<4>(0);
    if (!signature || std::memcmp(signature->data(), "PK\x03\x04", 4) != 0) return std::nullopt;
    const std::uint64_t limit = std::min(reader.len(), zip_max_search);
    auto candidate = reader.find(30, limit, "PK\x05\x06"sv);
    std::optional<EndRecord> end;
    // Each retry searches further on, so the search limit bounds this walk.
    while (candidate && !(end = end_record_at(reader, *candidate)))
        candidate = reader.find(*candidate + 4, limit, "PK\x05\x06"sv);
    if (!end) return std::nullopt;

    bool manifest = false;
    bool content_types = false;
    bool word = false;
    bool sheet = false;
    bool slides = false;
    std::uint64_t at = end->directory;
    const std::uint64_t entries = std::min(end->entries, zip_max_entries);
    // A damaged directory only costs the sub-format: the end record already fixed the length.
    for (std::uint64_t i = 0; i < entries; ++i) {
        const auto header = reader.get<46>(at);
        if (!header || std::memcmp(header->data(), "PK\x01\x02", 4) != 0) break;
        const std::uint8_t* h = header->data();
        const std::uint64_t name_length = le16(h + 28);
        const auto name_bytes = reader.vec(at + 46, name_length);
        if (!name_bytes) break;
        const std::string_view name = as_text(*name_bytes);
        if (name == "mimetype") {
            if (const auto type = zip_content_type(reader, le32(h + 42), le32(h + 20))) return Measured{*type, end->length};
        } else if (name == "META-INF/MANIFEST.MF") {
            manifest = true;
        } else if (name == "[Content_Types].xml") {
            content_types = true;
        } else if (name.starts_with("word/")) {
            word = true;
        } else if (name.starts_with("xl/")) {
            sheet = true;
        } else if (name.starts_with("ppt/")) {
            slides = true;
        }
        at += 46 + name_length + le16(h + 30) + le16(h + 32);
    }
    std::string_view extension = "zip";
    if (content_types && word)
        extension = "docx";
    else if (content_types && sheet)
        extension = "xlsx";
    else if (content_types && slides)
        extension = "pptx";
    else if (manifest)
        extension = "jar";
    return Measured{extension, end->length};
}

std::optional<Measured> measure_ole(Reader& reader)
{
    const auto header = reader.vec(0, 512);
    if (!header) return std::nullopt;
    const std::uint8_t* h = header->data();
    if (std::memcmp(h, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) != 0 || le16(h + 28) != 0xFFFE) return std::nullopt;
    const std::uint16_t major = le16(h + 26);
    const std::uint16_t shift = le16(h + 30);
    if (!((major == 3 && shift == 9) || (major == 4 && shift == 12))) return std::nullopt;
    const std::uint64_t sector_size = std::uint64_t{1} << shift;
    const std::uint64_t per_sector = sector_size / 4;
    const std::uint64_t fat_count = le32(h + 44);
    if (fat_count < 1 || fat_count > ole_max_fat_sectors) return std::nullopt;

    std::vector<std::uint32_t> fat_sectors;
    for (std::size_t i = 0; i < ole_header_difat; ++i) {
        const std::uint32_t s = le32(h + 76 + 4 * i);
        if (s <= max_regular_sector) fat_sectors.push_back(s);
    }
    std::vector<std::uint8_t> sector(sector_size);
    std::uint32_t difat = le32(h + 68);
    // The DIFAT chain can point back at itself; the sector ceiling ends it.
    for (std::uint64_t read = 0; difat <= max_regular_sector && fat_sectors.size() < fat_count && read < ole_max_difat_sectors;
         ++read) {
        if (!read_sector(reader, difat, sector)) return std::nullopt;
        for (std::uint64_t i = 0; i + 1 < per_sector; ++i) {
            const std::uint32_t s = le32(sector.data() + 4 * i);
            if (s <= max_regular_sector) fat_sectors.push_back(s);
        }
        difat = le32(sector.data() + 4 * (per_sector - 1));
    }
    if (fat_sectors.size() < fat_count) return std::nullopt;
    fat_sectors.resize(fat_count);

    // The FAT is scanned once for its last used entry rather than kept: it
    // can reach 256 MiB, and the directory walk needs only a few entries.
    std::optional<std::uint64_t> last_used;
    for (std::uint64_t k = 0; k < fat_count; ++k) {
        if (!read_sector(reader, fat_sectors[k], sector)) return std::nullopt;
        for (std::uint64_t i = per_sector; i-- > 0;) {
            if (le32(sector.data() + 4 * i) != free_sector) {
                last_used = k * per_sector + i;
                break;
            }
        }
    }
    if (!last_used) return std::nullopt;
    const auto length = checked_mul(*last_used + 2, sector_size);
    const std::uint64_t first_directory = le32(h + 48);
    if (!length || *length > reader.len() || first_directory > *last_used) return std::nullopt;

    const std::uint64_t fat_entries = fat_count * per_sector;
    const auto fat_entry = [&](std::uint64_t n) -> std::optional<std::uint32_t> {
        if (n >= fat_entries) return std::nullopt;
        const auto at = sector_offset(fat_sectors[n / per_sector], sector_size);
        if (!at) return std::nullopt;
        const auto entry = reader.get<4>(*at + 4 * (n % per_sector));
        if (!entry) return std::nullopt;
        return le32(entry->data());
    };
    std::vector<std::string> names;
    std::uint64_t current = first_directory;
    for (std::uint64_t walked = 0; walked < ole_max_directory_sectors; ++walked) {
        if (!read_sector(reader, current, sector)) break;
        gather_directory_names(sector, names);
        const auto next = fat_entry(current);
        if (!next || *next > max_regular_sector) break;
        current = *next;
    }
    return Measured{ole_extension(names), *length};
}

std::optional<Measured> measure_tiff(Reader& reader)
{
    const auto header = reader.get<16>(0);
    if (!header) return std::nullopt;
    const std::uint8_t* h = header->data();
    bool little;
    std::string_view variant;  // the extension a camera's own magic number fixes
    if (std::memcmp(h, "II\x2A\x00", 4) == 0)
        little = true;
    else if (std::memcmp(h, "MM\x00\x2A", 4) == 0)
        little = false;
    else if (std::memcmp(h, "IIRO", 4) == 0 || std::memcmp(h, "IIRS", 4) == 0)
        little = true, variant = "orf";
    else if (std::memcmp(h, "MMOR", 4) == 0)
        little = false, variant = "orf";
    else if (std::memcmp(h, "IIU\x00", 4) == 0)
        little = true, variant = "rw2";
    else
        return std::nullopt;
    const TiffNumbers numbers{little};

    std::vector<std::uint64_t> stack{numbers.u32(h + 4)};
    std::vector<std::uint64_t> visited;
    std::uint64_t end = 8;
    bool image_size = false;
    bool dng = false;
    std::optional<std::string> make;
    while (!stack.empty()) {
        const std::uint64_t directory = stack.back();
        stack.pop_back();
        if (directory == 0 || std::find(visited.begin(), visited.end(), directory) != visited.end()) continue;
        if (directory < 8 || visited.size() == tiff_max_directories) return std::nullopt;
        visited.push_back(directory);

        const auto count_bytes = reader.get<2>(directory);
        if (!count_bytes) return std::nullopt;
        const std::uint64_t n = numbers.u16(count_bytes->data());
        if (n == 0 || n > tiff_max_entries) return std::nullopt;
        end = std::max(end, directory + 12 * n + 6);  // directory < 2^32
        const auto entries = reader.vec(directory + 2, 12 * n);
        const auto next = reader.get<4>(directory + 2 + 12 * n);
        if (!entries || !next) return std::nullopt;

        std::optional<TiffArray> strip_offsets, strip_counts, tile_offsets, tile_counts;
        std::uint64_t thumbnail_offset = 0;
        std::uint64_t thumbnail_length = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint8_t* e = entries->data() + 12 * i;
            const std::uint16_t tag = numbers.u16(e);
            const std::uint16_t type = numbers.u16(e + 2);
            const std::uint64_t count = numbers.u32(e + 4);
            const std::uint64_t type_size = tiff_type_size(type);
            if (type_size == 0) return std::nullopt;
            const auto size = checked_mul(count, type_size);
            if (!size) return std::nullopt;
            const bool inline_value = *size <= 4;
            const std::uint64_t position = inline_value ? directory + 2 + 12 * i + 8 : numbers.u32(e + 8);
            if (!inline_value) {
                const auto value_end = checked_add(position, *size);
                if (!value_end) return std::nullopt;
                end = std::max(end, *value_end);
            }
            const TiffArray array{position, type, count};
            switch (tag) {
            case tag_image_width:
            case tag_image_length: image_size = true; break;
            case tag_panasonic_sensor_width:
            case tag_panasonic_sensor_height: image_size = image_size || variant == "rw2"; break;
            case tag_make: {
                const auto text = reader.vec(position, std::min(*size, tiff_max_make));
                make = text ? std::optional<std::string>{std::string{as_text(*text)}} : std::nullopt;
                break;
            }
            case tag_strip_offsets: strip_offsets = array; break;
            case tag_strip_byte_counts: strip_counts = array; break;
            case tag_tile_offsets: tile_offsets = array; break;
            case tag_tile_byte_counts: tile_counts = array; break;
            case tag_sub_directories:
            case tag_exif_directory:
            case tag_gps_directory:
                for (std::uint64_t k = 0; k < std::min(count, tiff_max_pushed); ++k) {
                    const auto offset = array_value(reader, numbers, array, k);
                    if (!offset) return std::nullopt;
                    stack.push_back(*offset);
                }
                break;
            case tag_thumbnail_offset:
            case tag_thumbnail_length: {
                const auto value = array_value(reader, numbers, array, 0);
                if (!value) return std::nullopt;
                (tag == tag_thumbnail_offset ? thumbnail_offset : thumbnail_length) = *value;
                break;
            }
            case tag_dng_version: dng = true; break;
            default: break;
            }
        }
        stack.push_back(numbers.u32(next->data()));

        if (!extend_by_pieces(reader, numbers, strip_offsets, strip_counts, end)) return std::nullopt;
        if (!extend_by_pieces(reader, numbers, tile_offsets, tile_counts, end)) return std::nullopt;
        const auto thumbnail_end = checked_add(thumbnail_offset, thumbnail_length);
        if (!thumbnail_end) return std::nullopt;
        end = std::max(end, *thumbnail_end);
    }
    if (!image_size || end > reader.len()) return std::nullopt;

    std::string_view extension = "tif";
    if (!variant.empty())
        extension = variant;
    else if (h[8] == 'C' && h[9] == 'R')
        extension = "cr2";
    else if (dng)
        extension = "dng";
    else if (make && make->size() > 4 && make->starts_with("NIKON"))
        extension = "nef";
    else if (make && make->size() >= 4 && make->starts_with("SONY"))
        extension = "arw";
    return Measured{extension, end};
}

}  // namespace qv::carve_detail
