// carve_bench: the single-thread rate of raw carving over a 1 GiB image held
// in the page cache, beside `cat` of the same file. The image mixes zeros,
// random bytes and well-formed files of the carved kinds, and is generated
// once into a cache folder (default ./carve-bench-cache).
//
//   carve_bench [CACHE_FOLDER]
#include "carve.h"
#include "device.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t image_size = 1ull << 30;
constexpr int repeats = 3;

std::uint32_t crc32(const std::uint8_t* p, std::size_t n)
{
    static std::uint32_t table[256];
    if (table[1] == 0) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    }
    std::uint32_t c = 0xFFFFFFFF;
    for (std::size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

void be(Bytes& out, std::uint64_t v, int width)
{
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void le(Bytes& out, std::uint64_t v, int width)
{
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void text(Bytes& out, const std::string& t) { out.insert(out.end(), t.begin(), t.end()); }

class Generator {
public:
    explicit Generator(std::uint32_t seed) : m_rng(seed) {}
    std::uint64_t below(std::uint64_t n) { return m_rng() % n; }
    void noise(Bytes& out, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(m_rng()));
    }

    // Entropy-coded data as an encoder writes it: FF is always stuffed, and
    // restart markers come at intervals.
    Bytes jpeg(std::size_t size)
    {
        Bytes out{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10};
        text(out, "JFIF");
        out.insert(out.end(), 10, 0);
        for (std::uint8_t m : {0xDB, 0xC0, 0xC4, 0xDA}) {
            out.push_back(0xFF);
            out.push_back(m);
            be(out, 20, 2);
            out.insert(out.end(), 18, 0x21);
        }
        std::uint8_t restart = 0;
        while (out.size() < size) {
            const std::uint8_t b = static_cast<std::uint8_t>(m_rng());
            out.push_back(b);
            if (b == 0xFF) out.push_back(0x00);
            if (out.size() % 8192 == 0) {
                out.push_back(0xFF);
                out.push_back(static_cast<std::uint8_t>(0xD0 + (restart++ & 7)));
            }
        }
        out.push_back(0xFF);
        out.push_back(0xD9);
        return out;
    }

    Bytes png(std::size_t size)
    {
        Bytes out{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        const auto chunk = [&](const std::string& type, std::size_t n) {
            be(out, n, 4);
            const std::size_t start = out.size();
            text(out, type);
            noise(out, n);
            be(out, crc32(out.data() + start, n + 4), 4);
        };
        chunk("IHDR", 13);
        while (out.size() < size) chunk("IDAT", 65536);
        chunk("IEND", 0);
        return out;
    }

    Bytes pdf(std::size_t size)
    {
        Bytes out;
        text(out, "%PDF-1.7\n1 0 obj\n<< /Length 0 >>\nstream\n");
        while (out.size() < size) {
            // Compressed streams: binary, with the odd percent sign.
            const std::uint8_t b = static_cast<std::uint8_t>(m_rng());
            out.push_back(b == '%' ? '#' : b);
        }
        const std::size_t xref = out.size();
        text(out, "\nendstream\nendobj\nxref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 1 >>\nstartxref\n");
        text(out, std::to_string(xref) + "\n%%EOF\n");
        return out;
    }

    Bytes mp4(std::size_t size)
    {
        Bytes out;
        be(out, 24, 4);
        text(out, "ftypisom");
        be(out, 0, 4);
        text(out, "isommp41");
        be(out, 8 + 200, 4);
        text(out, "moov");
        out.insert(out.end(), 200, 0);
        be(out, size, 4);
        text(out, "mdat");
        noise(out, size - 8);
        return out;
    }

    // A stored ZIP of one member.
    Bytes zip(std::size_t size)
    {
        Bytes data;
        noise(data, size);
        Bytes out;
        text(out, "PK\x03\x04");
        le(out, 20, 2);
        le(out, 0, 2);
        le(out, 0, 2);
        le(out, 0, 4);
        le(out, crc32(data.data(), data.size()), 4);
        le(out, data.size(), 4);
        le(out, data.size(), 4);
        le(out, 8, 2);
        le(out, 0, 2);
        text(out, "data.bin");
        out.insert(out.end(), data.begin(), data.end());
        const std::size_t directory = out.size();
        text(out, "PK\x01\x02");
        le(out, 20, 2);
        le(out, 20, 2);
        out.insert(out.end(), 12, 0);
        le(out, data.size(), 4);
        le(out, data.size(), 4);
        le(out, 8, 2);
        out.insert(out.end(), 12, 0);
        le(out, 0, 4);
        text(out, "data.bin");
        const std::size_t directory_size = out.size() - directory;
        text(out, "PK\x05\x06");
        le(out, 0, 4);
        le(out, 1, 2);
        le(out, 1, 2);
        le(out, directory_size, 4);
        le(out, directory, 4);
        le(out, 0, 2);
        return out;
    }

private:
    std::mt19937 m_rng;
};

bool generate(const std::string& path)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    Generator g{20261216};
    std::uint64_t written = 0;
    std::uint64_t files = 0;
    while (written < image_size) {
        Bytes piece;
        const std::uint64_t kind = g.below(10);
        const std::size_t size = static_cast<std::size_t>(256 * 1024 + g.below(3 * 1024 * 1024));
        switch (kind) {
        case 0: piece = g.jpeg(size); break;
        case 1: piece = g.jpeg(size / 4); break;
        case 2: piece = g.png(size); break;
        case 3: piece = g.pdf(size); break;
        case 4: piece = g.mp4(size); break;
        case 5: piece = g.zip(size); break;
        case 6: g.noise(piece, size); break;  // unrecognised content
        default: piece.assign(size, 0); break;  // never-written space
        }
        files += kind < 6 ? 1 : 0;
        // Files start at 4 KiB boundaries, as on a file system.
        piece.resize((piece.size() + 4095) / 4096 * 4096, 0);
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), image_size - written));
        out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
        written += n;
    }
    std::printf("generated %s: %llu files among zeros and noise\n", path.c_str(), static_cast<unsigned long long>(files));
    return static_cast<bool>(out);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const std::filesystem::path folder = argc > 1 ? argv[1] : "carve-bench-cache";
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "mixed-1g.img").string();
    std::error_code ignored;
    if (std::filesystem::file_size(path, ignored) != image_size && !generate(path)) {
        std::fprintf(stderr, "carve_bench: cannot write %s\n", path.c_str());
        return 1;
    }
    const std::string cat = "cat '" + path + "' > /dev/null";
    if (std::system(cat.c_str()) != 0) return 1;  // into the page cache

    double best_cat = 1e9;
    double best_carve = 1e9;
    std::size_t found = 0;
    for (int i = 0; i < repeats; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (std::system(cat.c_str()) != 0) return 1;
        best_cat = std::min(best_cat, seconds_since(start));

        auto source = qv::FileSource::open(path);
        if (!source.has_value()) {
            std::fprintf(stderr, "carve_bench: %s: %s\n", path.c_str(), source.error().text().c_str());
            return 1;
        }
        start = std::chrono::steady_clock::now();
        found = qv::carve_raw(*source, 0, source->size()).size();
        best_carve = std::min(best_carve, seconds_since(start));
    }
    const double mb = static_cast<double>(image_size) / 1e6;
    std::printf("image      %s (%.0f MB, page-cached)\n", path.c_str(), mb);
    std::printf("cat        %8.0f MB/s\n", mb / best_cat);
    std::printf("carve_raw  %8.0f MB/s  (%zu files, single thread, best of %d)\n", mb / best_carve, found, repeats);
    return 0;
}
