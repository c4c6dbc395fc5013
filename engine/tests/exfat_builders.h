// Hand-made exFAT volumes for the scanner's tests: a boot sector, one FAT, an
// allocation bitmap and a root directory, with entry sets written as a real
// driver writes them.
#pragma once

#include "support.h"
#include "text.h"

#include <string>
#include <vector>

namespace qv::test {

// One file entry set: File, Stream Extension and File Name entries.
struct ExFatSet {
    // Stored as UTF-16 by bytes(). It must stay within 255 units, because the set keeps the name
    // length in a single byte.
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t first_cluster = 0;
    bool dir = false;
    bool deleted = false;
    // Sets flag 0x02 in the stream entry, which tells a reader to take the clusters as one run
    // from first_cluster and ignore the FAT. Left false, the test must also write a chain if the
    // file is to have one.
    bool no_fat_chain = false;
    std::uint32_t timestamp = (44u << 25) | (6u << 21) | (15u << 16) | (13u << 11) | (45u << 5) | 29;  // 2024-06-15 13:45:58
    // Units of 10 ms added to the two-second timestamp, so 150 adds 1.5 seconds.
    std::uint8_t increment = 0;
    // Bit 7 marks the offset as valid and the low seven bits count quarter hours: 36 * 15 = 540
    // minutes.
    std::uint8_t utc_offset = 0x80 | 36;  // +09:00

    // Only records where the data is said to be. Allocation bits and FAT entries belong to
    // ExFatImage and are set there with use() and chain().
    ExFatSet& at(std::uint32_t cluster, std::uint64_t bytes)
    {
        first_cluster = cluster;
        size = bytes;
        return *this;
    }
    ExFatSet& contiguous()
    {
        no_fat_chain = true;
        return *this;
    }
    ExFatSet& directory()
    {
        dir = true;
        return *this;
    }
    ExFatSet& gone()
    {
        deleted = true;
        return *this;
    }
    // The values are written as given, with no range check, so a test can store an impossible time
    // such as hour 24.
    ExFatSet& time(std::uint32_t stamp, std::uint8_t ten_ms, std::uint8_t offset)
    {
        timestamp = stamp;
        increment = ten_ms;
        utc_offset = offset;
        return *this;
    }

    static std::vector<std::uint16_t> utf16(const std::string& text)
    {
        std::vector<std::uint16_t> out;
        for (std::size_t pos = 0; pos < text.size();) {
            // next_scalar moves pos forward, which is why the loop has no step of its own.
            const char32_t c = next_scalar(text, pos);
            if (c >= 0x10000) {
                // Scalars above 0xFFFF need a surrogate pair. For U+1F600 the remainder is 0xF600,
                // which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
                out.push_back(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
                out.push_back(static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
            } else {
                out.push_back(static_cast<std::uint16_t>(c));
            }
        }
        return out;
    }

    static std::uint16_t checksum(const std::vector<std::uint8_t>& set)
    {
        std::uint16_t sum = 0;
        for (std::size_t i = 0; i < set.size(); ++i) {
            // Bytes 2 and 3 hold the checksum itself, so they cannot take part in it.
            if (i == 2 || i == 3) continue;
            // Rotates the 16-bit sum right by one and adds the byte. A set starting 0x85, 0x02
            // gives 0x0085, then 0x8000 + 0x42 + 0x02 = 0x8044.
            sum = static_cast<std::uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
        }
        return sum;
    }

    // The set as written while live, its checksum, and then (when deleted)
    // the in-use bits cleared, which is all that deletion changes.
    std::vector<std::uint8_t> bytes() const
    {
        const std::vector<std::uint16_t> units = utf16(name);
        // Rounds up to 15 units per name entry: 15 units need one entry, 16 need two, and an empty
        // name gets none.
        const std::size_t name_entries = (units.size() + 14) / 15;
        std::vector<std::uint8_t> set((2 + name_entries) * 32, 0);
        set[0] = 0x85;
        // Counts the entries after the File entry: the stream entry and the name entries.
        set[1] = static_cast<std::uint8_t>(1 + name_entries);
        put_le(set, 4, dir ? 0x10 : 0x20, 2);
        put_le(set, 0x08, timestamp, 4);
        put_le(set, 0x0C, timestamp, 4);
        put_le(set, 0x10, timestamp, 4);
        set[0x15] = increment;
        set[0x17] = utc_offset;
        set[32] = 0xC0;
        set[33] = static_cast<std::uint8_t>(0x01 | (no_fat_chain ? 0x02 : 0));
        set[35] = static_cast<std::uint8_t>(units.size());
        // The same size goes into the valid length here and the data length at 0x18, so these sets
        // never describe a partly written file.
        put_le(set, 32 + 0x08, size, 8);
        put_le(set, 32 + 0x14, first_cluster, 4);
        put_le(set, 32 + 0x18, size, 8);
        for (std::size_t i = 0; i < name_entries; ++i) set[(2 + i) * 32] = 0xC1;
        // Unit 16 lands in entry 2 + 1 = 3 at byte 2 + 2 * 1 = 4, which is byte 100 of the set.
        for (std::size_t i = 0; i < units.size(); ++i) put_le(set, (2 + i / 15) * 32 + 2 + 2 * (i % 15), units[i], 2);
        // Must come after all other fields are filled in and before the in-use bits are cleared,
        // since the sum covers the live form.
        put_le(set, 2, checksum(set), 2);
        if (deleted) {
            // Turns 0x85, 0xC0 and 0xC1 into 0x05, 0x40 and 0x41.
            for (std::size_t i = 0; i < set.size(); i += 32) set[i] &= 0x7F;
        }
        return set;
    }
};

// A bare exFAT volume of 512-byte sectors. Cluster 2.. holds the allocation
// bitmap, the next cluster the root directory (whose first entry is the
// bitmap's); everything else is free until a test uses it.
class ExFatImage {
public:
    // cluster_shift is the base-2 logarithm of the cluster size in bytes and must be at least 9,
    // because a cluster holds whole 512-byte sectors.
    ExFatImage(unsigned cluster_shift, std::uint32_t clusters) : m_cluster_shift(cluster_shift), m_clusters(clusters)
    {
        const std::uint64_t cluster = cluster_size();
        // Four bytes per cluster plus two reserved entries, rounded up to sectors: 1024 clusters
        // need 4104 bytes, so 9 sectors.
        m_fat_sectors = ((std::uint64_t{clusters} + 2) * 4 + 511) / 512;
        // Rounds the end of the FAT up to a multiple of the cluster size. With 9 FAT sectors and 4
        // KiB clusters, 24 + 9 = 33 becomes 40.
        const std::uint64_t heap_sector = (fat_sector + m_fat_sectors + cluster / 512 - 1) / (cluster / 512) * (cluster / 512);
        m_heap = heap_sector * 512;
        m_bytes.assign(m_heap + clusters * cluster, 0);
        put_text(m_bytes, 3, "EXFAT   ");
        put_le(m_bytes, 0x48, m_bytes.size() / 512, 8);
        put_le(m_bytes, 0x50, fat_sector, 4);
        put_le(m_bytes, 0x54, m_fat_sectors, 4);
        put_le(m_bytes, 0x58, heap_sector, 4);
        put_le(m_bytes, 0x5C, clusters, 4);
        m_bytes[0x6C] = 9;
        // The boot sector stores the cluster size relative to the sector size, so a shift of 12 is
        // written as 3.
        m_bytes[0x6D] = static_cast<std::uint8_t>(cluster_shift - 9);
        m_bytes[0x6E] = 1;
        m_bytes[0x1FE] = 0x55;
        m_bytes[0x1FF] = 0xAA;
        fat(0, 0xFFFFFFF8).fat(1, 0xFFFFFFFF);

        const std::uint64_t bitmap_bytes = (clusters + 7) / 8;
        // 2048 clusters need 256 bitmap bytes and thus one 4 KiB cluster, which puts the root at
        // 3. With 6000 clusters of 512 bytes the 750 bytes take two, and the root moves to 4.
        const std::uint32_t bitmap_clusters = static_cast<std::uint32_t>((bitmap_bytes + cluster - 1) / cluster);
        m_root = 2 + bitmap_clusters;
        put_le(m_bytes, 0x60, m_root, 4);
        // Needs m_heap and the sized buffer from above, because use() finds the bitmap through
        // offset(2).
        chain(2, bitmap_clusters).use(2, bitmap_clusters);
        chain(m_root, 1).use(m_root, 1);
        std::vector<std::uint8_t> entry(32, 0);
        entry[0] = 0x81;
        put_le(entry, 0x14, 2, 4);
        put_le(entry, 0x18, bitmap_bytes, 8);
        put(m_root, 0, entry);
    }

    static constexpr std::uint64_t fat_sector = 24;

    std::uint64_t cluster_size() const { return std::uint64_t{1} << m_cluster_shift; }
    std::uint32_t root() const { return m_root; }
    std::uint64_t heap() const { return m_heap; }
    std::uint64_t offset(std::uint32_t cluster, std::uint64_t slot = 0) const
    {
        // Clusters are numbered from 2, so smaller numbers are not valid here. A slot past the end
        // of the cluster falls into the next one on disk.
        return m_heap + (cluster - 2) * cluster_size() + slot * 32;
    }
    std::vector<std::uint8_t>& bytes() { return m_bytes; }

    ExFatImage& put(std::uint32_t cluster, std::uint64_t slot, const std::vector<std::uint8_t>& bytes)
    {
        // Overwrites in place and never grows the image, so the data must fit before its end.
        std::copy(bytes.begin(), bytes.end(), m_bytes.begin() + static_cast<std::ptrdiff_t>(offset(cluster, slot)));
        return *this;
    }
    // A set in the root directory; slot 0 is the bitmap's entry.
    ExFatImage& root_set(std::uint64_t slot, const ExFatSet& set) { return put(m_root, slot, set.bytes()); }
    ExFatImage& fat(std::uint32_t cluster, std::uint32_t next)
    {
        put_le(m_bytes, fat_sector * 512 + 4 * std::uint64_t{cluster}, next, 4);
        return *this;
    }
    // A chain through the listed clusters, ended by the end-of-chain mark.
    ExFatImage& chain(const std::vector<std::uint32_t>& clusters)
    {
        // {10, 11, 20} writes 10 -> 11, 11 -> 20 and the end mark at 20. An empty list writes
        // nothing.
        for (std::size_t i = 0; i < clusters.size(); ++i)
            fat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : 0xFFFFFFFF);
        return *this;
    }
    ExFatImage& chain(std::uint32_t first, std::uint32_t count)
    {
        std::vector<std::uint32_t> clusters;
        for (std::uint32_t i = 0; i < count; ++i) clusters.push_back(first + i);
        return chain(clusters);
    }
    // Marks clusters in use in the allocation bitmap.
    ExFatImage& use(std::uint32_t first, std::uint32_t count)
    {
        for (std::uint32_t c = first; c < first + count; ++c)
            m_bytes[offset(2) + (c - 2) / 8] |= static_cast<std::uint8_t>(1 << ((c - 2) % 8));
        return *this;
    }
    // Fills clusters with recognisable bytes and answers them.
    std::vector<std::uint8_t> fill(std::uint32_t first, std::uint32_t count, std::uint32_t seed)
    {
        // The same seed lets a test repeat its data. The clusters are neither chained nor marked
        // in use by this.
        std::vector<std::uint8_t> data = random_bytes(count * cluster_size(), seed);
        put(first, 0, data);
        return data;
    }
    MemSource build() const { return MemSource{m_bytes}; }

private:
    unsigned m_cluster_shift;
    std::uint32_t m_clusters;
    std::uint64_t m_fat_sectors = 0;
    std::uint64_t m_heap = 0;
    std::uint32_t m_root = 0;
    std::vector<std::uint8_t> m_bytes;
};

}  // namespace qv::test
