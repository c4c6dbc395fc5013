// Hand-made FAT32 volumes for the scanner's tests: folder records, long-name
// records, and a volume whose table and clusters are written one by one.
#pragma once

#include "device.h"
#include "support.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qv::test {

// Zeros everywhere except where bytes were written, so a volume of a few
// hundred thousand clusters costs only what it holds.
class SparseSource final : public BlockSource {
public:
    explicit SparseSource(std::uint64_t size) : m_size(size) {}
    std::uint64_t size() const override { return m_size; }
    void write(std::uint64_t offset, const std::vector<std::uint8_t>& bytes)
    {
        for (std::size_t i = 0; i < bytes.size();) {
            const std::uint64_t at = offset + i;
            Sector& sector = m_sectors[at / sector_size];  // zero-filled on first use
            const std::size_t n = std::min<std::size_t>(bytes.size() - i, sector_size - at % sector_size);
            std::memcpy(sector.data() + at % sector_size, bytes.data() + i, n);
            i += n;
        }
    }
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) override
    {
        const auto end = checked_add(offset, out.size());
        if (!end || *end > m_size) return unexpected_end();
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        for (auto it = m_sectors.lower_bound(offset / sector_size); it != m_sectors.end() && it->first * sector_size < *end;
             ++it) {
            const std::uint64_t from = std::max(offset, it->first * sector_size);
            const std::uint64_t to = std::min(*end, (it->first + 1) * sector_size);
            std::memcpy(out.data() + (from - offset), it->second.data() + (from - it->first * sector_size), to - from);
        }
        return {};
    }

private:
    std::uint64_t m_size;
    std::map<std::uint64_t, Sector> m_sectors;
};

// The checksum long-name records carry of their short record's 11 name bytes.
inline std::uint8_t lfn_checksum_of(const std::vector<std::uint8_t>& short_record)
{
    std::uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + short_record[i]);
    return sum;
}

// One 32-byte short record.
class DirEntry {
public:
    // name11: the 8-byte base and 3-byte extension, blank-padded, e.g. "README  TXT".
    explicit DirEntry(std::string_view name11) : m_bytes(32, 0)
    {
        std::memcpy(m_bytes.data(), name11.data(), std::min<std::size_t>(11, name11.size()));
        m_bytes[11] = 0x20;  // archive
        put_le(m_bytes, 22, (10 << 11) | (30 << 5) | 5, 2);  // 10:30:10
        put_le(m_bytes, 24, (43 << 9) | (5 << 5) | 17, 2);  // 2023-05-17
    }
    DirEntry& deleted()
    {
        m_bytes[0] = 0xE5;
        return *this;
    }
    DirEntry& folder()
    {
        m_bytes[11] = 0x10;
        return *this;
    }
    DirEntry& attributes(std::uint8_t a)
    {
        m_bytes[11] = a;
        return *this;
    }
    DirEntry& case_flags(std::uint8_t f)
    {
        m_bytes[12] = f;
        return *this;
    }
    DirEntry& first_cluster(std::uint32_t c)
    {
        put_le(m_bytes, 20, c >> 16, 2);
        put_le(m_bytes, 26, c & 0xFFFF, 2);
        return *this;
    }
    DirEntry& size(std::uint32_t s)
    {
        put_le(m_bytes, 28, s, 4);
        return *this;
    }
    DirEntry& dos_time(std::uint16_t date, std::uint16_t time)
    {
        put_le(m_bytes, 24, date, 2);
        put_le(m_bytes, 22, time, 2);
        return *this;
    }
    DirEntry& byte(std::size_t at, std::uint8_t value)
    {
        m_bytes.at(at) = value;
        return *this;
    }
    const std::vector<std::uint8_t>& bytes() const { return m_bytes; }

private:
    std::vector<std::uint8_t> m_bytes;
};

// The long-name records of name in disk order (last part first), followed by
// the short record they belong to. deleted marks all of them 0xE5 the way a
// deleting system does, after the checksum was taken.
inline std::vector<std::uint8_t> named_entry(const std::u16string& name, DirEntry short_entry, bool deleted = false)
{
    static constexpr int unit_offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    std::vector<std::uint16_t> units(name.begin(), name.end());
    if (units.size() % 13 != 0) units.push_back(0);
    while (units.size() % 13 != 0) units.push_back(0xFFFF);
    const std::size_t parts = units.size() / 13;
    const std::uint8_t checksum = lfn_checksum_of(short_entry.bytes());
    std::vector<std::uint8_t> out;
    for (std::size_t k = parts; k >= 1; --k) {
        std::vector<std::uint8_t> r(32, 0);
        r[0] = static_cast<std::uint8_t>(k | (k == parts ? 0x40 : 0));
        r[11] = 0x0F;
        r[13] = checksum;
        for (int i = 0; i < 13; ++i) put_le(r, unit_offsets[i], units[(k - 1) * 13 + i], 2);
        if (deleted) r[0] = 0xE5;
        out.insert(out.end(), r.begin(), r.end());
    }
    if (deleted) short_entry.deleted();
    out.insert(out.end(), short_entry.bytes().begin(), short_entry.bytes().end());
    return out;
}

// The "." and ".." records that open a folder.
inline std::vector<std::uint8_t> dot_entries(std::uint32_t self, std::uint32_t parent)
{
    std::vector<std::uint8_t> out = DirEntry(".          ").folder().first_cluster(self).bytes();
    const auto dotdot = DirEntry("..         ").folder().first_cluster(parent).bytes();
    out.insert(out.end(), dotdot.begin(), dotdot.end());
    return out;
}

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts)
{
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A FAT32 volume at start_lba of a sparse image: 512-byte sectors, 32
// reserved sectors, two tables, the root folder at cluster 2. Every other
// cluster starts free; tests allocate what they need.
class Fat32Image {
public:
    static constexpr std::uint32_t end_of_chain = 0x0FFFFFFF;

    explicit Fat32Image(std::uint32_t clusters = 4000, std::uint8_t sectors_per_cluster = 8, std::uint64_t start_lba = 0)
        : m_clusters(clusters), m_spc(sectors_per_cluster), m_start(start_lba),
          m_table_sectors((std::uint64_t{clusters} + 2) * 4 / 512 + 1), m_source(volume_sectors() * 512 + start_lba * 512)
    {
        std::vector<std::uint8_t> boot(512, 0);
        boot[0] = 0xEB;
        boot[1] = 0x58;
        boot[2] = 0x90;
        put_text(boot, 3, "mkfs.fat");
        put_le(boot, 11, 512, 2);
        boot[13] = sectors_per_cluster;
        put_le(boot, 14, reserved, 2);
        boot[16] = 2;
        boot[21] = 0xF8;
        put_le(boot, 32, volume_sectors(), 4);
        put_le(boot, 36, m_table_sectors, 4);
        put_le(boot, 44, 2, 4);
        put_text(boot, 71, "NO NAME    FAT32   ");
        boot[510] = 0x55;
        boot[511] = 0xAA;
        m_boot = boot;
        m_source.write(m_start * 512, boot);
        set_fat(0, 0x0FFFFFF8);
        set_fat(1, end_of_chain);
        set_fat(2, end_of_chain);
    }

    std::uint64_t volume_sectors() const { return reserved + 2 * m_table_sectors + std::uint64_t{m_clusters} * m_spc; }
    std::uint64_t cluster_size() const { return std::uint64_t{m_spc} * 512; }
    std::uint64_t data_start() const { return (m_start + reserved + 2 * m_table_sectors) * 512; }
    std::uint64_t cluster_offset(std::uint32_t c) const { return data_start() + (std::uint64_t{c} - 2) * cluster_size(); }
    std::uint64_t start_lba() const { return m_start; }

    // Both copies of the table.
    Fat32Image& set_fat(std::uint32_t cluster, std::uint32_t value)
    {
        std::vector<std::uint8_t> v(4);
        put_le(v, 0, value, 4);
        for (std::uint64_t copy = 0; copy < 2; ++copy) {
            m_source.write((m_start + reserved + copy * m_table_sectors) * 512 + std::uint64_t{cluster} * 4, v);
        }
        return *this;
    }
    // Links the clusters into one chain ending with the end marker.
    Fat32Image& chain(const std::vector<std::uint32_t>& clusters)
    {
        for (std::size_t i = 0; i < clusters.size(); ++i)
            set_fat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : end_of_chain);
        return *this;
    }
    Fat32Image& used(std::uint32_t first, std::uint32_t count = 1)
    {
        for (std::uint32_t c = first; c < first + count; ++c) set_fat(c, end_of_chain);
        return *this;
    }
    // Bytes written into a cluster from a byte offset within it (whole records
    // at record * 32).
    Fat32Image& at(std::uint32_t cluster, std::uint64_t offset, const std::vector<std::uint8_t>& bytes)
    {
        m_source.write(cluster_offset(cluster) + offset, bytes);
        return *this;
    }
    Fat32Image& records(std::uint32_t cluster, std::size_t first_record, const std::vector<std::uint8_t>& bytes)
    {
        return at(cluster, first_record * 32, bytes);
    }
    // A boot-sector field rewritten.
    Fat32Image& boot_field(std::size_t offset, std::uint64_t value, int width)
    {
        put_le(m_boot, offset, value, width);
        m_source.write(m_start * 512, m_boot);
        return *this;
    }
    Fat32Image& boot_text(std::size_t offset, const std::string& text)
    {
        put_text(m_boot, offset, text);
        m_source.write(m_start * 512, m_boot);
        return *this;
    }
    SparseSource& source() { return m_source; }

    static constexpr std::uint64_t reserved = 32;

private:
    std::uint32_t m_clusters;
    std::uint8_t m_spc;
    std::uint64_t m_start;
    std::uint64_t m_table_sectors;
    SparseSource m_source;
    std::vector<std::uint8_t> m_boot;
};

}  // namespace qv::test

namespace qv::test {

// A FAT32 partition made by mkfs.vfat at sector 2048 of an MBR disk image and
// changed through mtools, the way a card is filled and emptied by a camera.
class MtoolsDisk {
public:
    static constexpr std::uint64_t start_lba = 2048;

    MtoolsDisk(const TempDir& dir, std::uint64_t mib, int sectors_per_cluster, const std::string& name = "disk.img",
               int fat_bits = 32)
        : m_dir(dir), m_image(dir.file(name)), m_mib(mib), m_fat_bits(fat_bits)
    {
        run("truncate -s " + std::to_string(mib) + "M " + m_image + " && printf 'start=2048, type=c\\n' | sfdisk -q --label dos "
            + m_image);
        format(sectors_per_cluster);
    }

    const std::string& path() const { return m_image; }
    std::uint64_t sector_count() const { return m_mib * 2048 - start_lba; }

    // mkfs over whatever the partition holds: a quick format.
    void format(int sectors_per_cluster)
    {
        run("mkfs.vfat -F " + std::to_string(m_fat_bits) + " -s " + std::to_string(sectors_per_cluster) + " --offset "
            + std::to_string(start_lba) + " " + m_image + " " + std::to_string(sector_count() / 2));
    }

    // A file of random bytes copied in with a fixed modification time
    // (2023-05-17 10:30:10, stored as local time; the tools run in UTC).
    std::vector<std::uint8_t> put(const std::string& target, std::size_t size, std::uint32_t seed)
    {
        std::vector<std::uint8_t> bytes = random_bytes(size, seed);
        put_bytes(target, bytes);
        return bytes;
    }
    void put_bytes(const std::string& target, const std::vector<std::uint8_t>& bytes)
    {
        const std::string local = m_dir.file("upload-" + std::to_string(m_uploads++));
        write_file(local, bytes);
        run("TZ=UTC touch -m -d '2023-05-17 10:30:10' " + local);
        mtools("mcopy -m", local + " " + quote("::/" + target));
    }
    void mkdir(const std::string& target) { mtools("mmd", quote("::/" + target)); }
    void del(const std::string& target) { mtools("mdel", quote("::/" + target)); }
    void deltree(const std::string& target) { mtools("mdeltree", quote("::/" + target)); }

    // Where the next allocation starts: the free-cluster hint in the volume's
    // information sector, which mtools reads as the last cluster allocated. A
    // camera fills a card from the front; this makes mtools do the same.
    void next_allocation_at(std::uint32_t cluster)
    {
        std::fstream disk(m_image, std::ios::in | std::ios::out | std::ios::binary);
        const std::uint64_t volume = start_lba * 512;
        unsigned char sector_field[2] = {};
        disk.seekg(static_cast<std::streamoff>(volume + 48));
        disk.read(reinterpret_cast<char*>(sector_field), 2);
        const std::uint64_t info = volume + 512 * (sector_field[0] | (sector_field[1] << 8));
        const std::uint32_t last = cluster - 1;
        const char value[4] = {static_cast<char>(last), static_cast<char>(last >> 8), static_cast<char>(last >> 16),
                               static_cast<char>(last >> 24)};
        disk.seekp(static_cast<std::streamoff>(info + 492));
        disk.write(value, 4);
        if (!disk) ADD_FAILURE() << "cannot set the allocation hint of " << m_image;
    }

private:
    static std::string quote(const std::string& text) { return "'" + text + "'"; }
    void mtools(const std::string& command, const std::string& arguments)
    {
        run("MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 TZ=UTC " + command + " -i " + m_image + "@@" + std::to_string(start_lba * 512)
            + " " + arguments);
    }

    const TempDir& m_dir;
    std::string m_image;
    std::uint64_t m_mib;
    int m_fat_bits;
    int m_uploads = 0;
};

}  // namespace qv::test
