#include "carve.h"

#include "carve_join.h"
#include "carve_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv {

namespace {

constexpr std::size_t identify_bytes = 16;
constexpr std::size_t identify_minimum = 12;
constexpr std::uint64_t raw_step = 512;
constexpr std::size_t raw_chunk = 4 << 20;
// Only the metadata ranges with the greatest starts at or below a carved
// file's start are examined: an extent that began further back is ignored.
constexpr std::size_t merge_nearest = 8;

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view text)
{
    return bytes.size() >= text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

// Whether a candidate's extension marks a camera raw file: their TIFF
// directories are often only partly what the measurement walks, so the
// length is never fully trusted.
bool is_camera_raw(std::string_view extension)
{
    return extension == "cr2" || extension == "nef" || extension == "arw" || extension == "dng" || extension == "orf"
        || extension == "rw2" || extension == "raf" || extension == "mrw";
}

std::string lower_ascii(std::string_view text)
{
    std::string lower{text};
    for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return lower;
}

bool is_office_open_xml(std::string_view extension)
{
    if (extension.size() != 4) return false;
    const std::string lower = lower_ascii(extension);
    return lower == "docx" || lower == "xlsx" || lower == "pptx";
}

std::string carved_path(std::string_view extension, std::uint64_t at)
{
    char digits[24];
    std::snprintf(digits, sizeof digits, "%012llx", static_cast<unsigned long long>(at));
    std::string path = "_carved/";
    path += extension;
    path += '/';
    path += digits;
    path += '.';
    path += extension;
    return path;
}

// The first i in [from, n - 1) with data[i] == a and data[i + 1] == b, or n
// when there is none. Random content holds any one byte every 256 bytes but
// a given pair only every 65,536, so testing pairs 16 at a time rarely stops.
std::size_t find_pair(const std::uint8_t* data, std::size_t from, std::size_t n, std::uint8_t a, std::uint8_t b)
{
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i want_a = _mm_set1_epi8(static_cast<char>(a));
    const __m128i want_b = _mm_set1_epi8(static_cast<char>(b));
    for (; i + 17 <= n; i += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
        const int hits = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, want_a), _mm_cmpeq_epi8(next, want_b)));
        if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
#endif
    for (; i + 1 < n; ++i) {
        if (data[i] == a && data[i + 1] == b) return i;
    }
    return n;
}

// The lowest candidate position at or above offset, or nothing when it would
// not fit in 64 bits.
std::optional<std::uint64_t> candidate_at_or_after(std::uint64_t start, std::uint64_t step, std::uint64_t offset)
{
    if (offset <= start) return start;
    const std::uint64_t distance = offset - start;
    const std::uint64_t k = distance / step + (distance % step != 0 ? 1 : 0);
    const auto span = checked_mul(k, step);
    if (!span) return std::nullopt;
    return checked_add(start, *span);
}

}  // namespace

// ---- Signatures -----------------------------------------------------------

std::optional<CarveKind> identify(std::span<const std::uint8_t> b)
{
    if (b.size() < identify_minimum) return std::nullopt;
    // The first byte picks the few rules worth trying; within a byte the
    // older kinds are tried first, so a later kind never takes their place.
    switch (b[0]) {
    case 0xFF:
        if (b[1] == 0xD8 && b[2] == 0xFF && b[3] >= 0xC0 && b[3] <= 0xFE) return CarveKind::Jpeg;
        if ((b[1] & 0xE0) == 0xE0 && carve_detail::is_mp3_frame_start(b)) return CarveKind::Mp3;
        break;
    case 0x89:
        if (starts_with(b, "\x89PNG\r\n\x1A\n")) return CarveKind::Png;
        break;
    case 'G':
        if (starts_with(b, "GIF8") && (b[4] == '7' || b[4] == '9') && b[5] == 'a') return CarveKind::Gif;
        if (carve_detail::is_ts_packet_start(b)) return CarveKind::MpegTs;
        break;
    case '%':
        if (starts_with(b, "%PDF-") && b[5] >= '0' && b[5] <= '9') return CarveKind::Pdf;
        break;
    case 0x00: {
        const std::uint32_t box = carve_detail::be32(b.data());
        if (std::memcmp(b.data() + 4, "ftyp", 4) == 0 && box >= 16 && box <= 1024 && box % 4 == 0) return CarveKind::IsoMedia;
        // A pack header of an MPEG-2 or MPEG-1 program stream.
        if (b[1] == 0 && b[2] == 1 && b[3] == 0xBA && ((b[4] & 0xC0) == 0x40 || (b[4] & 0xF0) == 0x20)) return CarveKind::MpegPs;
        if (b[1] == 'M' && b[2] == 'R' && b[3] == 'M') return CarveKind::Mrw;
        break;
    }
    case 'I':
        if (b[1] == 'I' && b[2] == 0x2A && b[3] == 0x00) return CarveKind::Tiff;
        if (b[1] == 'I' && ((b[2] == 'R' && (b[3] == 'O' || b[3] == 'S')) || (b[2] == 'U' && b[3] == 0))) return CarveKind::Tiff;
        if (b[1] == 'D' && b[2] == '3' && b[3] >= 2 && b[3] <= 4) return CarveKind::Mp3;
        break;
    case 'M':
        if (b[1] == 'M' && ((b[2] == 0x00 && b[3] == 0x2A) || (b[2] == 'O' && b[3] == 'R'))) return CarveKind::Tiff;
        break;
    case 'P':
        if (b[1] == 'K' && b[2] == 3 && b[3] == 4) return CarveKind::Zip;
        break;
    case 0xD0:
        if (starts_with(b, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return CarveKind::Ole;
        break;
    case 'R':
        if (starts_with(b, "RIFF")) {
            const std::string_view form{reinterpret_cast<const char*>(b.data() + 8), 4};
            if (form == "WAVE" || form == "AVI " || form == "WEBP") return CarveKind::Riff;
        }
        break;
    case 'f':
        if (starts_with(b, "fLaC")) return CarveKind::Flac;
        break;
    case 'O':
        // Only a stream's first page starts a file.
        if (starts_with(b, "OggS") && b[4] == 0 && (b[5] & 2) != 0) return CarveKind::Ogg;
        break;
    case 0x1A:
        if (b[1] == 0x45 && b[2] == 0xDF && b[3] == 0xA3) return CarveKind::Matroska;
        break;
    case 'B':
        if (carve_detail::is_bmp_start(b)) return CarveKind::Bmp;
        break;
    case '7':
        if (starts_with(b, "7z\xBC\xAF\x27\x1C") && b[6] == 0) return CarveKind::SevenZip;
        break;
    case 0x1F:
        // Deflate, no reserved flags.
        if (b[1] == 0x8B && b[2] == 8 && (b[3] & 0xE0) == 0) return CarveKind::Gzip;
        break;
    case 'F':
        if (b.size() >= 16 && std::memcmp(b.data(), "FUJIFILMCCD-RAW ", 16) == 0) return CarveKind::Raf;
        break;
    case 'S':
        if (b.size() >= 16 && std::memcmp(b.data(), "SQLite format 3\0", 16) == 0) return CarveKind::Sqlite;
        break;
    default: break;
    }
    // Two kinds start with a number rather than a fixed byte: a 192-byte
    // transport packet with its arrival time, and a QuickTime box size.
    // Byte 4 rules out nearly every candidate before either test is called.
    if (b[4] == 0x47 && carve_detail::is_ts_packet_start(b.subspan(4))) return CarveKind::MpegTs;
    const bool box_letter = b[4] == 'm' || b[4] == 'w' || b[4] == 'f' || b[4] == 's';
    if (box_letter && carve_detail::is_quicktime_first_box(b)) return CarveKind::QuickTime;
    return std::nullopt;
}

std::optional<CarveKind> kind_for_extension(std::string_view extension)
{
    struct Entry {
        std::string_view extension;
        CarveKind kind;
    };
    static constexpr Entry table[] = {
        {"jpg", CarveKind::Jpeg},      {"jpeg", CarveKind::Jpeg},      {"png", CarveKind::Png},
        {"gif", CarveKind::Gif},       {"pdf", CarveKind::Pdf},        {"mp4", CarveKind::IsoMedia},
        {"mov", CarveKind::IsoMedia},  {"m4v", CarveKind::IsoMedia},   {"m4a", CarveKind::IsoMedia},
        {"cr3", CarveKind::IsoMedia},  {"3gp", CarveKind::IsoMedia},   {"heic", CarveKind::IsoMedia},
        {"heif", CarveKind::IsoMedia}, {"avif", CarveKind::IsoMedia},  {"zip", CarveKind::Zip},
        {"odt", CarveKind::Zip},       {"ods", CarveKind::Zip},        {"odp", CarveKind::Zip},
        {"jar", CarveKind::Zip},       {"docx", CarveKind::Zip},       {"xlsx", CarveKind::Zip},
        {"pptx", CarveKind::Zip},      {"hwpx", CarveKind::Zip},       {"epub", CarveKind::Zip},
        {"doc", CarveKind::Ole},       {"xls", CarveKind::Ole},        {"ppt", CarveKind::Ole},
        {"hwp", CarveKind::Ole},       {"msg", CarveKind::Ole},        {"tif", CarveKind::Tiff},
        {"tiff", CarveKind::Tiff},     {"cr2", CarveKind::Tiff},       {"nef", CarveKind::Tiff},
        {"arw", CarveKind::Tiff},      {"dng", CarveKind::Tiff},       {"wav", CarveKind::Riff},
        {"avi", CarveKind::Riff},      {"webp", CarveKind::Riff},      {"mp3", CarveKind::Mp3},
        {"flac", CarveKind::Flac},     {"ogg", CarveKind::Ogg},        {"oga", CarveKind::Ogg},
        {"ogv", CarveKind::Ogg},       {"opus", CarveKind::Ogg},       {"mkv", CarveKind::Matroska},
        {"webm", CarveKind::Matroska}, {"mts", CarveKind::MpegTs},     {"m2ts", CarveKind::MpegTs},
        {"m2t", CarveKind::MpegTs},    {"mpg", CarveKind::MpegPs},     {"mpeg", CarveKind::MpegPs},
        {"vob", CarveKind::MpegPs},    {"bmp", CarveKind::Bmp},        {"7z", CarveKind::SevenZip},
        {"sqlite", CarveKind::Sqlite}, {"sqlite3", CarveKind::Sqlite}, {"raf", CarveKind::Raf},
        {"mrw", CarveKind::Mrw},       {"orf", CarveKind::Tiff},       {"rw2", CarveKind::Tiff},
        {"gz", CarveKind::Gzip},       {"tgz", CarveKind::Gzip},
    };
    constexpr std::size_t longest = 7;
    if (extension.size() > longest) return std::nullopt;
    char lower[longest];
    for (std::size_t i = 0; i < extension.size(); ++i) {
        const char c = extension[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view key{lower, extension.size()};
    for (const Entry& e : table) {
        if (e.extension == key) return e.kind;
    }
    return std::nullopt;
}

// ---- Byte views -----------------------------------------------------------

Status Window::read_at(std::uint64_t offset, std::span<std::uint8_t> out)
{
    if (saturating_add(offset, out.size()) > m_length) return unexpected_end();
    // offset + size <= length, and start + length was a range of the source.
    const auto at = checked_add(m_start, offset);
    if (!at) return unexpected_end();
    return m_source.read_at(*at, out);
}

ExtentBytes::ExtentBytes(BlockSource& source, const std::vector<Extent>& extents, std::uint64_t size)
    : m_source(source), m_extents(extents), m_size(size)
{
    m_starts.reserve(extents.size());
    std::uint64_t at = 0;
    for (const Extent& e : extents) {
        m_starts.push_back(at);
        at = saturating_add(at, e.length);
    }
}

Status ExtentBytes::read_at(std::uint64_t offset, std::span<std::uint8_t> out)
{
    const auto end = checked_add(offset, out.size());
    if (!end || *end > m_size) return unexpected_end();
    if (out.empty()) return {};
    // The last extent starting at or before offset; zero-length extents that
    // share its start come before it and are passed over.
    std::size_t i = static_cast<std::size_t>(std::upper_bound(m_starts.begin(), m_starts.end(), offset) - m_starts.begin());
    if (i == 0) return unexpected_end();
    --i;
    std::uint64_t inside = offset - m_starts[i];
    std::size_t done = 0;
    while (done < out.size()) {
        if (i >= m_extents.size()) return unexpected_end();
        const Extent& e = m_extents[i];
        if (inside >= e.length) {
            ++i;
            inside = 0;
            continue;
        }
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(e.length - inside, out.size() - done));
        const std::span<std::uint8_t> piece = out.subspan(done, take);
        if (e.offset == Extent::no_data) {
            std::fill(piece.begin(), piece.end(), 0);
        } else {
            const auto at = checked_add(e.offset, inside);
            if (!at) return unexpected_end();
            QV_CHECK(m_source.read_at(*at, piece));
        }
        done += take;
        ++i;
        inside = 0;
    }
    return {};
}

// ---- Reader ---------------------------------------------------------------

std::span<const std::uint8_t> Reader::block(std::uint64_t offset)
{
    const std::uint64_t length = m_view.len();
    if (offset >= length) return {};
    const std::uint64_t first = offset - offset % block_size;
    const std::uint64_t block_end = first + std::min(length - first, block_size);
    if (block_end <= m_resident.size()) {
        return m_resident.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(block_end - offset));
    }
    if (offset >= m_cache_start && offset - m_cache_start < m_cached) {
        return std::span<const std::uint8_t>{m_cache.data(), static_cast<std::size_t>(m_cached)}.subspan(
            static_cast<std::size_t>(offset - m_cache_start));
    }
    const std::size_t size = static_cast<std::size_t>(block_end - first);
    // A borrowed buffer keeps its size between measurements; the read
    // overwrites what it held.
    if (m_cache.size() < size) m_cache.resize(size);
    m_cached = 0;
    const std::span<std::uint8_t> target{m_cache.data(), size};
    if (!m_view.read_at(first, target).has_value()) return {};
    m_cache_start = first;
    m_cached = size;
    return std::span<const std::uint8_t>{target}.subspan(static_cast<std::size_t>(offset - first));
}

std::optional<std::uint8_t> Reader::u8(std::uint64_t offset)
{
    const auto bytes = block(offset);
    if (bytes.empty()) return std::nullopt;
    return bytes[0];
}

bool Reader::read_into(std::uint64_t offset, std::span<std::uint8_t> out)
{
    const auto end = checked_add(offset, out.size());
    if (!end || *end > len()) return false;
    std::size_t done = 0;
    while (done < out.size()) {
        const auto bytes = block(offset + done);
        if (bytes.empty()) return false;
        const std::size_t take = std::min(bytes.size(), out.size() - done);
        std::memcpy(out.data() + done, bytes.data(), take);
        done += take;
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> Reader::vec(std::uint64_t offset, std::uint64_t n)
{
    if (n > max_vec) return std::nullopt;
    const auto end = checked_add(offset, n);
    if (!end || *end > len()) return std::nullopt;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
    if (!read_into(offset, out)) return std::nullopt;
    return out;
}

std::optional<std::uint64_t> Reader::find(std::uint64_t from, std::uint64_t to, std::span<const std::uint8_t> pattern)
{
    const std::uint64_t limit = std::min(to, len());
    if (pattern.empty()) return from <= limit ? std::optional<std::uint64_t>{from} : std::nullopt;
    const std::uint8_t first = pattern[0];
    std::size_t matched = 0;
    std::uint64_t at = from;
    while (at < limit) {
        const auto bytes = block(at);
        if (bytes.empty()) return std::nullopt;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), limit - at));
        const std::uint8_t* data = bytes.data();
        std::size_t i = 0;
        while (i < n) {
            if (matched == 0 && pattern.size() >= 2) {
                // Outside a partial match the count can only pass 1 where the
                // first two pattern bytes stand side by side, so the scan
                // jumps to the next such pair. Before it, the count is 1 just
                // after a first pattern byte, which only matters at the end.
                const std::size_t pair = find_pair(data, i, n, first, pattern[1]);
                if (pair == n) {
                    matched = data[n - 1] == first ? 1 : 0;
                    i = n;
                } else {
                    matched = 2;
                    i = pair + 2;
                }
            } else if (matched == 0) {
                const void* hit = std::memchr(data + i, first, n - i);
                if (hit == nullptr) break;
                i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data) + 1;
                matched = 1;
            } else if (data[i] == pattern[matched]) {
                ++matched;
                ++i;
            } else {
                matched = data[i] == first ? 1 : 0;
                ++i;
            }
            if (matched == pattern.size()) return at + i - pattern.size();
        }
        at += n;
    }
    return std::nullopt;
}

std::optional<std::pair<std::uint64_t, std::string_view>> take_digits(std::string_view text)
{
    constexpr std::size_t max_digits = 12;
    std::size_t n = 0;
    std::uint64_t value = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
        if (++n > max_digits) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(text[n - 1] - '0');
    }
    if (n == 0) return std::nullopt;
    return std::pair{value, text.substr(n)};
}

std::optional<Measured> measure(CarveKind kind, Reader& reader)
{
    using namespace carve_detail;
    switch (kind) {
    case CarveKind::Jpeg: return measure_jpeg(reader);
    case CarveKind::Png: return measure_png(reader);
    case CarveKind::Gif: return measure_gif(reader);
    case CarveKind::Pdf: return measure_pdf(reader);
    case CarveKind::IsoMedia: return measure_iso_media(reader);
    case CarveKind::Zip: return measure_zip(reader);
    case CarveKind::Ole: return measure_ole(reader);
    case CarveKind::Tiff: return measure_tiff(reader);
    case CarveKind::QuickTime: return measure_quicktime(reader);
    case CarveKind::Riff: return measure_riff(reader);
    case CarveKind::Mp3: return measure_mp3(reader);
    case CarveKind::Flac: return measure_flac(reader);
    case CarveKind::Ogg: return measure_ogg(reader);
    case CarveKind::Matroska: return measure_matroska(reader);
    case CarveKind::MpegTs: return measure_mpeg_ts(reader);
    case CarveKind::MpegPs: return measure_mpeg_ps(reader);
    case CarveKind::Bmp: return measure_bmp(reader);
    case CarveKind::SevenZip: return measure_seven_zip(reader);
    case CarveKind::Sqlite: return measure_sqlite(reader);
    case CarveKind::Raf: return measure_raf(reader);
    case CarveKind::Mrw: return measure_mrw(reader);
    case CarveKind::Gzip: return measure_gzip(reader);
    }
    return std::nullopt;
}

// ---- Carver ---------------------------------------------------------------

Carver::Carver(BlockSource& source, std::uint64_t start, std::uint64_t step, std::uint64_t end, std::uint64_t piece_step)
    : m_source(source), m_start(start), m_step(step == 0 ? 1 : step), m_end(std::min(end, source.size())),
      m_join_budget(std::clamp((m_end - std::min(m_end, m_start)) / 2, min_join_budget, max_join_budget)),
      m_piece_step(piece_step == 0 ? m_step : piece_step)
{
}

void Carver::feed(std::uint64_t offset, std::span<const std::uint8_t> bytes, FreeTest is_free)
{
    if (bytes.size() < identify_bytes) return;
    // The last position whose 16 bytes still lie inside this run.
    const auto last = checked_add(offset, bytes.size() - identify_bytes);
    if (!last) return;
    auto at = candidate_at_or_after(m_start, m_step, offset);
    while (at && *at < m_end && *at <= *last) {
        const std::uint64_t p = *at;
        if (p < m_next_free) {
            // Inside the last carved file: jump past it without testing.
            at = candidate_at_or_after(m_start, m_step, m_next_free);
            continue;
        }
        if (!m_claimed.empty() && in_claimed(p)) {
            at = checked_add(p, m_step);
            continue;
        }
        // On the sector grid most candidates fail the first byte or two of
        // identify, which costs less than the allocation test behind a call.
        const auto kind = identify(bytes.subspan(static_cast<std::size_t>(p - offset), identify_bytes));
        if (kind && is_free(p)) {
            Window window{m_source, p, m_end - p};
            // The run holds the candidate's first bytes already: its whole
            // blocks are measured without reading them again.
            Reader reader{window, m_block, bytes.subspan(static_cast<std::size_t>(p - offset))};
            if (const auto measured = measure(*kind, reader)) {
                record(p, *measured, is_free);
            } else if (*kind == CarveKind::Jpeg) {
                join_pieces(p, is_free);
            }
        }
        at = checked_add(p, m_step);
    }
}

void Carver::record(std::uint64_t at, const Measured& measured, FreeTest is_free)
{
    const std::uint64_t blocks = measured.length / m_step + (measured.length % m_step != 0 ? 1 : 0);
    bool contiguous_free = true;
    // The measurement fitted below end, so every block position fits too.
    for (std::uint64_t i = 1; i < blocks && contiguous_free; ++i) contiguous_free = is_free(at + i * m_step);
    const bool trusted = contiguous_free && !is_camera_raw(measured.extension);

    FoundFile file;
    file.path = carved_path(measured.extension, at);
    file.size = measured.length;
    file.extents = {Extent{at, measured.length}};
    file.origin = Origin::carved;
    file.quality = trusted ? Quality::good : Quality::uncertain;
    m_found.push_back(std::move(file));
    m_next_free = at + measured.length;
}

void Carver::join_pieces(std::uint64_t at, FreeTest is_free)
{
    // Pieces are searched on the file system's own clusters: candidates on
    // the sector grid would only multiply the trials.
    JoinArea area{m_source, m_start, m_piece_step, m_end, is_free, m_claimed, m_join_budget};
    auto pieces = join_jpeg(area, at);
    if (!pieces || pieces->empty()) return;
    std::uint64_t size = 0;
    bool all_free = true;
    for (const Extent& e : *pieces) {
        size += e.length;
        const std::uint64_t blocks = e.length / m_step + (e.length % m_step != 0 ? 1 : 0);
        for (std::uint64_t i = 0; i < blocks && all_free; ++i) all_free = is_free(e.offset + i * m_step);
    }
    FoundFile file;
    file.path = carved_path("jpg", at);
    file.size = size;
    file.origin = Origin::carved;
    // Every block of the image decoded, in this order, to its end marker.
    file.quality = all_free ? Quality::good : Quality::uncertain;
    // The blocks between the first piece and the next are another file's:
    // the carver goes on right after the first piece.
    m_next_free = at + pieces->front().length;
    for (std::size_t i = 1; i < pieces->size(); ++i) {
        const Extent& e = (*pieces)[i];
        m_claimed.insert(std::upper_bound(m_claimed.begin(), m_claimed.end(), e.offset,
                                          [](std::uint64_t v, const Extent& c) { return v < c.offset; }),
                         e);
    }
    file.extents = std::move(*pieces);
    m_found.push_back(std::move(file));
}

bool Carver::in_claimed(std::uint64_t at) const
{
    auto it = std::upper_bound(m_claimed.begin(), m_claimed.end(), at,
                               [](std::uint64_t v, const Extent& c) { return v < c.offset; });
    if (it == m_claimed.begin()) return false;
    --it;
    return at - it->offset < it->length;
}

std::vector<FoundFile> carve_raw(BlockSource& source, std::uint64_t start, std::uint64_t end)
{
    Carver carver{source, start, raw_step, end};
    const std::uint64_t stop = std::min(end, source.size());
    if (start >= stop) return {};
    BulkBuffer buffer(raw_chunk);
    const auto everything_free = [](std::uint64_t) { return true; };
    for (std::uint64_t at = start; at < stop;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(raw_chunk, stop - at));
        if (carver.next_free() >= at + n) {
            // Wholly inside the last carved file: no position here would be
            // tried, read or not, so the read is spared.
            at += n;
            continue;
        }
        const std::span<std::uint8_t> chunk = buffer.first(n);
        // An unreadable chunk is skipped: its candidates are never tried.
        if (source.read_at(at, chunk).has_value()) carver.feed(at, chunk, everything_free);
        at += n;
    }
    return carver.take_found();
}

namespace {

// Appends the carved files that no metadata file holds. holds(i) answers
// whether found[i], a metadata file whose extent holds a carved file's
// first byte, stands for that carved file.
template <class Holds>
void merge_where(std::vector<FoundFile>& found, std::vector<FoundFile> carved, const Holds& holds)
{
    struct Range {
        std::uint64_t start;
        std::uint64_t end;
        std::size_t owner;  // index into found
        bool operator<(const Range& o) const { return start != o.start ? start < o.start : end < o.end; }
    };
    std::vector<Range> ranges;
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (const Extent& e : found[i].extents) {
            if (e.offset == Extent::no_data || e.length == 0) continue;
            ranges.push_back({e.offset, saturating_add(e.offset, e.length), i});
        }
    }
    std::sort(ranges.begin(), ranges.end());

    const auto held = [&](std::uint64_t s) {
        const auto after = std::upper_bound(ranges.begin(), ranges.end(), s,
                                            [](std::uint64_t v, const Range& r) { return v < r.start; });
        const auto first = after - std::min<std::ptrdiff_t>(after - ranges.begin(), merge_nearest);
        return std::any_of(first, after, [&](const Range& r) { return s < r.end && holds(r.owner); });
    };
    for (FoundFile& file : carved) {
        if (!file.extents.empty() && held(file.extents.front().offset)) continue;
        found.push_back(std::move(file));
    }
}

}  // namespace

void merge_carved(std::vector<FoundFile>& found, std::vector<FoundFile> carved)
{
    merge_where(found, std::move(carved), [](std::size_t) { return true; });
}

void merge_carved(BlockSource& source, std::vector<FoundFile>& found, std::vector<FoundFile> carved)
{
    // Each metadata file is checked at most once, and only when it stands
    // over a carved file's start.
    std::vector<std::optional<bool>> verdicts(found.size());
    std::vector<std::uint8_t> cache;
    const auto holds = [&](std::size_t i) {
        FoundFile& file = found[i];
        if (file.origin == Origin::carved || file.quality == Quality::overwritten) return true;
        if (!verdicts[i]) {
            const std::optional<bool> check = passes_format_check(source, file, cache);
            if (check == false && file.quality == Quality::good) file.quality = Quality::damaged;
            verdicts[i] = file.quality == Quality::good ? check != false : check == true;
        }
        return *verdicts[i];
    };
    merge_where(found, std::move(carved), holds);
}

std::optional<bool> passes_format_check(BlockSource& source, const FoundFile& file)
{
    std::vector<std::uint8_t> cache;
    return passes_format_check(source, file, cache);
}

std::optional<bool> passes_format_check(BlockSource& source, const FoundFile& file, std::vector<std::uint8_t>& cache)
{
    const std::string_view path = file.path;
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const auto kind = kind_for_extension(name.substr(dot + 1));
    if (!kind) return std::nullopt;
    ExtentBytes bytes{source, file.extents, file.size};
    Reader reader{bytes, cache};
    if (measure(*kind, reader).has_value()) return true;
    // A password-protected Office Open XML document is a compound file that
    // holds the encrypted package: whole, though not a ZIP archive.
    if (is_office_open_xml(name.substr(dot + 1))) {
        Reader again{bytes, cache};
        return measure(CarveKind::Ole, again).has_value();
    }
    // Older QuickTime movies have no "ftyp" box.
    if (lower_ascii(name.substr(dot + 1)) == "mov") {
        Reader again{bytes, cache};
        return measure(CarveKind::QuickTime, again).has_value();
    }
    return false;
}

}  // namespace qv
