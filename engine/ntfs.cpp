/*
 * Turns NTFS's on-disk structures into runs, extents and bytes. Ntfs::open checks the boot sector
 * and fixes the volume's geometry, on which the other methods rely. mft_piece then finds the file
 * table's own run list through parse_record, which uses decode_runs and clean_name. stream_extents
 * maps a byte range of such a run list to places on the source, and read_stream and read_bitmap
 * read through it. Values from disk are checked before they serve as an offset, a shift or an
 * allocation size, and most failures come back as an empty optional, not an error.
 */
#include "ntfs.h"

#include "text.h"

#include <algorithm>
#include <cstring>

namespace qv {

namespace {

// 2 MiB, inclusive: 512-byte sectors times 4096 just reach it.
constexpr std::uint64_t max_cluster_size = 1ull << 21;
// Attributes examined per record: a real record holds a handful.
constexpr int max_attributes = 64;
// Mapping pairs decoded per attribute.
constexpr std::size_t max_runs = 65536;
// Exclusive, in clusters. A run under this limit can still exceed 64 bits once multiplied by the
// cluster size, so stream_extents checks that product.
constexpr std::uint64_t max_run_length = 1ull << 48;
// The largest allocation bitmap loaded (2^31 clusters).
constexpr std::uint64_t max_bitmap_bytes = 1ull << 28;

constexpr std::uint32_t attr_standard_information = 0x10;
constexpr std::uint32_t attr_file_name = 0x30;
constexpr std::uint32_t attr_data = 0x80;
constexpr std::uint32_t attr_end = 0xFFFFFFFF;

// The namespace of a short 8.3 name, which parse_record keeps only until it meets a name of
// another namespace.
constexpr std::uint8_t name_space_dos = 2;

EngineError ntfs_error(const char* text) { return invalid_data(text); }

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day)
{
    // Moves day 0 to 1 March of year 0, so that the leap day is the last day of a counted year.
    // For z = 0 the steps below give era 4, yoe 369, doy 306 and mp 10, which is 1 January 1970.
    z += 719468;
    // An era is 400 years, or 146097 days. The adjustment for negative z makes the division round
    // down, which keeps doe within 0 to 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0; every five of them from there take 153 days.
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    // January and February end the counted year but belong to the next calendar year.
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

// ticks are 100-nanosecond steps since 1601 in UTC, hence the zone offset of 0 in the result.
// Dates outside 1980 to 2200 count as absent; a zero field, for example, would be the year 1601.
// That check also comes before the year is narrowed to 16 bits.
std::optional<StoredTime> time_from_filetime(std::uint64_t ticks)
{
    constexpr std::uint64_t ticks_per_day = 864000000000ull;
    constexpr std::int64_t days_1601_to_1970 = 134774;
    const std::uint64_t days = ticks / ticks_per_day;
    const std::uint64_t seconds = (ticks / 10000000) % 86400;
    std::int64_t year;
    unsigned month, day;
    civil_from_days(static_cast<std::int64_t>(days) - days_1601_to_1970, year, month, day);
    if (year < 1980 || year > 2200) return std::nullopt;
    return StoredTime{static_cast<std::uint16_t>(year),
                      static_cast<std::uint8_t>(month),
                      static_cast<std::uint8_t>(day),
                      static_cast<std::uint8_t>(seconds / 3600),
                      static_cast<std::uint8_t>(seconds / 60 % 60),
                      static_cast<std::uint8_t>(seconds % 60),
                      std::int16_t{0}};
}

// The result is always usable as one path component: it is never empty, "." or "..", and holds no
// separator. Different names on disk can come out equal, since each replaced character becomes the
// same "_".
std::string clean_name(std::span<const std::uint16_t> units)
{
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t u = units[i];
        char32_t c = u;
        // Joins a surrogate pair: D83D DE00 becomes U+1F600. The bound on i + 1 matters for a name
        // that ends in a high half, which falls to the next branch as a lone surrogate.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            c = U'_';
        }
        // A slash left in would split the name into two components once it is joined into a path.
        if (c == U'/' || c == U'\\' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = U'_';
        append_utf8(out, c);
    }
    if (out.empty() || out == "." || out == "..") return "_";
    return out;
}

// One bad pair rejects the whole list, as each later position depends on it. Example from VCN 0:
// 21 18 34 56 11 08 F0 00 gives 24 clusters at LCN 0x5634, then 8 clusters at VCN 24 and LCN
// 0x5624, since F0 is a delta of -16. Running out of bytes ends the list just as a zero header
// does, so empty input gives an empty list.
std::optional<std::vector<Run>> decode_runs(std::span<const std::uint8_t> bytes, std::uint64_t start_vcn)
{
    // Mapping pairs: a header byte whose low nibble is the size L of the
    // length field and whose high nibble is the size O of the signed LCN
    // delta; O = 0 is a sparse run. A zero header ends the list.
    std::vector<Run> runs;
    std::size_t position = 0;
    std::int64_t lcn = 0;
    std::uint64_t vcn = start_vcn;
    while (position < bytes.size()) {
        const std::uint8_t header = bytes[position];
        if (header == 0) break;
        const std::size_t length_size = header & 0x0F;
        const std::size_t offset_size = header >> 4;
        // Neither field may be wider than 8 bytes, or the shifts below would pass 64 bits. The
        // limit on runs bounds the memory one attribute can claim.
        if (header > 0x8F || length_size == 0 || length_size > 8 || runs.size() >= max_runs) return std::nullopt;
        // Compared with the bytes left, so that the field reads below stay inside the span.
        if (1 + length_size + offset_size > bytes.size() - position) return std::nullopt;
        std::uint64_t length = 0;
        for (std::size_t i = 0; i < length_size; ++i) length |= std::uint64_t{bytes[position + 1 + i]} << (8 * i);
        if (length < 1 || length >= max_run_length) return std::nullopt;
        Run run;
        if (offset_size > 0) {
            std::uint64_t raw = 0;
            const std::size_t at = position + 1 + length_size;
            for (std::size_t i = 0; i < offset_size; ++i) raw |= std::uint64_t{bytes[at + i]} << (8 * i);
            // Extends the sign of a short delta. A full 8-byte delta needs none, and shifting by
            // 64 would be undefined.
            if (offset_size < 8 && (bytes[at + offset_size - 1] & 0x80) != 0) raw |= ~0ull << (8 * offset_size);
            const auto delta = static_cast<std::int64_t>(raw);
            // Deltas add up from run to run. A sparse run leaves lcn alone, so the next stored run
            // counts from the last stored one.
            if (__builtin_add_overflow(lcn, delta, &lcn) || lcn < 0) return std::nullopt;
            run.lcn = static_cast<std::uint64_t>(lcn);
        }
        run.vcn = vcn;
        run.length = length;
        runs.push_back(run);
        // Even the end of the last run must fit in 64 bits, so vcn + length is representable for
        // every run returned.
        const auto next = checked_add(vcn, length);
        if (!next) return std::nullopt;
        vcn = *next;
        position += 1 + length_size + offset_size;
    }
    return runs;
}

// bytes must be a record as read from disk, because the sector ends are restored in place: parsing
// the same buffer again normally fails the sequence check. Keep the buffer while resident data is
// needed, since the result holds only its offset there. A bad header gives nothing, whereas a bad
// attribute just ends the walk and what was gathered before it stands.
std::optional<Candidate> parse_record(std::span<std::uint8_t> bytes)
{
    // File record header:
    //   off size field
    //     0   4  "FILE"
    //     4   2  update sequence array offset
    //     6   2  update sequence array count (the number itself + one per sector)
    //  0x10   2  sequence number
    //  0x14   2  offset of the first attribute
    //  0x16   2  flags: 1 in use, 2 directory
    //  0x18   4  bytes in use
    //  0x20   8  base record reference (0 in a base record)
    //  0x2C   4  this record's number (only in headers with the array at 48 or later)
    const std::size_t length = bytes.size();
    if (length == 0 || length % 512 != 0 || length < 48) return std::nullopt;
    if (std::memcmp(bytes.data(), "FILE", 4) != 0) return std::nullopt;
    LeReader header{bytes};
    const std::uint16_t usa_offset = header.u16(4);
    const std::uint16_t usa_count = header.u16(6);
    // The array must start past the base reference, which ends at 40, and stop before byte 510, or
    // restoring the first sector's end would overwrite the array while it is in use. A 1024-byte
    // record needs a count of 3.
    if (usa_count != length / 512 + 1 || usa_offset < 40 || std::size_t{usa_offset} + 2 * usa_count > 510) {
        return std::nullopt;
    }

    // The last two bytes of every sector hold the update sequence number; their
    // true values wait in the array, so a torn write shows as a mismatch.
    const std::uint8_t usn_low = bytes[usa_offset];
    const std::uint8_t usn_high = bytes[usa_offset + 1];
    // For 1024 bytes this restores offsets 510 and 1022. It must run before any attribute is read,
    // since one may span a sector end. On a mismatch in a later sector the earlier ones stay
    // restored.
    for (std::size_t i = 0; i < length / 512; ++i) {
        const std::size_t end = 512 * i + 510;
        if (bytes[end] != usn_low || bytes[end + 1] != usn_high) return std::nullopt;
        bytes[end] = bytes[usa_offset + 2 + 2 * i];
        bytes[end + 1] = bytes[usa_offset + 3 + 2 * i];
    }

    const std::uint32_t in_use_bytes = header.u32(0x18);
    const std::uint16_t first_attribute = header.u16(0x14);
    // Establishes what the attribute walk relies on: position starts below in_use_bytes, which is
    // at most length, so the subtractions there cannot wrap.
    if (in_use_bytes > length || first_attribute < usa_offset + 2 * usa_count || first_attribute >= in_use_bytes) {
        return std::nullopt;
    }

    Candidate record;
    record.seq = header.u16(0x10);
    const std::uint16_t flags = header.u16(0x16);
    record.in_use = (flags & 1) != 0;
    record.is_dir = (flags & 2) != 0;
    // The low 48 bits are a record number and the upper 16 its sequence number, which is dropped
    // here.
    const std::uint64_t base = header.u64(0x20);
    if (base != 0) record.base = base & 0xFFFFFFFFFFFFull;
    record.usa_offset = usa_offset;
    if (usa_offset >= 48) record.number = header.u32(0x2C);

    // Attribute header:
    //   off size field
    //     0   4  type (0xFFFFFFFF ends the list)
    //     4   4  length, a multiple of 8
    //     8   1  non-resident flag
    //     9   1  name length (UTF-16 units)
    //  resident:      0x10 u32 value length, 0x14 u16 value offset
    //  non-resident:  0x0C u16 flags, 0x10 u64 StartingVCN, 0x18 u64 LastVCN, 0x20 u16 mapping-pairs offset,
    //                 0x28 u64 AllocatedSize, 0x30 u64 DataSize
    std::size_t position = first_attribute;
    bool name_chosen = false;
    for (int count = 0; count < max_attributes; ++count) {
        if (length - position < 4) break;
        LeReader at{std::span<const std::uint8_t>(bytes).subspan(position)};
        const std::uint32_t type = at.u32(0);
        // The end marker may be the last four bytes of the record, so the type is tested before a
        // length field is required.
        if (type == attr_end || length - position < 8) break;
        const std::uint32_t attribute_length = at.u32(4);
        // 24 bytes cover the header fields read below and guarantee that each round moves forward.
        // The upper bound keeps position at or below in_use_bytes.
        if (attribute_length < 24 || attribute_length % 8 != 0 || attribute_length > in_use_bytes - position) break;
        LeReader attribute{std::span<const std::uint8_t>(bytes).subspan(position, attribute_length)};
        const bool resident = attribute.u8(8) == 0;
        const std::uint8_t attribute_name_length = attribute.u8(9);
        // These two are meaningful only for a resident attribute; in a non-resident one the same
        // bytes belong to StartingVCN, and the branches for that form ignore them.
        const std::uint32_t value_length = attribute.u32(0x10);
        const std::uint16_t value_offset = attribute.u16(0x14);
        const bool value_inside = std::uint64_t{value_offset} + value_length <= attribute_length;

        if (type == attr_standard_information && resident) {
            // Value offset 8: last data modification time.
            if (value_inside && value_length >= 16) record.modified = time_from_filetime(attribute.u64(value_offset + 8u));
        } else if (type == attr_file_name && resident) {
            // Value: 0 parent reference, 0x40 name length, 0x41 namespace, 0x42 the name.
            if (value_inside && value_length >= 66) {
                const std::uint8_t units = attribute.u8(value_offset + 0x40u);
                const std::uint8_t name_space = attribute.u8(value_offset + 0x41u);
                // The first name that is not a DOS one wins, in either order: PROGRA~1 gives way
                // to a later "Program Files" and never replaces it.
                const bool better = !name_chosen || (record.name_space == name_space_dos && name_space != name_space_dos);
                if (66u + 2u * units <= value_length && better) {
                    std::vector<std::uint16_t> name(units);
                    for (std::size_t i = 0; i < units; ++i) name[i] = attribute.u16(value_offset + 0x42u + 2 * i);
                    const std::uint64_t parent = attribute.u64(value_offset);
                    record.name = clean_name(name);
                    record.parent = parent & 0xFFFFFFFFFFFFull;
                    record.parent_seq = static_cast<std::uint16_t>(parent >> 48);
                    record.name_space = name_space;
                    name_chosen = true;
                }
            }
        } else if (type == attr_data && attribute_name_length == 0 && std::holds_alternative<std::monostate>(record.data)) {
            // Only the unnamed stream is the file's content. The first such attribute that decodes
            // is kept; one that does not leaves the data unset, so a later one may still fill it.
            if (resident) {
                if (value_inside) {
                    // Rebased from the attribute to the start of the record, as read_bitmap
                    // expects.
                    record.data = ResidentData{static_cast<std::uint32_t>(position + value_offset), value_length};
                }
            } else if (attribute_length >= 56) {
                const std::uint16_t pairs_offset = attribute.u16(0x20);
                if (pairs_offset <= attribute_length) {
                    const auto pairs = std::span<const std::uint8_t>(bytes).subspan(position + pairs_offset,
                                                                                    attribute_length - pairs_offset);
                    const std::uint64_t start_vcn = attribute.u64(0x10);
                    auto runs = decode_runs(pairs, start_vcn);
                    if (runs) {
                        record.data = Piece{std::move(*runs),    start_vcn,           attribute.u64(0x30),
                                            attribute.u16(0x0C), attribute.u64(0x28), attribute.u64(0x18)};
                    }
                }
            }
        }
        position += attribute_length;
    }
    return record;
}

// Keeps a pointer to source, which must outlive the result. Only the boot sector is read here, so
// success does not show that the file table is readable.
Result<Ntfs> Ntfs::open(BlockSource& source, std::uint64_t start_lba, std::uint64_t sector_count)
{
    // NTFS boot sector, little-endian:
    //   off size field
    //     3   8  OEM name "NTFS    "
    //  0x0B   2  bytes per sector      512 .. 4096
    //  0x0D   1  sectors per cluster   up to 0x80 as is; 0xF4 .. 0xFF mean 2^(256 - s)
    //  0x28   8  total sectors
    //  0x30   8  $MFT cluster
    //  0x38   8  $MFTMirr cluster
    //  0x40   1  clusters per file record, signed; negative n means 2^-n bytes
    QV_TRY(const Sector boot, source.read_sector(start_lba));
    if (std::memcmp(boot.data() + 3, "NTFS    ", 8) != 0) return ntfs_error("not an NTFS boot sector");
    LeReader r{boot};
    const std::uint16_t bytes_per_sector = r.u16(0x0B);
    if (bytes_per_sector != 512 && bytes_per_sector != 1024 && bytes_per_sector != 2048 && bytes_per_sector != 4096) {
        return ntfs_error("NTFS: unsupported sector size");
    }
    const std::uint8_t spc = r.u8(0x0D);
    if (spc == 0) return ntfs_error("NTFS: zero cluster size");
    if (spc > 0x80 && spc < 0xF4) return ntfs_error("NTFS: bad cluster size");
    // 0xF8, for example, means 2^8 = 256 sectors, or 128 KiB with 512-byte sectors.
    const std::uint64_t factor = spc <= 0x80 ? spc : 1ull << (256 - spc);
    const std::uint64_t cluster_size = bytes_per_sector * factor;
    if (cluster_size > max_cluster_size) return ntfs_error("NTFS: bad cluster size");

    // Both sizes saturate instead of wrapping, and the smaller one counts, so clusters stay within
    // the given range whatever the boot sector states.
    const std::uint64_t given_bytes = sector_count > (UINT64_MAX >> 9) ? UINT64_MAX : sector_count * sector_size;
    const std::uint64_t total_bytes = checked_mul(r.u64(0x28), bytes_per_sector).value_or(UINT64_MAX);
    const std::uint64_t volume_bytes = std::min(given_bytes, total_bytes);
    if (cluster_size > volume_bytes) return ntfs_error("NTFS: empty volume");
    const std::uint64_t cluster_count = volume_bytes / cluster_size;

    // A byte of 0xF6 is -10 and means 2^10 = 1024 bytes. Zero gives a size of 1, and -64 or below
    // leaves 0 without an oversized shift; the size check refuses both.
    const auto per_record = static_cast<std::int8_t>(r.u8(0x40));
    std::uint64_t record_size = 0;
    if (per_record > 0)
        record_size = static_cast<std::uint64_t>(per_record) * cluster_size;
    else if (-per_record < 64)
        record_size = 1ull << -per_record;
    if (record_size != 1024 && record_size != 2048 && record_size != 4096) {
        return ntfs_error("NTFS: unsupported record size");
    }

    const std::uint64_t mft_lcn = r.u64(0x30);
    if (mft_lcn >= cluster_count) return ntfs_error("NTFS: MFT outside the volume");

    Ntfs ntfs;
    ntfs.m_source = &source;
    ntfs.m_volume_offset = start_lba * sector_size;  // start_lba comes from a 32-bit field
    ntfs.m_cluster_size = cluster_size;
    ntfs.m_cluster_count = cluster_count;
    const std::uint64_t volume_offset = start_lba * sector_size;
    // Limited by the source's end but not by the boot sector's total, so it can exceed the
    // clusters' extent. It is 0 for a volume that starts past the end.
    ntfs.m_partition_bytes = std::min(given_bytes, source.size() > volume_offset ? source.size() - volume_offset : 0);
    ntfs.m_record_size = record_size;
    ntfs.m_mft_lcn = mft_lcn;
    ntfs.m_mirror_lcn = r.u64(0x38);
    return ntfs;
}

// The table's first record describes the table itself. The mirror's copy is tried whenever the
// main one is unreadable, fails to parse or lacks a run list that starts at VCN 0.
Result<Piece> Ntfs::mft_piece()
{
    std::vector<std::uint8_t> bytes(m_record_size);
    for (const std::uint64_t lcn : {m_mft_lcn, m_mirror_lcn}) {
        // A record bigger than a cluster must still end inside the volume.
        if (lcn >= m_cluster_count || m_record_size > (m_cluster_count - lcn) * m_cluster_size) continue;
        if (!m_source->read_at(m_volume_offset + lcn * m_cluster_size, bytes).has_value()) continue;
        auto record = parse_record(bytes);
        if (!record) continue;
        Piece* piece = std::get_if<Piece>(&record->data);
        if (piece != nullptr && piece->start_vcn == 0 && !piece->runs.empty()) return std::move(*piece);
    }
    return ntfs_error("NTFS: the file table cannot be located");
}

// Translates count bytes from first into source extents, in stream order. With 4096-byte clusters,
// two clusters at LCN 100 and then three sparse ones, first 6000 and count 5000 give 2192 bytes at
// volume offset 415600 and 2808 bytes of no_data. The range is covered completely or the answer is
// empty.
std::optional<std::vector<Extent>> Ntfs::stream_extents(std::span<const Run> runs, std::uint64_t first, std::uint64_t count) const
{
    std::vector<Extent> extents;
    if (count == 0) return extents;
    const auto end = checked_add(first, count);
    if (!end) return std::nullopt;
    std::uint64_t position = first;
    for (const Run& run : runs) {
        const auto from = checked_mul(run.vcn, m_cluster_size);
        const auto bytes = checked_mul(run.length, m_cluster_size);
        if (!from || !bytes) return std::nullopt;
        const auto to = checked_add(*from, *bytes);
        if (!to) return std::nullopt;
        // Passes over runs that do not hold position. Runs must be in VCN order: after a gap
        // nothing matches and the loop falls through to failure.
        if (position < *from || position >= *to) continue;
        Extent extent{Extent::no_data, std::min(*end, *to) - position};
        if (run.lcn) {
            const auto run_end = checked_add(*run.lcn, run.length);
            // A run that leaves the volume fails the whole request, even if the wanted bytes lie
            // in its valid part.
            if (!run_end || *run_end > m_cluster_count) return std::nullopt;
            // Inside the volume, so these fit.
            extent.offset = m_volume_offset + *run.lcn * m_cluster_size + (position - *from);
        }
        extents.push_back(extent);
        if (*to >= *end) return extents;
        position = *to;
    }
    return std::nullopt;
}

// On false, out may already be partly filled.
bool Ntfs::read_stream(std::span<const Run> runs, std::uint64_t first, std::span<std::uint8_t> out)
{
    const auto extents = stream_extents(runs, first, out.size());
    if (!extents) return false;
    std::size_t done = 0;
    for (const Extent& extent : *extents) {
        const auto piece = out.subspan(done, static_cast<std::size_t>(extent.length));
        if (extent.offset == Extent::no_data) {
            std::fill(piece.begin(), piece.end(), std::uint8_t{0});
        } else if (!m_source->read_at(extent.offset, piece).has_value()) {
            return false;
        }
        done += piece.size();
    }
    return true;
}

// One bit per cluster, rounded up to whole bytes. bytes must be the buffer that parse_record
// worked on for this record. The result can be shorter than the volume needs, so check its length
// before looking up a cluster.
std::optional<std::vector<std::uint8_t>> Ntfs::read_bitmap(const Candidate& record, std::span<const std::uint8_t> bytes)
{
    const std::uint64_t needed = m_cluster_count / 8 + (m_cluster_count % 8 != 0 ? 1 : 0);
    if (needed > max_bitmap_bytes) return std::nullopt;
    if (const auto* resident = std::get_if<ResidentData>(&record.data)) {
        const std::uint64_t end = std::uint64_t{resident->offset} + resident->length;
        if (end > bytes.size()) return std::nullopt;
        return std::vector<std::uint8_t>(bytes.begin() + resident->offset, bytes.begin() + static_cast<std::ptrdiff_t>(end));
    }
    if (const auto* piece = std::get_if<Piece>(&record.data)) {
        // data_size comes from disk, so the cap also bounds the allocation.
        std::vector<std::uint8_t> bitmap(std::min(piece->data_size, needed));
        if (!read_stream(piece->runs, 0, bitmap)) return std::nullopt;
        return bitmap;
    }
    return std::nullopt;
}

}  // namespace qv
