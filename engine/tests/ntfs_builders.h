// Hand-made NTFS structures for the scanner's tests: file records with their
// attributes and fixups, mapping pairs, and small volumes in memory.
#pragma once

#include "support.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

// FILETIME ticks of a UTC date and time (1601-based, 100 ns).
inline std::uint64_t filetime(int year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0, unsigned second = 0)
{
    // Days from 1970 of a civil date, then shifted to 1601.
    const int y = year - (month <= 2 ? 1 : 0);
    // Rounds the era down for negative years too. January and February were already moved to the
    // year before, so a leap day is the last day of its counted year.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March. The added -3 wraps in unsigned arithmetic and comes out as month - 3.
    // For 1 May: (153 * 2 + 2) / 5 + 0 = 61, the days of March and April.
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 days lead from 1 March of year 0 to 1970, and 134774 from 1601 to 1970. For 1 January
    // 1970 the first three terms give 0, so days is 134774.
    const std::int64_t days = std::int64_t{era} * 146097 + doe - 719468 + 134774;
    // The date must not lie before 1601: a negative day count would wrap in the cast.
    return (static_cast<std::uint64_t>(days) * 86400 + hour * 3600 + minute * 60 + second) * 10000000ull;
}

// Mapping pairs for runs given as (lcn or nothing for sparse, length).
inline std::vector<std::uint8_t> encode_runs(const std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>>& runs)
{
    // Bytes needed for an unsigned value, at least one even for 0. Stopping at 8 also keeps the
    // shift below 64 bits.
    const auto unsigned_size = [](std::uint64_t v) {
        int n = 1;
        while (n < 8 && (v >> (8 * n)) != 0) ++n;
        return n;
    };
    // Bytes needed in two's complement: 127 fits in one, but 128 takes two, because a lone 0x80
    // reads back as -128.
    const auto signed_size = [](std::int64_t v) {
        int n = 1;
        while (n < 8 && (v < -(std::int64_t{1} << (8 * n - 1)) || v >= (std::int64_t{1} << (8 * n - 1)))) ++n;
        return n;
    };
    std::vector<std::uint8_t> out;
    // LCN of the last run that had one. Starting at 0 makes the first delta an absolute cluster,
    // and sparse runs leave it alone.
    std::int64_t previous = 0;
    for (const auto& [lcn, length] : runs) {
        const int l = unsigned_size(length);
        int o = 0;
        std::int64_t delta = 0;
        if (lcn) {
            delta = static_cast<std::int64_t>(*lcn) - previous;
            o = signed_size(delta);
            previous = static_cast<std::int64_t>(*lcn);
        }
        // High half: size of the delta, 0 for a sparse run; low half: size of the length. The run
        // {32, 16} becomes 0x11 0x10 0x20.
        out.push_back(static_cast<std::uint8_t>(o << 4 | l));
        for (int i = 0; i < l; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
        // The unsigned cast yields the two's complement bytes of a negative delta: from cluster 32
        // back to 16 is -16, stored as 0xF0.
        for (int i = 0; i < o; ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(delta) >> (8 * i)));
    }
    // A zero header byte ends the list, so an empty list of runs is this one byte.
    out.push_back(0);
    return out;
}

// One file record, written out in its on-disk form (fixups applied).
class RecordBuilder {
public:
    // The size should be a multiple of 512, since bytes() stamps whole sectors.
    explicit RecordBuilder(std::size_t size = 1024) : m_size(size) {}

    RecordBuilder& number(std::uint32_t n)
    {
        m_number = n;
        return *this;
    }
    // The older header: the update sequence array at 42, no record number.
    RecordBuilder& old_header()
    {
        m_usa_offset = 42;
        return *this;
    }
    RecordBuilder& seq(std::uint16_t s)
    {
        m_seq = s;
        return *this;
    }
    RecordBuilder& in_use(bool v = true)
    {
        // Changes bit 0 alone, so a folder stays a folder. Without this call the bit is clear and
        // the record counts as deleted.
        m_flags = static_cast<std::uint16_t>(v ? m_flags | 1 : m_flags & ~1);
        return *this;
    }
    RecordBuilder& dir()
    {
        m_flags |= 2;
        return *this;
    }
    // A file reference: record number in the low 48 bits, sequence number in the top 16. Zero
    // marks a base record.
    RecordBuilder& base(std::uint64_t reference)
    {
        m_base = reference;
        return *this;
    }
    RecordBuilder& usn(std::uint16_t value)
    {
        m_usn = value;
        return *this;
    }

    // Sets the modification time alone; the other times in the value stay zero.
    RecordBuilder& std_info(std::uint64_t modified)
    {
        std::vector<std::uint8_t> value(48, 0);
        put_le(value, 8, modified, 8);
        return resident(0x10, value);
    }
    // Name spaces: 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS in one. The length is a single byte,
    // so a name may have at most 255 UTF-16 units.
    RecordBuilder& file_name(std::uint64_t parent, std::uint16_t parent_seq, const std::u16string& name,
                             std::uint8_t name_space = 1)
    {
        std::vector<std::uint8_t> value(66 + 2 * name.size(), 0);
        put_le(value, 0, parent | std::uint64_t{parent_seq} << 48, 8);
        value[0x40] = static_cast<std::uint8_t>(name.size());
        value[0x41] = name_space;
        for (std::size_t i = 0; i < name.size(); ++i) put_le(value, 0x42 + 2 * i, name[i], 2);
        return resident(0x30, value);
    }
    // A non-zero name_length makes this a named stream. Room for the name is reserved but left as
    // zeros.
    RecordBuilder& resident_data(const std::vector<std::uint8_t>& value, std::uint8_t name_length = 0)
    {
        return resident(0x80, value, name_length);
    }
    // For a later fragment, pass the VCN at which the earlier runs ended; the tests give such
    // fragments a size of 0.
    RecordBuilder& nonresident_data(const std::vector<std::uint8_t>& pairs, std::uint64_t start_vcn, std::uint64_t data_size,
                                    std::uint16_t flags = 0, std::uint8_t name_length = 0)
    {
        // Non-resident header of 64 bytes, then a name, then the mapping pairs.
        const std::size_t pairs_offset = 64 + align8(2 * name_length);
        // Padded to 8 bytes so that the next attribute starts aligned: four bytes of pairs give 64
        // + 4, rounded up to 72.
        std::vector<std::uint8_t> a(align8(pairs_offset + pairs.size()), 0);
        put_le(a, 0, 0x80, 4);
        put_le(a, 4, a.size(), 4);
        a[8] = 1;
        a[9] = name_length;
        put_le(a, 0x0A, 64, 2);
        put_le(a, 0x0C, flags, 2);
        put_le(a, 0x10, start_vcn, 8);
        put_le(a, 0x20, pairs_offset, 2);
        put_le(a, 0x28, data_size, 8);  // allocated size: not read
        put_le(a, 0x30, data_size, 8);
        // Initialised size equal to the real size, so no tail of the stream counts as
        // uninitialised.
        put_le(a, 0x38, data_size, 8);
        std::copy(pairs.begin(), pairs.end(), a.begin() + static_cast<std::ptrdiff_t>(pairs_offset));
        m_attributes.push_back(std::move(a));
        return *this;
    }
    // An attribute of no interest, to move the following ones.
    RecordBuilder& filler(std::size_t length)
    {
        // The length is used as given, not rounded: pass a multiple of 8, at least the 24 bytes of
        // a resident header.
        std::vector<std::uint8_t> a(length, 0);
        put_le(a, 0, 0x40, 4);
        put_le(a, 4, length, 4);
        put_le(a, 0x14, 24, 2);
        m_attributes.push_back(std::move(a));
        return *this;
    }
    // Taken unchanged, so the length field inside may contradict the real size.
    RecordBuilder& raw_attribute(std::vector<std::uint8_t> attribute)
    {
        m_attributes.push_back(std::move(attribute));
        return *this;
    }

    // Past the update sequence array, which has one number and one saved pair per sector: 48 + 2 *
    // 3 = 54 gives 56 for 1024 bytes, and the older header gives 48.
    std::size_t first_attribute() const { return align8(m_usa_offset + 2 * (m_size / 512 + 1)); }

    // Attributes and the end marker go in before the fixups, which must see the final bytes at
    // each sector end. The attributes plus 8 bytes for the end have to fit into the record.
    std::vector<std::uint8_t> bytes() const
    {
        std::vector<std::uint8_t> r(m_size, 0);
        put_text(r, 0, "FILE");
        put_le(r, 4, m_usa_offset, 2);
        put_le(r, 6, m_size / 512 + 1, 2);
        put_le(r, 0x10, m_seq, 2);
        put_le(r, 0x12, 1, 2);
        put_le(r, 0x14, first_attribute(), 2);
        put_le(r, 0x16, m_flags, 2);
        put_le(r, 0x1C, m_size, 4);
        put_le(r, 0x20, m_base, 8);
        // In the older header these four bytes belong to the array and hold saved sector ends.
        if (m_usa_offset >= 48) put_le(r, 0x2C, m_number, 4);
        std::size_t at = first_attribute();
        for (const auto& a : m_attributes) {
            std::copy(a.begin(), a.end(), r.begin() + static_cast<std::ptrdiff_t>(at));
            at += a.size();
        }
        put_le(r, at, 0xFFFFFFFF, 4);
        // Bytes in use include the end marker and the four bytes after it.
        put_le(r, 0x18, at + 8, 4);
        put_le(r, m_usa_offset, m_usn, 2);
        for (std::size_t i = 0; i < m_size / 512; ++i) {
            // Save the true pair first; the stamp below overwrites it.
            r[m_usa_offset + 2 + 2 * i] = r[512 * i + 510];
            r[m_usa_offset + 3 + 2 * i] = r[512 * i + 511];
            put_le(r, 512 * i + 510, m_usn, 2);
        }
        return r;
    }

private:
    static std::size_t align8(std::size_t n) { return (n + 7) / 8 * 8; }
    RecordBuilder& resident(std::uint32_t type, const std::vector<std::uint8_t>& value, std::uint8_t name_length = 0)
    {
        // A name of three units takes 6 bytes, rounded to 8, which puts the value at 32.
        const std::size_t value_offset = 24 + align8(2 * name_length);
        std::vector<std::uint8_t> a(align8(value_offset + value.size()), 0);
        put_le(a, 0, type, 4);
        put_le(a, 4, a.size(), 4);
        a[9] = name_length;
        put_le(a, 0x0A, 24, 2);
        put_le(a, 0x10, value.size(), 4);
        put_le(a, 0x14, value_offset, 2);
        std::copy(value.begin(), value.end(), a.begin() + static_cast<std::ptrdiff_t>(value_offset));
        m_attributes.push_back(std::move(a));
        return *this;
    }

    std::size_t m_size;
    std::uint16_t m_usa_offset = 48;
    std::uint32_t m_number = 0;
    std::uint16_t m_seq = 1;
    std::uint16_t m_flags = 0;
    std::uint64_t m_base = 0;
    std::uint16_t m_usn = 0x0007;
    // Written in the order of the calls, not sorted by type, so a test decides which name or
    // stream comes first.
    std::vector<std::vector<std::uint8_t>> m_attributes;
};

// A whole NTFS volume at the start of an image: boot sector, a contiguous
// file table at mft_lcn, optional allocation bitmap in record 6, and whatever
// else a test puts anywhere.
class NtfsImage {
public:
    // The cluster size must be a multiple of 512 that fits the one-byte sector count of the boot
    // sector. By default the table takes 64 KiB from cluster 4.
    NtfsImage(std::uint64_t cluster_size, std::uint64_t cluster_count, std::uint64_t mft_lcn = 4, std::uint64_t mft_records = 64,
              std::uint64_t record_size = 1024)
        : m_cluster_size(cluster_size), m_cluster_count(cluster_count), m_mft_lcn(mft_lcn), m_mft_records(mft_records),
          m_record_size(record_size), m_image(cluster_size * cluster_count)
    {
    }

    std::uint64_t cluster_offset(std::uint64_t lcn) const { return lcn * m_cluster_size; }
    std::uint64_t record_offset(std::uint64_t n) const { return cluster_offset(m_mft_lcn) + n * m_record_size; }
    std::uint64_t mft_clusters() const { return (m_mft_records * m_record_size + m_cluster_size - 1) / m_cluster_size; }

    // The builder is turned into bytes at once, under the slot's number. A second call for the
    // same slot replaces the first.
    NtfsImage& record(std::uint64_t n, RecordBuilder record)
    {
        m_records[n] = record.number(static_cast<std::uint32_t>(n)).bytes();
        return *this;
    }
    // Record 6 in use with the bitmap as its resident value; the file table's
    // own clusters are marked in use.
    NtfsImage& bitmap(std::vector<std::uint64_t> used_clusters = {})
    {
        // One bit per cluster, lowest bit first: cluster 90 is bit 2 of byte 11. The value is
        // resident, so the volume must be small enough for it to fit into the record.
        std::vector<std::uint8_t> bits((m_cluster_count + 7) / 8, 0);
        for (std::uint64_t c = 0; c < m_mft_lcn + mft_clusters(); ++c) bits[c / 8] |= 1 << (c % 8);
        for (std::uint64_t c : used_clusters) bits[c / 8] |= 1 << (c % 8);
        return record(6, RecordBuilder{m_record_size}.in_use().file_name(5, 5, u"$Bitmap").resident_data(bits));
    }
    // The bytes must lie within the image, which does not grow. Boot sector fields and table
    // records are written later and win over them.
    NtfsImage& put(std::uint64_t offset, const std::vector<std::uint8_t>& bytes)
    {
        std::copy(bytes.begin(), bytes.end(), m_image.begin() + static_cast<std::ptrdiff_t>(offset));
        return *this;
    }
    // Sets the pointer alone; a test that needs a mirror copies the record there itself.
    NtfsImage& mirror_lcn(std::uint64_t lcn)
    {
        m_mirror_lcn = lcn;
        return *this;
    }

    // Works on copies, so the same builder can be changed and written out again.
    std::vector<std::uint8_t> bytes() const
    {
        std::vector<std::uint8_t> image = m_image;
        put_text(image, 3, "NTFS    ");
        put_le(image, 0x0B, 512, 2);
        image[0x0D] = static_cast<std::uint8_t>(m_cluster_size / 512);
        put_le(image, 0x28, m_cluster_count * m_cluster_size / 512, 8);
        put_le(image, 0x30, m_mft_lcn, 8);
        put_le(image, 0x38, m_mirror_lcn, 8);
        // Negative codes are powers of two: 0xF6 is -10, so 2^10 = 1024 bytes; 0xF5 is 2048 and
        // 0xF4 is 4096.
        image[0x40] = m_record_size == 1024 ? 0xF6 : m_record_size == 2048 ? 0xF5 : 0xF4;
        image[510] = 0x55;
        image[511] = 0xAA;
        std::map<std::uint64_t, std::vector<std::uint8_t>> records = m_records;
        // A test's own record 0 stands, which allows split or impossible tables.
        if (records.count(0) == 0) {
            records[0] = RecordBuilder{m_record_size}
                             .number(0)
                             .in_use()
                             .file_name(5, 5, u"$MFT")
                             .nonresident_data(encode_runs({{m_mft_lcn, mft_clusters()}}), 0, m_mft_records * m_record_size)
                             .bytes();
        }
        for (const auto& [n, bytes] : records) {
            std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(record_offset(n)));
        }
        return image;
    }
    MemSource build() const { return MemSource{bytes()}; }

private:
    std::uint64_t m_cluster_size;
    std::uint64_t m_cluster_count;
    std::uint64_t m_mft_lcn;
    std::uint64_t m_mft_records;
    std::uint64_t m_record_size;
    std::uint64_t m_mirror_lcn = 2;
    std::vector<std::uint8_t> m_image;
    std::map<std::uint64_t, std::vector<std::uint8_t>> m_records;
};

}  // namespace qv::test
