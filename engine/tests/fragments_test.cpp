// Files written in pieces on real file systems, their metadata then lost:
// the carver must put every piece back in its place, byte for byte.
#include "carve.h"
#include "exfat.h"
#include "scan.h"
#include "support.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <set>

#include <unistd.h>

namespace qv {
namespace {

using test::read_file;
using test::run;
using test::TempDir;
using test::write_file;

// Reads and writes a few fields of an image file in place.
class ImageFile {
public:
    explicit ImageFile(const std::string& path) : m_file(path, std::ios::binary | std::ios::in | std::ios::out) {}
    std::uint64_t le(std::uint64_t at, int width)
    {
        std::array<char, 8> b{};
        m_file.seekg(static_cast<std::streamoff>(at));
        m_file.read(b.data(), width);
        std::uint64_t v = 0;
        for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[static_cast<std::size_t>(i)]);
        return v;
    }
    void put(std::uint64_t at, const std::vector<char>& bytes)
    {
        m_file.seekp(static_cast<std::streamoff>(at));
        m_file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

private:
    std::fstream m_file;
};

// The FSInfo hint of the next free cluster set to "unknown", so that the
// next file is given the lowest free clusters, as a camera does on a card
// with holes.
void forget_next_free(const std::string& image)
{
    ImageFile file{image};
    file.put(file.le(48, 2) * 512 + 492, {'\xFF', '\xFF', '\xFF', '\xFF'});
}

// Both FATs and the root folder's first cluster cleared, as a card whose
// table was wiped.
void wipe_fat_and_root(const std::string& image)
{
    ImageFile file{image};
    const std::uint64_t bps = file.le(11, 2);
    const std::uint64_t cluster = bps * file.le(13, 1);
    const std::uint64_t fat_start = file.le(14, 2) * bps;
    const std::uint64_t fats = file.le(16, 1) * file.le(36, 4) * bps;
    const std::uint64_t root = fat_start + fats + (file.le(44, 4) - 2) * cluster;
    file.put(fat_start, std::vector<char>(fats, 0));
    file.put(root, std::vector<char>(cluster, 0));
}

// The photos: different encoders, sizes, samplings, with and without
// restart markers.
std::map<std::string, std::vector<std::uint8_t>> make_photos(const TempDir& dir)
{
    const std::string cd = "cd '" + dir.path().string() + "' && ";
    run(cd + "convert -size 640x480 -seed 3 plasma:fractal -quality 90 p1.jpg"
             " && convert -size 800x600 -seed 4 plasma:fractal -quality 85 p2.jpg"
             " && convert -size 500x375 -seed 5 plasma:fractal -sampling-factor 1x1 -quality 95 p3.jpg"
             " && convert -size 600x400 -seed 6 plasma:fractal -colorspace gray p4.jpg"
             " && convert -size 720x540 -seed 7 plasma:fractal ppm:- | cjpeg -restart 1 -quality 92 > p5.jpg"
             " && convert -size 640x480 -seed 8 plasma:fractal ppm:- | cjpeg -restart 3B -quality 80 > p6.jpg"
             " && convert -size 900x700 -seed 9 plasma:fractal -quality 88 p7.jpg"
             " && convert -size 400x300 -seed 10 plasma:fractal -quality 75 p8.jpg"
             " && ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480 -frames:v 1 -q:v 3 p9.jpg"
             " && ffmpeg -v error -y -f lavfi -i mandelbrot=size=480x360 -frames:v 1 -q:v 2 p10.jpg"
             " && convert -size 700x500 -seed 11 plasma:fractal -quality 93 p11.jpg");
    std::map<std::string, std::vector<std::uint8_t>> photos;
    for (int i = 1; i <= 11; ++i) {
        const std::string name = "p" + std::to_string(i) + ".jpg";
        photos[name] = read_file(dir.file(name));
    }
    return photos;
}

// The contents found under _carved/jpg, as saving writes them.
std::set<std::vector<std::uint8_t>> carved_photos(const std::string& image, std::vector<FoundFile>* joined = nullptr)
{
    auto source = FileSource::open(image);
    EXPECT_TRUE(source.has_value());
    if (!source.has_value()) return {};
    auto found = scan_source(*source);
    EXPECT_TRUE(found.has_value());
    if (!found.has_value()) return {};
    std::set<std::vector<std::uint8_t>> out;
    for (const FoundFile& f : *found) {
        if (f.path.rfind("_carved/jpg/", 0) != 0) continue;
        out.insert(test::content(*source, f));
        if (joined != nullptr && f.extents.size() > 1) joined->push_back(f);
    }
    return out;
}

// A photo cut at a 512-byte boundary with other bytes between its pieces,
// carved raw: joined only when every block decodes to the end, and no
// hostile content makes the search crash or run away.
TEST(Fragments, JoinsOnlyWhatDecodesToTheEnd)
{
    TempDir dir;
    run("cd '" + dir.path().string() + "' && convert -size 320x240 -seed 12 plasma:fractal -quality 90 a.jpg"
        " && convert -size 320x240 -seed 13 plasma:fractal -interlace JPEG p.jpg");
    const std::vector<std::uint8_t> photo = read_file(dir.file("a.jpg"));
    const std::vector<std::uint8_t> progressive = read_file(dir.file("p.jpg"));
    const std::size_t cut = photo.size() / 2 / 512 * 512;
    const auto piece = [](const std::vector<std::uint8_t>& v, std::size_t from, std::size_t to) {
        return std::vector<std::uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(from),
                                         v.begin() + static_cast<std::ptrdiff_t>(to));
    };
    const auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
        std::vector<std::uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        out.resize((out.size() + 511) / 512 * 512 + 8192, 0);
        return out;
    };
    std::vector<std::uint8_t> overfull = photo;
    // The first DHT's code counts made impossible: 255 codes of length 1.
    for (std::size_t i = 2; i + 5 < overfull.size(); ++i) {
        if (overfull[i] == 0xFF && overfull[i + 1] == 0xC4) {
            overfull[i + 5] = 255;
            break;
        }
    }
    const std::vector<std::uint8_t> noise = test::random_bytes(4096, 7);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> disk;
        bool joined;
    };
    const Case cases[] = {
        {"noise between the pieces", join({piece(photo, 0, cut), noise, piece(photo, cut, photo.size())}), true},
        {"second piece missing", join({piece(photo, 0, cut), noise}), false},
        {"second piece cut short", join({piece(photo, 0, cut), noise, piece(photo, cut, photo.size() - 700)}), false},
        {"pieces the wrong way round", join({piece(photo, cut, photo.size()), noise, piece(photo, 0, cut), noise}), false},
        {"impossible Huffman table", join({piece(overfull, 0, cut), noise, piece(overfull, cut, overfull.size())}), false},
        {"progressive",
         join({piece(progressive, 0, progressive.size() / 1024 * 512), noise,
               piece(progressive, progressive.size() / 1024 * 512, progressive.size())}),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemSource source{c.disk};
        const std::vector<FoundFile> files = carve_raw(source, 0, source.size());
        std::size_t exact = 0;
        for (const FoundFile& f : files) {
            if (f.extents.size() < 2) continue;
            EXPECT_EQ(f.quality, Quality::good);
            exact += test::content(source, f) == photo;
            EXPECT_TRUE(test::content(source, f) == photo) << f.path;
        }
        EXPECT_EQ(exact, c.joined ? 1u : 0u);
    }
}

TEST(Fragments, PhotosWrittenInPiecesOnAWipedFat32Card)
{
    TempDir dir;
    const auto photos = make_photos(dir);
    // Each step writes files in order; "-" deletes the files of the step
    // before, after which the next file goes into the lowest free clusters.
    // A holder stands in for the first part of a photo, so that the photo
    // itself later fills its hole and goes on after what was written next.
    struct Layout {
        const char* name;
        int sectors_per_cluster;
        int megabytes;
        // photo split by holders of the given fractions, whole photos between
        std::vector<std::pair<std::string, std::vector<double>>> split;
        std::vector<std::string> whole_between;
        std::string lone;  // only its first half written
    };
    const Layout layouts[] = {
        {"512-byte clusters",
         1,
         40,
         {{"p1.jpg", {0.5}}, {"p2.jpg", {0.3}}, {"p5.jpg", {0.6}}, {"p9.jpg", {0.45}}},
         {"p3.jpg", "p4.jpg", "p6.jpg", "p10.jpg"},
         "p11.jpg"},
        {"2 KiB clusters, three pieces",
         4,
         140,
         {{"p7.jpg", {0.3, 0.4}}, {"p6.jpg", {0.5}}, {"p4.jpg", {0.7}}, {"p11.jpg", {0.2, 0.3}}},
         {"p8.jpg", "p1.jpg", "p10.jpg", "p3.jpg"},
         "p2.jpg"},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const std::string image = dir.file("card.img");
        std::filesystem::remove(image);
        run("truncate -s " + std::to_string(layout.megabytes) + "M '" + image + "' && mkfs.vfat -F 32 -s "
            + std::to_string(layout.sectors_per_cluster) + " '" + image + "' >/dev/null");
        std::set<std::vector<std::uint8_t>> planted;
        for (std::size_t i = 0; i < layout.split.size(); ++i) {
            const auto& [name, fractions] = layout.split[i];
            const std::vector<std::uint8_t>& photo = photos.at(name);
            planted.insert(photo);
            // Holders for the photo's pieces but the last, each followed
            // by a whole photo (the same one again after the first: only
            // the holes matter).
            std::vector<std::string> holders;
            double done = 0;
            for (std::size_t k = 0; k < fractions.size(); ++k) {
                const auto from = static_cast<std::size_t>(done * static_cast<double>(photo.size()));
                done += fractions[k];
                const auto to = static_cast<std::size_t>(done * static_cast<double>(photo.size()));
                const std::string holder = "H" + std::to_string(i) + std::to_string(k) + ".BIN";
                write_file(dir.file(holder), std::vector<std::uint8_t>(photo.begin() + static_cast<std::ptrdiff_t>(from),
                                                                       photo.begin() + static_cast<std::ptrdiff_t>(to)));
                holders.push_back(holder);
                const std::string& between = layout.whole_between[i];
                planted.insert(photos.at(between));
                run("cd '" + dir.path().string() + "' && mcopy -i '" + image + "' " + holder + " ::" + holder + " && mcopy -i '"
                    + image + "' " + between + " ::W" + std::to_string(i) + std::to_string(k) + ".JPG");
            }
            for (const std::string& holder : holders) run("mdel -i '" + image + "' ::" + holder);
            forget_next_free(image);
            run("cd '" + dir.path().string() + "' && mcopy -i '" + image + "' " + name + " ::P" + std::to_string(i) + ".JPG");
        }
        // A photo whose second half was never written: nothing may be made of it.
        const std::vector<std::uint8_t>& lone = photos.at(layout.lone);
        write_file(dir.file("HALF.BIN"),
                   std::vector<std::uint8_t>(lone.begin(), lone.begin() + static_cast<std::ptrdiff_t>(lone.size() / 2)));
        run("cd '" + dir.path().string() + "' && mcopy -i '" + image + "' HALF.BIN ::HALF.BIN");
        wipe_fat_and_root(image);

        std::vector<FoundFile> joined;
        const auto found = carved_photos(image, &joined);
        std::size_t exact = 0;
        for (const auto& photo : planted) exact += found.count(photo);
        EXPECT_EQ(exact, planted.size()) << "found exact " << exact << " of " << planted.size();
        // No carved photo is anything but a planted one.
        for (const auto& f : found) EXPECT_EQ(planted.count(f), 1u) << f.size();
        EXPECT_FALSE(joined.empty());
        for (const FoundFile& f : joined) EXPECT_EQ(f.quality, Quality::good) << f.path;
    }
}

// Two videos and two ZIP archives written in alternation, a few clusters at
// a time, so that each pair interleaves; then deleted, which clears their
// chains. While the archives stay, the videos' clusters are the free ones in
// order from their first; once everything is gone nothing tells the pieces
// apart, and no placement may then be graded good unless its bytes are right.
TEST(Fragments, DeletedExFatFilesWrittenInAlternation)
{
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices and FUSE mounts need root";
    TempDir dir;
    const std::string cd = "cd '" + dir.path().string() + "' && ";
    run(cd + "ffmpeg -v error -y -f lavfi -i testsrc=duration=2:size=320x240:rate=25 -c:v mpeg4 -q:v 5 v1.mp4"
             " && ffmpeg -v error -y -f lavfi -i testsrc2=duration=2:size=320x240:rate=25 -c:v mpeg4 -q:v 4 v2.mp4"
             " && head -c 300000 /dev/urandom > r1.bin && head -c 200000 /dev/urandom > r2.bin"
             " && zip -q -0 z1.zip r1.bin && zip -q -0 z2.zip r2.bin");
    const std::string image = dir.file("card.img");
    run("truncate -s 64M '" + image + "' && mkfs.exfat -c 4K '" + image + "' >/dev/null");
    std::map<std::string, std::vector<std::uint8_t>> planted;
    for (const char* name : {"v1.mp4", "v2.mp4", "z1.zip", "z2.zip"}) planted[name] = read_file(dir.file(name));
    {
        test::FuseMount card{image, "TZ=UTC mount.exfat-fuse", dir.file("mnt")};
        ASSERT_TRUE(card.mounted());
        constexpr std::size_t chunk = 32768;
        for (const auto& [a, b] : {std::pair{"v1.mp4", "z1.zip"}, std::pair{"v2.mp4", "z2.zip"}}) {
            std::ofstream fa(card.path(a), std::ios::binary);
            std::ofstream fb(card.path(b), std::ios::binary);
            const auto& da = planted[a];
            const auto& db = planted[b];
            for (std::size_t at = 0; at < std::max(da.size(), db.size()); at += chunk) {
                // Each piece is on the volume before the other file's next one.
                for (auto [out, data] : {std::pair{&fa, &da}, std::pair{&fb, &db}}) {
                    if (at >= data->size()) continue;
                    out->write(reinterpret_cast<const char*>(data->data() + at),
                               static_cast<std::streamsize>(std::min(chunk, data->size() - at)));
                    out->flush();
                    run("sync '" + card.path(out == &fa ? a : b) + "'");
                }
            }
        }
    }
    struct Step {
        const char* name;
        std::vector<std::string> deleted;
        std::size_t exact_good;  // of the deleted files: found byte-exact and graded good
    };
    const Step steps[] = {
        {"videos deleted, archives kept", {"v1.mp4", "v2.mp4"}, 2},
        {"everything deleted", {"z1.zip", "z2.zip"}, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        {
            test::FuseMount card{image, "TZ=UTC mount.exfat-fuse", dir.file("mnt")};
            ASSERT_TRUE(card.mounted());
            for (const std::string& name : step.deleted) std::filesystem::remove(card.path(name));
        }
        auto source = FileSource::open(image);
        ASSERT_TRUE(source.has_value());
        const auto found = scan_source(*source);
        ASSERT_TRUE(found.has_value());
        std::size_t exact_good = 0;
        for (const FoundFile& f : *found) {
            if (f.origin == Origin::carved) continue;
            const std::vector<std::uint8_t> bytes = test::content(*source, f);
            const auto it = planted.find(f.path);
            const bool exact = it != planted.end() && bytes == it->second;
            // Good means the bytes are right.
            if (f.quality == Quality::good) {
                EXPECT_TRUE(exact) << f.path;
            }
            exact_good += exact && f.quality == Quality::good;
        }
        EXPECT_EQ(exact_good, step.exact_good);
    }
}

}  // namespace
}  // namespace qv
