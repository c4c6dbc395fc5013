// Measurement rules for the kinds whose end follows from a stream of
// segments, chunks, blocks or boxes: JPEG, PNG, GIF, PDF and ISO media.
#include "carve_rules.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv::carve_detail {

namespace {

using namespace std::string_view_literals;

bool equals(std::span<const std::uint8_t> bytes, std::string_view text)
{
    return bytes.size() == text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

// CRC-32, sliced by 16: table k advances a byte k positions further, so 16
// input bytes are folded in with 16 independent look-ups per step.
struct CrcTables {
    std::uint32_t t[16][256];
};

constexpr CrcTables make_crc_tables()
{
    CrcTables tables{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        tables.t[0][i] = c;
    }
    for (int k = 1; k < 16; ++k) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            const std::uint32_t prev = tables.t[k - 1][i];
            tables.t[k][i] = (prev >> 8) ^ tables.t[0][prev & 0xFF];
        }
    }
    return tables;
}

constexpr CrcTables crc_tables = make_crc_tables();

// JPEG: SOI FF D8, then marker segments. A segment is FF, a marker byte and,
// for markers that carry one, a big-endian 16-bit length that counts itself.
// After SOS (FF DA) comes entropy-coded data, in which FF is stuffed as FF 00
// and restart markers FF D0..D7 may appear; any other marker ends the scan.
constexpr std::uint64_t jpeg_max_position = 256ull << 20;
constexpr std::uint64_t jpeg_max_entropy = 256ull << 20;

bool is_restart(std::uint8_t m) { return m >= 0xD0 && m <= 0xD7; }

// The first FF in [from, n) that is not stuffing (FF 00) or a restart marker
// (FF D0..D7) with its follower in [from, n); an FF on the last byte counts
// too, its follower unknown. n when there is none. Encoders stuff every FF of
// the coded data, so 16 pairs are tested at a time and stuffed ones passed over.
std::size_t next_live_ff(const std::uint8_t* data, std::size_t from, std::size_t n)
{
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
    const __m128i zero = _mm_setzero_si128();
    const __m128i restart_mask = _mm_set1_epi8(static_cast<char>(0xF8));
    const __m128i restart = _mm_set1_epi8(static_cast<char>(0xD0));
    for (; i + 17 <= n; i += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
        const __m128i passed = _mm_or_si128(_mm_cmpeq_epi8(next, zero),
                                            _mm_cmpeq_epi8(_mm_and_si128(next, restart_mask), restart));
        const int hits = _mm_movemask_epi8(_mm_andnot_si128(passed, _mm_cmpeq_epi8(here, ff)));
        if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
#endif
    for (; i + 1 < n; ++i) {
        if (data[i] == 0xFF && data[i + 1] != 0x00 && !is_restart(data[i + 1])) return i;
    }
    return i < n && data[i] == 0xFF ? i : n;
}

// The offset of the FF that begins the marker ending the entropy-coded data
// starting at from. Runs of FF are fill: the last one of a run counts.
std::optional<std::uint64_t> end_of_entropy_data(Reader& reader, std::uint64_t from)
{
    const std::uint64_t limit = saturating_add(from, jpeg_max_entropy);
    bool after_ff = false;
    std::uint64_t ff_at = 0;
    std::uint64_t at = from;
    while (at < limit) {
        const auto bytes = reader.block(at);
        if (bytes.empty()) return std::nullopt;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), limit - at));
        const std::uint8_t* data = bytes.data();
        std::size_t i = 0;
        while (i < n) {
            if (!after_ff) {
                // Stuffed FFs and restart markers leave the state as it was,
                // so only the next other FF needs the byte-wise steps below.
                i = next_live_ff(data, i, n);
                if (i == n) break;
                ff_at = at + i;
                after_ff = true;
            } else if (data[i] == 0xFF) {
                ff_at = at + i;
            } else if (data[i] == 0x00 || is_restart(data[i])) {
                after_ff = false;
            } else {
                return ff_at;
            }
            ++i;
        }
        at += n;
    }
    // An FF on the last byte of the searched stretch may still learn its follower.
    if (!after_ff) return std::nullopt;
    const auto m = reader.u8(limit);
    if (!m || *m == 0xFF || *m == 0x00 || is_restart(*m)) return std::nullopt;
    return ff_at;
}

// PNG: an 8-byte signature, then chunks of a big-endian 32-bit data length,
// a 4-letter type, the data and a big-endian CRC-32 of type and data.
constexpr std::uint64_t png_max_position = 1ull << 30;
constexpr std::array<std::uint8_t, 8> png_signature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

bool is_letter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::optional<std::uint32_t> crc_of(Reader& reader, std::uint64_t from, std::uint64_t length)
{
    std::uint32_t crc = 0;
    while (length > 0) {
        const auto bytes = reader.block(from);
        if (bytes.empty()) return std::nullopt;
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), length));
        crc = crc32_update(crc, bytes.first(take));
        from += take;
        length -= take;
    }
    return crc;
}

// GIF: header and logical screen descriptor (13 bytes), optional global
// colour table, then blocks: extensions "!" and images "," each followed by
// data sub-blocks (a length byte and that many bytes, ending with length 0),
// and the trailer ";".
std::optional<std::uint64_t> skip_sub_blocks(Reader& reader, std::uint64_t at)
{
    // Every sub-block moves forward, so the view's end bounds this walk.
    for (;;) {
        const auto n = reader.u8(at);
        if (!n) return std::nullopt;
        at += std::uint64_t{*n} + 1;
        if (*n == 0) return at;
    }
}

std::uint64_t colour_table_size(std::uint8_t flags) { return (flags & 0x80) != 0 ? 3ull << ((flags & 7) + 1) : 0; }

// PDF: "%PDF-" and a version; the file ends at the line of the last "%%EOF"
// of its chain of incremental updates.
constexpr std::uint64_t pdf_max_search = 512ull << 20;
constexpr std::uint64_t pdf_look_ahead = 48;
constexpr std::uint64_t pdf_look_back = 64;

std::string_view skip_white(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && is_white(static_cast<std::uint8_t>(text[i]))) ++i;
    return text.substr(i);
}

// An incremental update follows when the next line starts a cross-reference
// table or an indirect object ("12 0 obj"). Editors may open their update
// with comment lines ("%BeginExifToolUpdate"); those are passed over, or the
// carved file would lose every revision after the first.
bool update_follows(std::string_view rest)
{
    rest = skip_white(rest);
    while (rest.starts_with('%') && !rest.starts_with("%%EOF")) {
        const std::size_t line_end = rest.find_first_of("\r\n");
        if (line_end == std::string_view::npos) return false;
        rest = skip_white(rest.substr(line_end));
    }
    if (rest.starts_with("xref")) return true;
    const auto object = take_digits(rest);
    if (!object) return false;
    const auto generation = take_digits(skip_white(object->second));
    return generation && skip_white(generation->second).starts_with("obj");
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ISO base media: top-level boxes of a big-endian 32-bit size (1: a 64-bit
// size follows the type) and a 4-byte type, the first being "ftyp" whose
// first 4 data bytes are the major brand.
constexpr std::array<std::string_view, 14> top_level_boxes{"ftyp", "mfra", "meta", "uuid", "wide", "free", "moof",
                                                           "emsg", "skip", "styp", "mdat", "pnot", "moov", "sidx"};

std::string_view extension_for_brand(std::span<const std::uint8_t, 4> brand)
{
    const std::string_view b{reinterpret_cast<const char*>(brand.data()), 4};
    if (b == "qt  ") return "mov";
    if (b == "M4V ") return "m4v";
    if (b == "M4A ") return "m4a";
    if (b.starts_with("3g")) return "3gp";
    if (b == "crx ") return "cr3";
    if (b == "heic" || b == "heim" || b == "heis" || b == "heix" || b == "hevc" || b == "mif1" || b == "msf1") return "heic";
    if (b == "avif" || b == "avis") return "avif";
    return "mp4";
}

#if defined(__x86_64__)
// CRC-32 by folding with carry-less multiplication, for processors that have
// it: four 128-bit lanes are carried forward 64 bytes at a time (multiplying
// by x^(512+-32) mod P), folded into one lane, then reduced to 32 bits by
// Barrett reduction. Constants are x^k mod P for the reflected polynomial,
// bit-reversed and shifted as the reflected domain needs; mu is
// floor(x^64 / P). state is the running register (already inverted); n is a
// multiple of 16 and at least 64.
#define QV_CLMUL __attribute__((target("pclmul,sse4.1")))

QV_CLMUL inline __m128i load(const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// Carries a lane 128 (or 512) bits forward and adds the next bytes to it.
QV_CLMUL inline __m128i fold(__m128i lane, __m128i k, __m128i next)
{
    const __m128i low = _mm_clmulepi64_si128(lane, k, 0x00);
    const __m128i high = _mm_clmulepi64_si128(lane, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

QV_CLMUL std::uint32_t crc32_fold(std::uint32_t state, const std::uint8_t* p, std::size_t n)
{
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly_mu = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);

    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(state)));
    __m128i x2 = load(p + 16);
    __m128i x3 = load(p + 32);
    __m128i x4 = load(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        x1 = fold(x1, k1k2, load(p));
        x2 = fold(x2, k1k2, load(p + 16));
        x3 = fold(x3, k1k2, load(p + 32));
        x4 = fold(x4, k1k2, load(p + 48));
        p += 64;
        n -= 64;
    }
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    while (n >= 16) {
        x1 = fold(x1, k3k4, load(p));
        p += 16;
        n -= 16;
    }
    // 128 bits to 64, then to the 32 that Barrett reduction takes.
    x2 = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), x2);
    x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly_mu, 0x10);
    x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, low32), poly_mu, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

#undef QV_CLMUL
#endif

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes)
{
    const auto& t = crc_tables.t;
    crc = ~crc;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
#if defined(__x86_64__)
    if (n >= 64 && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")) {
        const std::size_t bulk = n & ~std::size_t{15};
        crc = crc32_fold(crc, p, bulk);
        p += bulk;
        n -= bulk;
    }
#endif
    while (n >= 16) {
        const std::uint32_t a = le32(p) ^ crc;
        const std::uint32_t b = le32(p + 4);
        const std::uint32_t c = le32(p + 8);
        const std::uint32_t d = le32(p + 12);
        crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^ t[11][b & 0xFF]
            ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^ t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF]
            ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^ t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF]
            ^ t[0][d >> 24];
        p += 16;
        n -= 16;
    }
    while (n-- > 0) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::optional<Measured> measure_jpeg(Reader& reader)
{
    const auto soi = reader.get<2>(0);
    if (!soi || (*soi)[0] != 0xFF || (*soi)[1] != 0xD8) return std::nullopt;
    bool frame_seen = false;
    bool scan_seen = false;
    std::uint64_t p = 2;
    while (p < jpeg_max_position) {
        const auto marker = reader.get<2>(p);
        if (!marker || (*marker)[0] != 0xFF) return std::nullopt;
        const std::uint8_t m = (*marker)[1];
        if (m == 0x01 || is_restart(m)) {
            p += 2;
            continue;
        }
        if (m == 0xFF) {
            p += 1;
            continue;
        }
        if (m == 0xD9) {
            if (frame_seen && scan_seen) return Measured{"jpg", p + 2};
            return std::nullopt;
        }
        // 00 is stuffing, never a marker of its own; 02..BF are reserved.
        if (m < 0xC0) return std::nullopt;
        const auto length = reader.get<2>(p + 2);
        if (!length) return std::nullopt;
        const std::uint16_t l = be16(length->data());
        if (l < 2) return std::nullopt;
        // Start-of-frame markers; C4 (DHT), C8 (JPG) and CC (DAC) share the range.
        if (m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) frame_seen = true;
        p += 2 + std::uint64_t{l};
        if (m == 0xDA) {
            const auto end = end_of_entropy_data(reader, p);
            if (!end) return std::nullopt;
            scan_seen = true;
            p = *end;
        }
    }
    return std::nullopt;
}

std::optional<Measured> measure_png(Reader& reader)
{
    const auto signature = reader.get<8>(0);
    if (!signature || *signature != png_signature) return std::nullopt;
    std::uint64_t p = 8;
    bool first = true;
    while (p < png_max_position) {
        const auto header = reader.get<8>(p);
        if (!header) return std::nullopt;
        const std::uint32_t n = be32(header->data());
        const std::span<const std::uint8_t> type{header->data() + 4, 4};
        if (n >= 0x80000000u) return std::nullopt;
        if (!std::all_of(type.begin(), type.end(), is_letter)) return std::nullopt;
        if (first && (n != 13 || !equals(type, "IHDR"))) return std::nullopt;
        // p < 2^30 and n < 2^31: no overflow.
        const std::uint64_t end = p + n + 12;
        if (end > reader.len()) return std::nullopt;
        const auto crc = crc_of(reader, p + 4, std::uint64_t{n} + 4);
        const auto stored = reader.get<4>(p + 8 + n);
        if (!crc || !stored || *crc != be32(stored->data())) return std::nullopt;
        if (equals(type, "IEND")) return Measured{"png", end};
        p = end;
        first = false;
    }
    return std::nullopt;
}

std::optional<Measured> measure_gif(Reader& reader)
{
    const auto header = reader.get<13>(0);
    if (!header) return std::nullopt;
    const auto& h = *header;
    if (std::memcmp(h.data(), "GIF8", 4) != 0 || (h[4] != '7' && h[4] != '9') || h[5] != 'a') return std::nullopt;
    std::uint64_t p = 13 + colour_table_size(h[10]);
    std::uint64_t images = 0;
    // Every block moves forward, so the view's end bounds this walk.
    for (;;) {
        const auto introducer = reader.u8(p);
        if (!introducer) return std::nullopt;
        if (*introducer == '!') {
            const auto next = skip_sub_blocks(reader, p + 2);
            if (!next) return std::nullopt;
            p = *next;
        } else if (*introducer == ',') {
            // Separator and descriptor (10 bytes), the local colour table and
            // the LZW code size byte come before the image's sub-blocks.
            const auto descriptor = reader.get<10>(p);
            if (!descriptor) return std::nullopt;
            const auto next = skip_sub_blocks(reader, p + 11 + colour_table_size((*descriptor)[9]));
            if (!next) return std::nullopt;
            p = *next;
            ++images;
        } else if (*introducer == ';') {
            if (images == 0) return std::nullopt;
            return Measured{"gif", p + 1};
        } else {
            return std::nullopt;
        }
    }
}

std::optional<Measured> measure_pdf(Reader& reader)
{
    const auto header = reader.get<6>(0);
    if (!header || std::memcmp(header->data(), "%PDF-", 5) != 0 || (*header)[5] < '0' || (*header)[5] > '9') return std::nullopt;
    const std::uint64_t limit = std::min(reader.len(), pdf_max_search);
    auto marker = reader.find(6, limit, "%%EOF"sv);
    if (!marker) return std::nullopt;
    std::uint64_t end;
    // Every further marker lies beyond the last, so the search limit bounds this walk.
    for (;;) {
        end = *marker + 5;
        if (reader.u8(end) == std::uint8_t{'\r'}) ++end;
        if (reader.u8(end) == std::uint8_t{'\n'}) ++end;
        const std::uint64_t look = std::min(pdf_look_ahead, reader.len() - std::min(reader.len(), end));
        const auto ahead = reader.vec(end, look);
        if (!ahead || !update_follows(as_text(*ahead))) break;
        marker = reader.find(end, limit, "%%EOF"sv);
        if (!marker) return std::nullopt;
    }
    const std::uint64_t e = *marker;
    const std::uint64_t back = std::min(e, pdf_look_back);
    const auto tail = reader.vec(e - back, back);
    if (!tail) return std::nullopt;
    const std::string_view text = as_text(*tail);
    const std::size_t startxref = text.rfind("startxref");
    if (startxref == std::string_view::npos) return std::nullopt;
    const auto offset = take_digits(skip_white(text.substr(startxref + 9)));
    if (!offset || offset->first >= e) return std::nullopt;
    return Measured{"pdf", end};
}

namespace {

struct BoxWalk {
    std::uint64_t end;
    std::uint64_t boxes;
    bool movie_or_meta;
};

// Walks top-level boxes from 0. With ftyp_first the first box must be
// "ftyp"; without, an "ftyp" anywhere stops the walk, as a later one does.
std::optional<BoxWalk> walk_boxes(Reader& reader, bool ftyp_first)
{
    std::uint64_t p = 0;
    std::uint64_t boxes = 0;
    bool movie_or_meta = false;
    // Every accepted box moves forward by at least 8 bytes and must fit the
    // view, so the view's end bounds this walk.
    for (;;) {
        const auto header = reader.get<8>(p);
        if (!header) break;
        const std::uint32_t size32 = be32(header->data());
        const std::string_view type{reinterpret_cast<const char*>(header->data() + 4), 4};
        std::uint64_t size = size32;
        if (size32 == 1) {
            const auto large = reader.get<8>(p + 8);
            if (!large) break;
            size = be64(large->data());
            if (size < 16) break;
        } else if (size32 < 8) {
            break;
        }
        if (ftyp_first ? (p == 0) != (type == "ftyp") : type == "ftyp") break;
        if (std::find(top_level_boxes.begin(), top_level_boxes.end(), type) == top_level_boxes.end()) break;
        const auto end = checked_add(p, size);
        if (!end || *end > reader.len()) return std::nullopt;
        ++boxes;
        if (type == "moov" || type == "meta") movie_or_meta = true;
        p = *end;
    }
    return BoxWalk{p, boxes, movie_or_meta};
}

}  // namespace

std::optional<Measured> measure_iso_media(Reader& reader)
{
    const auto walk = walk_boxes(reader, true);
    if (!walk || !walk->movie_or_meta || walk->boxes < 2) return std::nullopt;
    const auto brand = reader.get<4>(8);
    if (!brand) return std::nullopt;
    return Measured{extension_for_brand(*brand), walk->end};
}

bool is_quicktime_first_box(std::span<const std::uint8_t> h)
{
    if (h.size() < 8) return false;
    const std::string_view type{reinterpret_cast<const char*>(h.data() + 4), 4};
    return (type == "moov" || type == "mdat" || type == "wide" || type == "free" || type == "skip") && be32(h.data()) != 0;
}

// Older QuickTime movies have no "ftyp": they open with the movie, its media
// data or a placeholder box, and only a "moov" makes them a movie.
std::optional<Measured> measure_quicktime(Reader& reader)
{
    const auto first = reader.get<8>(0);
    if (!first || !is_quicktime_first_box(*first)) return std::nullopt;
    const auto walk = walk_boxes(reader, false);
    if (!walk || !walk->movie_or_meta || walk->boxes < 2) return std::nullopt;
    return Measured{"mov", walk->end};
}

}  // namespace qv::carve_detail
