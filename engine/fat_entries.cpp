// FAT folder records: short records, long-name records and the names they make.
#include "fat.h"
#include "fat_records.h"
#include "text.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

namespace qv {

namespace {

// Characters no short name may hold.
constexpr std::string_view illegal_short_characters = "\"*+,/:;<=>?[\\]|";

bool illegal(std::uint8_t byte)
{
    return byte < 0x80 && illegal_short_characters.find(static_cast<char>(byte)) != std::string_view::npos;
}

// The checksum a long name carries of its short record's 11 name bytes.
std::uint8_t short_name_checksum(std::span<const std::uint8_t> record)
{
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 11; ++i) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + record[i]);
    return sum;
}

// The long name of the pending records, or nothing when they do not belong to
// the short record. pending is in disk order: farthest first.
std::optional<std::string> long_name(const std::vector<std::span<const std::uint8_t>>& pending,
                                     std::span<const std::uint8_t> record)
{
    if (pending.empty()) return std::nullopt;
    const std::uint8_t checksum = pending.front()[lfn_checksum];
    for (const auto& part : pending) {
        if (part[lfn_checksum] != checksum) return std::nullopt;
    }
    if (record[0] == deleted_mark) {
        // A deleted record's first byte is gone, so its checksum cannot be compared.
        for (const auto& part : pending) {
            if (part[0] != deleted_mark) return std::nullopt;
        }
    } else {
        if ((pending.back()[0] & lfn_sequence_mask) != 1) return std::nullopt;
        if ((pending.front()[0] & lfn_last_flag) == 0) return std::nullopt;
        if (short_name_checksum(record) != checksum) return std::nullopt;
    }
    std::vector<std::uint16_t> units;
    units.reserve(pending.size() * lfn_units.size());
    for (auto part = pending.rbegin(); part != pending.rend(); ++part) {
        for (const std::size_t at : lfn_units) {
            const std::uint16_t unit = static_cast<std::uint16_t>((*part)[at] | ((*part)[at + 1] << 8));
            if (unit == 0) return path_piece(utf16_to_utf8(units));
            units.push_back(unit);
        }
    }
    return path_piece(utf16_to_utf8(units));
}

// A name made of a first character, a stem without digits and a number that
// ends the base: IMG_0007.JPG is I, MG_, 4 digits. The key is the stem in
// upper case with the number's width, so that names of one series share it.
std::optional<std::string> series_key(std::string_view name)
{
    const std::size_t dot = name.rfind('.');
    const std::string_view base = name.substr(0, dot);
    if (base.size() < 2) return std::nullopt;
    std::size_t digits_from = base.size();
    while (digits_from > 1 && base[digits_from - 1] >= '0' && base[digits_from - 1] <= '9') --digits_from;
    const std::size_t digits = base.size() - digits_from;
    if (digits == 0) return std::nullopt;
    std::string key;
    for (const char c : base.substr(1, digits_from - 1)) {
        if (c >= '0' && c <= '9') return std::nullopt;
        key += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return key + '/' + std::to_string(digits);
}

bool can_be_first_letter(char c)
{
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7F && !illegal(b);
}

// Camera file names (the DCF conventions and their common relatives), by the
// series key left when the first letter is gone.
struct CameraSeries {
    std::string_view key;
    char letter;
};
constexpr CameraSeries camera_series[] = {
    {"MG_/4", 'I'},  // IMG_0001: most cameras and phones
    {"VI_/4", 'M'},  // MVI_0001: movies beside IMG_
    {"SC_/4", 'D'},  // DSC_0001
    {"SCF/4", 'D'},  // DSCF0001
    {"SCN/4", 'D'},  // DSCN0001
    {"SC/5", 'D'},  // DSC00001
    {"AH/5", 'M'},  // MAH00001: movies beside DSC0
    {"OPR/4", 'G'},  // GOPR0001
    {"H/6", 'G'},  // GH010001: chaptered action-camera movies
    {"X/6", 'G'},  // GX010001
    {"/7", 'P'},  // P1010001
    {"MGP/4", 'I'},  // IMGP0001
    {"IMG/4", 'C'},  // CIMG0001
    {"ICT/4", 'P'},  // PICT0001
    {"AM_/4", 'S'},  // SAM_0001
    {"JI_/4", 'D'},  // DJI_0001
};

}  // namespace

bool is_long_name_record(std::span<const std::uint8_t> record)
{
    return (record[11] & 0x3F) == attr_long_name && record[12] == 0 && record[26] == 0 && record[27] == 0;
}

bool plausible_short_entry(std::span<const std::uint8_t> record)
{
    if (record.size() < record_size) return false;
    for (std::size_t i = 1; i < 11; ++i) {
        const std::uint8_t b = record[i];
        if (b < 0x20 || b == 0x7F || illegal(b)) return false;
    }
    const std::uint8_t first = record[0];
    if (first != deleted_mark && first != escaped_e5 && (first <= 0x20 || illegal(first))) return false;
    return record[11] < 0x40;
}

std::string short_name(std::span<const std::uint8_t> part, bool lower_case)
{
    std::string out;
    out.reserve(part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
        std::uint8_t b = part[i];
        // Only the 8-byte base's first byte carries the deleted mark or its escape.
        if (i == 0 && part.size() == short_base_length) {
            if (b == deleted_mark)
                b = '_';
            else if (b == escaped_e5)
                b = deleted_mark;
        }
        out += b >= 0x80 ? '_' : static_cast<char>(b);
    }
    while (!out.empty() && (out.back() == ' ' || (out.back() >= '\t' && out.back() <= '\r'))) out.pop_back();
    if (lower_case) {
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::vector<FatEntry> parse_entries(std::span<const std::uint8_t> bytes)
{
    std::vector<FatEntry> entries;
    std::vector<std::span<const std::uint8_t>> pending;
    for (std::size_t at = 0; bytes.size() - at >= record_size; at += record_size) {
        const auto record = bytes.subspan(at, record_size);
        if (record[0] == 0) {
            pending.clear();
            continue;
        }
        if (is_long_name_record(record)) {
            pending.push_back(record);
            continue;
        }
        std::vector<std::span<const std::uint8_t>> parts;
        parts.swap(pending);
        if ((record[11] & attr_volume_label) != 0 || !plausible_short_entry(record) || record[0] == '.') continue;

        LeReader r{record};
        const std::uint8_t case_flags = r.u8(12);
        std::optional<std::string> name = long_name(parts, record);
        const bool from_long_name = name.has_value();
        if (!name) {
            const std::string base = short_name(record.subspan(0, 8), (case_flags & 0x08) != 0);
            const std::string extension = short_name(record.subspan(8, 3), (case_flags & 0x10) != 0);
            name = extension.empty() ? base : base + "." + extension;
        }
        if (name->empty()) continue;

        FatEntry entry;
        entry.name = std::move(*name);
        entry.position = at;
        entry.modified = StoredTime::from_dos(r.u16(24), r.u16(22));
        entry.cluster = (std::uint32_t{r.u16(20)} << 16) | r.u16(26);
        entry.size = r.u32(28);
        entry.deleted = record[0] == deleted_mark;
        entry.folder = (record[11] & attr_folder) != 0;
        entry.long_name = from_long_name;
        entries.push_back(std::move(entry));
    }
    guess_first_letters(entries);
    return entries;
}

void guess_first_letters(std::vector<FatEntry>& entries)
{
    const auto first_lost = [](const FatEntry& e) { return e.deleted && !e.long_name && !e.folder && e.name.starts_with('_'); };
    // The first letters each series begins with, from the files that still
    // show theirs: live ones and deleted ones that kept a long name.
    std::map<std::string, std::set<char>> letters;
    for (const FatEntry& e : entries) {
        if (e.folder || first_lost(e) || !can_be_first_letter(e.name[0])) continue;
        const auto key = series_key(e.name);
        if (!key) continue;
        const char c = e.name[0];
        letters[*key].insert((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
    }
    for (FatEntry& e : entries) {
        if (!first_lost(e)) continue;
        const auto key = series_key(e.name);
        if (!key) continue;
        char letter = 0;
        const auto told = letters.find(*key);
        if (told != letters.end()) {
            if (told->second.size() != 1) continue;  // the siblings disagree
            letter = *told->second.begin();
        } else {
            const auto* series = std::find_if(std::begin(camera_series), std::end(camera_series),
                                              [&](const CameraSeries& s) { return s.key == *key; });
            if (series == std::end(camera_series)) continue;
            letter = series->letter;
        }
        if (letter == '_') continue;
        // A name stored in lower case gets its letter in lower case too.
        const bool lower = std::any_of(e.name.begin() + 1, e.name.end(), [](char c) { return c >= 'a' && c <= 'z'; })
                        && std::none_of(e.name.begin() + 1, e.name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
        if (lower && letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
        e.found_name = e.name;
        e.name[0] = letter;
    }
}

}  // namespace qv
