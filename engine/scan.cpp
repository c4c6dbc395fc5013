#include "scan.h"

#include "carve.h"
#include "exfat.h"
#include "fat.h"
#include "ntfs.h"
#include "partition.h"

#include <algorithm>
#include <new>
#include <optional>

namespace qv {

namespace {

// Reports come at most once per 1/256 of the source, and at least every 32 MiB
// of forward movement on large disks.
constexpr std::uint64_t max_report_step = 32ull << 20;

std::uint64_t report_step(std::uint64_t size) { return std::clamp<std::uint64_t>(size / 256, 1, max_report_step); }

// The source as a scanner of a volume whose first sectors are gone sees it:
// the backup boot region served where the boot region was.
class BackupBoot final : public BlockSource {
public:
    BackupBoot(BlockSource& source, std::uint64_t at, std::uint64_t from, std::uint64_t length)
        : m_source(source), m_at(at), m_from(from), m_length(length)
    {
    }
    std::uint64_t size() const override { return m_source.size(); }
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) override
    {
        QV_CHECK(m_source.read_at(offset, out));
        const std::uint64_t low = std::max(offset, m_at);
        const std::uint64_t high = std::min(saturating_add(offset, out.size()), m_at + m_length);
        if (low >= high) return {};
        return m_source.read_at(m_from + (low - m_at), out.subspan(low - offset, high - low));
    }

private:
    BlockSource& m_source;
    std::uint64_t m_at;
    std::uint64_t m_from;
    std::uint64_t m_length;
};

// The boot region a backup copy stands for: exFAT keeps 12 sectors (boot
// sector, extended boot sectors, parameters, checksum), the others one.
constexpr std::uint64_t exfat_boot_region_sectors = 12;

enum class Ending {
    complete,
    unopened,
    stopped
};

template <class Scanner>
Ending scan_volume(BlockSource& source, const Volume& volume, std::vector<FoundFile>& out, ScanBudget& budget, ScanFeed* feed)
{
    const auto scan = [&](BlockSource& from) {
        auto scanner = Scanner::open(from, volume.start_lba, volume.sector_count);
        if (!scanner.has_value()) return Ending::unopened;
        if (volume.scheme == Scheme::search) scanner->list_live_files();
        if (feed != nullptr) scanner->tell_names(*feed);
        return scanner->scan_into(out, budget).has_value() ? Ending::complete : Ending::stopped;
    };
    if (volume.backup_boot_lba) {
        const std::uint64_t sectors = volume.file_system == FileSystem::exfat ? exfat_boot_region_sectors : 1;
        // start and backup are search results inside the disk, so these fit.
        BackupBoot patched{source, volume.start_lba * sector_size, *volume.backup_boot_lba * sector_size, sectors * sector_size};
        return scan(patched);
    }
    return scan(source);
}

Ending scan_with_scanner(BlockSource& source, const Volume& volume, std::vector<FoundFile>& out, ScanBudget& budget,
                         ScanFeed* feed)
{
    switch (volume.file_system) {
    case FileSystem::exfat: return scan_volume<ExFat>(source, volume, out, budget, feed);
    // One scanner reads FAT12, FAT16 and FAT32 alike.
    case FileSystem::fat32:
    case FileSystem::fat16:
    case FileSystem::fat12: return scan_volume<Fat32>(source, volume, out, budget, feed);
    case FileSystem::ntfs: return scan_volume<Ntfs>(source, volume, out, budget, feed);
    case FileSystem::unknown: break;
    }
    return Ending::unopened;
}

// One volume's files. Whatever stops its scanner, running out of memory
// included, what was found is kept and the volume is carved.
std::vector<FoundFile> scan_one(BlockSource& source, const Volume& volume, std::uint64_t first, std::uint64_t end,
                                std::vector<VolumeNote>* notes, ScanFeed* feed)
{
    std::vector<FoundFile> found;
    ScanBudget budget{end - first};
    std::optional<Shortfall> shortfall;
    Ending ending = Ending::stopped;
    try {
        ending = scan_with_scanner(source, volume, found, budget, feed);
    } catch (const std::bad_alloc&) {
        shortfall = Shortfall::memory;
    }
    if (!shortfall && ending == Ending::stopped) shortfall = Shortfall::failed;
    if (!shortfall && budget.reached()) shortfall = Shortfall::budget;
    if (shortfall && notes != nullptr) notes->push_back({volume.index, *shortfall});
    if (ending == Ending::complete) return found;
    try {
        merge_carved(source, found, carve_raw(source, first, end));
    } catch (const std::bad_alloc&) {
        // What is found so far stays; the carving of this volume is lost.
    }
    return found;
}

}  // namespace

const char* shortfall_name(Shortfall shortfall)
{
    switch (shortfall) {
    case Shortfall::budget: return "budget";
    case Shortfall::memory: return "memory";
    case Shortfall::failed: return "failed";
    }
    return "failed";
}

Watched::Watched(BlockSource& source, qv_progress_fn callback, void* user_data, ScanControl* control)
    : m_source(source), m_callback(callback), m_user_data(user_data), m_control(control), m_step(report_step(source.size()))
{
}

Status Watched::read_at(std::uint64_t offset, std::span<std::uint8_t> out)
{
    if (!m_cancelled && m_control != nullptr && !m_control->may_read()) m_cancelled = true;
    if (m_cancelled) return EngineError::kind(ErrorKind::interrupted);
    if (Status read = m_source.read_at(offset, out); !read.has_value()) {
        // A short read inside the disk is a disk that went away mid-read.
        const ErrorKind kind = read.error().error_kind();
        const bool inside = saturating_add(offset, out.size()) <= m_source.size();
        if (kind == ErrorKind::os || (kind == ErrorKind::unexpected_end && inside)) m_unreadable.add(offset, out.size());
        return read;
    }
    const std::uint64_t end = offset + out.size();  // the read succeeded, so this fits
    if (end < saturating_add(m_last, m_step)) return {};
    m_last = end;
    if (m_callback == nullptr || m_callback(m_user_data, end, m_source.size())) return {};
    m_cancelled = true;
    return EngineError::kind(ErrorKind::interrupted);
}

Result<std::vector<FoundFile>> scan_source(BlockSource& source, std::vector<VolumeNote>* notes, ScanFeed* feed)
{
    QV_TRY(const Layout layout, read_layout(source));
    std::vector<FoundFile> files;
    std::vector<std::uint8_t> cache;
    // Each piece of the disk's files is checked as soon as it is complete, so
    // that what the feed hears is final.
    const auto settle = [&](std::vector<FoundFile> found) {
        for (FoundFile& file : found) {
            if (file.origin == Origin::carved || file.quality != Quality::good) continue;
            if (passes_format_check(source, file, cache) == false) file.quality = Quality::damaged;
        }
        if (feed != nullptr) feed->settled(found);
        files.insert(files.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    };
    if (layout.volumes.empty()) {
        // No volume left a boot sector, yet a FAT volume's folders may
        // still tell where its files lie.
        std::vector<FoundFile> found = rebuild_fat_from_folders(source, 0, source.size());
        merge_carved(source, found, carve_raw(source, 0, source.size()));
        settle(std::move(found));
    } else {
        for (const Volume& volume : layout.volumes) {
            const std::uint64_t first = volume.start_lba * sector_size;  // start_lba < 2^32
            const std::uint64_t length = volume.sector_count > (UINT64_MAX >> 9) ? UINT64_MAX : volume.sector_count * sector_size;
            const std::uint64_t end = saturating_add(first, length);
            settle(scan_one(source, volume, first, end, notes, feed));
        }
        // Volumes found by the search stand where a table no longer says
        // anything: the disk around them is carved too.
        if (layout.volumes.front().scheme == Scheme::search) {
            std::uint64_t at = 0;
            for (const Volume& volume : layout.volumes) {  // sorted by start, never overlapping
                const std::uint64_t first = volume.start_lba * sector_size;
                if (first > at) settle(carve_raw(source, at, first));
                at = std::max(at, first + volume.sector_count * sector_size);
            }
            if (at < source.size()) settle(carve_raw(source, at, source.size()));
        }
    }

    // Byte order of UTF-8 paths; equal paths keep volume order and the scanner's order.
    std::stable_sort(files.begin(), files.end(), [](const FoundFile& a, const FoundFile& b) { return a.path < b.path; });
    return files;
}

}  // namespace qv
