#include "carve.h"

namespace qv {

// Placeholder until format measurement lands: nothing is recognised yet.

Carver::Carver(BlockSource& source, std::uint64_t start, std::uint64_t step, std::uint64_t end)
    : m_source(source), m_start(start), m_step(step == 0 ? 1 : step), m_end(std::min(end, source.size())) {}

void Carver::feed(std::uint64_t, std::span<const std::uint8_t>, FreeTest) {}

std::vector<FoundFile> carve_raw(BlockSource&, std::uint64_t, std::uint64_t) { return {}; }

void merge_carved(std::vector<FoundFile>& found, std::vector<FoundFile> carved)
{
    found.insert(found.end(), std::make_move_iterator(carved.begin()), std::make_move_iterator(carved.end()));
}

std::optional<bool> passes_format_check(BlockSource&, const FoundFile&) { return std::nullopt; }

}  // namespace qv
