// A FAT volume whose boot sector and tables are gone, put together again
// from the folders that survive it. Every folder but the root begins with a
// "." record holding its own first cluster and a ".." record holding its
// parent's (0 for the root), so two folders found at known offsets give the
// cluster size and the start of the data area; the folders are then linked
// by their records into a tree with names. With the tables gone, every file
// is taken as contiguous from its first cluster.
#include "fat.h"

#include "fat_records.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <unordered_map>

namespace qv {

namespace {

// Folder starts taken from the search, and so folders rebuilt, at most.
constexpr std::size_t max_folder_starts = 1u << 16;
// The search reads the area in pieces of this size.
constexpr std::uint64_t search_chunk_bytes = 4 << 20;
// A folder's records are read from this many consecutive clusters at most.
constexpr std::uint64_t max_folder_clusters = 64;
// Steps up through parent links, which may loop.
constexpr std::size_t max_climb = 64;
// The cluster sizes a FAT volume may have.
constexpr std::uint64_t min_cluster_bytes = 512;
constexpr std::uint64_t max_cluster_bytes = 64 << 10;
// Records held from all folders together.
constexpr std::size_t max_listed_records = 1u << 20;
// mkfs tools put the root folder of a FAT32 volume in the first cluster.
constexpr std::uint32_t usual_root_cluster = 2;

struct FolderStart {
    std::uint64_t offset = 0;
    std::uint32_t cluster = 0;
    std::uint32_t parent = 0;  // 0: the root
};

std::uint32_t first_cluster(std::span<const std::uint8_t> record)
{
    return (std::uint32_t{record[20]} << 16) | (std::uint32_t{record[21]} << 24) | record[26] | (std::uint32_t{record[27]} << 8);
}

bool dot_record(std::span<const std::uint8_t> record, const char* name)
{
    return std::memcmp(record.data(), name, 11) == 0 && (record[11] & attr_folder) != 0 && (record[11] & attr_volume_label) == 0;
}

// Folder starts at every 512-byte position of [first, end).
std::vector<FolderStart> find_folder_starts(BlockSource& source, std::uint64_t first, std::uint64_t end)
{
    std::vector<FolderStart> starts;
    std::vector<std::uint8_t> chunk;
    for (std::uint64_t at = first; at < end && starts.size() < max_folder_starts;) {
        const std::uint64_t n = std::min(search_chunk_bytes, end - at);
        chunk.resize(n);
        const std::uint64_t offset = at;
        at += n;
        if (!source.read_at(offset, chunk).has_value()) continue;  // an unreadable piece is skipped
        for (std::uint64_t p = 0; p + 2 * record_size <= n && starts.size() < max_folder_starts; p += sector_size) {
            const auto dot = std::span<const std::uint8_t>(chunk).subspan(p, record_size);
            const auto dotdot = std::span<const std::uint8_t>(chunk).subspan(p + record_size, record_size);
            if (!dot_record(dot, ".          ") || !dot_record(dotdot, "..         ")) continue;
            const std::uint32_t own = first_cluster(dot);
            const std::uint32_t parent = first_cluster(dotdot);
            if (own < 2 || own == parent) continue;
            starts.push_back({offset + p, own, parent});
        }
    }
    return starts;
}

struct Geometry {
    std::uint64_t cluster_size = 0;
    std::uint64_t data_start = 0;  // absolute offset of cluster 2
};

// The geometry most neighbouring pairs of folder starts agree on; nothing
// when no two agree.
std::optional<Geometry> vote(std::vector<FolderStart> starts)
{
    std::sort(starts.begin(), starts.end(), [](const FolderStart& a, const FolderStart& b) { return a.offset < b.offset; });
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> votes;
    for (std::size_t i = 1; i < starts.size(); ++i) {
        const FolderStart& a = starts[i - 1];
        const FolderStart& b = starts[i];
        if (b.cluster <= a.cluster) continue;
        const std::uint64_t clusters = b.cluster - a.cluster;
        const std::uint64_t bytes = b.offset - a.offset;
        if (bytes % clusters != 0) continue;
        const std::uint64_t size = bytes / clusters;
        if (size < min_cluster_bytes || size > max_cluster_bytes || !std::has_single_bit(size)) continue;
        const std::uint64_t before = (std::uint64_t{a.cluster} - 2) * size;  // < 2^32 * 2^16
        if (before > a.offset) continue;
        ++votes[{size, a.offset - before}];
    }
    const auto best = std::max_element(votes.begin(), votes.end(),
                                       [](const auto& x, const auto& y) { return x.second < y.second; });
    if (best == votes.end()) return std::nullopt;
    return Geometry{best->first.first, best->first.second};
}

}  // namespace

std::vector<FoundFile> rebuild_fat_from_folders(BlockSource& source, std::uint64_t first, std::uint64_t end)
{
    end = std::min(end, source.size());
    if (first >= end) return {};
    const std::vector<FolderStart> starts = find_folder_starts(source, first, end);
    const std::optional<Geometry> geometry = vote(starts);
    if (!geometry) return {};
    const std::uint64_t cluster_size = geometry->cluster_size;
    const std::uint64_t data_start = geometry->data_start;
    const auto offset_of = [&](std::uint64_t cluster) { return data_start + (cluster - 2) * cluster_size; };  // cluster < 2^32
    const auto inside = [&](std::uint64_t cluster) {
        return cluster >= 2 && offset_of(cluster) >= first && offset_of(cluster) < end
            && end - offset_of(cluster) >= cluster_size;
    };

    // The folders the geometry places where they were found.
    std::unordered_map<std::uint32_t, std::uint32_t> parent_of;  // folder cluster -> its ".." cluster
    for (const FolderStart& start : starts) {
        if (offset_of(start.cluster) == start.offset) parent_of.try_emplace(start.cluster, start.parent);
    }

    // A folder's records, its clusters taken as consecutive: they end at a
    // never-used record, at another folder's start, or at a cluster that
    // does not begin with a record.
    const auto read_folder = [&](std::uint32_t cluster) {
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> piece(cluster_size);
        for (std::uint64_t c = cluster; c - cluster < max_folder_clusters && inside(c); ++c) {
            if (c != cluster && parent_of.contains(static_cast<std::uint32_t>(c))) break;
            if (!source.read_at(offset_of(c), piece).has_value()) break;
            const auto head = std::span<const std::uint8_t>(piece).first(record_size);
            if (c != cluster && !is_long_name_record(head) && !plausible_short_entry(head)) break;
            bytes.insert(bytes.end(), piece.begin(), piece.end());
            bool ended = false;
            for (std::size_t at = 0; at + record_size <= piece.size() && !ended; at += record_size) ended = piece[at] == 0;
            if (ended) break;
        }
        return parse_entries(bytes);
    };

    struct Listing {
        std::uint32_t cluster = 0;
        std::vector<FatEntry> entries;
    };
    std::vector<Listing> listings;
    std::size_t held = 0;
    for (const auto& [cluster, parent] : parent_of) {
        if (held >= max_listed_records) break;
        listings.push_back({cluster, read_folder(cluster)});
        held += listings.back().entries.size();
    }
    // The root has no "." record: it is taken where the top folders'
    // listing usually is, when that listing names one of them.
    std::optional<std::uint32_t> root;
    if (!parent_of.contains(usual_root_cluster) && inside(usual_root_cluster)) {
        std::vector<FatEntry> entries = read_folder(usual_root_cluster);
        const bool names_a_top_folder = std::any_of(entries.begin(), entries.end(), [&](const FatEntry& e) {
            const auto found = parent_of.find(e.cluster);
            return e.folder && found != parent_of.end() && found->second == 0;
        });
        if (names_a_top_folder) {
            root = usual_root_cluster;
            listings.push_back({usual_root_cluster, std::move(entries)});
        }
    }
    std::sort(listings.begin(), listings.end(), [](const Listing& a, const Listing& b) { return a.cluster < b.cluster; });

    // Each folder's name and the listing that holds it; a live record wins
    // over a deleted one naming the same folder.
    struct Name {
        const std::string* name;
        std::uint32_t listing;
        bool deleted;
    };
    std::unordered_map<std::uint32_t, Name> names;
    for (const Listing& listing : listings) {
        for (const FatEntry& entry : listing.entries) {
            if (!entry.folder || !parent_of.contains(entry.cluster)) continue;
            const auto [it, inserted] = names.try_emplace(entry.cluster, Name{&entry.name, listing.cluster, entry.deleted});
            if (!inserted && it->second.deleted && !entry.deleted) it->second = Name{&entry.name, listing.cluster, false};
        }
    }
    // A folder no record names any more is still placed by its ".." record,
    // under a found folder's name, when that names the root or a folder found.
    const auto path_of = [&](std::uint32_t folder) {
        std::vector<std::string> parts;
        std::uint32_t at = folder;
        bool rooted = false;
        for (std::size_t step = 0; step < max_climb; ++step) {
            if (root && at == *root) {
                rooted = true;
                break;
            }
            if (const auto name = names.find(at); name != names.end()) {
                parts.push_back(*name->second.name);
                at = name->second.listing;
                continue;
            }
            const auto up = parent_of.find(at);
            if (up == parent_of.end() || (up->second != 0 && !parent_of.contains(up->second) && !(root && up->second == *root)))
                break;
            parts.push_back(found_folder_name(at));
            at = up->second;
            if (at == 0) {
                rooted = true;
                break;
            }
        }
        std::string path = rooted ? std::string{} : "_orphan/cluster-" + std::to_string(at);
        for (auto part = parts.rbegin(); part != parts.rend(); ++part) path += (path.empty() ? "" : "/") + *part;
        return path;
    };

    std::vector<FoundFile> found;
    for (const Listing& listing : listings) {
        const std::string folder = path_of(listing.cluster);
        for (const FatEntry& entry : listing.entries) {
            if (entry.folder) continue;
            FoundFile file;
            file.path = folder.empty() ? entry.name : folder + "/" + entry.name;
            file.found_name = entry.found_name;
            file.size = entry.size;
            file.modified = entry.modified;
            file.origin = entry.deleted ? Origin::deleted : Origin::orphaned;
            file.lost_volume = !entry.deleted;
            // Placed by guessing: the tables that held the chains are gone.
            file.quality = Quality::uncertain;
            const std::uint64_t needed = (std::uint64_t{entry.size} + cluster_size - 1) / cluster_size;
            if (needed > 0) {
                if (!inside(entry.cluster)) continue;
                const std::uint64_t start = offset_of(entry.cluster);
                const std::uint64_t stored = std::min(needed * cluster_size, (end - start) / cluster_size * cluster_size);
                file.extents.push_back({start, stored});
                if (stored < needed * cluster_size) {
                    file.extents.push_back({Extent::no_data, needed * cluster_size - stored});
                    file.quality = Quality::overwritten;
                }
            }
            found.push_back(std::move(file));
        }
    }
    return found;
}

}  // namespace qv
