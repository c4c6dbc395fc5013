// Hostile bytes: thousands of mutated real files per kind must be measured
// (or refused) without a fault, a read outside the view or an endless walk.
// The sanitizer build of the tests turns any stray read into a failure.
#include "carve.h"
#include "carve_samples.h"
#include "support.h"

#include <map>
#include <random>

namespace qv {
namespace {

using namespace test;

constexpr int mutations_per_kind = 4000;
constexpr std::size_t largest_seed = 64 * 1024;

// Numbers that make length and offset fields point nowhere sensible.
constexpr std::uint32_t extreme_values[] = {0,          1,          2,          7,          8,          12,
                                            16,         0xFF,       0xFFFF,     0x7FFFFFFF, 0x80000000, 0xFFFFFFF9,
                                            0xFFFFFFFA, 0xFFFFFFFE, 0xFFFFFFFF, 0x10000,    0x3FFFFFFF};

Bytes8 mutate(const Bytes8& seed, std::mt19937& rng)
{
    Bytes8 b = seed;
    const auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    // Most structure sits near the start; bias positions there half of the time.
    const auto position = [&]() { return rng() % 2 == 0 ? pick(std::min<std::size_t>(b.size(), 1024)) : pick(b.size()); };
    switch (rng() % 6) {
    case 0:  // a few bytes flipped
        for (int i = 0, n = 1 + static_cast<int>(rng() % 8); i < n && !b.empty(); ++i)
            b[position()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        break;
    case 1:  // cut anywhere
        b.resize(pick(b.size() + 1));
        break;
    case 2: {  // a 16- or 32-bit field set to an extreme value, in either byte order
        const std::size_t at = position();
        const std::uint32_t v = extreme_values[pick(std::size(extreme_values))];
        const int width = rng() % 2 == 0 ? 4 : 2;
        const bool big = rng() % 2 == 0;
        for (int i = 0; i < width && at + i < b.size(); ++i)
            b[at + i] = static_cast<std::uint8_t>(v >> (8 * (big ? width - 1 - i : i)));
        break;
    }
    case 3: {  // a stretch removed
        const std::size_t at = pick(b.size());
        const std::size_t n = std::min(b.size() - at, pick(512) + 1);
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
    }
    case 4: {  // a stretch of the file copied over another place: structures repeated or pointing back
        const std::size_t from = pick(b.size());
        const std::size_t to = pick(b.size());
        const std::size_t n = std::min({b.size() - from, b.size() - to, pick(256) + 1});
        std::copy_n(seed.begin() + static_cast<std::ptrdiff_t>(from), n, b.begin() + static_cast<std::ptrdiff_t>(to));
        break;
    }
    default: {  // random bytes inserted
        const std::size_t at = pick(b.size() + 1);
        const Bytes8 noise = random_bytes(pick(64) + 1, rng());
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), noise.begin(), noise.end());
        break;
    }
    }
    return b;
}

bool measure_safely(CarveKind kind, const Bytes8& bytes)
{
    MemSource source{bytes};
    Window window{source, 0, bytes.size()};
    Reader reader{window};
    const auto measured = measure(kind, reader);
    if (!measured) return false;
    EXPECT_LE(measured->length, bytes.size());
    EXPECT_GT(measured->length, 0u);
    EXPECT_FALSE(measured->extension.empty());
    return true;
}

TEST(MeasureFuzz, MutatedRealFilesFailCleanly)
{
    std::map<CarveKind, std::vector<const Bytes8*>> seeds;
    for (const Sample& s : samples()) {
        if (s.bytes.size() <= largest_seed) seeds[s.kind].push_back(&s.bytes);
    }
    const Bytes8 builder_jpeg = jpeg_file();
    seeds[CarveKind::Jpeg].push_back(&builder_jpeg);

    std::mt19937 rng(20261216);
    for (auto& [kind, list] : seeds) {
        SCOPED_TRACE(static_cast<int>(kind));
        ASSERT_FALSE(list.empty());
        int recognised = 0;
        for (int i = 0; i < mutations_per_kind; ++i) {
            const Bytes8 bytes = mutate(*list[static_cast<std::size_t>(i) % list.size()], rng);
            recognised += measure_safely(kind, bytes) ? 1 : 0;
            // The kind the mutated head now announces, when it differs.
            if (bytes.size() >= 16) {
                const auto announced = identify(std::span{bytes}.first(16));
                if (announced && *announced != kind) measure_safely(*announced, bytes);
            }
        }
        // Many mutations touch bytes no rule reads: the rules still recognise those.
        EXPECT_GT(recognised, 0);
    }
}

}  // namespace
}  // namespace qv
