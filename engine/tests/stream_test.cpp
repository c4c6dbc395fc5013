/*
 * Checks that a scan can be followed and steered while it runs, on 2 GiB volumes holding deleted
 * files. One test gives scan_source a feed that logs each batch with the bytes read so far, then
 * shows that names came early and that settled files add up to the listing. The other scans on a
 * second thread while the test thread pauses, resumes or cancels through a control and polls for
 * files. Mounting the exFAT and NTFS volumes needs root.
 */
#include "feed.h"
#include "qv_engine.h"
#include "scan.h"
#include "support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

namespace qv {
namespace {

using test::TempDir;

// A 2 GiB sparse card image, whole disk, with photos and notes written and
// some deleted: the walk finds the deleted names in the volume's first
// megabytes, while the sweep of free space (the carving pass) runs through
// the whole 2 GiB. FAT32 is filled through mtools, the others through their
// FUSE drivers on a loop device.
struct Card {
    const char* name;
    const char* mkfs;
    const char* mount;  // null: mtools
};

// The files are written and partly deleted before the path is returned, so the caller gets a
// finished image. keep.jpg is written before the deletions; written later, it could take over the
// freed clusters.
std::string make_card(const TempDir& dir, const Card& card = {"FAT32", "mkfs.fat -F 32 -n CARD", nullptr})
{
    const std::string image = dir.file("card.img");
    const std::string files = dir.file("files");
    test::run("truncate -s 2G " + image + " && " + card.mkfs + " " + image);
    test::run("mkdir -p " + files + " && cd " + files
              + " && convert -size 320x240 gradient:red-blue a.jpg && convert -size 200x100 gradient:green-white b.png"
              + " && python3 -c \"import random; random.seed(7); open('notes.txt','w').write(''.join(random.choice('abc ') for _ in range(30000)))\"");
    if (card.mount == nullptr) {
        const std::string m = " -i " + image + " ";
        test::run("mmd" + m + "::/DCIM && mcopy" + m + files + "/a.jpg " + files + "/b.png ::/DCIM/ && mcopy" + m + files
                  + "/notes.txt ::/ && mcopy" + m + files + "/a.jpg ::/keep.jpg && mdel" + m
                  + "::/DCIM/a.jpg ::/DCIM/b.png ::/notes.txt");
        return image;
    }
    test::FuseMount mount(image, card.mount, dir.file("mnt"));
    if (!mount.mounted()) {
        ADD_FAILURE() << "cannot mount the " << card.name << " image";
        return image;
    }
    const std::string at = mount.path("");
    // sync comes before rm so that the contents reach the image while the files still exist. A
    // driver might otherwise drop data it had not yet written.
    test::run("cd '" + at + "' && mkdir DCIM && cp " + files + "/a.jpg " + files + "/b.png DCIM/ && cp " + files
              + "/notes.txt . && cp " + files + "/a.jpg keep.jpg && sync && rm DCIM/a.jpg DCIM/b.png notes.txt");
    // mount is destroyed on return, which unmounts the volume before the caller opens the image.
    return image;
}

// Counts the bytes read through it: where a volume's metadata lies differs
// between file systems, but the sweep of its free space reads nearly all of it.
class Counted final : public BlockSource {
public:
    explicit Counted(BlockSource& source) : m_source(source) {}
    std::uint64_t size() const override { return m_source.size(); }
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) override
    {
        bytes += out.size();
        return m_source.read_at(offset, out);
    }
    std::uint64_t bytes = 0;

private:
    BlockSource& m_source;
};

struct Batch {
    bool named = false;
    std::uint64_t read = 0;  // bytes read when it came
    std::vector<FoundFile> files;
};

// Batches stay in order of arrival, stamped with the byte counter at that moment. The files are
// copied because a span owns nothing. The counted source must outlive the recorder.
class Recorder final : public ScanFeed {
public:
    explicit Recorder(const Counted& source) : m_source(source) {}
    void named(std::span<const FoundFile> files) override
    {
        batches.push_back({true, m_source.bytes, {files.begin(), files.end()}});
    }
    void settled(std::span<const FoundFile> files) override
    {
        batches.push_back({false, m_source.bytes, {files.begin(), files.end()}});
    }
    std::vector<Batch> batches;

private:
    const Counted& m_source;
};

// The ASSERT macros return from this helper alone, so a failure with one card does not keep the
// next from running.
void expect_names_first(const Card& card)
{
    TempDir dir;
    const std::string image = make_card(dir, card);
    auto source = FileSource::from_borrowed_fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(source.has_value());
    Counted counted{*source};
    Recorder recorder{counted};
    const auto listing = scan_source(counted, nullptr, &recorder);
    ASSERT_TRUE(listing.has_value());

    ASSERT_FALSE(recorder.batches.empty());
    const Batch& first = recorder.batches.front();
    ASSERT_TRUE(first.named);
    // The limit is 64 MiB out of 2 GiB. The total of over 1 GiB checked next shows that the sweep
    // did run; without it, early names would prove nothing.
    EXPECT_LT(first.read, std::uint64_t{64} << 20) << "the names came after the free space was read";
    EXPECT_GT(counted.bytes, std::uint64_t{1} << 30);
    // The walk's names are those of the listing's metadata results.
    std::vector<std::string> names;
    for (const FoundFile& file : first.files) names.push_back(file.path);
    std::sort(names.begin(), names.end());
    std::vector<std::string> listed;
    for (const FoundFile& file : *listing) {
        if (file.origin != Origin::carved) listed.push_back(file.path);
    }
    // These are the deleted a.jpg, b.png and notes.txt; keep.jpg still exists and is not among
    // them.
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(names, listed);

    std::vector<FoundFile> settled;
    for (const Batch& batch : recorder.batches) {
        if (!batch.named) settled.insert(settled.end(), batch.files.begin(), batch.files.end());
    }
    // A stable sort keeps files with equal paths in the order they settled. Comparing as JSON then
    // covers every field written there, not just the paths.
    std::stable_sort(settled.begin(), settled.end(), [](const FoundFile& a, const FoundFile& b) { return a.path < b.path; });
    EXPECT_EQ(files_json(settled), files_json(*listing));
    EXPECT_GE(listing->size(), 3u);
}

TEST(Streaming, NamesComeBeforeTheCarvingPassAndSettledFilesMakeTheListing)
{
    const Card cards[] = {{"FAT32", "mkfs.fat -F 32 -n CARD", nullptr},
                          {"exFAT", "mkfs.exfat -L CARD", "TZ=UTC mount.exfat-fuse"},
                          {"NTFS", "mkntfs -q -F -Q -L CARD", "ntfs-3g"}};
    for (const Card& card : cards) {
        SCOPED_TRACE(card.name);
        expect_names_first(card);
    }
}

// The listing's items without their numbers, one string each, sorted: a
// stream numbers its items in its own order.
std::vector<std::string> items_of(const std::string& arrays)
{
    // Each item's opening and number become a newline and a brace, so
    // {"index":0,"a":1},{"index":1,"b":2} turns into two pieces that each start at a newline. JSON
    // escapes newlines inside strings, so the mark cannot occur within an item.
    const std::string plain = std::regex_replace(arrays, std::regex("\\{\"index\":[0-9]+,"), "\n{");
    std::vector<std::string> items;
    std::size_t at = 0;
    while ((at = plain.find("\n{", at)) != std::string::npos) {
        const std::size_t end = plain.find("\n{", at + 1);
        // The piece runs up to the next mark and may end in the comma between items. The loop
        // below strips it back to the closing brace, so {"a":1}, becomes {"a":1}.
        std::string item = plain.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        while (!item.empty() && item.back() != '}') item.pop_back();
        items.push_back(item);
        at = at + 1;
    }
    std::sort(items.begin(), items.end());
    return items;
}

std::string take(char* document)
{
    std::string out = document == nullptr ? "<null>" : document;
    qv_string_free(document);
    return out;
}

// The text between "key":[ and the matching ] of a document whose items hold
// no arrays.
std::string array_of(const std::string& document, const std::string& key)
{
    const std::string open = "\"" + key + "\":[";
    const std::size_t start = document.find(open);
    if (start == std::string::npos) return {};
    const std::size_t first = start + open.size();
    return document.substr(first, document.find(']', first) - first);
}

// The scanning thread writes the two atomics while the test thread reads them. control and
// pause_at are plain because they are set before that thread starts.
struct Watch {
    std::atomic<int> reports{0};
    std::atomic<bool> paused_at_report{false};
    QvScanControl* control = nullptr;
    int pause_at = -1;  // the report that pauses the scan from its own thread
};

bool on_report(void* user, std::uint64_t, std::uint64_t)
{
    auto* run = static_cast<Watch*>(user);
    const int n = ++run->reports;
    if (n == run->pause_at) {
        qv_control_pause(run->control);
        // Set after the pause is requested: a test thread that sees the flag knows the pause is
        // already in force and that the report count was raised earlier still.
        run->paused_at_report = true;
    }
    return true;
}

TEST(Streaming, PausedAndResumedOrCancelledThroughTheControl)
{
    TempDir dir;
    const std::string image = make_card(dir);
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    QvSession* plain = qv_scan_fd(fd, nullptr, nullptr);
    const std::string expected = take(qv_session_files(plain));
    qv_session_free(plain);
    ASSERT_NE(expected.find("\"cancelled\":false"), std::string::npos);

    enum class Hold {
        none,
        before_start,
        at_a_report,
        cancel_while_paused
    };
    struct Case {
        const char* name;
        Hold hold;
    };
    const Case cases[] = {{"uninterrupted", Hold::none},
                          {"paused before the first read", Hold::before_start},
                          {"paused by its own thread mid-way", Hold::at_a_report},
                          {"cancelled while paused", Hold::cancel_while_paused}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Watch run;
        run.control = qv_control_new();
        ASSERT_NE(run.control, nullptr);
        // With a step of 2 GiB / 256 = 8 MiB, the twentieth report comes at least 19 * 8 = 152 MiB
        // after the first, so the scan is truly under way.
        if (c.hold == Hold::at_a_report) run.pause_at = 20;
        // Pausing before the thread exists holds the scan at its first read, so no report arrives
        // and nothing has been found yet.
        if (c.hold == Hold::before_start || c.hold == Hold::cancel_while_paused) qv_control_pause(run.control);
        std::atomic<QvSession*> session{nullptr};
        std::thread scan([&] { session = qv_scan_fd_controlled(fd, on_report, &run, run.control); });

        std::string streamed;
        const auto collect = [&] {
            const std::string batch = take(qv_control_take_found(run.control));
            const std::string files = array_of(batch, "files");
            // The batches come without brackets, so commas join them: A then B gives A,B. Each
            // file must be handed out just once, or the comparison with the listing fails.
            if (!files.empty()) streamed += (streamed.empty() ? "" : ",") + files;
        };
        if (c.hold != Hold::none) {
            // Once paused, the scanning thread is held before its next read,
            // so nothing moves however long the pause lasts.
            while (c.hold == Hold::at_a_report && !run.paused_at_report)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const int reports = run.reports;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(run.reports, reports);
            EXPECT_EQ(session.load(), nullptr);
            if (c.hold == Hold::cancel_while_paused)
                qv_control_cancel(run.control);
            else
                qv_control_resume(run.control);
        }
        // No resume follows the cancel, so leaving this loop shows that cancelling also wakes a
        // paused scan.
        while (session.load() == nullptr) {
            collect();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        scan.join();
        // Files that settled after the last poll are still waiting in the control; without this
        // call the end of the stream would be lost.
        collect();
        const std::string listing = take(qv_session_files(session));
        if (c.hold == Hold::cancel_while_paused) {
            EXPECT_EQ(listing, "{\"ok\":true,\"cancelled\":true,\"files\":[]}");
        } else {
            EXPECT_EQ(listing, expected);
            EXPECT_EQ(items_of(streamed), items_of(array_of(listing, "files")));
        }
        qv_session_free(session);
        qv_control_free(run.control);
    }
    ::close(fd);
    EXPECT_EQ(take(qv_control_take_found(nullptr)), "{\"ok\":false,\"error\":\"no control\"}");
}

}  // namespace
}  // namespace qv
