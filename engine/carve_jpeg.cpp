// Joining a JPEG that was written in pieces. The Huffman-coded data is
// decoded (codes only, no pixels): a camera writes it without a single
// invalid code, misplaced marker or missing block, so the first point where
// decoding goes wrong lies just past the end of a piece, and a block that
// lets decoding go on from there to the end-of-image marker is where the
// next piece starts.
#include "carve_join.h"

#include "carve_rules.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace qv {

namespace {

using carve_detail::be16;

// Ceilings of the search for one image.
// Marker segments before the scan; a break inside them is not searched for.
constexpr std::uint64_t max_header_bytes = 1 << 20;
constexpr int max_header_segments = 512;
// As in the measurement: no image's coded data runs longer.
constexpr std::uint64_t max_image_bytes = 256ull << 20;
// Pieces of one image, the first included.
constexpr std::size_t max_pieces = 4;
// Block boundaries tried as the end of a piece, from the last one at or
// before the point where decoding failed backwards.
constexpr std::size_t max_split_points = 4;
// Following blocks tried as the start of the next piece: as many as lie in
// this many bytes after the break, and never more than max_candidates.
constexpr std::uint64_t max_search_bytes = 32ull << 20;
constexpr std::uint64_t max_candidates = 65536;
// Continuations that decode through a whole block but break again further
// on, followed into a further piece when no candidate reaches the end.
constexpr std::size_t max_partials = 3;
// Coded bytes decoded over all trials of one image.
constexpr std::uint64_t max_decoded_bytes = 96ull << 20;
// The search's share of that: this many times the image's likely size, and
// never less than the floor.
constexpr std::uint64_t budget_per_image_byte = 4;
constexpr std::uint64_t min_search_budget = 16ull << 20;
// How far every candidate is decoded before any is decoded further, and how
// many that still decode there are decoded on.
constexpr std::uint64_t probe_bytes = 8192;
constexpr std::size_t max_survivors = 256;
// Zero bytes in a row that coded data never holds: a candidate opening with
// them is never tried, and decoding stops at them.
constexpr int zero_run = 64;
// FF fill bytes allowed before a marker.
constexpr int max_fill_bytes = 64;

constexpr std::uint64_t cache_block = 16384;
constexpr std::size_t cache_slots = 4;

// A piece: bytes [virt, virt + length) of the file lie at phys on the disk.
struct Piece {
    std::uint64_t virt = 0;
    std::uint64_t phys = 0;
    std::uint64_t length = 0;
};

// The file's bytes as pieces of the disk, read through a few cached blocks:
// the trials of one search keep returning to the end of the broken piece and
// step through neighbouring candidates.
class PieceStream {
public:
    PieceStream(BlockSource& source, std::uint64_t area_end) : m_source(source), m_area_end(area_end)
    {
        for (Slot& slot : m_slots) slot.bytes.resize(cache_block);
    }

    void set(std::vector<Piece> pieces)
    {
        m_pieces = std::move(pieces);
        m_lo = m_hi = 0;
    }
    const std::vector<Piece>& pieces() const { return m_pieces; }

    std::optional<std::uint8_t> byte(std::uint64_t v)
    {
        if (v >= m_lo && v < m_hi) return m_window[v - m_lo];
        if (!load(v)) return std::nullopt;
        return m_window[v - m_lo];
    }

private:
    struct Slot {
        std::vector<std::uint8_t> bytes;
        std::uint64_t block = UINT64_MAX;
        std::uint64_t valid = 0;
        std::uint64_t used = 0;
    };

    bool load(std::uint64_t v)
    {
        const Piece* piece = nullptr;
        for (const Piece& p : m_pieces) {
            if (v >= p.virt && v - p.virt < p.length) piece = &p;
        }
        if (piece == nullptr) return false;
        const std::uint64_t phys = piece->phys + (v - piece->virt);
        if (phys >= m_area_end) return false;
        const std::uint64_t block = phys - phys % cache_block;
        Slot* slot = nullptr;
        for (Slot& s : m_slots) {
            if (s.block == block) slot = &s;
        }
        if (slot == nullptr) {
            slot = &*std::min_element(m_slots.begin(), m_slots.end(),
                                      [](const Slot& a, const Slot& b) { return a.used < b.used; });
            slot->block = UINT64_MAX;
            const std::uint64_t n = std::min(cache_block, m_area_end - block);
            if (!m_source.read_at(block, std::span{slot->bytes.data(), static_cast<std::size_t>(n)}).has_value()) return false;
            slot->block = block;
            slot->valid = n;
        }
        slot->used = ++m_clock;
        const std::uint64_t inside = phys - block;
        if (inside >= slot->valid) return false;
        // The window ends where the block or the piece ends, whichever comes first.
        const std::uint64_t ahead = std::min(slot->valid - inside, piece->length - (v - piece->virt));
        m_lo = v;
        m_hi = v + ahead;
        m_window = slot->bytes.data() + inside;
        return true;
    }

    BlockSource& m_source;
    std::uint64_t m_area_end;
    std::vector<Piece> m_pieces;
    std::array<Slot, cache_slots> m_slots;
    std::uint64_t m_clock = 0;
    std::uint64_t m_lo = 0;
    std::uint64_t m_hi = 0;
    const std::uint8_t* m_window = nullptr;
};

// A Huffman table of a DHT segment in canonical form, with the codes of up
// to 9 bits looked up at once.
struct Huffman {
    static constexpr int fast_bits = 9;
    bool defined = false;
    std::array<std::uint16_t, 1 << fast_bits> fast{};  // length << 8 | value; 0: longer or no code
    std::array<std::int32_t, 17> max_code{};
    std::array<std::int32_t, 17> min_code{};
    std::array<std::int32_t, 17> first_value{};
    std::array<std::uint8_t, 256> values{};
};

// DHT table: 16 counts of codes of length 1..16, then the values in code order.
bool build_huffman(Huffman& table, const std::array<std::uint8_t, 16>& counts, std::span<const std::uint8_t> values)
{
    table = Huffman{};
    std::int32_t code = 0;
    std::int32_t k = 0;
    for (int length = 1; length <= 16; ++length) {
        const int n = counts[static_cast<std::size_t>(length - 1)];
        table.first_value[static_cast<std::size_t>(length)] = k;
        table.min_code[static_cast<std::size_t>(length)] = code;
        for (int i = 0; i < n; ++i, ++code, ++k) {
            // More codes of a length than it has room for: not a prefix code.
            if (code >= (1 << length)) return false;
            if (length <= Huffman::fast_bits) {
                const int shift = Huffman::fast_bits - length;
                for (int fill = 0; fill < (1 << shift); ++fill) {
                    table.fast[static_cast<std::size_t>((code << shift) | fill)] = static_cast<std::uint16_t>(
                        (length << 8) | values[static_cast<std::size_t>(k)]);
                }
            }
        }
        table.max_code[static_cast<std::size_t>(length)] = n > 0 ? code - 1 : -1;
        code <<= 1;
    }
    std::copy(values.begin(), values.end(), table.values.begin());
    table.defined = true;
    return true;
}

// What the decoder needs of the marker segments before the scan.
struct Layout {
    std::array<Huffman, 4> dc;
    std::array<Huffman, 4> ac;
    // The (DC, AC) table pair of every block of one MCU, in coding order.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> blocks;
    std::uint64_t mcus = 0;
    std::uint32_t restart_interval = 0;
    std::uint64_t entropy_start = 0;
};

std::optional<Layout> read_layout(PieceStream& stream)
{
    const auto u8 = [&](std::uint64_t v) { return stream.byte(v); };
    const auto u16 = [&](std::uint64_t v) -> std::optional<std::uint16_t> {
        const auto a = u8(v);
        const auto b = u8(v + 1);
        if (!a || !b) return std::nullopt;
        return static_cast<std::uint16_t>((*a << 8) | *b);
    };
    if (u16(0) != std::optional<std::uint16_t>{0xFFD8}) return std::nullopt;

    Layout layout;
    struct Component {
        std::uint8_t id, h, v;
    };
    std::vector<Component> components;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t p = 2;
    for (int segment = 0; segment < max_header_segments && p < max_header_bytes; ++segment) {
        const auto ff = u8(p);
        if (ff != std::optional<std::uint8_t>{0xFF}) return std::nullopt;
        const auto marker = u8(p + 1);
        if (!marker) return std::nullopt;
        const std::uint8_t m = *marker;
        if (m == 0xFF) {
            p += 1;
            continue;
        }
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            p += 2;
            continue;
        }
        if (m < 0xC0 || m == 0xD8 || m == 0xD9) return std::nullopt;
        const auto length = u16(p + 2);
        if (!length || *length < 2) return std::nullopt;
        const std::uint64_t body = p + 4;
        const std::uint64_t body_end = p + 2 + *length;
        if (m == 0xC0 || m == 0xC1) {
            // SOF0/SOF1: P, Y, X, Nf, then Nf times (id, H<<4|V, Tq).
            const auto precision = u8(body);
            const auto y = u16(body + 1);
            const auto x = u16(body + 3);
            const auto nf = u8(body + 5);
            if (!precision || !y || !x || !nf || *precision != 8 || *y == 0 || *x == 0 || *nf == 0 || *nf > 4)
                return std::nullopt;
            if (body + 6 + 3u * *nf > body_end) return std::nullopt;
            for (std::uint8_t i = 0; i < *nf; ++i) {
                const auto id = u8(body + 6 + 3u * i);
                const auto hv = u8(body + 7 + 3u * i);
                if (!id || !hv) return std::nullopt;
                const std::uint8_t h = *hv >> 4;
                const std::uint8_t v = *hv & 15;
                if (h < 1 || h > 4 || v < 1 || v > 4) return std::nullopt;
                components.push_back({*id, h, v});
            }
            width = *x;
            height = *y;
        } else if (m == 0xC4) {
            // DHT: one or more of (Tc<<4|Th, 16 counts, values).
            std::uint64_t q = body;
            while (q < body_end) {
                const auto class_id = u8(q);
                if (!class_id || (*class_id >> 4) > 1 || (*class_id & 15) > 3) return std::nullopt;
                std::array<std::uint8_t, 16> counts{};
                std::size_t total = 0;
                for (std::size_t i = 0; i < 16; ++i) {
                    const auto c = u8(q + 1 + i);
                    if (!c) return std::nullopt;
                    counts[i] = *c;
                    total += *c;
                }
                if (total > 256 || q + 17 + total > body_end) return std::nullopt;
                std::vector<std::uint8_t> values(total);
                for (std::size_t i = 0; i < total; ++i) {
                    const auto c = u8(q + 17 + i);
                    if (!c) return std::nullopt;
                    values[i] = *c;
                }
                Huffman& table = (*class_id >> 4) == 0 ? layout.dc[*class_id & 15] : layout.ac[*class_id & 15];
                if (!build_huffman(table, counts, values)) return std::nullopt;
                q += 17 + total;
            }
        } else if (m == 0xDD) {
            const auto interval = u16(body);
            if (!interval) return std::nullopt;
            layout.restart_interval = *interval;
        } else if (m == 0xDA) {
            // SOS: Ns, then Ns times (id, Td<<4|Ta), then Ss, Se, Ah<<4|Al.
            const auto ns = u8(body);
            if (!ns || components.empty() || *ns != components.size()) return std::nullopt;  // one scan with every component
            const auto ss = u8(body + 1 + 2u * *ns);
            const auto se = u8(body + 2 + 2u * *ns);
            const auto a = u8(body + 3 + 2u * *ns);
            if (!ss || !se || !a || *ss != 0 || *se != 63 || *a != 0) return std::nullopt;
            std::uint8_t h_max = 1;
            std::uint8_t v_max = 1;
            for (const Component& c : components) {
                h_max = std::max(h_max, c.h);
                v_max = std::max(v_max, c.v);
            }
            for (std::uint8_t i = 0; i < *ns; ++i) {
                const auto id = u8(body + 1 + 2u * i);
                const auto tables = u8(body + 2 + 2u * i);
                if (!id || !tables || (*tables >> 4) > 3 || (*tables & 15) > 3) return std::nullopt;
                const auto c = std::find_if(components.begin(), components.end(),
                                            [&](const Component& k) { return k.id == *id; });
                if (c == components.end()) return std::nullopt;
                const std::uint8_t dc = *tables >> 4;
                const std::uint8_t ac = *tables & 15;
                if (!layout.dc[dc].defined || !layout.ac[ac].defined) return std::nullopt;
                const int count = *ns == 1 ? 1 : c->h * c->v;
                for (int b = 0; b < count; ++b) layout.blocks.push_back({dc, ac});
            }
            if (*ns == 1) {
                // One component alone: its blocks are coded one by one, and
                // only those covering its own samples.
                const Component& c = components.front();
                const std::uint64_t cw = (std::uint64_t{width} * c.h + h_max - 1) / h_max;
                const std::uint64_t ch = (std::uint64_t{height} * c.v + v_max - 1) / v_max;
                layout.mcus = ((cw + 7) / 8) * ((ch + 7) / 8);
            } else {
                layout.mcus = ((width + 8u * h_max - 1) / (8u * h_max)) * std::uint64_t{(height + 8u * v_max - 1) / (8u * v_max)};
            }
            layout.entropy_start = body_end;
            return layout;
        } else if (m != 0xDB && (m & 0xF0) == 0xC0 && m != 0xC8 && m != 0xCC) {
            return std::nullopt;  // progressive, lossless or arithmetic coding
        }
        p = body_end;
    }
    return std::nullopt;
}

// Where the decoder stands at the start of an MCU: everything needed to go
// on from there with other bytes after pos.
struct State {
    std::uint64_t pos = 0;  // the next byte to take into the bit buffer
    std::uint64_t bits = 0;
    int count = 0;  // bits held
    int padded = 0;  // of them, zero bits made up after a marker (the low ones)
    bool marker = false;  // pos holds a marker (or unreadable bytes)
    int zeros = 0;  // zero bytes just taken in a row
    std::uint64_t mcu = 0;
    std::uint8_t next_restart = 0;
    bool restart_due = false;

    // The same state with nothing learnt about the bytes at and after pos.
    State fresh() const
    {
        State s = *this;
        s.bits = s.padded >= 64 ? 0 : s.bits >> s.padded;
        s.count -= s.padded;
        s.padded = 0;
        s.marker = false;
        return s;
    }
};

// paused: still decoding at the limit it was given; exhausted: out of budget.
enum class Outcome {
    complete,
    broken,
    paused,
    exhausted
};

struct Decoded {
    Outcome outcome = Outcome::broken;
    std::uint64_t at = 0;  // complete: the end of the file; broken: where it went wrong
    // Broken at an end of this image: all blocks decoded but no end marker
    // follows, or the end marker came with blocks still due. A piece that
    // does this is the wrong one, never a middle piece.
    bool at_end = false;
};

// The MCU-start states kept for the last piece: per block boundary of the
// disk, the last one whose pos lies at or before it, for the few latest.
class Marks {
public:
    Marks(const JoinArea& area, const Piece& last) : m_area(area), m_last(last) {}

    void note(const State& s)
    {
        if (s.pos < m_last.virt) return;
        const std::uint64_t phys = m_last.phys + (s.pos - m_last.virt);
        const std::uint64_t distance = phys - m_area.start;
        const std::uint64_t boundary = distance / m_area.step + (distance % m_area.step != 0 ? 1 : 0);
        if (!m_kept.empty() && m_kept.back().first == boundary) {
            m_kept.back().second = s;
            return;
        }
        m_kept.push_back({boundary, s});
        if (m_kept.size() > max_split_points + 1) m_kept.erase(m_kept.begin());
    }

    // The state to resume from when the piece ends at boundary k.
    std::optional<State> at_or_before(std::uint64_t k) const
    {
        for (auto it = m_kept.rbegin(); it != m_kept.rend(); ++it) {
            if (it->first <= k) return it->second;
        }
        return std::nullopt;
    }

private:
    const JoinArea& m_area;
    Piece m_last;
    std::vector<std::pair<std::uint64_t, State>> m_kept;
};

class Decoder {
public:
    Decoder(const Layout& layout, PieceStream& stream) : m_layout(layout), m_stream(stream) {}

    // Decodes from s to the end-of-image marker, spending at most budget
    // coded bytes, and pausing at the first MCU that starts past limit.
    Decoded run(State& s, Marks* marks, std::uint64_t& budget, std::uint64_t limit = UINT64_MAX)
    {
        const std::uint64_t from = s.pos;
        const auto spent = [&] { return s.pos > from ? s.pos - from : 0; };
        Decoded result = run_inner(s, marks, budget, limit, spent);
        budget -= std::min(budget, spent());
        return result;
    }

private:
    template <class Spent>
    Decoded run_inner(State& s, Marks* marks, std::uint64_t budget, std::uint64_t limit, const Spent& spent)
    {
        const std::uint32_t interval = m_layout.restart_interval;
        for (;;) {
            if (s.mcu == m_layout.mcus) {
                if (!align(s)) return {Outcome::broken, s.pos, true};
                const auto m = read_marker(s);
                if (m != std::optional<std::uint8_t>{0xD9}) return {Outcome::broken, s.pos, true};
                return {Outcome::complete, s.pos + 2};
            }
            if (s.restart_due) {
                if (!align(s)) return {Outcome::broken, s.pos};
                const auto m = read_marker(s);
                if (m != std::optional<std::uint8_t>{static_cast<std::uint8_t>(0xD0 + s.next_restart)})
                    return {Outcome::broken, s.pos};
                s.pos += 2;
                s.bits = 0;
                s.count = 0;
                s.padded = 0;
                s.marker = false;
                s.zeros = 0;
                s.next_restart = (s.next_restart + 1) & 7;
                s.restart_due = false;
            }
            if (spent() > budget) return {Outcome::exhausted, s.pos};
            if (s.pos > limit) return {Outcome::paused, s.pos};
            if (s.pos > max_image_bytes) return {Outcome::broken, s.pos};
            if (marks != nullptr) marks->note(s);
            for (const auto& [dc, ac] : m_layout.blocks) {
                if (!block(s, m_layout.dc[dc], m_layout.ac[ac]))
                    return {Outcome::broken, s.pos, s.marker && end_marker_at(s.pos)};
            }
            ++s.mcu;
            if (interval != 0 && s.mcu % interval == 0 && s.mcu < m_layout.mcus) s.restart_due = true;
        }
    }

    // Stuffed FF 00 gives FF; any other FF is a marker, where the data ends:
    // zero bits are made up after it, and taking one of them is an error.
    void fill(State& s)
    {
        while (s.count <= 56) {
            if (!s.marker) {
                const auto b = m_stream.byte(s.pos);
                if (b && *b != 0xFF) {
                    s.zeros = *b == 0 ? s.zeros + 1 : 0;
                    // Never-written space reads as zeros, which are valid
                    // codes for long stretches: a run of them ends the data
                    // like a marker does, close to where the piece ended.
                    if (s.zeros >= zero_run) {
                        s.marker = true;
                        continue;
                    }
                    s.bits = (s.bits << 8) | *b;
                    s.count += 8;
                    ++s.pos;
                    continue;
                }
                s.zeros = 0;
                if (b) {
                    const auto next = m_stream.byte(s.pos + 1);
                    if (next == std::optional<std::uint8_t>{0}) {
                        s.bits = (s.bits << 8) | 0xFF;
                        s.count += 8;
                        s.pos += 2;
                        continue;
                    }
                }
                s.marker = true;
            }
            s.bits <<= 8;
            s.count += 8;
            s.padded += 8;
        }
    }

    bool take(State& s, int n)
    {
        s.count -= n;
        return s.count >= s.padded;
    }

    std::uint32_t peek(const State& s, int n) const
    {
        return static_cast<std::uint32_t>((s.bits >> (s.count - n)) & ((std::uint64_t{1} << n) - 1));
    }

    std::optional<std::uint8_t> decode(State& s, const Huffman& table)
    {
        if (s.count < 16) fill(s);
        const std::uint16_t hit = table.fast[peek(s, Huffman::fast_bits)];
        if (hit != 0) {
            if (!take(s, hit >> 8)) return std::nullopt;
            return static_cast<std::uint8_t>(hit & 0xFF);
        }
        for (int length = Huffman::fast_bits + 1; length <= 16; ++length) {
            const auto code = static_cast<std::int32_t>(peek(s, length));
            const auto l = static_cast<std::size_t>(length);
            if (table.max_code[l] >= 0 && code <= table.max_code[l]) {
                const std::int32_t index = table.first_value[l] + code - table.min_code[l];
                if (index < 0 || index > 255 || !take(s, length)) return std::nullopt;
                return table.values[static_cast<std::size_t>(index)];
            }
        }
        return std::nullopt;
    }

    bool skip_bits(State& s, int n)
    {
        if (n == 0) return true;
        if (s.count < n) fill(s);
        return take(s, n);
    }

    // One 8x8 block: a DC difference of at most 11 bits, then AC run/size
    // pairs whose positions stay inside the 63 AC coefficients.
    bool block(State& s, const Huffman& dc, const Huffman& ac)
    {
        const auto size = decode(s, dc);
        if (!size || *size > 11 || !skip_bits(s, *size)) return false;
        for (int k = 1; k < 64;) {
            const auto rs = decode(s, ac);
            if (!rs) return false;
            const int run = *rs >> 4;
            const int bits = *rs & 15;
            if (bits == 0) {
                if (run != 15) return true;  // end of block
                k += 16;
                if (k > 64) return false;
                continue;
            }
            k += run;
            if (k > 63 || bits > 10 || !skip_bits(s, bits)) return false;
            ++k;
        }
        return true;
    }

    // Before a marker the coder pads its last byte with one bits; nothing
    // else may stand between the last block and the marker.
    bool align(State& s)
    {
        const int real = s.count - s.padded;
        const int pad = real % 8;
        if (pad != 0 && peek(s, pad) != (1u << pad) - 1) return false;
        if (real - pad != 0) return false;
        s.bits = 0;
        s.count = 0;
        s.padded = 0;
        s.marker = false;
        return true;
    }

    bool end_marker_at(std::uint64_t pos)
    {
        return m_stream.byte(pos) == std::optional<std::uint8_t>{0xFF}
            && m_stream.byte(pos + 1) == std::optional<std::uint8_t>{0xD9};
    }

    // The marker at pos after any fill bytes; pos is left on its FF.
    std::optional<std::uint8_t> read_marker(State& s)
    {
        for (int fill = 0; fill <= max_fill_bytes; ++fill) {
            const auto ff = m_stream.byte(s.pos);
            const auto m = m_stream.byte(s.pos + 1);
            if (ff != std::optional<std::uint8_t>{0xFF} || !m) return std::nullopt;
            if (*m != 0xFF) return m;
            ++s.pos;
        }
        return std::nullopt;
    }

    const Layout& m_layout;
    PieceStream& m_stream;
};

class Search {
public:
    Search(JoinArea& area, PieceStream& stream, Decoder& decoder) : m_area(area), m_stream(stream), m_decoder(decoder) {}

    std::optional<std::vector<Extent>> extend(const std::vector<Piece>& pieces, const Marks& marks, std::uint64_t fail)
    {
        const Piece& last = pieces.back();
        if (fail < last.virt) return std::nullopt;
        const std::uint64_t phys_fail = std::min(saturating_add(last.phys, fail - last.virt), m_area.end);
        if (phys_fail < m_area.start) return std::nullopt;

        // The boundaries that may end the last piece, latest first, each
        // with the state to go on from.
        struct Split {
            std::uint64_t phys;
            std::uint64_t virt;
            State state;
        };
        std::vector<Split> splits;
        for (std::uint64_t k = (phys_fail - m_area.start) / m_area.step; splits.size() < max_split_points; --k) {
            const std::uint64_t b = m_area.start + k * m_area.step;
            if (b <= last.phys) break;
            const auto state = marks.at_or_before(k);
            if (!state) break;
            splits.push_back({b, last.virt + (b - last.phys), state->fresh()});
            if (k == 0) break;
        }
        if (splits.empty()) return std::nullopt;

        struct Partial {
            std::size_t split;
            std::uint64_t candidate;
            std::uint64_t reached;
        };
        std::vector<Partial> partials;
        const auto note_partial = [&](const Decoded& d, std::size_t i, std::uint64_t c) {
            // Through the whole first block of the candidate and on, and
            // broken by something other than this image's end: a piece
            // that may carry on in a further one.
            const Split& split = splits[i];
            if (d.outcome != Outcome::broken || d.at_end || d.at < split.virt + m_area.step) return;
            partials.push_back({i, c, d.at - split.virt});
            std::sort(partials.begin(), partials.end(), [](const Partial& x, const Partial& y) { return x.reached > y.reached; });
            if (partials.size() > max_partials) partials.pop_back();
        };

        // First every candidate is decoded a little way: nearly all wrong
        // ones break at once. Those still decoding are then decoded on.
        struct Survivor {
            std::size_t split;
            std::uint64_t candidate;
            State state;
        };
        std::vector<Survivor> survivors;
        const std::uint64_t first_k = (splits.front().phys - m_area.start) / m_area.step + 1;
        const std::uint64_t reach = std::min(max_candidates, max_search_bytes / m_area.step + 1);
        for (std::uint64_t k = first_k; k < first_k + reach; ++k) {
            const auto c = checked_add(m_area.start, k * m_area.step);
            if (!c || *c >= m_area.end) break;
            if (!m_area.is_free(*c) || claimed(*c) || inside(pieces, *c)) continue;
            for (std::size_t i = 0; i < splits.size(); ++i) {
                const Split& split = splits[i];
                m_stream.set(cut(pieces, split.phys, split.virt, *c));
                if (i == 0 && zeros_at(split.virt)) break;
                State s = split.state;
                const Decoded d = m_decoder.run(s, nullptr, m_budget, split.virt + probe_bytes);
                if (d.outcome == Outcome::exhausted) return std::nullopt;
                if (d.outcome == Outcome::complete) return extents(m_stream.pieces(), d.at);
                if (d.outcome == Outcome::paused && survivors.size() < max_survivors) survivors.push_back({i, *c, s});
                note_partial(d, i, *c);
            }
        }
        for (Survivor& survivor : survivors) {
            const Split& split = splits[survivor.split];
            m_stream.set(cut(pieces, split.phys, split.virt, survivor.candidate));
            const Decoded d = m_decoder.run(survivor.state, nullptr, m_budget);
            if (d.outcome == Outcome::exhausted) return std::nullopt;
            if (d.outcome == Outcome::complete) return extents(m_stream.pieces(), d.at);
            note_partial(d, survivor.split, survivor.candidate);
        }
        if (pieces.size() + 1 >= max_pieces) return std::nullopt;
        for (const Partial& p : partials) {
            const Split& split = splits[p.split];
            const std::vector<Piece> longer = cut(pieces, split.phys, split.virt, p.candidate);
            m_stream.set(longer);
            Marks further{m_area, longer.back()};
            State s = split.state;
            const Decoded d = m_decoder.run(s, &further, m_budget);
            if (d.outcome != Outcome::broken) return std::nullopt;
            if (auto joined = extend(longer, further, d.at)) return joined;
        }
        return std::nullopt;
    }

    std::uint64_t& budget() { return m_budget; }

private:
    // Free space never written holds zeros, which decode as valid codes for
    // long stretches; coded data never holds a run of them this long.
    bool zeros_at(std::uint64_t virt)
    {
        for (std::uint64_t i = 0; i < std::uint64_t{zero_run}; ++i) {
            if (m_stream.byte(virt + i) != std::optional<std::uint8_t>{0}) return false;
        }
        return true;
    }

    bool claimed(std::uint64_t at) const
    {
        const auto& c = m_area.claimed;
        auto it = std::upper_bound(c.begin(), c.end(), at, [](std::uint64_t v, const Extent& e) { return v < e.offset; });
        if (it == c.begin()) return false;
        --it;
        return at - it->offset < it->length;
    }

    // Inside one of the pieces before the last (which runs on open-ended).
    static bool inside(const std::vector<Piece>& pieces, std::uint64_t at)
    {
        return std::any_of(pieces.begin(), pieces.end() - 1,
                           [&](const Piece& p) { return at >= p.phys && at - p.phys < p.length; });
    }

    // The pieces with the last one ending at a block boundary and a new one
    // at a candidate, running on to the end of the area.
    std::vector<Piece> cut(const std::vector<Piece>& pieces, std::uint64_t phys, std::uint64_t virt,
                           std::uint64_t candidate) const
    {
        std::vector<Piece> out = pieces;
        out.back().length = phys - out.back().phys;
        out.push_back({virt, candidate, m_area.end - candidate});
        return out;
    }

    static std::vector<Extent> extents(const std::vector<Piece>& pieces, std::uint64_t end)
    {
        std::vector<Extent> out;
        for (const Piece& p : pieces) {
            if (p.virt >= end) break;
            out.push_back({p.phys, std::min(p.length, end - p.virt)});
        }
        return out;
    }

    JoinArea& m_area;
    PieceStream& m_stream;
    Decoder& m_decoder;
    std::uint64_t m_budget = max_decoded_bytes;
};

}  // namespace

std::optional<std::vector<Extent>> join_jpeg(JoinArea& area, std::uint64_t at)
{
    if (area.step == 0 || at < area.start || at >= area.end) return std::nullopt;
    PieceStream stream{area.source, area.end};
    const std::vector<Piece> whole{{0, at, area.end - at}};
    stream.set(whole);
    const auto layout = read_layout(stream);
    if (!layout || layout->mcus == 0) return std::nullopt;
    Decoder decoder{*layout, stream};
    Search search{area, stream, decoder};
    std::uint64_t& left = search.budget();
    left = std::min(left, area.budget);
    std::uint64_t granted = left;
    std::uint64_t spent = 0;
    const auto charge = [&] {
        spent += granted - std::min(granted, left);
        area.budget -= std::min(area.budget, spent);
    };
    Marks marks{area, whole.back()};
    State s;
    s.pos = layout->entropy_start;
    const Decoded d = decoder.run(s, &marks, left);
    // Whole as it lies (the measurement refused it for another reason), or
    // beyond what is searched: not joined.
    if (d.outcome != Outcome::broken) {
        charge();
        return std::nullopt;
    }
    // The search decodes a few times what the image is likely to hold, from
    // its coded bytes per MCU so far: a damaged photo that nothing continues
    // costs little more than reading it.
    const std::uint64_t coded = s.pos > layout->entropy_start ? s.pos - layout->entropy_start : 0;
    const std::uint64_t per_mcu = coded / std::max<std::uint64_t>(s.mcu, 1) + 1;
    const std::uint64_t likely = saturating_add(layout->entropy_start, checked_mul(per_mcu, layout->mcus).value_or(UINT64_MAX));
    spent += granted - std::min(granted, left);
    left = std::min(
        left, std::clamp(checked_mul(likely, budget_per_image_byte).value_or(UINT64_MAX), min_search_budget, max_decoded_bytes));
    granted = left;
    auto pieces = search.extend(whole, marks, d.at);
    charge();
    return pieces;
}

}  // namespace qv
