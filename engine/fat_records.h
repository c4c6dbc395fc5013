// The 32-byte records of a FAT folder, shared by the entry parser and the
// sweep that looks for lost folders.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qv {

// Short record, little-endian:
//   off size field
//     0   8  base name, blank-padded; 0xE5 first = deleted, 0x05 first = a real
//            leading 0xE5, 0x00 first = never used (and every later record too,
//            on a well-kept volume)
//     8   3  extension, blank-padded
//    11   1  attributes: 0x08 volume label, 0x10 folder, 0x0F (low 6 bits) long name
//    12   1  case flags: 0x08 base in lower case, 0x10 extension in lower case
//    20   2  first cluster, upper 16 bits
//    22   2  last-write time (DOS)
//    24   2  last-write date (DOS)
//    26   2  first cluster, lower 16 bits
//    28   4  size in bytes
//
// Long-name record (attributes 0x0F, byte 12 and the word at 26 zero):
//     0   1  sequence number in bits 0-5, 0x40 on the last part (stored first)
//    13   1  checksum of the short record's 11 name bytes
//     1..31  13 UTF-16 units at the offsets of lfn_units
constexpr std::size_t record_size = 32;
constexpr std::size_t short_base_length = 8;
constexpr std::uint8_t deleted_mark = 0xE5;
constexpr std::uint8_t escaped_e5 = 0x05;
constexpr std::uint8_t attr_volume_label = 0x08;
constexpr std::uint8_t attr_folder = 0x10;
constexpr std::uint8_t attr_long_name = 0x0F;
constexpr std::size_t lfn_checksum = 13;
constexpr std::uint8_t lfn_sequence_mask = 0x3F;
constexpr std::uint8_t lfn_last_flag = 0x40;
constexpr std::array<std::size_t, 13> lfn_units = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
// A name has at most 255 units, so at most 20 parts.
constexpr std::uint8_t max_lfn_sequence = 20;

// record must hold at least 32 bytes.
bool is_long_name_record(std::span<const std::uint8_t> record);

}  // namespace qv
