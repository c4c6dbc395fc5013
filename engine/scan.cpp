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

enum class Ending { complete, unopened, stopped };

template <class Scanner>
Ending scan_volume(BlockSource& source, const Volume& volume, std::vector<FoundFile>& out, ScanBudget& budget)
{
    auto scanner = Scanner::open(source, volume.start_lba, volume.sector_count);
    if (!scanner.has_value()) return Ending::unopened;
    return scanner->scan_into(out, budget).has_value() ? Ending::complete : Ending::stopped;
}

Ending scan_with_scanner(BlockSource& source, const Volume& volume, std::vector<FoundFile>& out, ScanBudget& budget)
{
    switch (volume.file_system) {
    case FileSystem::exfat: return scan_volume<ExFat>(source, volume, out, budget);
    case FileSystem::fat32: return scan_volume<Fat32>(source, volume, out, budget);
    case FileSystem::ntfs: return scan_volume<Ntfs>(source, volume, out, budget);
    case FileSystem::fat16:
    case FileSystem::unknown: break;
    }
    return Ending::unopened;
}

// One volume's files. Whatever stops its scanner, running out of memory
// included, what was found is kept and the volume is carved.
std::vector<FoundFile> scan_one(BlockSource& source, const Volume& volume, std::uint64_t first, std::uint64_t end,
                                std::vector<VolumeNote>* notes)
{
    std::vector<FoundFile> found;
    ScanBudget budget{end - first};
    std::optional<Shortfall> shortfall;
    Ending ending = Ending::stopped;
    try {
        ending = scan_with_scanner(source, volume, found, budget);
    } catch (const std::bad_alloc&) {
        shortfall = Shortfall::memory;
    }
    if (!shortfall && ending == Ending::stopped) shortfall = Shortfall::failed;
    if (!shortfall && budget.reached()) shortfall = Shortfall::budget;
    if (shortfall && notes != nullptr) notes->push_back({volume.index, *shortfall});
    if (ending == Ending::complete) return found;
    try {
        merge_carved(found, carve_raw(source, first, end));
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

Watched::Watched(BlockSource& source, qv_progress_fn callback, void* user_data)
    : m_source(source), m_callback(callback), m_user_data(user_data), m_step(report_step(source.size())) {}

Status Watched::read_at(std::uint64_t offset, std::span<std::uint8_t> out)
{
    if (m_cancelled) return EngineError::kind(ErrorKind::interrupted);
    QV_CHECK(m_source.read_at(offset, out));
    const std::uint64_t end = offset + out.size();  // the read succeeded, so this fits
    if (end < saturating_add(m_last, m_step)) return {};
    m_last = end;
    if (m_callback == nullptr || m_callback(m_user_data, end, m_source.size())) return {};
    m_cancelled = true;
    return EngineError::kind(ErrorKind::interrupted);
}

Result<std::vector<FoundFile>> scan_source(BlockSource& source, std::vector<VolumeNote>* notes)
{
    QV_TRY(const Layout layout, read_layout(source));
    std::vector<FoundFile> files;
    if (layout.volumes.empty()) {
        files = carve_raw(source, 0, source.size());
    } else {
        for (const Volume& volume : layout.volumes) {
            const std::uint64_t first = volume.start_lba * sector_size;  // start_lba < 2^32
            const std::uint64_t length = volume.sector_count > (UINT64_MAX >> 9) ? UINT64_MAX : volume.sector_count * sector_size;
            const std::uint64_t end = saturating_add(first, length);
            std::vector<FoundFile> found = scan_one(source, volume, first, end, notes);
            files.insert(files.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
        }
    }

    std::vector<std::uint8_t> cache;
    for (FoundFile& file : files) {
        if (file.origin == Origin::carved || file.quality != Quality::good) continue;
        if (passes_format_check(source, file, cache) == false) file.quality = Quality::damaged;
    }
    // Byte order of UTF-8 paths; equal paths keep volume order and the scanner's order.
    std::stable_sort(files.begin(), files.end(), [](const FoundFile& a, const FoundFile& b) { return a.path < b.path; });
    return files;
}

}  // namespace qv
