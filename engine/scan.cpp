#include "scan.h"

#include "carve.h"
#include "exfat.h"
#include "fat.h"
#include "ntfs.h"
#include "partition.h"

#include <algorithm>

namespace qv {

namespace {

// Reports come at most once per 1/256 of the source, and at least every 32 MiB
// of forward movement on large disks.
constexpr std::uint64_t max_report_step = 32ull << 20;

std::uint64_t report_step(std::uint64_t size) { return std::clamp<std::uint64_t>(size / 256, 1, max_report_step); }

template <class Scanner>
Result<std::vector<FoundFile>> scan_volume(BlockSource& source, const Volume& volume)
{
    QV_TRY(Scanner scanner, Scanner::open(source, volume.start_lba, volume.sector_count));
    return scanner.scan_and_carve();
}

Result<std::vector<FoundFile>> scan_with_scanner(BlockSource& source, const Volume& volume)
{
    switch (volume.file_system) {
    case FileSystem::exfat: return scan_volume<ExFat>(source, volume);
    // One scanner reads FAT12, FAT16 and FAT32 alike.
    case FileSystem::fat32:
    case FileSystem::fat16:
    case FileSystem::fat12: return scan_volume<Fat32>(source, volume);
    case FileSystem::ntfs: return scan_volume<Ntfs>(source, volume);
    case FileSystem::unknown: break;
    }
    return EngineError::kind(ErrorKind::unsupported);
}

}  // namespace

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

Result<std::vector<FoundFile>> scan_source(BlockSource& source)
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
            // A scanner's partial results are not kept when it fails.
            auto scanned = scan_with_scanner(source, volume);
            std::vector<FoundFile> found = scanned.has_value() ? std::move(*scanned) : carve_raw(source, first, end);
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
