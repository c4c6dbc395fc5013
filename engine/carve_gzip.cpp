// Measurement of gzip files, whose end is known only once their deflate
// stream has been walked: every block is decoded down to its symbols (no
// output is made) and the trailer's size must match what they add up to.
#include "carve_rules.h"

#include <array>
#include <cstring>

namespace qv::carve_detail {

namespace {

// Member header, little-endian:
//   off size field
//     0   3  1F 8B 08 (deflate)
//     3   1  flags: 02 header CRC, 04 extra field, 08 name, 10 comment; E0 reserved
//     4   6  time, extra flags, system
// then an extra field (16-bit length and data), a zero-ended name, a
// zero-ended comment and a 16-bit header CRC, each when flagged; then the
// deflate stream and an 8-byte trailer: CRC-32 and the input size mod 2^32.

constexpr std::uint64_t gzip_max_text = 4096;  // name or comment
constexpr std::uint64_t gzip_max_input = 1ull << 30;
constexpr std::uint64_t gzip_max_blocks = 1 << 20;

// Reads the deflate stream's bits, least significant first, through the
// reader's blocks.
class BitReader {
public:
    BitReader(Reader& reader, std::uint64_t at) : m_reader(reader), m_at(at) {}

    std::optional<std::uint32_t> bits(int n)
    {
        while (m_count < n) {
            if (m_index == m_bytes.size()) {
                if (m_at - m_start_of_input() >= gzip_max_input) return std::nullopt;
                m_bytes = m_reader.block(m_at);
                m_index = 0;
                if (m_bytes.empty()) return std::nullopt;
            }
            m_buffer |= std::uint64_t{m_bytes[m_index++]} << m_count;
            m_count += 8;
            ++m_at;
        }
        const std::uint32_t v = static_cast<std::uint32_t>(m_buffer & ((std::uint64_t{1} << n) - 1));
        m_buffer >>= n;
        m_count -= n;
        return v;
    }
    void align()
    {
        m_buffer >>= m_count % 8;
        m_count -= m_count % 8;
    }
    // The offset of the next whole byte; only meaningful after align().
    std::uint64_t position() const { return m_at - static_cast<std::uint64_t>(m_count / 8); }
    void skip_to(std::uint64_t at)
    {
        m_at = at;
        m_buffer = 0;
        m_count = 0;
        m_bytes = {};
        m_index = 0;
    }

private:
    std::uint64_t m_start_of_input() const { return m_first; }
    Reader& m_reader;
    std::uint64_t m_at;
    std::uint64_t m_first = m_at;
    std::uint64_t m_buffer = 0;
    int m_count = 0;
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_index = 0;
};

// A canonical Huffman code: how many codes each length has, and the
// symbols in code order.
struct Huffman {
    std::array<std::uint16_t, 16> count{};
    std::array<std::uint16_t, 288> symbol{};
};

// false when the lengths describe more codes than their bits allow.
bool build(Huffman& h, const std::uint8_t* lengths, int n)
{
    h.count.fill(0);
    for (int i = 0; i < n; ++i) ++h.count[lengths[i]];
    int left = 1;
    for (std::size_t len = 1; len < 16; ++len) {
        left = left * 2 - h.count[len];
        if (left < 0) return false;
    }
    std::array<std::uint16_t, 16> offsets{};
    for (std::size_t len = 1; len < 15; ++len) offsets[len + 1] = static_cast<std::uint16_t>(offsets[len] + h.count[len]);
    for (int i = 0; i < n; ++i) {
        if (lengths[i] != 0) h.symbol[offsets[lengths[i]]++] = static_cast<std::uint16_t>(i);
    }
    return true;
}

// One symbol, a bit at a time: codes of each length follow those of the
// shorter lengths, in symbol order.
std::optional<int> decode(BitReader& in, const Huffman& h)
{
    int code = 0;
    int first = 0;
    int index = 0;
    for (std::size_t len = 1; len < 16; ++len) {
        const auto bit = in.bits(1);
        if (!bit) return std::nullopt;
        code |= static_cast<int>(*bit);
        const int count = h.count[len];
        if (code - first < count) return h.symbol[static_cast<std::size_t>(index + code - first)];
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return std::nullopt;
}

constexpr std::uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t distance_base[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                             33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                             1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The symbols of one compressed block up to its end code; total counts
// the bytes they stand for.
bool walk_codes(BitReader& in, const Huffman& literals, const Huffman& distances, std::uint64_t& total)
{
    // Every symbol takes at least one bit, and the reader stops at its
    // input ceiling, so this loop ends.
    for (;;) {
        const auto symbol = decode(in, literals);
        if (!symbol) return false;
        if (*symbol < 256) {
            ++total;
            continue;
        }
        if (*symbol == 256) return true;
        const int l = *symbol - 257;
        if (l >= 29) return false;
        const auto extra = in.bits(length_extra[l]);
        const auto d = decode(in, distances);
        if (!extra || !d || *d >= 30) return false;
        const auto distance_bits = in.bits(distance_extra[*d]);
        if (!distance_bits) return false;
        // A match may not reach back before the first byte.
        if (std::uint64_t{distance_base[*d]} + *distance_bits > total) return false;
        total += length_base[l] + *extra;
    }
}

bool walk_dynamic(BitReader& in, std::uint64_t& total)
{
    const auto hlit = in.bits(5);
    const auto hdist = in.bits(5);
    const auto hclen = in.bits(4);
    if (!hlit || !hdist || !hclen) return false;
    const int literal_count = static_cast<int>(*hlit) + 257;
    const int distance_count = static_cast<int>(*hdist) + 1;
    if (literal_count > 286 || distance_count > 30) return false;
    static constexpr std::uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::array<std::uint8_t, 19> code_lengths{};
    for (std::uint32_t i = 0; i < *hclen + 4; ++i) {
        const auto v = in.bits(3);
        if (!v) return false;
        code_lengths[order[i]] = static_cast<std::uint8_t>(*v);
    }
    Huffman lengths_code;
    if (!build(lengths_code, code_lengths.data(), 19)) return false;
    std::array<std::uint8_t, 286 + 30> lengths{};
    for (std::size_t i = 0; i < static_cast<std::size_t>(literal_count + distance_count);) {
        const auto symbol = decode(in, lengths_code);
        if (!symbol) return false;
        if (*symbol < 16) {
            lengths[i++] = static_cast<std::uint8_t>(*symbol);
            continue;
        }
        std::uint8_t value = 0;
        std::optional<std::uint32_t> repeat;
        if (*symbol == 16) {
            if (i == 0) return false;
            value = lengths[i - 1];
            repeat = in.bits(2);
            if (repeat) *repeat += 3;
        } else if (*symbol == 17) {
            repeat = in.bits(3);
            if (repeat) *repeat += 3;
        } else {
            repeat = in.bits(7);
            if (repeat) *repeat += 11;
        }
        if (!repeat || i + *repeat > static_cast<std::size_t>(literal_count + distance_count)) return false;
        for (std::uint32_t k = 0; k < *repeat; ++k) lengths[i++] = value;
    }
    if (lengths[256] == 0) return false;  // no end-of-block code
    Huffman literals, distances;
    if (!build(literals, lengths.data(), literal_count) || !build(distances, lengths.data() + literal_count, distance_count))
        return false;
    return walk_codes(in, literals, distances, total);
}

bool walk_fixed(BitReader& in, std::uint64_t& total)
{
    static const auto tables = [] {
        std::array<std::uint8_t, 288> lengths{};
        for (std::size_t i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        std::array<std::uint8_t, 30> distance_lengths{};
        distance_lengths.fill(5);
        std::pair<Huffman, Huffman> t;
        build(t.first, lengths.data(), 288);
        build(t.second, distance_lengths.data(), 30);
        return t;
    }();
    return walk_codes(in, tables.first, tables.second, total);
}

// A zero-ended text of the header; the offset after its zero.
std::optional<std::uint64_t> skip_text(Reader& reader, std::uint64_t at)
{
    for (std::uint64_t n = 0; n < gzip_max_text; ++n) {
        const auto c = reader.u8(at + n);
        if (!c) return std::nullopt;
        if (*c == 0) return at + n + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Measured> measure_gzip(Reader& reader)
{
    const auto header = reader.get<10>(0);
    if (!header) return std::nullopt;
    const std::uint8_t* h = header->data();
    if (h[0] != 0x1F || h[1] != 0x8B || h[2] != 8 || (h[3] & 0xE0) != 0) return std::nullopt;
    std::uint64_t p = 10;
    if ((h[3] & 0x04) != 0) {
        const auto extra = reader.get<2>(p);
        if (!extra) return std::nullopt;
        p += 2 + std::uint64_t{le16(extra->data())};
    }
    for (const std::uint8_t flag : {std::uint8_t{0x08}, std::uint8_t{0x10}}) {
        if ((h[3] & flag) == 0) continue;
        const auto after = skip_text(reader, p);
        if (!after) return std::nullopt;
        p = *after;
    }
    if ((h[3] & 0x02) != 0) p += 2;

    BitReader in{reader, p};
    std::uint64_t total = 0;
    bool last = false;
    for (std::uint64_t blocks = 0; !last; ++blocks) {
        if (blocks == gzip_max_blocks) return std::nullopt;
        const auto final_bit = in.bits(1);
        const auto type = in.bits(2);
        if (!final_bit || !type) return std::nullopt;
        last = *final_bit == 1;
        if (*type == 0) {
            // Stored: from the next byte, a 16-bit length and its complement.
            in.align();
            const std::uint64_t at = in.position();
            const auto lengths = reader.get<4>(at);
            if (!lengths) return std::nullopt;
            const std::uint16_t n = le16(lengths->data());
            if (static_cast<std::uint16_t>(~n) != le16(lengths->data() + 2)) return std::nullopt;
            const std::uint64_t end = at + 4 + n;
            if (end > reader.len() || end - p > gzip_max_input) return std::nullopt;
            in.skip_to(end);
            total += n;
        } else if (*type == 1) {
            if (!walk_fixed(in, total)) return std::nullopt;
        } else if (*type == 2) {
            if (!walk_dynamic(in, total)) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    in.align();
    const std::uint64_t trailer = in.position();
    const auto tail = reader.get<8>(trailer);
    if (!tail || le32(tail->data() + 4) != static_cast<std::uint32_t>(total)) return std::nullopt;
    return Measured{"gz", trailer + 8};
}

}  // namespace qv::carve_detail
