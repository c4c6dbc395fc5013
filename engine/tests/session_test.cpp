/*
 * Pins down the rules for progress reports, cancellation and bad arguments. The Watched tests
 * drive a wrapper over an all-zero source read by read, with a callback that logs each report and
 * can answer false. The session tests use the C interface, where a failed or cancelled scan still
 * yields a session: it is asked for its outcome and then freed.
 */
#include "qv_engine.h"
#include "scan.h"
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

namespace qv {
namespace {

using test::TempDir;
using test::ZeroSource;

struct Reports {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    // How many reports are answered true before the first false. SIZE_MAX means no refusal in
    // practice; 0 refuses the first report, since record counts the call before it compares (1 <=
    // 0 is false).
    std::size_t answer_false_at = SIZE_MAX;
};

bool record(void* user, std::uint64_t done, std::uint64_t total)
{
    auto* r = static_cast<Reports*>(user);
    r->calls.emplace_back(done, total);
    return r->calls.size() <= r->answer_false_at;
}

TEST(Watched, StepFollowsTheSize)
{
    struct Case {
        std::uint64_t size, step;
    };
    // These values fit size / 256 held between 1 byte and 32 MiB: 100 / 256 is 0 and becomes 1, 1
    // GiB gives 4 MiB, and 16 GiB would give 64 MiB but stays at 32 MiB.
    const Case cases[] = {{100, 1}, {255, 1}, {1ull << 30, 4ull << 20}, {8ull << 30, 32ull << 20}, {16ull << 30, 32ull << 20}};
    for (const Case& c : cases) {
        ZeroSource source{c.size};
        EXPECT_EQ(Watched(source, nullptr, nullptr).step(), c.step) << c.size;
    }
}

TEST(Watched, ReportsOnlyForwardMovementBySteps)
{
    // 1 GiB has a step of 4 MiB. Progress is measured where a read ends, so after the report at 5
    // MiB the next is due at 9 MiB.
    ZeroSource source{1ull << 30};
    Reports reports;
    Watched watched{source, record, &reports};
    std::vector<std::uint8_t> buffer(4096);
    const std::uint64_t mib = 1 << 20;
    ASSERT_TRUE(watched.read_at(5 * mib - 4096, buffer).has_value());  // ends at 5 MiB: reports
    ASSERT_TRUE(watched.read_at(3 * mib - 4096, buffer).has_value());  // backwards: no report
    ASSERT_TRUE(watched.read_at(9 * mib - 4097, buffer).has_value());  // one byte short of a step: no report
    ASSERT_TRUE(watched.read_at(9 * mib - 4096, buffer).has_value());  // a whole step beyond: reports
    ASSERT_EQ(reports.calls.size(), 2u);
    EXPECT_EQ(reports.calls[0], std::make_pair(5 * mib, std::uint64_t{1} << 30));
    EXPECT_EQ(reports.calls[1].first, 9 * mib);

    // A failed read reports nothing.
    EXPECT_FALSE(watched.read_at((1ull << 30) - 10, buffer).has_value());
    // That read would have ended far more than a step past 9 MiB, so counting it would have added
    // a third report.
    EXPECT_EQ(reports.calls.size(), 2u);
}

TEST(Watched, CancellationFailsEveryLaterReadWithoutTouchingTheDevice)
{
    ZeroSource source{1ull << 30};
    Reports reports;
    reports.answer_false_at = 0;
    Watched watched{source, record, &reports};
    // 8 MiB is more than the 4 MiB step, so the first read is sure to cause a report. The refusal
    // makes that very read fail, although the source has already filled the buffer.
    std::vector<std::uint8_t> buffer(8 << 20);
    const auto first = watched.read_at(0, buffer);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().text(), "operation interrupted");
    EXPECT_TRUE(watched.cancelled());
    const std::uint64_t reads_at_cancel = source.reads;
    EXPECT_FALSE(watched.read_sector(0).has_value());
    // Ten bytes near the start are too few to cause a report, yet the read fails: the refusal
    // holds without asking the callback again.
    EXPECT_FALSE(watched.read_at(100, std::span<std::uint8_t>(buffer).first(10)).has_value());
    EXPECT_EQ(source.reads, reads_at_cancel);
}

std::string take(char* document)
{
    std::string out = document == nullptr ? "<null>" : document;
    qv_string_free(document);
    return out;
}

// The count includes . and .. and the descriptor opendir itself holds. That surplus is the same
// each time, so only the difference between two counts has meaning.
int open_descriptors()
{
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dir != nullptr && ::readdir(dir) != nullptr) ++count;
    if (dir != nullptr) ::closedir(dir);
    return count;
}

TEST(Session, Outcomes)
{
    EXPECT_EQ(take(qv_session_files(nullptr)), "{\"ok\":false,\"error\":\"no session\"}");
    qv_session_free(nullptr);

    // A bad descriptor still gives a session, which carries the error and has to be freed like one
    // from a good scan.
    QvSession* negative = qv_scan_fd(-1, nullptr, nullptr);
    ASSERT_NE(negative, nullptr);
    EXPECT_EQ(take(qv_session_files(negative)), "{\"ok\":false,\"error\":\"invalid descriptor\"}");
    EXPECT_EQ(take(qv_session_save(negative, 0, "/tmp")), "{\"ok\":false,\"error\":\"no such file in this scan\"}");
    qv_session_free(negative);

    // A folder opens, but its sector 0 cannot be read: the scan fails as a whole,
    // and keeps answering the same failure.
    TempDir dir;
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    QvSession* failed = qv_scan_fd(folder, nullptr, nullptr);
    ::close(folder);
    const std::string failure = take(qv_session_files(failed));
    EXPECT_EQ(failure, "{\"ok\":false,\"error\":\"Is a directory (os error 21)\"}");
    EXPECT_EQ(take(qv_session_files(failed)), failure);
    qv_session_free(failed);

    EXPECT_EQ(take(qv_session_save(nullptr, 0, "/tmp")), "{\"ok\":false,\"error\":\"missing argument\"}");
    std::uint8_t byte = 0;
    EXPECT_EQ(qv_session_read(nullptr, 0, 0, &byte, 1), -1);
}

TEST(Session, CancelledAtTheFirstReportKeepsItsDescriptorUntilFreed)
{
    TempDir dir;
    const std::string image = dir.file("blank.img");
    test::run("truncate -s 64M " + image);
    const int before = open_descriptors();
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Reports reports;
    reports.answer_false_at = 0;
    QvSession* session = qv_scan_fd(fd, record, &reports);
    ::close(fd);
    EXPECT_EQ(reports.calls.size(), 1u);
    EXPECT_EQ(take(qv_session_files(session)), "{\"ok\":true,\"cancelled\":true,\"files\":[]}");
    EXPECT_EQ(take(qv_session_save(session, 0, dir.path().c_str())), "{\"ok\":false,\"error\":\"no such file in this scan\"}");
    // before was counted ahead of the open, and fd is closed by now, so a session that merely
    // borrowed fd would show no surplus.
    EXPECT_EQ(open_descriptors(), before + 1) << "the session keeps its own duplicate";
    qv_session_free(session);
    EXPECT_EQ(open_descriptors(), before);
}

TEST(Session, InvalidDestinationArguments)
{
    TempDir dir;
    const std::string image = dir.file("blank.img");
    test::run("truncate -s 1M " + image);
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    QvSession* session = qv_scan_fd(fd, nullptr, nullptr);
    ::close(fd);
    EXPECT_EQ(take(qv_session_files(session)), "{\"ok\":true,\"cancelled\":false,\"files\":[]}");
    EXPECT_EQ(take(qv_session_save(session, 0, nullptr)), "{\"ok\":false,\"error\":\"missing argument\"}");
    // The byte 0xFF occurs nowhere in UTF-8. Index 0 does not exist either, so this answer shows
    // that the destination is checked before the index.
    EXPECT_EQ(take(qv_session_save(session, 0, "/tmp/\xFF")), "{\"ok\":false,\"error\":\"destination path is not valid UTF-8\"}");
    EXPECT_EQ(take(qv_session_save(session, 0, "/tmp")), "{\"ok\":false,\"error\":\"no such file in this scan\"}");
    std::uint8_t byte = 0;
    EXPECT_EQ(qv_session_read(session, 0, 0, &byte, 1), -1) << "no such file";
    EXPECT_EQ(qv_session_read(session, 0, 0, nullptr, 1), -1);
    qv_session_free(session);
}

}  // namespace
}  // namespace qv
