// Volumes whose metadata claims far more than the volume can hold: the scan
// finishes within a stated memory bound, the real file is still found, and
// the listing stores no more bytes than twice the image.
#include "hostile_images.h"
#include "scan.h"
#include "support.h"

#include <cstdlib>
#include <functional>

namespace qv {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool under_address_sanitizer = true;
#else
constexpr bool under_address_sanitizer = false;
#endif

// The most a whole `qv-engine scan` of one of these images may hold at once.
constexpr long peak_bound_kib = 128 * 1024;

struct ChildScan {
    bool ok = false;
    long peak_kib = -1;  // the child's maximum resident set
    std::string listing;
};

// `qv-engine scan --peak`, which reports the peak memory of its own process.
ChildScan scan_in_child(const std::string& image, const std::string& out)
{
    ChildScan result;
    const std::string err = out + ".err";
    result.ok = std::system((std::string(QV_ENGINE_TOOL) + " scan --peak '" + image + "' >'" + out + "' 2>'" + err + "'").c_str())
             == 0;
    const std::vector<std::uint8_t> listing = test::read_file(out);
    result.listing.assign(listing.begin(), listing.end());
    const std::vector<std::uint8_t> note = test::read_file(err);
    const std::string text(note.begin(), note.end());
    const auto at = text.find("peak ");
    result.peak_kib = at == std::string::npos ? -1 : std::atol(text.c_str() + at + 5);
    return result;
}

std::uint64_t stored_bytes(const std::vector<FoundFile>& files)
{
    std::uint64_t total = 0;
    for (const FoundFile& f : files) {
        for (const Extent& e : f.extents) {
            if (e.offset != Extent::no_data) total += e.length;
        }
    }
    return total;
}

TEST(BoundedScan, HostileVolumesStayWithinBounds)
{
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* real;
        bool budget_reached;  // the listing says the volume was partly only carved
    };
    const Case cases[] = {
        {"FAT32, 2,000 records claiming the free clusters", [](const std::string& p) { test::write_hostile_fat(p, 2000, false); },
         test::hostile_real_fat, false},
        {"FAT32, 20,000 records and lost folders in every free cluster",
         [](const std::string& p) { test::write_hostile_fat(p, 20000, true); }, test::hostile_real_fat, true},
        {"NTFS, stray records of hundreds of runs", [](const std::string& p) { test::write_hostile_ntfs(p); },
         test::hostile_real_ntfs, true},
        {"exFAT, a folder of 860,000 entries", [](const std::string& p) { test::write_hostile_exfat(p, 860000); },
         test::hostile_real_exfat, true},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = dir.file("hostile.img");
        c.make(image);
        const ChildScan child = scan_in_child(image, dir.file("listing.json"));
        ASSERT_TRUE(child.ok) << child.listing.substr(0, 200);
        EXPECT_GT(child.peak_kib, 0);
        // AddressSanitizer keeps freed memory in quarantine and adds its
        // shadow, so a peak there says nothing about the scan's own.
        if (!under_address_sanitizer) {
            EXPECT_LT(child.peak_kib, peak_bound_kib);
        }
        EXPECT_NE(child.listing.find(std::string("\"path\":\"") + c.real + "\""), std::string::npos);
        EXPECT_EQ(child.listing.find("\"reason\":\"budget\"") != std::string::npos, c.budget_reached);

        auto source = FileSource::open(image);
        ASSERT_TRUE(source.has_value());
        const auto files = scan_source(*source);
        ASSERT_TRUE(files.has_value());
        EXPECT_LE(stored_bytes(*files), 2 * source->size());
        const auto real = std::find_if(files->begin(), files->end(), [&](const FoundFile& f) { return f.path == c.real; });
        ASSERT_NE(real, files->end());
        EXPECT_EQ(real->quality, Quality::good);
    }
}

// Serves an image, but runs out of memory on every large read, as a scan
// would when a big buffer cannot be had.
class StarvedSource final : public BlockSource {
public:
    explicit StarvedSource(std::vector<std::uint8_t> bytes) : m_source(std::move(bytes)) {}
    std::uint64_t size() const override { return m_source.size(); }
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) override
    {
        if (out.size() >= (1u << 20)) throw std::bad_alloc();
        return m_source.read_at(offset, out);
    }

private:
    MemSource m_source;
};

TEST(BoundedScan, RunningOutOfMemoryKeepsWhatWasFound)
{
    // The walk finds the deleted file; the heap sweep's first large read fails.
    test::ExFatImage image{12, 2048};
    image.root_set(1, test::ExFatSet{"kept.txt"}.at(10, 100).contiguous().gone());
    StarvedSource source{image.bytes()};
    std::vector<VolumeNote> notes;
    const auto files = scan_source(source, &notes);
    ASSERT_TRUE(files.has_value());
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ(files->front().path, "kept.txt");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes.front().shortfall, Shortfall::memory);
}

}  // namespace
}  // namespace qv
