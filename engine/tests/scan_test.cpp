/*
 * Checks what a scan finds and what a session saves, against images whose content is known. The
 * carving test lays photos at chosen offsets in memory and compares the resulting paths, which
 * encode those offsets; the progress test scans an all-zero disk. The session tests put a card on
 * disk and use the C interface: scan a descriptor, read the listing, save by index, free the
 * session. Photos are made on first use with the convert tool.
 */
#include "scan.h"
#include "qv_engine.h"
#include "support.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <thread>

namespace qv {
namespace {

using test::run;
using test::TempDir;

// A few real photos, made once per run.
const std::vector<std::vector<std::uint8_t>>& photos()
{
    // A static local is initialised once, even when threads race for it. Seeds 1 to 4 give four
    // different pictures, which the tests need to tell them apart.
    static const auto made = [] {
        static TempDir dir;
        std::vector<std::vector<std::uint8_t>> out;
        for (int i = 0; i < 4; ++i) {
            const std::string name = dir.file("p" + std::to_string(i) + ".jpg");
            run("convert -size 200x150 -seed " + std::to_string(i + 1) + " plasma:fractal -quality 85 " + name);
            out.push_back(test::read_file(name));
        }
        return out;
    }();
    return made;
}

// One line per file in the order given, so a single string comparison checks the count, the order,
// the paths and which files were carved.
std::string paths(const std::vector<FoundFile>& files)
{
    std::string out;
    for (const FoundFile& f : files) out += f.path + (f.origin == Origin::carved ? " carved\n" : "\n");
    return out;
}

// Zero padding keeps text order equal to numeric order for offsets under 2^48: 3 * 512 gives
// 000000000600 and 1 MiB gives 000000100000.
std::string hex12(std::uint64_t offset)
{
    char text[32];
    std::snprintf(text, sizeof text, "%012llx", static_cast<unsigned long long>(offset));
    return text;
}

TEST(ScanSource, VolumesWithoutAScannerAreCarved)
{
    const auto& p = photos();
    constexpr std::uint64_t mib = 1 << 20;

    // No table at all: the whole source is carved.
    test::ImageBuilder blank{4 * mib};
    blank.bytes_at(3 * 512, p[0]).bytes_at(mib, p[1]);
    MemSource blank_source = blank.build();
    auto whole = scan_source(blank_source);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(paths(*whole), "_carved/jpg/" + hex12(3 * 512) + ".jpg carved\n_carved/jpg/" + hex12(mib) + ".jpg carved\n");

    // A GPT disk is carved whole, whatever its partitions hold.
    test::ImageBuilder gpt{4 * mib};
    // The 0xEE entry covers sectors 1 to 8191 of the 8192 in 4 MiB. The FAT32 label at sector 2048
    // must not change the outcome: the photo at 2 MiB still comes out as carved.
    gpt.mbr_entry(0, 0xEE, 1, 8191).boot_label(2048, "FAT32").bytes_at(2 * mib, p[2]);
    MemSource gpt_source = gpt.build();
    auto gpt_files = scan_source(gpt_source);
    ASSERT_TRUE(gpt_files.has_value());
    EXPECT_EQ(paths(*gpt_files), "_carved/jpg/" + hex12(2 * mib) + ".jpg carved\n");

    // FAT16 and an unknown partition: each range carved, one list sorted by path;
    // the photo between the partitions is not looked at.
    test::ImageBuilder mbr{8 * mib};
    mbr.mbr_entry(0, 0x06, 2048, 2048).boot_label(2048, "FAT16").bytes_at(mib + 4096, p[3]);
    // 6144 sectors from sector 6144 span 3 MiB to 6 MiB, and the first partition ends at 2 MiB.
    // The photo written at 2 MiB + 512 therefore lies in neither and must be absent from the
    // result.
    mbr.mbr_entry(1, 0x83, 6144, 6144).bytes_at(3 * mib + 512, p[0]).bytes_at(5 * mib, p[2]);
    mbr.bytes_at(2 * mib + 512, p[1]);
    MemSource mbr_source = mbr.build();
    auto both = scan_source(mbr_source);
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(paths(*both), "_carved/jpg/" + hex12(mib + 4096) + ".jpg carved\n_carved/jpg/" + hex12(3 * mib + 512)
                                + ".jpg carved\n_carved/jpg/" + hex12(5 * mib) + ".jpg carved\n");

    // A FAT32 partition whose boot sector its scanner refuses is carved instead.
    test::ImageBuilder refused{4 * mib};
    // boot_label writes just the jump byte, the label and the signature, so fields such as bytes
    // per sector stay zero and describe no usable volume.
    refused.mbr_entry(0, 0x0C, 2048, 4096).boot_label(2048, "FAT32").bytes_at(2 * mib, p[1]);
    MemSource refused_source = refused.build();
    auto carved = scan_source(refused_source);
    ASSERT_TRUE(carved.has_value());
    EXPECT_EQ(paths(*carved), "_carved/jpg/" + hex12(2 * mib) + ".jpg carved\n");
}

struct Progress {
    std::vector<std::uint64_t> done;
    std::uint64_t total = 0;
    bool stop = false;
    std::uint64_t reads_at_stop = 0;
    test::ZeroSource* disk = nullptr;
};

// The read count is taken inside the callback, to be compared with the count once the scan has
// returned. disk is dereferenced when stop is set, so it must point to the scanned source by then.
bool note(void* user, std::uint64_t done, std::uint64_t total)
{
    auto* p = static_cast<Progress*>(user);
    p->done.push_back(done);
    p->total = total;
    if (p->stop) p->reads_at_stop = p->disk->reads;
    return !p->stop;
}

TEST(ScanSource, ProgressOnAGibibyte)
{
    constexpr std::uint64_t gib = 1ull << 30;
    test::ZeroSource disk{gib};
    Progress progress;
    progress.disk = &disk;
    Watched watched{disk, note, &progress};
    ASSERT_TRUE(scan_source(watched).has_value());
    ASSERT_FALSE(progress.done.empty());
    EXPECT_TRUE(std::is_sorted(progress.done.begin(), progress.done.end(), std::less_equal<>())
                && std::adjacent_find(progress.done.begin(), progress.done.end()) == progress.done.end())
        << "reports strictly increase";
    // The step for 1 GiB is 4 MiB, which makes 256 steps; one extra report is allowed. A remainder
    // shorter than a step goes unreported, so the last report may fall short of the end.
    EXPECT_LE(progress.done.size(), 257u);
    EXPECT_GE(progress.done.back(), gib - watched.step());
    EXPECT_EQ(progress.total, gib);

    test::ZeroSource cancelled_disk{gib};
    Progress cancel;
    cancel.stop = true;
    cancel.disk = &cancelled_disk;
    Watched cancelled{cancelled_disk, note, &cancel};
    (void)scan_source(cancelled);
    EXPECT_TRUE(cancelled.cancelled());
    EXPECT_EQ(cancel.done.size(), 1u);
    EXPECT_EQ(cancelled_disk.reads, cancel.reads_at_stop) << "no device read after the cancellation";

    test::ZeroSource silent_disk{gib};
    Watched silent{silent_disk, nullptr, nullptr};
    ASSERT_TRUE(scan_source(silent).has_value());
    EXPECT_GE(silent_disk.reads, gib / (4 << 20)) << "a null callback runs to the end";
}

std::string take(char* document)
{
    std::string out = document == nullptr ? "<null>" : document;
    qv_string_free(document);
    return out;
}

std::string listing_of(const std::string& image)
{
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    QvSession* session = qv_scan_fd(fd, nullptr, nullptr);
    ::close(fd);
    std::string listing = take(qv_session_files(session));
    qv_session_free(session);
    return listing;
}

// A raw card image with photos at sector offsets, made on disk.
std::string photo_card(const TempDir& dir, const std::string& name, std::uint32_t seed)
{
    test::ImageBuilder card{6 << 20};
    // The seed shifts the first photo by whole sectors: seed 2 starts at 2048 + 1024 = 3072, seed
    // 5 at 4608. Seeds that differ modulo 7 therefore give different offsets.
    std::uint64_t at = 2048 + (seed % 7) * 512;
    for (const auto& photo : photos()) {
        card.bytes_at(at, photo);
        // Rounding down keeps the next start on a sector and leaves 3585 to 4096 bytes of zeros
        // between photos. A 10000-byte photo advances by 14096 / 512 * 512 = 13824.
        at += (photo.size() + 4096) / 512 * 512;
    }
    const std::string path = dir.file(name);
    test::write_file(path, card.bytes());
    return path;
}

TEST(Session, SavesEverythingByteForByteAndNeverWritesTheSource)
{
    TempDir dir;
    const std::string image = photo_card(dir, "card.img", 1);
    const std::string before = run("sha256sum " + image);

    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    QvSession* session = qv_scan_fd(fd, nullptr, nullptr);
    ::close(fd);
    const std::string listing = take(qv_session_files(session));
    const std::string out = dir.file("out");
    std::map<std::vector<std::uint8_t>, int> saved;
    for (std::uint64_t i = 0; i < photos().size(); ++i) {
        const std::string answer = take(qv_session_save(session, i, out.c_str()));
        ASSERT_EQ(answer.rfind("{\"ok\":true,\"path\":\"" + out + "/_carved/jpg/", 0), 0u) << answer;
        // The opening {"ok":true,"path":" is 19 characters and the closing "} is 2, hence 21. What
        // remains is the path, provided it needed no JSON escapes.
        const std::string path = answer.substr(19, answer.size() - 21);
        // Counting by content leaves the order of the listing open. A photo that was damaged or
        // missed has no entry, and the lookup below then yields 0.
        ++saved[test::read_file(path)];
    }
    for (const auto& photo : photos()) EXPECT_EQ(saved[photo], 1) << "each photo saved once, byte for byte";

    // Saving again numbers the copies instead of overwriting.
    const std::string again = take(qv_session_save(session, 0, out.c_str()));
    EXPECT_NE(again.find(" (2).jpg\"}"), std::string::npos) << again;
    EXPECT_EQ(take(qv_session_save(session, photos().size(), out.c_str())),
              "{\"ok\":false,\"error\":\"no such file in this scan\"}");
    qv_session_free(session);

    EXPECT_EQ(run("sha256sum " + image), before);
    EXPECT_NE(listing.find("\"files\":[{\"index\":0,"), std::string::npos);
}

TEST(Session, ParallelScansMatchScansOneAtATime)
{
    TempDir dir;
    const std::string a = photo_card(dir, "a.img", 2);
    const std::string b = photo_card(dir, "b.img", 5);
    const std::string alone_a = listing_of(a);
    const std::string alone_b = listing_of(b);
    // The two listings must differ, or a mix-up between the parallel sessions would go unnoticed.
    ASSERT_NE(alone_a, alone_b);
    std::string together_a, together_b;
    std::thread first([&] { together_a = listing_of(a); });
    std::thread second([&] { together_b = listing_of(b); });
    first.join();
    second.join();
    EXPECT_EQ(together_a, alone_a);
    EXPECT_EQ(together_b, alone_b);
}

}  // namespace
}  // namespace qv
