// Folder indexes ($I30): the sorted lists of a folder's names that NTFS keeps
// beside its file records. Removing a name moves the entries after it up over
// it and leaves the tail of the buffer as it was, so a buffer's unused part
// still holds entries of files that are gone: their names, parent folders,
// times and sizes, even when their own file records have been used again.
#include "ntfs.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qv {

namespace {

constexpr std::uint32_t attr_index_root = 0x90;
constexpr std::uint32_t attr_index_allocation = 0xA0;
constexpr std::uint32_t attr_list_end = 0xFFFFFFFF;
// Attributes looked at in one record.
constexpr int max_record_attributes = 64;
// An index buffer is 512 bytes to 64 KiB, a power of two.
constexpr std::uint32_t min_index_block = 512;
constexpr std::uint32_t max_index_block = 64 << 10;
// Index bytes read for one folder, and for the whole volume.
constexpr std::uint64_t max_folder_index_bytes = 16 << 20;
constexpr std::uint64_t max_volume_index_bytes = 256 << 20;
// $FILE_NAME flag of a folder's name.
constexpr std::uint32_t file_name_is_folder = 0x10000000;

constexpr std::uint64_t reference_mask = 0xFFFFFFFFFFFFull;

bool named_i30(std::span<const std::uint8_t> attribute)
{
    // Attribute header: 9 name length (UTF-16 units), 0x0A name offset.
    LeReader r{attribute};
    if (r.u8(9) != 4) return false;
    const std::uint16_t at = r.u16(0x0A);
    const char16_t expected[4] = {u'$', u'I', u'3', u'0'};
    for (std::size_t i = 0; i < 4; ++i) {
        if (r.u16(at + 2 * i) != expected[i]) return false;
    }
    return r.ok();
}

}  // namespace

std::optional<FolderIndex> folder_index(std::span<const std::uint8_t> record)
{
    LeReader header{record};
    const std::uint16_t first_attribute = header.u16(0x14);
    const std::uint32_t in_use_bytes = std::min<std::uint32_t>(header.u32(0x18), static_cast<std::uint32_t>(record.size()));
    if (!header.ok()) return std::nullopt;
    FolderIndex index;
    bool any = false;
    std::size_t position = first_attribute;
    for (int count = 0; count < max_record_attributes && position + 24 <= in_use_bytes; ++count) {
        LeReader at{record.subspan(position)};
        const std::uint32_t type = at.u32(0);
        const std::uint32_t length = at.u32(4);
        if (type == attr_list_end || length < 24 || length % 8 != 0 || length > in_use_bytes - position) break;
        const auto attribute = record.subspan(position, length);
        LeReader a{attribute};
        const bool resident = a.u8(8) == 0;
        if (type == attr_index_root && resident && named_i30(attribute)) {
            // Resident: 0x10 value length, 0x14 value offset.
            const std::uint32_t value_length = a.u32(0x10);
            const std::uint16_t value_offset = a.u16(0x14);
            if (std::uint64_t{value_offset} + value_length <= length) {
                const auto value = attribute.subspan(value_offset, value_length);
                index.root.assign(value.begin(), value.end());
                // Index root value: 8 bytes per index buffer.
                LeReader v{value};
                index.block_size = v.u32(8);
                any = true;
            }
        } else if (type == attr_index_allocation && !resident && length >= 0x40 && named_i30(attribute)) {
            // Non-resident: 0x10 first VCN, 0x20 mapping-pairs offset, 0x30 data size.
            const std::uint16_t pairs = a.u16(0x20);
            if (a.u64(0x10) == 0 && pairs < length) {
                if (auto runs = decode_runs(attribute.subspan(pairs), 0)) {
                    index.runs = std::move(*runs);
                    index.allocated = a.u64(0x30);
                    any = true;
                }
            }
        }
        position += length;
    }
    if (!any) return std::nullopt;
    // Entries lie at multiples of 8 within the record.
    const std::size_t slack_from = in_use_bytes / 8 * 8;
    index.record_slack.assign(record.begin() + static_cast<std::ptrdiff_t>(slack_from), record.end());
    return index;
}

bool fix_index_buffer(std::span<std::uint8_t> buffer)
{
    // Index buffer header:
    //   off size field
    //     0   4  "INDX"
    //     4   2  update sequence array offset
    //     6   2  update sequence array count (the number itself + one per sector)
    //  0x18  16  node header (entries offset, bytes in use, bytes allocated, flags),
    //            offsets counted from 0x18
    if (buffer.size() < min_index_block || buffer.size() % 512 != 0) return false;
    if (std::memcmp(buffer.data(), "INDX", 4) != 0) return false;
    LeReader r{buffer};
    const std::uint16_t usa_offset = r.u16(4);
    const std::uint16_t usa_count = r.u16(6);
    if (usa_count != buffer.size() / 512 + 1 || usa_offset < 0x28 || std::size_t{usa_offset} + 2 * usa_count > 510) return false;
    for (std::size_t i = 0; i < buffer.size() / 512; ++i) {
        const std::size_t end = 512 * i + 510;
        if (buffer[end] != buffer[usa_offset] || buffer[end + 1] != buffer[usa_offset + 1]) return false;
        buffer[end] = buffer[usa_offset + 2 + 2 * i];
        buffer[end + 1] = buffer[usa_offset + 3 + 2 * i];
    }
    return true;
}

void index_entries(std::span<const std::uint8_t> node, std::uint64_t folder, std::vector<IndexName>& out, std::size_t limit)
{
    // Index entry:
    //   off size field
    //     0   8  file reference (record number in 48 bits, sequence number above)
    //     8   2  entry length
    //    10   2  key length: the $FILE_NAME value's
    //    16      key, a $FILE_NAME value:
    //             0   8  parent folder reference
    //          0x10   8  last data modification time
    //          0x30   8  size in bytes
    //          0x38   4  flags (0x10000000: a folder)
    //          0x40   1  name length (UTF-16 units)
    //          0x41   1  namespace (2: the DOS short name)
    //          0x42      the name
    // Live and stale entries alike sit at multiples of 8; one is taken where
    // its parent is this folder and its lengths agree with its name.
    constexpr std::size_t key_at = 16;
    for (std::size_t p = 0; p + key_at + 0x42 <= node.size() && out.size() < limit; p += 8) {
        LeReader e{node.subspan(p)};
        if ((e.u64(key_at) & reference_mask) != folder) continue;
        const std::uint8_t units = e.u8(key_at + 0x40);
        const std::uint8_t name_space = e.u8(key_at + 0x41);
        const std::size_t key_length = e.u16(10);
        const std::size_t name_end = key_at + 0x42 + 2 * std::size_t{units};
        if (units == 0 || name_space > 3 || key_length < 0x42 + 2 * std::size_t{units}
            || key_length >= 0x42 + 2 * std::size_t{units} + 8 || p + name_end > node.size()) {
            continue;
        }
        std::vector<std::uint16_t> name(units);
        bool clean = true;
        for (std::size_t i = 0; i < units; ++i) {
            name[i] = e.u16(key_at + 0x42 + 2 * i);
            clean = clean && name[i] != 0;
        }
        const std::uint64_t reference = e.u64(0);
        const std::uint64_t parent = e.u64(key_at);
        if (!clean || !e.ok() || (reference & reference_mask) == 0) continue;
        IndexName found;
        found.name = clean_name(name);
        found.record = reference & reference_mask;
        found.seq = static_cast<std::uint16_t>(reference >> 48);
        found.parent = parent & reference_mask;
        found.parent_seq = static_cast<std::uint16_t>(parent >> 48);
        found.name_space = name_space;
        found.modified = time_from_filetime(e.u64(key_at + 0x10));
        found.size = e.u64(key_at + 0x30);
        found.is_folder = (e.u32(key_at + 0x38) & file_name_is_folder) != 0;
        out.push_back(std::move(found));
        p += (name_end + 7) / 8 * 8 - 8;  // the next entry starts after this one's name
    }
}

std::vector<IndexName> index_names(Ntfs& ntfs, const std::vector<FolderIndex>& folders, std::size_t limit)
{
    std::vector<IndexName> names;
    std::uint64_t read = 0;
    std::vector<std::uint8_t> buffer;
    for (const FolderIndex& folder : folders) {
        if (names.size() >= limit) break;
        // Index root value: 0x10 the node header; its entries and slack follow.
        if (folder.root.size() > 0x10)
            index_entries(std::span<const std::uint8_t>(folder.root).subspan(0x10), folder.record_no, names, limit);
        index_entries(folder.record_slack, folder.record_no, names, limit);
        const std::uint32_t block = folder.block_size;
        if (folder.runs.empty() || block < min_index_block || block > max_index_block || !std::has_single_bit(block)) continue;
        const std::uint64_t bytes = std::min(folder.allocated, max_folder_index_bytes) / block * block;
        buffer.resize(block);
        for (std::uint64_t at = 0; at < bytes && read < max_volume_index_bytes && names.size() < limit; at += block) {
            read += block;
            if (!ntfs.read_stream(folder.runs, at, buffer) || !fix_index_buffer(buffer)) continue;
            index_entries(std::span<const std::uint8_t>(buffer).subspan(0x18), folder.record_no, names, limit);
        }
    }
    return names;
}

}  // namespace qv
