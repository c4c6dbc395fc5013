// The NTFS scanner: deleted and orphaned files from the volume's metadata,
// with the volume's free space carved in the same pass.
//
// The reader half (opening, file records, mapping pairs, streams, the
// allocation bitmap) lives in ntfs.cpp; the reconstruction of deleted files
// from the file table and from stray records in free space in ntfs_scan.cpp.
#pragma once

#include "budget.h"
#include "device.h"
#include "found.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qv {

class Carver;
class ScanFeed;

// One decoded mapping pair.
struct Run {
    std::optional<std::uint64_t> lcn;  // absent: a sparse run with no stored data
    std::uint64_t vcn = 0;  // first cluster within the stream
    std::uint64_t length = 0;  // clusters, 1 .. 2^48 - 1
    bool operator==(const Run&) const = default;
};

// One non-resident stream fragment, as one attribute holds it.
struct Piece {
    std::vector<Run> runs;
    std::uint64_t start_vcn = 0;
    std::uint64_t data_size = 0;  // meaningful in the fragment that starts at VCN 0
    std::uint16_t flags = 0;
    std::uint64_t allocated_size = 0;  // the stream's clusters in bytes; meaningful at VCN 0
    std::uint64_t last_vcn = 0;  // the fragment's last cluster within the stream
};

// $DATA attribute flags.
constexpr std::uint16_t attr_compressed = 0x0001;
constexpr std::uint16_t attr_encrypted = 0x4000;
constexpr std::uint16_t attr_sparse = 0x8000;

// A resident value: where it sits inside its record.
struct ResidentData {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

// The first unnamed $DATA attribute of a record: none, resident or non-resident.
using DataStream = std::variant<std::monostate, ResidentData, Piece>;

// One parsed file record.
struct Candidate {
    std::optional<std::uint32_t> number;  // absent in older headers without the field
    std::optional<std::uint64_t> base;  // present in extension records
    std::optional<std::string> name;  // the chosen name, cleaned
    std::uint64_t parent = 0;
    std::uint16_t parent_seq = 0;
    std::uint8_t name_space = 0;  // 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS
    DataStream data;
    std::uint16_t usa_offset = 0;
    std::optional<StoredTime> modified;
    std::uint16_t seq = 0;
    bool in_use = false;
    bool is_dir = false;
};

// Parses one file record; the bytes are modified in place by the fixups.
// Nothing when they are not a usable record.
std::optional<Candidate> parse_record(std::span<std::uint8_t> bytes);

// Decodes mapping pairs into runs whose first VCN is start_vcn.
std::optional<std::vector<Run>> decode_runs(std::span<const std::uint8_t> bytes, std::uint64_t start_vcn);

// A file name's UTF-16 units as a safe path component.
std::string clean_name(std::span<const std::uint16_t> units);

// 100-nanosecond ticks since 1601 as a UTC time; absent outside 1980 .. 2200.
std::optional<StoredTime> time_from_filetime(std::uint64_t ticks);

// A folder's $I30 index as its (fixed-up) record describes it.
struct FolderIndex {
    std::uint64_t record_no = 0;
    std::vector<std::uint8_t> root;  // the resident $INDEX_ROOT value
    // The record's bytes past its last attribute: a root that once held more
    // entries shrank and left them there.
    std::vector<std::uint8_t> record_slack;
    std::uint32_t block_size = 0;  // bytes per index buffer, from the root
    std::vector<Run> runs;  // $INDEX_ALLOCATION; empty when the root holds every entry
    std::uint64_t allocated = 0;  // its size in bytes
};

// One name read from a folder's index: a live entry or one left in the
// unused part of a buffer after its file was deleted.
struct IndexName {
    std::string name;
    std::uint64_t record = 0;  // the file record it names, and that record's sequence number then
    std::uint16_t seq = 0;
    std::uint64_t parent = 0;
    std::uint16_t parent_seq = 0;
    std::uint8_t name_space = 0;
    std::optional<StoredTime> modified;
    std::uint64_t size = 0;
    bool is_folder = false;
};

// The $I30 index of a record whose update sequence fixups are applied;
// nothing when it has none.
std::optional<FolderIndex> folder_index(std::span<const std::uint8_t> record);
// Applies an INDX buffer's update sequence fixups; false when it is not one.
bool fix_index_buffer(std::span<std::uint8_t> buffer);
// The entries of one index node (from its node header on) whose parent is
// folder, stale ones in the slack included, added to out while it is below limit.
void index_entries(std::span<const std::uint8_t> node, std::uint64_t folder, std::vector<IndexName>& out, std::size_t limit);

class Ntfs;
// Every name in the indexes of folders: their roots and the buffers of
// their allocations, read within a volume-wide ceiling of bytes.
std::vector<IndexName> index_names(Ntfs& ntfs, const std::vector<FolderIndex>& folders, std::size_t limit);

class Ntfs {
public:
    // Reads nothing outside the volume [start_lba, start_lba + sector_count).
    static Result<Ntfs> open(BlockSource& source, std::uint64_t start_lba, std::uint64_t sector_count);

    // The volume's found files, merged with what the carver found in its free space.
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

    // The file table's runs, from its own record 0 or else the mirror's.
    Result<Piece> mft_piece();
    // The extents holding count stream bytes from first; nothing when the runs
    // do not cover them or leave the volume.
    std::optional<std::vector<Extent>> stream_extents(std::span<const Run> runs, std::uint64_t first, std::uint64_t count) const;
    bool read_stream(std::span<const Run> runs, std::uint64_t first, std::span<std::uint8_t> out);
    // The cluster allocation bitmap from record 6 and its (fixed-up) bytes.
    std::optional<std::vector<std::uint8_t>> read_bitmap(const Candidate& record, std::span<const std::uint8_t> bytes);

    std::uint64_t volume_offset() const { return m_volume_offset; }
    std::uint64_t cluster_size() const { return m_cluster_size; }
    std::uint64_t cluster_count() const { return m_cluster_count; }
    std::uint64_t record_size() const { return m_record_size; }
    // The volume's room as the partition gives it, which an earlier volume
    // in the same place had too (the current one may end a little short).
    std::uint64_t partition_bytes() const { return m_partition_bytes; }
    std::uint64_t mft_lcn() const { return m_mft_lcn; }
    std::uint64_t mirror_lcn() const { return m_mirror_lcn; }
    BlockSource& source() const { return *m_source; }

private:
    Ntfs() = default;
    Status scan_impl(Carver* carver, std::vector<FoundFile>& found, ScanBudget& budget);

    BlockSource* m_source = nullptr;
    std::uint64_t m_volume_offset = 0;
    std::uint64_t m_cluster_size = 0;
    std::uint64_t m_cluster_count = 0;
    std::uint64_t m_partition_bytes = 0;
    std::uint64_t m_record_size = 0;
    std::uint64_t m_mft_lcn = 0;
    std::uint64_t m_mirror_lcn = 0;
    bool m_live_files = false;
    ScanFeed* m_names = nullptr;
};

}  // namespace qv
