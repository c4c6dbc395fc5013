// UTF-8 and UTF-16 helpers shared by the JSON writer, the path cleaner and the
// scanners' name decoders. Header-only: they sit in hot loops.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv {

constexpr char32_t replacement_character = 0xFFFD;

// Decodes one scalar value at text[pos] and advances pos. Malformed or
// truncated sequences, overlong forms and surrogates decode as U+FFFD and
// consume one byte, so every input makes progress.
inline char32_t next_scalar(std::string_view text, std::size_t& pos)
{
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t need;
    char32_t value;
    char32_t minimum;
    if ((b0 & 0xE0) == 0xC0) {
        need = 1;
        value = b0 & 0x1F;
        minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2;
        value = b0 & 0x0F;
        minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3;
        value = b0 & 0x07;
        minimum = 0x10000;
    } else {
        ++pos;
        return replacement_character;
    }
    if (text.size() - pos <= need) {
        ++pos;
        return replacement_character;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        const std::uint8_t b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return replacement_character;
        }
        value = (value << 6) | (b & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++pos;
        return replacement_character;
    }
    pos += need + 1;
    return value;
}

inline void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Any byte string as valid UTF-8, malformed sequences replaced by U+FFFD.
inline std::string valid_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) append_utf8(out, next_scalar(text, pos));
    return out;
}

inline bool is_valid_utf8(std::string_view text)
{
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t before = pos;
        if (next_scalar(text, pos) == replacement_character && pos - before == 1) {
            // A real U+FFFD takes three bytes; one byte consumed means malformed.
            return false;
        }
    }
    return true;
}

// UTF-16LE code units (as stored by FAT long names, exFAT and NTFS) to UTF-8.
// Unpaired surrogates become U+FFFD.
inline std::string utf16_to_utf8(std::span<const std::uint16_t> units)
{
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, replacement_character);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

// A name read from disk as one piece of a "/"-joined path: a "/" inside it
// is not a separator and a NUL is not its end, so both become "_".
inline std::string path_piece(std::string name)
{
    for (char& c : name) {
        if (c == '/' || c == '\0') c = '_';
    }
    return name;
}

}  // namespace qv
