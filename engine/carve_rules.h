// The carving module's internal split: one measurement rule per content kind,
// and the small helpers they share. Only carve*.cpp include this.
#pragma once

#include "carve.h"

#include <cstdint>
#include <optional>
#include <span>

namespace qv::carve_detail {

// Images, PDF and ISO media (carve_measure.cpp).
std::optional<Measured> measure_jpeg(Reader& reader);
std::optional<Measured> measure_png(Reader& reader);
std::optional<Measured> measure_gif(Reader& reader);
std::optional<Measured> measure_pdf(Reader& reader);
std::optional<Measured> measure_iso_media(Reader& reader);

// QuickTime movies without "ftyp" (carve_measure.cpp).
std::optional<Measured> measure_quicktime(Reader& reader);
bool is_quicktime_first_box(std::span<const std::uint8_t> head);

// Audio and video streams (carve_streams.cpp).
std::optional<Measured> measure_riff(Reader& reader);
std::optional<Measured> measure_mp3(Reader& reader);
std::optional<Measured> measure_flac(Reader& reader);
std::optional<Measured> measure_ogg(Reader& reader);
std::optional<Measured> measure_matroska(Reader& reader);
std::optional<Measured> measure_mpeg_ts(Reader& reader);
std::optional<Measured> measure_mpeg_ps(Reader& reader);
bool is_mp3_frame_start(std::span<const std::uint8_t> head);
bool is_ts_packet_start(std::span<const std::uint8_t> head);

// Kinds whose header gives their length (carve_records.cpp).
std::optional<Measured> measure_bmp(Reader& reader);
std::optional<Measured> measure_seven_zip(Reader& reader);
std::optional<Measured> measure_sqlite(Reader& reader);
bool is_bmp_start(std::span<const std::uint8_t> head);
std::optional<Measured> measure_raf(Reader& reader);
std::optional<Measured> measure_mrw(Reader& reader);

// gzip, whose deflate stream is walked to its end (carve_gzip.cpp).
std::optional<Measured> measure_gzip(Reader& reader);

// Containers (carve_containers.cpp).
std::optional<Measured> measure_zip(Reader& reader);
std::optional<Measured> measure_ole(Reader& reader);
std::optional<Measured> measure_tiff(Reader& reader);

// The CRC-32 of PNG and ZIP (reflected polynomial EDB88320). Pass the running
// value between pieces; start with 0.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// Space, tab, line feed, form feed and carriage return.
constexpr bool is_white(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

constexpr std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
constexpr std::uint32_t be32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
constexpr std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }
constexpr std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
constexpr std::uint32_t le32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

}  // namespace qv::carve_detail
