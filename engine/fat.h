// The FAT scanner: deleted and orphaned files from the volume's metadata,
// with the volume's free space carved in the same pass. It reads FAT12 and
// FAT16 volumes too, whose root folder is a fixed region before the data
// area and whose tables hold 12- or 16-bit entries.
#pragma once

#include "budget.h"
#include "device.h"
#include "found.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv {

class Carver;
class ScanFeed;

// One 32-byte short record of a folder, with the long name that belongs to it
// when one was accepted.
struct FatEntry {
    std::string name;
    std::uint64_t position = 0;  // byte offset of the short record in the folder's bytes
    std::optional<StoredTime> modified;
    std::uint32_t cluster = 0;
    std::uint32_t size = 0;
    bool deleted = false;
    bool folder = false;
    bool long_name = false;  // name is an accepted long name
    // The name as the record holds it, when name carries a guessed first
    // letter in place of the deleted mark's "_"; empty otherwise.
    std::string found_name;
};

// Every record of a folder's bytes, records after a never-used one included:
// deleted files often sit there. A tail shorter than 32 bytes is ignored.
// Deleted files' lost first letters are guessed (guess_first_letters).
std::vector<FatEntry> parse_entries(std::span<const std::uint8_t> bytes);

// Deleting a short-name file overwrites its first byte, so IMG_0007.JPG is
// found as _MG_0007.JPG. Where the folder's other files of the same pattern
// (letters then a number: IMG_0006.JPG, a deleted file that kept its long
// name) all begin with one letter, that letter is put back; where none of
// them tells, a camera's file-naming convention does. Files with a long name,
// folders, and files whose siblings disagree keep the name as found.
void guess_first_letters(std::vector<FatEntry>& entries);

// Whether a 32-byte record can be a short record at all.
bool plausible_short_entry(std::span<const std::uint8_t> record);

// One part of a short name (the 8-byte base or the 3-byte extension).
std::string short_name(std::span<const std::uint8_t> part, bool lower_case);

// A stretch of consecutive clusters.
struct FatRun {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

// A folder's bytes and its clusters in order, one number per cluster.
struct FatFolder {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> clusters;
};

// The files of a FAT volume in [first, end) whose boot sector and tables
// are gone, from the folders that survive: nothing when no two folders
// agree on where the clusters lie. Live files come back marked lost_volume.
std::vector<FoundFile> rebuild_fat_from_folders(BlockSource& source, std::uint64_t first, std::uint64_t end);

class Fat32 {
public:
    // Reads nothing outside the volume [start_lba, start_lba + sector_count).
    static Result<Fat32> open(BlockSource& source, std::uint64_t start_lba, std::uint64_t sector_count);

    // Deleted and orphaned files of the volume merged with what the carver
    // found in its free clusters.
    Result<std::vector<FoundFile>> scan_and_carve();
    // The same without carving.
    Result<std::vector<FoundFile>> scan();
    // The scan driver's form of scan_and_carve: files go into out as they are
    // kept, so that those found survive when the scan stops part way.
    Status scan_into(std::vector<FoundFile>& out, ScanBudget& budget);
    // Files still in use are listed too, marked lost_volume: for a volume
    // that no table names any more, whose every file is lost.
    void list_live_files() { m_live_files = true; }
    // The walk's names are told to feed before free space is read.
    void tell_names(ScanFeed& feed) { m_names = &feed; }

    // No range check: callers pass valid cluster numbers.
    Result<std::vector<std::uint8_t>> read_cluster(std::uint32_t cluster);
    // A live folder, following the allocation table.
    Result<FatFolder> read_live_dir(std::uint32_t first_cluster);
    // A deleted folder, whose chain is gone: its clusters are taken as consecutive.
    Result<FatFolder> read_deleted_dir(std::uint32_t first_cluster);
    // The record for a deleted entry, or nothing when no plausible clusters exist.
    // hint is the first cluster of the folder the entry was found in.
    std::optional<FoundFile> to_found(const FatEntry& entry, std::uint32_t hint, std::string path, Origin origin) const;
    // The record for a live entry, its clusters taken from its chain.
    FoundFile live_found(const FatEntry& entry, std::string path);

    std::uint64_t cluster_size() const { return m_cluster_size; }
    std::uint64_t data_start() const { return m_data_start; }
    std::uint64_t limit() const { return m_limit; }
    std::uint32_t cluster_count() const { return m_cluster_count; }
    std::uint32_t root_cluster() const { return m_root_cluster; }
    // 12, 16 or 32: the width of the allocation table's entries.
    int table_bits() const { return m_table_bits; }
    // Allocation table entries held in memory (entries 0 and 1 included).
    std::size_t table_entries() const { return m_table.size(); }
    // Bytes of the in-memory tables: allocation table, free map and marks.
    std::size_t table_memory() const;

private:
    explicit Fat32(BlockSource& source) : m_source(&source) {}

    Status scan_impl(Carver* carver, std::vector<FoundFile>& found, ScanBudget& budget);
    // Gives the file its clusters (see claim_clusters) and keeps it while the budget allows.
    void keep(FoundFile file, std::vector<FoundFile>& found, ScanBudget& budget);
    // The folder readers, stopping before any cluster already read as part of
    // another folder (when visited is given), so that cross-linked folders
    // cannot make the scan read the same clusters over and over.
    Result<FatFolder> read_chain(std::uint32_t first_cluster, const std::vector<std::uint64_t>* visited);
    Result<FatFolder> read_consecutive(std::uint32_t first_cluster, const std::vector<std::uint64_t>* visited);
    bool valid(std::uint64_t cluster) const { return cluster >= 2 && cluster - 2 < m_cluster_count; }
    // Free: within the loaded table with the value 0. Anything else counts as in use.
    bool is_free(std::uint64_t cluster) const
    {
        return cluster < m_table.size() && ((m_free[cluster >> 6] >> (cluster & 63)) & 1) != 0;
    }
    // The first free cluster in [from, to), or to.
    std::uint64_t next_free(std::uint64_t from, std::uint64_t to) const;
    // The first cluster in use in [from, to), or to.
    std::uint64_t next_used(std::uint64_t from, std::uint64_t to) const;
    std::uint64_t cluster_offset(std::uint64_t cluster) const { return m_data_start + (cluster - 2) * m_cluster_size; }
    Status read_runs(const std::vector<FatRun>& runs, std::vector<std::uint8_t>& out);

    std::vector<std::uint32_t> m_table;  // entries masked to their low 28 bits
    std::vector<std::uint64_t> m_free;  // one bit per table entry: its value is 0
    std::vector<std::uint64_t> m_marks;  // scratch for one chain walk at a time, always left clear
    ClusterBits m_claims{0};  // bit c - 2: cluster c belongs to a file already kept
    BlockSource* m_source;
    std::uint64_t m_cluster_size = 0;
    std::uint64_t m_data_start = 0;
    std::uint64_t m_limit = 0;
    std::uint32_t m_cluster_count = 0;
    std::uint32_t m_root_cluster = 0;
    std::uint64_t m_free_count = 0;  // entries with the value 0
    // FAT12 and FAT16: the root folder's fixed region; 0 bytes on FAT32.
    std::uint64_t m_root_offset = 0;
    std::uint64_t m_root_bytes = 0;
    int m_table_bits = 32;
    bool m_live_files = false;
    ScanFeed* m_names = nullptr;
};

}  // namespace qv
