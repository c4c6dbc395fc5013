// The exFAT scanner: deleted, stale and orphaned file entry sets from the
// volume's metadata, with the cluster heap carved in the same pass.
#pragma once

#include "budget.h"
#include "device.h"
#include "found.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv {

class Carver;
class ScanFeed;

namespace exfat {

// A stretch of consecutive clusters.
struct Run {
    std::uint32_t start = 0;
    std::uint32_t count = 0;
    bool operator==(const Run&) const = default;
};

// One parsed file entry set (File, Stream Extension, File Name entries).
struct EntrySet {
    std::string name;
    std::uint64_t offset = 0;  // of the File entry inside the parsed buffer
    std::uint64_t size = 0;  // DataLength
    std::optional<StoredTime> modified;
    std::uint32_t start_cluster = 0;
    bool deleted = false;
    bool is_dir = false;
    bool no_fat_chain = false;
};

// Every well-formed entry set in a buffer (a directory's data or a piece of
// the heap), in buffer order; live and deleted sets alike.
std::vector<EntrySet> parse_sets(std::span<const std::uint8_t> bytes);
// The same, stopping after max_sets.
std::vector<EntrySet> parse_sets(std::span<const std::uint8_t> bytes, std::size_t max_sets);

using qv::ClusterBits;

}  // namespace exfat

class ExFat {
public:
    // The allocation bitmap as a scan holds it.
    class InUse;

    // Reads nothing outside the volume [start_lba, start_lba + sector_count).
    static Result<ExFat> open(BlockSource& source, std::uint64_t start_lba, std::uint64_t sector_count);

    // The volume's found files: metadata results merged with carving of the heap.
    Result<std::vector<FoundFile>> scan_and_carve();
    // The metadata scan alone: nothing is carved.
    Result<std::vector<FoundFile>> scan();
    // The scan driver's form of scan_and_carve: files go into out as they are
    // kept, so that those found survive when the scan stops part way.
    Status scan_into(std::vector<FoundFile>& out, ScanBudget& budget);
    // Files still in use are listed too, marked lost_volume: for a volume
    // that no table names any more, whose every file is lost.
    void list_live_files() { m_live_files = true; }
    // The walk's names are told to feed before free space is read.
    void tell_names(ScanFeed& feed) { m_names = &feed; }

    std::uint64_t cluster_size() const { return m_cluster_size; }
    std::uint64_t heap_offset() const { return m_heap_offset; }
    std::uint32_t cluster_count() const { return m_cluster_count; }

private:
    struct Placement {
        std::vector<exfat::Run> runs;
        bool guessed = false;
    };
    struct Scan;

    ExFat(BlockSource& source) : m_source(&source), m_chain_guard(0) {}

    bool valid_cluster(std::uint64_t c) const { return c >= 2 && c - 2 < m_cluster_count; }
    bool fits_contiguously(std::uint64_t start, std::uint64_t count) const;
    Result<std::uint32_t> read_fat_entry(std::uint32_t cluster);
    Result<std::vector<exfat::Run>> fat_runs(std::uint32_t first, std::uint64_t max_clusters);
    Result<std::optional<Placement>> runs_for(const exfat::EntrySet& set, std::uint64_t max_bytes);
    Result<std::vector<std::uint8_t>> read_runs(const std::vector<exfat::Run>& runs, std::uint64_t max_bytes);
    Result<std::optional<FoundFile>> to_found(const exfat::EntrySet& set, const std::string& path, Origin origin,
                                              const std::optional<InUse>& bitmap);
    void settle_guess(FoundFile& file, const exfat::EntrySet& set, const InUse& bitmap, bool contiguous_overwritten);
    // Keeps the file while the budget allows; its clusters are given once all are found.
    void keep(Scan& scan, FoundFile file) const;
    Status walk(Scan& scan);
    Status read_bitmap(Scan& scan, std::span<const std::uint8_t> root);
    void sweep(Scan& scan, Carver* carver);
    Status rebuild_orphans(Scan& scan);
    Status scan_impl(Carver* carver, std::vector<FoundFile>& found, ScanBudget& budget);

    BlockSource* m_source;
    std::uint64_t m_cluster_size = 0;
    std::uint64_t m_fat_offset = 0;
    std::uint64_t m_fat_entries = 0;
    std::uint64_t m_heap_offset = 0;
    ClusterBits m_chain_guard;
    bool m_chain_guard_taken = false;
    std::uint64_t m_chain_steps = UINT64_MAX;  // FAT steps the running scan may still take
    std::uint32_t m_cluster_count = 0;
    std::uint32_t m_root_cluster = 0;

    // The FAT block last read, so that a chain does not cost one read per entry.
    std::vector<std::uint8_t> m_fat_block;
    std::uint64_t m_fat_block_start = UINT64_MAX;
    bool m_live_files = false;
    ScanFeed* m_names = nullptr;
};

}  // namespace qv
