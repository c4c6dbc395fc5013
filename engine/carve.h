// Content carving: recognising file starts by signature, measuring where a
// file ends from its own structure, and the streaming carver that the
// scanners feed with free space.
#pragma once

#include "device.h"
#include "found.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qv {

// Answers whether the allocation unit holding an absolute byte offset is
// unallocated. A non-owning reference to any callable: it is called in the
// carver's hot loop, so no std::function allocation or indirection beyond one call.
class FreeTest {
public:
    template <class F>
    FreeTest(const F& f) : m_object(&f), m_call([](const void* o, std::uint64_t at) { return (*static_cast<const F*>(o))(at); }) {}
    bool operator()(std::uint64_t at) const { return m_call(m_object, at); }

private:
    const void* m_object;
    bool (*m_call)(const void*, std::uint64_t);
};

class Carver {
public:
    // Candidates at start + k * step below end (end capped at the source's size).
    Carver(BlockSource& source, std::uint64_t start, std::uint64_t step, std::uint64_t end);

    // Examines the candidate positions inside one run of disk bytes. offset is
    // the absolute offset of bytes[0]; feeds come in increasing offset order.
    void feed(std::uint64_t offset, std::span<const std::uint8_t> bytes, FreeTest is_free);

    const std::vector<FoundFile>& found() const { return m_found; }
    std::vector<FoundFile> take_found() { return std::move(m_found); }

private:
    BlockSource& m_source;
    std::uint64_t m_start;
    std::uint64_t m_step;
    std::uint64_t m_end;
    std::uint64_t m_next_free = 0;
    std::vector<FoundFile> m_found;
};

// Carves [start, end) of the source with no allocation information, at every
// 512-byte position. Never fails: unreadable stretches yield nothing.
std::vector<FoundFile> carve_raw(BlockSource& source, std::uint64_t start, std::uint64_t end);

// Appends to found the carved files that do not start inside a metadata file.
void merge_carved(std::vector<FoundFile>& found, std::vector<FoundFile> carved);

// true when a metadata-found file's bytes have the structure its extension
// claims, false when not, nothing when the name claims no carvable kind.
std::optional<bool> passes_format_check(BlockSource& source, const FoundFile& file);

}  // namespace qv
