// Content carving: recognising file starts by signature, measuring where a
// file ends from its own structure, and the streaming carver that the
// scanners feed with free space.
#pragma once

#include "device.h"
#include "found.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qv {

// The carvable content kinds. Kinds never leave the engine: only the
// extension that measure chooses appears, inside carved paths.
enum class CarveKind {
    Jpeg,
    Png,
    Gif,
    Pdf,
    IsoMedia,
    Zip,
    Ole,
    Tiff,
    QuickTime,  // movies opening with moov, mdat, wide, free or skip instead of ftyp
    Riff,  // WAV, AVI, WebP
    Mp3,
    Flac,
    Ogg,
    Matroska,  // MKV and WebM
    MpegTs,  // 188- and 192-byte packets
    MpegPs,  // MPG and VOB
    Bmp,
    SevenZip,
    Sqlite,
    Raf,
    Mrw,  // Fujifilm and Minolta raws; Olympus and Panasonic raws are Tiff
    Gzip,
};

// Which kind a candidate's first bytes announce. The carver passes 16 bytes;
// fewer than 12 never match.
std::optional<CarveKind> identify(std::span<const std::uint8_t> bytes);

// Which kind a file name's extension (without the dot, any ASCII case) claims.
std::optional<CarveKind> kind_for_extension(std::string_view extension);

// A read-only byte view that a measurement walks. Reads reaching past len()
// fail with an unexpected-end error, like device errors do.
class Bytes {
public:
    virtual ~Bytes() = default;
    virtual std::uint64_t len() const = 0;
    virtual Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

// A range of the source: a carving candidate from its first byte up to the
// end of the carved area.
class Window final : public Bytes {
public:
    Window(BlockSource& source, std::uint64_t start, std::uint64_t length) : m_source(source), m_start(start), m_length(length) {}
    std::uint64_t len() const override { return m_length; }
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;

private:
    BlockSource& m_source;
    std::uint64_t m_start;
    std::uint64_t m_length;
};

// The content of one found file: its extents in order, cut at its size. Runs
// without stored data read as zeros.
class ExtentBytes final : public Bytes {
public:
    ExtentBytes(BlockSource& source, const std::vector<Extent>& extents, std::uint64_t size);
    std::uint64_t len() const override { return m_size; }
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;

private:
    BlockSource& m_source;
    const std::vector<Extent>& m_extents;
    std::vector<std::uint64_t> m_starts;  // file offset of each extent's first byte
    std::uint64_t m_size;
};

// Reads a view for one measurement through a single cached 64 KiB block, so
// that walking headers costs one device read per block touched. Every
// accessor answers nothing (or an empty span) on a failed or out-of-view read.
//
// resident, when given, holds the view's first bytes as the caller already
// read them (the carver's current run). A block lying wholly inside it is
// answered from there without a read or a copy; a block reaching past it is
// read as usual, so a failing read beyond fails the same blocks either way.
class Reader {
public:
    static constexpr std::uint64_t block_size = 65536;
    static constexpr std::uint64_t max_vec = 1 << 20;

    explicit Reader(Bytes& view, std::span<const std::uint8_t> resident = {}) : m_view(view), m_resident(resident), m_cache(m_own)
    {
    }
    // Borrows cache as the block buffer, so that a run of measurements
    // allocates (and clears) it once rather than once each.
    Reader(Bytes& view, std::vector<std::uint8_t>& cache, std::span<const std::uint8_t> resident = {})
        : m_view(view), m_resident(resident), m_cache(cache)
    {
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    std::uint64_t len() const { return m_view.len(); }

    // The bytes from offset to the end of the cached block holding it; empty
    // when offset is at or past len() or the block cannot be read.
    std::span<const std::uint8_t> block(std::uint64_t offset);
    std::optional<std::uint8_t> u8(std::uint64_t offset);
    template <std::size_t N>
    std::optional<std::array<std::uint8_t, N>> get(std::uint64_t offset)
    {
        std::array<std::uint8_t, N> out;
        if (!read_into(offset, out)) return std::nullopt;
        return out;
    }
    // Fills out from offset; false when any of it cannot be read.
    bool read_into(std::uint64_t offset, std::span<std::uint8_t> out);
    // A copy of n bytes; nothing above 1 MiB.
    std::optional<std::vector<std::uint8_t>> vec(std::uint64_t offset, std::uint64_t n);
    // The first occurrence of pattern wholly inside [from, min(to, len())).
    // A mismatch restarts the match at the current byte without backtracking
    // further, so "%%%EOF" holds no "%%EOF".
    std::optional<std::uint64_t> find(std::uint64_t from, std::uint64_t to, std::span<const std::uint8_t> pattern);
    std::optional<std::uint64_t> find(std::uint64_t from, std::uint64_t to, std::string_view pattern)
    {
        return find(from, to, std::span{reinterpret_cast<const std::uint8_t*>(pattern.data()), pattern.size()});
    }

private:
    Bytes& m_view;
    std::span<const std::uint8_t> m_resident;
    std::vector<std::uint8_t> m_own;
    std::vector<std::uint8_t>& m_cache;
    std::uint64_t m_cache_start = 0;
    std::uint64_t m_cached = 0;  // bytes of m_cache that hold the block at m_cache_start
};

// The leading decimal number (1 to 12 digits) of a text and the rest after it.
std::optional<std::pair<std::uint64_t, std::string_view>> take_digits(std::string_view text);

struct Measured {
    std::string_view extension;  // one of the static texts of the kind's rule
    std::uint64_t length = 0;  // counted from the view's first byte
    bool operator==(const Measured&) const = default;
};

// Walks the structure of a kind from the view's first byte. Nothing when the
// bytes are not a complete, well-formed instance of the kind.
std::optional<Measured> measure(CarveKind kind, Reader& reader);

// Answers whether the allocation unit holding an absolute byte offset is
// unallocated. A non-owning reference to any callable: it is called in the
// carver's hot loop, so no std::function allocation or indirection beyond one call.
class FreeTest {
public:
    template <class F>
    FreeTest(const F& f) : m_object(&f), m_call([](const void* o, std::uint64_t at) { return (*static_cast<const F*>(o))(at); })
    {
    }
    bool operator()(std::uint64_t at) const { return m_call(m_object, at); }

private:
    const void* m_object;
    bool (*m_call)(const void*, std::uint64_t);
};

// The candidate spacing of the scanners' free-space carvers. A file left by
// an earlier file system starts on that file system's cluster grid, not
// ours, and every such grid lies on the disk's 512-byte sector grid.
constexpr std::uint64_t free_space_step = 512;

class Carver {
public:
    // Candidates at start + k * step below end (end capped at the source's size).
    // piece_step is the unit a file system gives out (its cluster): where a
    // fragmented file's pieces begin and end. 0 means step.
    Carver(BlockSource& source, std::uint64_t start, std::uint64_t step, std::uint64_t end, std::uint64_t piece_step = 0);

    // Examines the candidate positions inside one run of disk bytes. offset is
    // the absolute offset of bytes[0]; feeds come in increasing offset order.
    void feed(std::uint64_t offset, std::span<const std::uint8_t> bytes, FreeTest is_free);

    const std::vector<FoundFile>& found() const { return m_found; }
    std::vector<FoundFile> take_found() { return std::move(m_found); }
    // No position below this is tried any more: the end of the last carved file.
    std::uint64_t next_free() const { return m_next_free; }

private:
    void record(std::uint64_t at, const Measured& measured, FreeTest is_free);
    // A JPEG whose measurement failed, put together from pieces when its
    // coded data breaks off and goes on in a later free block.
    void join_pieces(std::uint64_t at, FreeTest is_free);
    bool in_claimed(std::uint64_t at) const;

    BlockSource& m_source;
    std::uint64_t m_start;
    std::uint64_t m_step;
    std::uint64_t m_end;
    std::uint64_t m_next_free = 0;
    std::vector<FoundFile> m_found;
    std::vector<std::uint8_t> m_block;  // every measurement's block buffer
    // The later pieces of joined files, sorted by offset: no candidate is
    // tried inside them, though they lie beyond next free.
    std::vector<Extent> m_claimed;
    // Coded bytes all the JPEG joins of this carver may decode together:
    // half the area, between 512 MiB and 8 GiB. A disk full of damaged
    // photos, each searched to its own limit, then costs a bounded time.
    static constexpr std::uint64_t min_join_budget = 512ull << 20;
    static constexpr std::uint64_t max_join_budget = 8ull << 30;
    std::uint64_t m_join_budget;
    std::uint64_t m_piece_step;
};

// Carves [start, end) of the source with no allocation information, at every
// 512-byte position. Never fails: unreadable stretches yield nothing.
std::vector<FoundFile> carve_raw(BlockSource& source, std::uint64_t start, std::uint64_t end);

// Appends to found the carved files that do not start inside a metadata file.
void merge_carved(std::vector<FoundFile>& found, std::vector<FoundFile> carved);
// The same, except that a metadata file only hides a carved file when its
// own bytes may be right: one graded damaged or uncertain must pass its
// content check, one graded good must not fail it (it is then graded
// damaged, as the scan would grade it later). A carved file passed its
// check when it was measured, so it is kept beside a metadata file that
// cannot show the same.
void merge_carved(BlockSource& source, std::vector<FoundFile>& found, std::vector<FoundFile> carved);

// true when a metadata-found file's bytes have the structure its extension
// claims, false when not, nothing when the name claims no carvable kind.
std::optional<bool> passes_format_check(BlockSource& source, const FoundFile& file);
// The same, reading through cache as the measurement's block buffer.
std::optional<bool> passes_format_check(BlockSource& source, const FoundFile& file, std::vector<std::uint8_t>& cache);

}  // namespace qv
