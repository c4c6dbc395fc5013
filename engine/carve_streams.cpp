// Measurement rules for audio and video that is a chain of chunks, frames,
// pages, elements or packets: RIFF (WAV, AVI, WebP), MP3, FLAC, Ogg,
// Matroska/WebM and MPEG transport and program streams.
#include "carve_rules.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace qv::carve_detail {

namespace {

bool same(const std::uint8_t* bytes, std::string_view text) { return std::memcmp(bytes, text.data(), text.size()) == 0; }

// ---- RIFF ----------------------------------------------------------------------
//
// "RIFF", a little-endian 32-bit size of what follows, a 4-byte form type,
// then chunks: a 4-character id, a little-endian 32-bit size, the data and
// a pad byte when the size is odd. AVI files past 1 GiB go on in further
// "RIFF" ... "AVIX" lists right after the first.

constexpr std::uint64_t riff_max_chunks = 65536;
constexpr std::uint64_t riff_max_extensions = 4096;

bool is_chunk_id(const std::uint8_t* id)
{
    return std::all_of(id, id + 4, [](std::uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

// The end of the RIFF list at p whose chunks must fill it exactly; the ids
// seen along the way are reported to seen.
template <class Seen>
std::optional<std::uint64_t> riff_list_end(Reader& reader, std::uint64_t p, Seen seen)
{
    const auto header = reader.get<12>(p);
    if (!header) return std::nullopt;
    const std::uint32_t size = le32(header->data() + 4);
    if (size < 4) return std::nullopt;
    const std::uint64_t end = p + 8 + size;
    if (end > reader.len()) return std::nullopt;
    std::uint64_t at = p + 12;
    for (std::uint64_t n = 0; at + 8 <= end; ++n) {
        if (n == riff_max_chunks) return std::nullopt;
        const auto chunk = reader.get<8>(at);
        if (!chunk || !is_chunk_id(chunk->data())) return std::nullopt;
        const std::uint32_t chunk_size = le32(chunk->data() + 4);
        seen(std::string_view{reinterpret_cast<const char*>(chunk->data()), 4}, n);
        at += 8 + std::uint64_t{chunk_size} + (chunk_size & 1);
    }
    // Writers may leave out the pad byte of a last odd chunk.
    if (at != end && at != end + 1) return std::nullopt;
    return end;
}

// ---- MPEG audio ------------------------------------------------------------------
//
// ID3v2 tag: "ID3", major version 2..4, revision, flags (10: a footer of 10
// bytes follows), and a 28-bit size as four 7-bit bytes. Frame header, 32
// bits: sync (11 bits set), version (2: 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5),
// layer (2: 1 layer III), protection, bitrate index (4), sample-rate index
// (2), padding, private, then channel and emphasis bits. An ID3v1 tag is the
// 128 bytes "TAG" ... after the last frame.

constexpr std::uint64_t mp3_max_frames = 1 << 24;
constexpr std::uint64_t mp3_min_frames = 4;
// Taggers may leave zero bytes between the ID3v2 tag and the first frame.
constexpr std::uint64_t mp3_max_padding = 64 * 1024;

struct Mp3Frame {
    std::uint8_t version;
    std::uint8_t rate_index;
    std::uint64_t length;
};

std::optional<Mp3Frame> mp3_frame(const std::uint8_t* h)
{
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return std::nullopt;
    const std::uint8_t version = (h[1] >> 3) & 3;
    const std::uint8_t layer = (h[1] >> 1) & 3;
    const std::uint8_t bitrate_index = h[2] >> 4;
    const std::uint8_t rate_index = (h[2] >> 2) & 3;
    if (version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return std::nullopt;
    static constexpr std::uint32_t mpeg1_kbps[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static constexpr std::uint32_t mpeg2_kbps[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static constexpr std::uint32_t rates[3] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    const std::uint32_t rate = rates[rate_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    const std::uint32_t bitrate = (mpeg1 ? mpeg1_kbps : mpeg2_kbps)[bitrate_index] * 1000;
    const std::uint32_t padding = (h[2] >> 1) & 1;
    return Mp3Frame{version, rate_index, (mpeg1 ? 144ull : 72ull) * bitrate / rate + padding};
}

// ---- Ogg ---------------------------------------------------------------------------
//
// Page: "OggS", version 0, header type (1 continued, 2 first page of a
// stream, 4 last page), 64-bit granule position, 32-bit stream serial,
// page sequence and CRC (little-endian), the segment count at 26 and the
// segment table; the page's data is the sum of the table. The CRC is the
// unreflected polynomial 04C11DB7, initial 0, over the page with its CRC
// field as zeros.

constexpr std::uint64_t ogg_max_pages = 1 << 24;
constexpr std::size_t ogg_max_streams = 16;

constexpr std::array<std::uint32_t, 256> make_ogg_table()
{
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<std::uint32_t, 256> ogg_table = make_ogg_table();

std::uint32_t ogg_crc(std::uint32_t crc, std::span<const std::uint8_t> bytes)
{
    for (const std::uint8_t b : bytes) crc = (crc << 8) ^ ogg_table[((crc >> 24) ^ b) & 0xFF];
    return crc;
}

// ---- FLAC --------------------------------------------------------------------------
//
// "fLaC", metadata blocks (a byte of last-flag and type, a 24-bit big-endian
// length; the first is STREAMINFO of 34 bytes: min and max block size (16
// bits each), min and max frame size (24 bits each), then 20 bits of sample
// rate, 3 of channels, 5 of sample size and 36 of total samples), then
// frames. A frame header: sync FF F8 or FF F9, block-size and rate codes,
// channel and sample-size codes with a zero bit, the frame or sample number
// in UTF-8 form, optional block size and rate bytes, and a CRC-8 (polynomial
// 07). A frame ends with a CRC-16 (polynomial 8005) of all its bytes, so the
// CRC over a whole frame and its CRC is zero. Frames carry no length: a
// frame ends where that zero CRC is followed by the next frame's header, or
// for the last frame, where the samples add up to the stream's total.

constexpr std::uint64_t flac_max_metadata_blocks = 4096;
constexpr std::uint64_t flac_max_frames = 1 << 24;
constexpr std::uint64_t flac_max_frame_bytes = 16 << 20;

constexpr std::array<std::uint16_t, 256> make_crc16_table()
{
    std::array<std::uint16_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i << 8;
        for (int k = 0; k < 8; ++k) c = (c & 0x8000) != 0 ? (c << 1) ^ 0x8005 : c << 1;
        t[i] = static_cast<std::uint16_t>(c);
    }
    return t;
}
constexpr std::array<std::uint16_t, 256> crc16_table = make_crc16_table();

std::uint8_t crc8(std::span<const std::uint8_t> bytes)
{
    std::uint8_t crc = 0;
    for (const std::uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = static_cast<std::uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// A frame header at p: its block size in samples, or nothing.
std::optional<std::uint32_t> flac_frame_header(Reader& reader, std::uint64_t p, std::uint8_t sync)
{
    const auto head = reader.get<16>(p);
    if (!head) return std::nullopt;
    const std::uint8_t* h = head->data();
    if (h[0] != 0xFF || h[1] != sync) return std::nullopt;
    const std::uint8_t size_code = h[2] >> 4;
    const std::uint8_t rate_code = h[2] & 15;
    if (size_code == 0 || rate_code == 15 || (h[3] >> 4) > 10 || ((h[3] >> 1) & 7) == 3 || ((h[3] >> 1) & 7) == 7
        || (h[3] & 1) != 0) {
        return std::nullopt;
    }
    std::size_t at = 4;
    // The UTF-8 form of a number: a lead byte and up to six continuations.
    const std::uint8_t lead = h[at++];
    int more = 0;
    if (lead < 0x80)
        more = 0;
    else if ((lead & 0xE0) == 0xC0)
        more = 1;
    else if ((lead & 0xF0) == 0xE0)
        more = 2;
    else if ((lead & 0xF8) == 0xF0)
        more = 3;
    else if ((lead & 0xFC) == 0xF8)
        more = 4;
    else if ((lead & 0xFE) == 0xFC)
        more = 5;
    else if (lead == 0xFE)
        more = 6;
    else
        return std::nullopt;
    for (int i = 0; i < more; ++i) {
        if ((h[at++] & 0xC0) != 0x80) return std::nullopt;
    }
    std::uint32_t block = 0;
    if (size_code == 1)
        block = 192;
    else if (size_code <= 5)
        block = 576u << (size_code - 2);
    else if (size_code == 6)
        block = h[at++] + 1u;
    else if (size_code == 7) {
        block = be16(h + at) + 1u;
        at += 2;
    } else
        block = 256u << (size_code - 8);
    if (rate_code == 12)
        at += 1;
    else if (rate_code == 13 || rate_code == 14)
        at += 2;
    if (crc8({h, at}) != h[at]) return std::nullopt;
    return block;
}

// ---- Matroska ------------------------------------------------------------------------
//
// EBML elements: an id of 1 to 4 bytes (the length marker kept), a size of 1
// to 8 bytes (the marker removed; all ones means unknown), then the data.
// A file is the EBML header (1A 45 DF A3, holding the DocType 42 82) and a
// Segment (18 53 80 67) whose children are the top-level elements.

constexpr std::uint64_t mkv_max_elements = 1 << 22;
constexpr std::uint64_t mkv_max_header = 4096;

struct Element {
    std::uint32_t id;
    std::optional<std::uint64_t> size;  // nothing when unknown
    std::uint64_t data;  // view offset of the data
};

std::optional<Element> ebml_element(Reader& reader, std::uint64_t p)
{
    const auto head = reader.get<12>(p);
    std::array<std::uint8_t, 12> bytes{};
    if (head) {
        bytes = *head;
    } else {
        // Near the end of the view fewer than 12 bytes remain.
        const std::uint64_t left = reader.len() - std::min(reader.len(), p);
        if (left < 2 || !reader.read_into(p, std::span{bytes}.first(static_cast<std::size_t>(left)))) return std::nullopt;
    }
    const std::size_t id_length = static_cast<std::size_t>(std::countl_zero(bytes[0])) + 1;
    if (id_length > 4) return std::nullopt;
    std::uint32_t id = 0;
    for (std::size_t i = 0; i < id_length; ++i) id = (id << 8) | bytes[i];
    const std::uint8_t first = bytes[id_length];
    const std::size_t size_length = static_cast<std::size_t>(std::countl_zero(first)) + 1;
    if (size_length > 8) return std::nullopt;
    std::uint64_t size = first & (0xFF >> size_length);
    bool all_ones = size == (0xFFu >> size_length);
    for (std::size_t i = 1; i < size_length; ++i) {
        size = (size << 8) | bytes[id_length + i];
        all_ones = all_ones && bytes[id_length + i] == 0xFF;
    }
    const std::uint64_t data = p + id_length + size_length;
    if (data > reader.len()) return std::nullopt;
    return Element{id, all_ones ? std::nullopt : std::optional<std::uint64_t>{size}, data};
}

bool is_segment_child(std::uint32_t id)
{
    switch (id) {
    case 0x114D9B74:  // SeekHead
    case 0x1549A966:  // Info
    case 0x1654AE6B:  // Tracks
    case 0x1F43B675:  // Cluster
    case 0x1C53BB6B:  // Cues
    case 0x1043A770:  // Chapters
    case 0x1254C367:  // Tags
    case 0x1941A469:  // Attachments
    case 0xEC:  // Void
    case 0xBF:  // CRC-32
        return true;
    default: return false;
    }
}

// ---- MPEG transport stream -----------------------------------------------------------
//
// Packets of 188 bytes starting with the sync byte 47, or of 192 bytes with a
// 4-byte arrival time in front (camcorder and disc streams). The stream ends
// where the chain of sync bytes stops.

constexpr std::uint64_t ts_max_packets = 1ull << 26;
constexpr std::uint64_t ts_min_packets = 16;

// ---- MPEG program stream ---------------------------------------------------------------
//
// Start codes 00 00 01 and a stream id: BA a pack header (MPEG-2: 14 bytes
// plus 0..7 stuffing bytes, MPEG-1: 12 bytes), B9 the program end, BB the
// system header and BC..FF packets, each followed by a 16-bit length.

constexpr std::uint64_t ps_max_packets = 1ull << 26;
constexpr std::uint64_t ps_min_packets = 4;

}  // namespace

bool is_mp3_frame_start(std::span<const std::uint8_t> head) { return head.size() >= 4 && mp3_frame(head.data()).has_value(); }

bool is_ts_packet_start(std::span<const std::uint8_t> h)
{
    // A stream opens with a table (the program association table or another
    // of the reserved PIDs below 20) whose start this packet carries: no
    // transport error, the payload start flag, not scrambled, and a payload
    // or an adaptation field present.
    if (h.size() < 4 || h[0] != 0x47 || (h[1] & 0xC0) != 0x40 || (h[3] & 0xC0) != 0 || (h[3] & 0x30) == 0) return false;
    const std::uint32_t pid = (std::uint32_t{h[1]} & 0x1F) << 8 | h[2];
    return pid < 0x20;
}

std::optional<Measured> measure_riff(Reader& reader)
{
    const auto header = reader.get<12>(0);
    if (!header || !same(header->data(), "RIFF")) return std::nullopt;
    const std::string_view form{reinterpret_cast<const char*>(header->data() + 8), 4};
    if (form == "WAVE") {
        bool format = false;
        bool data = false;
        const auto end = riff_list_end(reader, 0, [&](std::string_view id, std::uint64_t) {
            format = format || id == "fmt ";
            data = data || id == "data";
        });
        if (!end || !format || !data) return std::nullopt;
        return Measured{"wav", *end};
    }
    if (form == "WEBP") {
        bool image = false;
        const auto end = riff_list_end(reader, 0, [&](std::string_view id, std::uint64_t n) {
            if (n == 0) image = id == "VP8 " || id == "VP8L" || id == "VP8X";
        });
        if (!end || !image) return std::nullopt;
        return Measured{"webp", *end};
    }
    if (form == "AVI ") {
        bool list = false;
        const auto first = riff_list_end(reader, 0, [&](std::string_view id, std::uint64_t n) {
            if (n == 0) list = id == "LIST";
        });
        if (!first || !list) return std::nullopt;
        std::uint64_t end = *first;
        // OpenDML extensions follow back to back.
        for (std::uint64_t n = 0; n < riff_max_extensions; ++n) {
            const auto next = reader.get<12>(end);
            if (!next || !same(next->data(), "RIFF") || !same(next->data() + 8, "AVIX")) break;
            const auto extension = riff_list_end(reader, end, [](std::string_view, std::uint64_t) {});
            if (!extension) break;
            end = *extension;
        }
        return Measured{"avi", end};
    }
    return std::nullopt;
}

std::optional<Measured> measure_mp3(Reader& reader)
{
    const auto start = reader.get<10>(0);
    if (!start) return std::nullopt;
    std::uint64_t p = 0;
    const std::uint8_t* s = start->data();
    if (same(s, "ID3")) {
        if (s[3] < 2 || s[3] > 4 || s[4] == 0xFF || (s[6] | s[7] | s[8] | s[9]) & 0x80) return std::nullopt;
        const std::uint64_t size = (std::uint64_t{s[6]} << 21) | (std::uint64_t{s[7]} << 14) | (std::uint64_t{s[8]} << 7) | s[9];
        p = 10 + size + ((s[5] & 0x10) != 0 ? 10 : 0);
        for (std::uint64_t skipped = 0; skipped < mp3_max_padding && reader.u8(p) == std::uint8_t{0}; ++skipped) ++p;
    }
    std::optional<Mp3Frame> first;
    std::uint64_t frames = 0;
    while (frames < mp3_max_frames) {
        const auto head = reader.get<4>(p);
        if (!head) break;
        const auto frame = mp3_frame(head->data());
        // Every frame of a file shares the first one's version and rate.
        if (!frame || (first && (frame->version != first->version || frame->rate_index != first->rate_index))) break;
        if (p + frame->length > reader.len()) break;
        if (!first) first = frame;
        p += frame->length;
        ++frames;
    }
    if (frames < mp3_min_frames) return std::nullopt;
    const auto tag = reader.get<3>(p);
    if (tag && same(tag->data(), "TAG") && p + 128 <= reader.len()) p += 128;
    return Measured{"mp3", p};
}

std::optional<Measured> measure_ogg(Reader& reader)
{
    std::vector<std::uint32_t> begun;
    std::vector<std::uint32_t> ended;
    std::string_view extension = "ogg";
    std::uint64_t p = 0;
    for (std::uint64_t n = 0; n < ogg_max_pages; ++n) {
        const auto header = reader.get<27>(p);
        if (!header) return std::nullopt;
        const std::uint8_t* h = header->data();
        if (!same(h, "OggS") || h[4] != 0) return std::nullopt;
        const std::uint8_t type = h[5];
        const std::uint32_t serial = le32(h + 14);
        const auto table = reader.vec(p + 27, h[26]);
        if (!table) return std::nullopt;
        std::uint64_t data = 0;
        for (const std::uint8_t lace : *table) data += lace;
        const std::uint64_t size = 27 + table->size() + data;
        auto bytes = reader.vec(p, size);
        if (!bytes) return std::nullopt;
        std::vector<std::uint8_t>& page = *bytes;
        const std::uint32_t stored = le32(page.data() + 22);
        std::fill(page.begin() + 22, page.begin() + 26, 0);
        if (ogg_crc(0, page) != stored) return std::nullopt;

        const bool known = std::find(begun.begin(), begun.end(), serial) != begun.end();
        if ((type & 2) != 0) {
            // A stream begins once, and only before every begun stream ended.
            if (known || begun.size() == ogg_max_streams || (!begun.empty() && ended.size() == begun.size())) return std::nullopt;
            begun.push_back(serial);
            const std::string_view packet{reinterpret_cast<const char*>(page.data() + 27 + table->size()),
                                          static_cast<std::size_t>(std::min<std::uint64_t>(data, 8))};
            if (packet.starts_with("OpusHead") && begun.size() == 1) extension = "opus";
            if (packet.starts_with("\x80theora")) extension = "ogv";
        } else if (!known) {
            return std::nullopt;
        }
        if ((type & 4) != 0 && std::find(ended.begin(), ended.end(), serial) == ended.end()) ended.push_back(serial);
        p += size;
        if (ended.size() == begun.size()) return Measured{extension, p};
    }
    return std::nullopt;
}

std::optional<Measured> measure_flac(Reader& reader)
{
    const auto magic = reader.get<4>(0);
    if (!magic || !same(magic->data(), "fLaC")) return std::nullopt;
    std::uint64_t p = 4;
    std::uint64_t total_samples = 0;
    std::uint64_t min_frame = 0;
    std::uint64_t max_frame = 0;
    for (std::uint64_t n = 0;; ++n) {
        if (n == flac_max_metadata_blocks) return std::nullopt;
        const auto block = reader.get<4>(p);
        if (!block) return std::nullopt;
        const std::uint8_t type = (*block)[0] & 0x7F;
        const std::uint64_t length = (std::uint64_t{(*block)[1]} << 16) | (std::uint64_t{(*block)[2]} << 8) | (*block)[3];
        if (type == 127 || (n == 0) != (type == 0)) return std::nullopt;
        if (n == 0) {
            const auto info = reader.get<34>(p + 4);
            if (length != 34 || !info) return std::nullopt;
            const std::uint8_t* i = info->data();
            min_frame = (std::uint64_t{i[4]} << 16) | (std::uint64_t{i[5]} << 8) | i[6];
            max_frame = (std::uint64_t{i[7]} << 16) | (std::uint64_t{i[8]} << 8) | i[9];
            total_samples = (std::uint64_t{i[13]} & 15) << 32 | be32(i + 14);
        }
        p += 4 + length;
        if (((*block)[0] & 0x80) != 0) break;
    }
    // A stream of unknown length gives no end to look for.
    if (total_samples == 0) return std::nullopt;
    const std::uint64_t frame_limit = max_frame != 0 ? max_frame : flac_max_frame_bytes;
    const auto sync = reader.u8(p + 1);
    if (!sync || (*sync != 0xF8 && *sync != 0xF9)) return std::nullopt;
    std::uint64_t samples = 0;
    for (std::uint64_t frames = 0; frames < flac_max_frames; ++frames) {
        const auto block = flac_frame_header(reader, p, *sync);
        if (!block) return std::nullopt;
        samples += *block;
        const bool last = samples >= total_samples;
        // Walk the frame's bytes with a running CRC-16 until it is zero
        // where a frame may end.
        std::uint16_t crc = 0;
        std::uint64_t q = p;
        const std::uint64_t limit = std::min(reader.len(), saturating_add(p, frame_limit));
        std::optional<std::uint64_t> end;
        while (q < limit && !end) {
            const auto bytes = reader.block(q);
            if (bytes.empty()) return std::nullopt;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), limit - q));
            for (std::size_t i = 0; i < n; ++i) {
                crc = static_cast<std::uint16_t>((crc << 8) ^ crc16_table[((crc >> 8) ^ bytes[i]) & 0xFF]);
                // A frame holds at least its header, one subframe byte and the CRC.
                if (crc != 0 || q + i + 1 - p < 8) continue;
                const std::uint64_t at = q + i + 1;
                // The last frame is followed by nothing to confirm its end,
                // so it is held to the stream's smallest frame size too.
                if (last ? at - p >= min_frame : flac_frame_header(reader, at, *sync).has_value()) {
                    end = at;
                    break;
                }
            }
            if (!end) q += n;
        }
        if (!end) return std::nullopt;
        p = *end;
        if (last) return Measured{"flac", p};
    }
    return std::nullopt;
}

std::optional<Measured> measure_matroska(Reader& reader)
{
    const auto header = ebml_element(reader, 0);
    if (!header || header->id != 0x1A45DFA3 || !header->size || *header->size > mkv_max_header) return std::nullopt;
    const std::uint64_t header_end = header->data + *header->size;
    std::string_view extension;
    // The header's children: only the DocType matters.
    for (std::uint64_t at = header->data; at < header_end;) {
        const auto child = ebml_element(reader, at);
        if (!child || !child->size) return std::nullopt;
        if (child->id == 0x4282) {
            const auto type = reader.vec(child->data, std::min<std::uint64_t>(*child->size, 16));
            if (!type) return std::nullopt;
            const std::string_view text{reinterpret_cast<const char*>(type->data()), type->size()};
            if (text == "matroska" || text == std::string_view{"matroska\0", 9})
                extension = "mkv";
            else if (text == "webm" || text == std::string_view{"webm\0", 5})
                extension = "webm";
        }
        at = child->data + *child->size;  // sizes are below 2^56, positions below the header's end
    }
    if (extension.empty()) return std::nullopt;
    const auto segment = ebml_element(reader, header_end);
    if (!segment || segment->id != 0x18538067) return std::nullopt;
    std::optional<std::uint64_t> declared_end;
    if (segment->size) {
        declared_end = checked_add(segment->data, *segment->size);
        if (!declared_end || *declared_end > reader.len()) return std::nullopt;
    }
    // The children must fill a sized segment exactly; an unsized one ends
    // where they stop.
    std::uint64_t at = segment->data;
    bool cluster = false;
    for (std::uint64_t n = 0; n < mkv_max_elements; ++n) {
        if (declared_end && at == *declared_end) break;
        const auto child = ebml_element(reader, at);
        if (!child || !is_segment_child(child->id)) {
            if (declared_end) return std::nullopt;
            break;
        }
        if (!child->size) return std::nullopt;
        const auto end = checked_add(child->data, *child->size);
        if (!end || *end > reader.len() || (declared_end && *end > *declared_end)) return std::nullopt;
        cluster = cluster || child->id == 0x1F43B675;
        at = *end;
    }
    if (declared_end && at != *declared_end) return std::nullopt;
    if (!cluster) return std::nullopt;
    return Measured{extension, at};
}

std::optional<Measured> measure_mpeg_ts(Reader& reader)
{
    const auto head = reader.get<8>(0);
    if (!head) return std::nullopt;
    std::uint64_t packet = 0;
    std::uint64_t sync = 0;
    if (is_ts_packet_start({head->data(), 4})) {
        packet = 188;
    } else if (is_ts_packet_start({head->data() + 4, 4})) {
        packet = 192;
        sync = 4;
    } else {
        return std::nullopt;
    }
    std::uint64_t packets = 0;
    while (packets < ts_max_packets) {
        const std::uint64_t at = packets * packet;
        if (at + packet > reader.len() || reader.u8(at + sync) != std::uint8_t{0x47}) break;
        ++packets;
    }
    if (packets < ts_min_packets) return std::nullopt;
    return Measured{packet == 192 ? "mts" : "m2t", packets * packet};
}

std::optional<Measured> measure_mpeg_ps(Reader& reader)
{
    std::uint64_t p = 0;
    std::uint64_t packets = 0;
    bool mpeg2 = false;
    bool navigation = false;
    while (packets < ps_max_packets) {
        const auto head = reader.get<14>(p);
        std::array<std::uint8_t, 4> code{};
        if (head)
            std::copy_n(head->data(), 4, code.begin());
        else if (const auto short_head = reader.get<4>(p))
            code = *short_head;
        else
            break;
        if (code[0] != 0 || code[1] != 0 || code[2] != 1) break;
        const std::uint8_t id = code[3];
        std::uint64_t length = 0;
        if (id == 0xB9) {
            p += 4;
            ++packets;
            break;
        } else if (id == 0xBA) {
            if (!head) break;
            const std::uint8_t* h = head->data();
            if ((h[4] & 0xC0) == 0x40) {
                length = 14 + (h[13] & 7);
                mpeg2 = true;
            } else if ((h[4] & 0xF0) == 0x20) {
                length = 12;
            } else {
                break;
            }
        } else if (id >= 0xBB) {
            const auto size = reader.get<2>(p + 4);
            if (!size) break;
            length = 6 + std::uint64_t{be16(size->data())};
            navigation = navigation || id == 0xBF;
        } else {
            break;
        }
        if (p + length > reader.len()) break;
        p += length;
        ++packets;
    }
    if (packets < ps_min_packets) return std::nullopt;
    return Measured{mpeg2 && navigation ? "vob" : "mpg", p};
}

}  // namespace qv::carve_detail
