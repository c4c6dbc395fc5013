// Deleted-file reconstruction. Records come from two sources that are kept
// apart: the file table itself (generation 0, reported as deleted) and stray
// records found in free space, such as a file table from before a reformat
// (generation 1, reported as orphaned). A file's folders and its extension
// fragments are looked up only in its own generation, since record numbers
// of an older table mean nothing in the current one.
#include "carve.h"
#include "feed.h"
#include "ntfs.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace qv {

namespace {

constexpr std::uint64_t root_record = 5;
constexpr std::uint64_t bitmap_record = 6;
constexpr std::uint64_t extend_record = 11;
constexpr std::uint8_t name_space_dos = 2;
// Records below this number belong to the file system itself, as does
// everything in the $Extend folder: never listed as a volume's files.
constexpr std::uint64_t first_user_record = 24;
constexpr const char* system_folder = "$Extend";

// Records kept for reporting per generation.
constexpr std::size_t max_generation_records = 1u << 22;
// Extension fragments kept per base record.
constexpr std::size_t max_pieces_per_base = 64;
// Records of the file table examined.
constexpr std::uint64_t max_table_records = 1ull << 28;
// Runs the file table may grow to through its own extension records.
constexpr std::size_t max_table_runs = 65536;
// Folders followed upwards from one file.
constexpr std::size_t max_folder_depth = 128;
// Folders whose indexes are read for names left behind, and names kept from them.
constexpr std::size_t max_folder_indexes = 1u << 17;
constexpr std::size_t max_index_names = 1u << 21;

// The cluster sizes an NTFS volume can have.
constexpr std::uint64_t min_cluster_bytes = 512;
constexpr std::uint64_t max_cluster_bytes = 2ull << 20;
// Stray records without a cluster size of their own are read with the one
// their fellows agree on when at least this share of them (in thirds) does.
constexpr std::uint64_t agreeing_thirds = 2;

constexpr std::uint64_t table_chunk_bytes = 1ull << 20;
constexpr std::uint64_t sweep_chunk_bytes = 1ull << 22;

struct Folder {
    std::string name;
    std::uint64_t parent = 0;
    std::uint16_t parent_seq = 0;
    std::uint16_t seq = 0;
    bool in_use = false;
};

struct RecordEntry {
    Candidate candidate;
    std::optional<std::uint64_t> position;  // absolute byte offset of the record on the source
    std::uint64_t record_no = 0;
};

// A file name held by an extension record.
struct MovedName {
    std::string name;
    std::uint64_t parent = 0;
    std::uint16_t parent_seq = 0;
    std::uint8_t name_space = 0;
};

struct Generation {
    std::vector<RecordEntry> records;
    std::unordered_map<std::uint64_t, Folder> folders;
    std::unordered_map<std::uint64_t, std::vector<Piece>> pieces;
    // When a file's attributes outgrow its record, the writer may move its
    // $FILE_NAME to an extension record and leave the base record nameless.
    std::unordered_map<std::uint64_t, MovedName> names;
    std::uint64_t held_runs = 0;  // counted against the extent budget

    // Runs are held until every record is read; what they may hold is
    // counted against the scan's extent budget, and a record that does not
    // fit any more is dropped.
    void add(std::uint64_t record_no, Candidate candidate, std::optional<std::uint64_t> position, bool deleted_only,
             ScanBudget& budget)
    {
        const auto fits = [&](const Candidate& kept) {
            const Piece* piece = std::get_if<Piece>(&kept.data);
            if (piece == nullptr) return true;
            if (!budget.take_extents(piece->runs.size())) return false;
            held_runs += piece->runs.size();
            return true;
        };
        if (candidate.base) {
            if (deleted_only && candidate.in_use) return;
            if (candidate.name) {
                const auto [it, inserted] = names.try_emplace(*candidate.base);
                if (inserted || (it->second.name_space == name_space_dos && candidate.name_space != name_space_dos)) {
                    it->second = MovedName{*candidate.name, candidate.parent, candidate.parent_seq, candidate.name_space};
                }
            }
            Piece* piece = std::get_if<Piece>(&candidate.data);
            if (piece == nullptr) return;
            std::vector<Piece>& list = pieces[*candidate.base];
            if (list.size() < max_pieces_per_base && fits(candidate)) list.push_back(std::move(*piece));
            return;
        }
        if (candidate.is_dir) {
            if (!candidate.name) return;
            // The first record filed under a number wins.
            folders.try_emplace(record_no,
                                Folder{*candidate.name, candidate.parent, candidate.parent_seq, candidate.seq, candidate.in_use});
            return;
        }
        // A nameless record is kept only when it has data: its name may be
        // in an extension record still to come.
        const bool nameless = !candidate.name && std::holds_alternative<std::monostate>(candidate.data);
        if (nameless || (deleted_only && candidate.in_use)) return;
        if (records.size() >= std::min<std::uint64_t>(max_generation_records, budget.file_limit()) || !fits(candidate)) {
            budget.mark_reached();
            return;
        }
        records.push_back({std::move(candidate), position, record_no});
    }
};

// The allocation bitmap: bit n set when cluster n is in use. Clusters beyond
// its length, and every cluster when there is none, count as free.
class Allocation {
public:
    explicit Allocation(std::optional<std::vector<std::uint8_t>> bitmap) : m_bitmap(std::move(bitmap)) {}
    bool known() const { return m_bitmap.has_value(); }
    bool in_use(std::uint64_t cluster) const
    {
        if (!m_bitmap || cluster / 8 >= m_bitmap->size()) return false;
        return ((*m_bitmap)[cluster / 8] >> (cluster % 8) & 1) != 0;
    }
    bool all_in_use(std::uint64_t first, std::uint64_t count) const
    {
        if (!m_bitmap) return false;
        std::uint64_t c = first;
        const std::uint64_t end = first + count;
        while (c < end) {
            if (c % 8 == 0 && end - c >= 8 && c / 8 < m_bitmap->size()) {
                if ((*m_bitmap)[c / 8] != 0xFF) return false;
                c += 8;
                continue;
            }
            if (!in_use(c)) return false;
            ++c;
        }
        return true;
    }
    bool any_in_use(std::uint64_t first, std::uint64_t count) const
    {
        if (!m_bitmap) return false;
        const std::uint64_t end = std::min(first + count, std::uint64_t{m_bitmap->size()} * 8);
        for (std::uint64_t c = first; c < end;) {
            if (c % 8 == 0 && end - c >= 8) {
                if ((*m_bitmap)[c / 8] != 0) return true;
                c += 8;
                continue;
            }
            if (in_use(c)) return true;
            ++c;
        }
        return false;
    }

private:
    std::optional<std::vector<std::uint8_t>> m_bitmap;
};

std::uint64_t total_clusters(const std::vector<Run>& runs)
{
    std::uint64_t total = 0;
    for (const Run& run : runs) total = saturating_add(total, run.length);
    return total;
}

// The cluster size of the volume that wrote a record, as its own $DATA
// header tells it: the allocated size is the stream's clusters in bytes, so
// when the fragment holds every run of the stream, it divides into the
// cluster size. Compressed streams allocate by compression units instead.
std::optional<std::uint64_t> own_cluster_size(const Candidate& candidate)
{
    const Piece* piece = std::get_if<Piece>(&candidate.data);
    if (piece == nullptr || piece->start_vcn != 0 || (piece->flags & attr_compressed) != 0) return std::nullopt;
    const std::uint64_t clusters = total_clusters(piece->runs);
    if (clusters == 0 || clusters == UINT64_MAX || piece->last_vcn + 1 != clusters || piece->allocated_size % clusters != 0) {
        return std::nullopt;
    }
    const std::uint64_t size = piece->allocated_size / clusters;
    if (size < min_cluster_bytes || size > max_cluster_bytes || (size & (size - 1)) != 0) return std::nullopt;
    return size;
}

// The cluster size most stray records tell, when enough of them agree;
// current when none tells any, nothing when they disagree.
std::optional<std::uint64_t> agreed_cluster_size(const std::vector<RecordEntry>& records, std::uint64_t current)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> votes;  // size, records; a handful of sizes exist
    std::uint64_t total = 0;
    for (const RecordEntry& entry : records) {
        const auto size = own_cluster_size(entry.candidate);
        if (!size) continue;
        ++total;
        const auto it = std::find_if(votes.begin(), votes.end(), [&](const auto& v) { return v.first == *size; });
        if (it == votes.end())
            votes.emplace_back(*size, 1);
        else
            ++it->second;
    }
    const auto best = std::max_element(votes.begin(), votes.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    if (best == votes.end()) return current;
    if (best->second * 3 < total * agreeing_thirds) return std::nullopt;
    return best->first;
}

// Whether a folder text names a place of the file system's own: the
// $Extend folder, found or not.
bool system_folder_path(const std::string& folders)
{
    const std::string extend = system_folder;
    const std::string unresolved = "_orphan/record-" + std::to_string(extend_record);
    for (const std::string& top : {extend, unresolved}) {
        if (folders == top || folders.starts_with(top + "/")) return true;
    }
    return false;
}

// The folder text of a file: its parents' names up to the root, through
// directories of the same generation only. A parent reference matches a
// directory record with the same sequence number, or one number higher when
// the directory was deleted (deleting bumps the sequence number).
// Names from folder indexes, by the file record and sequence number they name.
using IndexedNames = std::unordered_map<std::uint64_t, IndexName>;
std::uint64_t index_key(std::uint64_t record, std::uint16_t seq) { return (record << 16) | seq; }

// A folder whose record was used again for something else is still known by
// the entry its parent's index kept for it, found under its old sequence number.
const IndexName* remembered_folder(const IndexedNames* remembered, std::uint64_t record, std::uint16_t seq)
{
    if (remembered == nullptr) return nullptr;
    const auto found = remembered->find(index_key(record, seq));
    return found != remembered->end() && found->second.is_folder ? &found->second : nullptr;
}

// A record that lost its name is named by an index entry for it: made while
// the record had its sequence number, or one less when deleting bumped it.
const IndexName* named_in_index(const IndexedNames& remembered, std::uint64_t record_no, const Candidate& candidate)
{
    for (const std::uint16_t seq : {candidate.seq, static_cast<std::uint16_t>(candidate.seq - 1)}) {
        const auto found = remembered.find(index_key(record_no, seq));
        if (found != remembered.end() && !found->second.is_folder) return &found->second;
        if (candidate.in_use) break;
    }
    return nullptr;
}

std::string folder_path(const Generation& generation, std::uint64_t parent, std::uint16_t parent_seq,
                        const IndexedNames* remembered)
{
    std::vector<const std::string*> parts;
    std::string orphan;
    // At most max_folder_depth entries: a linear search beats hashing here.
    std::vector<std::uint64_t> visited;
    std::uint64_t p = parent;
    std::uint16_t s = parent_seq;
    while (p != root_record) {
        const auto found = generation.folders.find(p);
        const bool matches = found != generation.folders.end()
                          && (found->second.seq == s
                              || (found->second.seq == static_cast<std::uint16_t>(s + 1) && !found->second.in_use));
        const IndexName* old = matches ? nullptr : remembered_folder(remembered, p, s);
        if ((!matches && old == nullptr) || std::find(visited.begin(), visited.end(), p) != visited.end()
            || parts.size() >= max_folder_depth) {
            orphan = "_orphan/record-" + std::to_string(p);
            break;
        }
        visited.push_back(p);
        if (old != nullptr) {
            parts.push_back(&old->name);
            p = old->parent;
            s = old->parent_seq;
            continue;
        }
        const Folder& folder = found->second;
        parts.push_back(&folder.name);
        p = folder.parent;
        s = folder.parent_seq;
    }
    std::string text = orphan;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (!text.empty()) text += '/';
        text += **it;
    }
    return text;
}

// Resident bytes are addressed where they lie in the record on the source,
// except the last two bytes of each 512-byte sector: on disk those hold the
// update sequence number, and their true values sit in the update sequence array.
std::optional<std::vector<Extent>> resident_extents(std::uint64_t position, std::uint16_t usa_offset, const ResidentData& value)
{
    std::vector<Extent> extents;
    const auto append = [&](std::uint64_t at, std::uint64_t length) {
        if (!extents.empty() && extents.back().offset + extents.back().length == at) {
            extents.back().length += length;
        } else {
            extents.push_back({at, length});
        }
    };
    const std::uint64_t end = std::uint64_t{value.offset} + value.length;
    for (std::uint64_t i = value.offset; i < end;) {
        const std::uint64_t in_sector = i % 512;
        if (in_sector < 510) {
            const std::uint64_t take = std::min(end, i - in_sector + 510) - i;
            const auto at = checked_add(position, i);
            if (!at || !checked_add(*at, take)) return std::nullopt;
            append(*at, take);
            i += take;
        } else {
            const auto at = checked_add(position, usa_offset + 2 + 2 * (i / 512) + (in_sector - 510));
            if (!at || !checked_add(*at, 1)) return std::nullopt;
            append(*at, 1);
            ++i;
        }
    }
    return extents;
}

struct Stored {
    std::uint64_t size = 0;
    std::vector<Extent> extents;
    Quality quality = Quality::good;
};

}  // namespace

namespace {

// A record's non-resident data: its own fragment and those of its extension
// records, walked in VCN order. What cannot be mapped becomes a hole.
std::optional<Stored> stored_extents(const Ntfs& ntfs, const Allocation& allocation, const Candidate& candidate,
                                     const std::vector<Piece>* extra, std::uint64_t cluster_size)
{
    std::vector<const Piece*> fragments;
    if (const auto* own = std::get_if<Piece>(&candidate.data)) fragments.push_back(own);
    if (extra != nullptr) {
        for (const Piece& piece : *extra) fragments.push_back(&piece);
    }
    std::stable_sort(fragments.begin(), fragments.end(),
                     [](const Piece* a, const Piece* b) { return a->start_vcn < b->start_vcn; });
    // A record of the current volume is checked against its clusters; a stray
    // record of an earlier volume, read with that volume's cluster size,
    // against the partition they both had.
    const bool own_geometry = cluster_size == ntfs.cluster_size();
    const std::uint64_t cluster_count = own_geometry ? ntfs.cluster_count() : ntfs.partition_bytes() / cluster_size;
    const std::uint64_t volume_bytes = cluster_count * cluster_size;  // fits: bounded by the partition
    if (fragments.empty() || fragments.front()->start_vcn != 0) return std::nullopt;
    const std::uint64_t size = fragments.front()->data_size;
    if (size == 0 || size > volume_bytes) return std::nullopt;
    const std::uint16_t flags = fragments.front()->flags;

    Stored stored;
    stored.size = size;
    std::uint64_t next_vcn = 0;
    std::uint64_t total = 0;
    bool allocated = false;
    bool short_data = false;
    bool complete = false;
    for (const Piece* fragment : fragments) {
        if (complete || short_data || fragment->start_vcn != next_vcn) break;
        for (const Run& run : fragment->runs) {
            const auto bytes = checked_mul(run.length, cluster_size);
            if (!bytes) return std::nullopt;
            if (run.lcn) {
                const auto run_end = checked_add(*run.lcn, run.length);
                if (!run_end || *run_end > cluster_count) {
                    short_data = true;
                    break;
                }
                const std::uint64_t at = *run.lcn * cluster_size;  // inside the partition
                append_extent(stored.extents, {ntfs.volume_offset() + at, *bytes});
                // The bitmap counts the current volume's clusters.
                const std::uint64_t first = at / ntfs.cluster_size();
                const std::uint64_t end = (at + *bytes + ntfs.cluster_size() - 1) / ntfs.cluster_size();
                if (!allocated && allocation.any_in_use(first, end - first)) allocated = true;
            } else {
                append_extent(stored.extents, {Extent::no_data, *bytes});
            }
            const auto next = checked_add(next_vcn, run.length);
            if (!next) return std::nullopt;
            next_vcn = *next;
            total = saturating_add(total, *bytes);
            if (total >= size) {
                complete = true;
                break;
            }
        }
    }
    if (total < size) {
        append_extent(stored.extents, {Extent::no_data, size - total});
        short_data = true;
    }
    if (std::all_of(stored.extents.begin(), stored.extents.end(), [](const Extent& e) { return e.offset == Extent::no_data; })) {
        return std::nullopt;
    }
    if ((flags & (attr_compressed | attr_encrypted)) != 0 || short_data)
        stored.quality = Quality::damaged;
    else if (allocated)
        stored.quality = Quality::overwritten;
    else if (!allocation.known())
        stored.quality = Quality::uncertain;
    else
        stored.quality = Quality::good;
    return stored;
}

}  // namespace

Result<std::vector<FoundFile>> Ntfs::scan_and_carve()
{
    std::vector<FoundFile> found;
    ScanBudget budget{m_cluster_count * m_cluster_size};
    QV_CHECK(scan_into(found, budget));
    return found;
}

Status Ntfs::scan_into(std::vector<FoundFile>& out, ScanBudget& budget)
{
    Carver carver(*m_source, m_volume_offset, free_space_step, saturating_add(m_volume_offset, m_cluster_count * m_cluster_size),
                  m_cluster_size);
    QV_CHECK(scan_impl(&carver, out, budget));
    merge_carved(*m_source, out, carver.take_found());
    return {};
}

Result<std::vector<FoundFile>> Ntfs::scan()
{
    std::vector<FoundFile> found;
    ScanBudget budget{m_cluster_count * m_cluster_size};
    QV_CHECK(scan_impl(nullptr, found, budget));
    return found;
}

Status Ntfs::scan_impl(Carver* carver, std::vector<FoundFile>& found, ScanBudget& budget)
{
    Generation generations[2];

    // Phase 1: the file table, read in 1 MiB chunks through its own runs,
    // which grow as its extension records are met.
    QV_TRY(Piece table, mft_piece());
    std::optional<std::vector<std::uint8_t>> bitmap;
    std::vector<FolderIndex> folder_indexes;  // of live and deleted folders alike
    std::vector<IndexName> indexed;  // names read from them
    {
        const std::uint64_t records_total = table.data_size / m_record_size;
        const std::uint64_t chunk_records = std::max<std::uint64_t>(1, table_chunk_bytes / m_record_size);
        std::vector<std::uint8_t> chunk;
        std::vector<std::uint8_t> record_bytes(m_record_size);
        for (std::uint64_t first = 0;;) {
            const std::uint64_t covered = checked_mul(total_clusters(table.runs), m_cluster_size).value_or(UINT64_MAX);
            const std::uint64_t limit = std::min({records_total, covered / m_record_size, max_table_records});
            if (first >= limit) break;
            const std::uint64_t n = std::min(chunk_records, limit - first);
            const std::uint64_t bytes = n * m_record_size;
            const std::uint64_t stream_offset = first * m_record_size;
            const auto extents = stream_extents(table.runs, stream_offset, bytes);
            chunk.resize(bytes);
            if (extents && read_stream(table.runs, stream_offset, chunk)) {
                for (std::uint64_t k = 0; k < n; ++k) {
                    const std::uint64_t record_no = first + k;
                    std::memcpy(record_bytes.data(), chunk.data() + k * m_record_size, m_record_size);
                    auto candidate = parse_record(record_bytes);
                    if (!candidate) continue;

                    std::optional<std::uint64_t> position;
                    std::uint64_t local = k * m_record_size;
                    for (const Extent& extent : *extents) {
                        if (local >= extent.length) {
                            local -= extent.length;
                            continue;
                        }
                        if (extent.offset != Extent::no_data && m_record_size <= extent.length - local) {
                            position = extent.offset + local;
                        }
                        break;
                    }

                    if (record_no == bitmap_record && candidate->in_use) bitmap = read_bitmap(*candidate, record_bytes);

                    const Piece* more = std::get_if<Piece>(&candidate->data);
                    if (candidate->in_use && candidate->base == 0 && more != nullptr
                        && more->start_vcn == total_clusters(table.runs)
                        && table.runs.size() + more->runs.size() <= max_table_runs) {
                        table.runs.insert(table.runs.end(), more->runs.begin(), more->runs.end());
                    }
                    if (candidate->is_dir && !candidate->base && folder_indexes.size() < max_folder_indexes) {
                        if (auto index = folder_index(record_bytes)) {
                            // The bytes held in the record are read now; only
                            // the buffers' runs wait for the bitmap.
                            index->record_no = record_no;
                            if (index->root.size() > 0x10) {
                                index_entries(std::span<const std::uint8_t>(index->root).subspan(0x10), record_no, indexed,
                                              max_index_names);
                            }
                            index_entries(index->record_slack, record_no, indexed, max_index_names);
                            index->root = {};
                            index->record_slack = {};
                            if (!index->runs.empty()) folder_indexes.push_back(std::move(*index));
                        }
                    }
                    const bool deleted_only = !m_live_files || record_no < first_user_record;
                    generations[0].add(record_no, std::move(*candidate), position, deleted_only, budget);
                }
            }
            first += n;
        }
    }
    const Allocation allocation(std::move(bitmap));
    if (m_names != nullptr) {
        std::vector<FoundFile> named;
        for (const RecordEntry& entry : generations[0].records) {
            const Candidate& candidate = entry.candidate;
            if (!candidate.name) continue;
            FoundFile file;
            const std::string folders = candidate.parent == root_record
                                          ? std::string{}
                                          : folder_path(generations[0], candidate.parent, candidate.parent_seq, nullptr);
            file.path = folders.empty() ? *candidate.name : folders + "/" + *candidate.name;
            if (const auto* resident = std::get_if<ResidentData>(&candidate.data)) file.size = resident->length;
            if (const auto* piece = std::get_if<Piece>(&candidate.data)) file.size = piece->data_size;
            file.modified = candidate.modified;
            file.quality = Quality::uncertain;
            named.push_back(std::move(file));
        }
        m_names->named(named);
    }

    // Names that folder indexes still hold, in their live entries and in the
    // unused space after them: they name deleted files and folders whose
    // records were used again. A long name wins over its DOS short form.
    IndexedNames remembered;
    {
        std::vector<IndexName> more = index_names(*this, folder_indexes,
                                                  max_index_names - std::min(indexed.size(), max_index_names));
        indexed.insert(indexed.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    for (IndexName& name : indexed) {
        const auto [it, inserted] = remembered.try_emplace(index_key(name.record, name.seq), name);
        if (!inserted && it->second.name_space == name_space_dos && name.name_space != name_space_dos)
            it->second = std::move(name);
    }
    folder_indexes = {};
    indexed = {};

    // Phase 2: free space, in 4 MiB chunks that serve both the search for
    // stray records and the carver.
    {
        const std::uint64_t step = std::max<std::uint64_t>(1, sweep_chunk_bytes / m_cluster_size);
        const std::uint64_t stride = std::min(m_cluster_size, m_record_size);
        const auto is_free = [&](std::uint64_t at) {
            return at >= m_volume_offset && !allocation.in_use((at - m_volume_offset) / m_cluster_size);
        };
        BulkBuffer buffer(std::min(step, m_cluster_count) * m_cluster_size);
        std::vector<std::uint8_t> record_bytes(m_record_size);
        for (std::uint64_t c = 0; c < m_cluster_count;) {
            const std::uint64_t n = std::min(step, m_cluster_count - c);
            const std::uint64_t offset = m_volume_offset + c * m_cluster_size;
            const std::uint64_t c_start = c;
            c += n;
            if (allocation.all_in_use(c_start, n)) continue;
            const std::span<std::uint8_t> chunk = buffer.first(n * m_cluster_size);
            if (!m_source->read_at(offset, chunk).has_value()) continue;
            if (carver != nullptr) carver->feed(offset, chunk, FreeTest(is_free));
            for (std::uint64_t p = 0; p + 4 <= chunk.size(); p += stride) {
                if (std::memcmp(chunk.data() + p, "FILE", 4) != 0) continue;
                if (allocation.in_use(c_start + p / m_cluster_size) || p + m_record_size > chunk.size()) continue;
                std::memcpy(record_bytes.data(), chunk.data() + p, m_record_size);
                auto candidate = parse_record(record_bytes);
                // Without its own number a stray record cannot be tied to its folders.
                if (!candidate || !candidate->number) continue;
                const std::uint32_t number = *candidate->number;
                generations[1].add(number, std::move(*candidate), offset + p, false, budget);
            }
        }
    }

    // Phase 3: found files, generation 0 in file-table order, then generation 1
    // in disk order.
    // Clusters are given to the newest file that claims them; between equal
    // times generation 0 comes before the stray records.
    ClusterBits claims{m_cluster_count};
    std::vector<FoundFile> made;
    std::vector<FoundFile> live_made;
    // The files' extents are counted in their place.
    budget.release_extents(generations[0].held_runs + generations[1].held_runs);
    for (int g = 0; g < 2; ++g) {
        const Generation& generation = generations[g];
        const Origin origin = g == 0 ? Origin::deleted : Origin::orphaned;
        // Stray records may come from an earlier volume with another cluster
        // size; each is read with the size its own header tells, else with
        // the one its fellows agree on.
        const std::optional<std::uint64_t> agreed = g == 0 ? std::nullopt
                                                           : agreed_cluster_size(generation.records, m_cluster_size);
        for (const RecordEntry& entry : generation.records) {
            const Candidate& candidate = entry.candidate;
            const std::string* name = candidate.name ? &*candidate.name : nullptr;
            std::uint64_t parent = candidate.parent;
            std::uint16_t parent_seq = candidate.parent_seq;
            std::string unnamed;
            if (name == nullptr) {
                const auto moved = generation.names.find(entry.record_no);
                if (moved != generation.names.end()) {
                    name = &moved->second.name;
                    parent = moved->second.parent;
                    parent_seq = moved->second.parent_seq;
                } else if (const IndexName* in_index = g == 0 ? named_in_index(remembered, entry.record_no, candidate)
                                                              : nullptr) {
                    name = &in_index->name;
                    parent = in_index->parent;
                    parent_seq = in_index->parent_seq;
                } else {
                    // Deleting can strip a moved name from its extension
                    // record while the data stays mapped: keep the data.
                    unnamed = "_unnamed/record-" + std::to_string(entry.record_no);
                    name = &unnamed;
                    parent = root_record;
                }
            }
            // The file system's own files ($MFT, $LogFile, ...), of this
            // volume or of an earlier one, are never the user's.
            if (entry.record_no < first_user_record && (name->starts_with('$') || !unnamed.empty())) continue;
            FoundFile file;
            if (const auto* resident = std::get_if<ResidentData>(&candidate.data)) {
                if (!entry.position || resident->length == 0) continue;
                auto extents = resident_extents(*entry.position, candidate.usa_offset, *resident);
                if (!extents) continue;
                file.size = resident->length;
                file.extents = std::move(*extents);
                file.quality = Quality::good;
            } else {
                const auto more = generation.pieces.find(entry.record_no);
                std::optional<std::uint64_t> cluster_size = m_cluster_size;
                if (g == 1) cluster_size = own_cluster_size(candidate) ? own_cluster_size(candidate) : agreed;
                auto stored = stored_extents(*this, allocation, candidate,
                                             more == generation.pieces.end() ? nullptr : &more->second,
                                             cluster_size.value_or(m_cluster_size));
                if (!stored) continue;
                file.size = stored->size;
                file.extents = std::move(stored->extents);
                file.quality = stored->quality;
                // Undecided, the runs are read as this volume's clusters but
                // not trusted: the file never stands for the bytes there.
                if (!cluster_size) file.quality = Quality::damaged;
            }
            const std::string folders = parent == root_record
                                          ? std::string{}
                                          : folder_path(generation, parent, parent_seq, g == 0 ? &remembered : nullptr);
            const bool live = g == 0 && candidate.in_use;
            if (system_folder_path(folders)) continue;
            file.path = folders.empty() ? *name : folders + "/" + *name;
            file.modified = candidate.modified;
            file.origin = origin;
            if (live) {
                // Live files of a lost volume: no table names the volume any
                // more. Their clusters are theirs, so they claim none.
                file.origin = Origin::orphaned;
                file.lost_volume = true;
                if (file.quality == Quality::overwritten) file.quality = Quality::good;
                live_made.push_back(std::move(file));
                continue;
            }
            made.push_back(std::move(file));
        }
    }
    claim_newest_first(made, 0, claims, m_volume_offset, m_cluster_size);
    for (FoundFile& file : made) {
        if (budget.take(file)) found.push_back(std::move(file));
    }
    for (FoundFile& file : live_made) {
        if (budget.take(file)) found.push_back(std::move(file));
    }
    return {};
}

}  // namespace qv
