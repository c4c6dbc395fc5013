/*
 * Copies failing disks to image files and checks the image, the saved map of copied, bad and
 * untried ranges, and the reads that were made. Disks in memory stand behind a read callback that
 * returns a byte count, or -1 with errno, and can fail, shorten or hang; TimedRead may sit between
 * the callback and the imager. Later tests go through the command line, within this process or as
 * the built program on loop devices. The image descriptor is opened and closed by the test, and a
 * map saved by one run can be the start of the next.
 */
#include "DiskImager.h"
#include "Headless.h"
#include "ImageJob.h"
#include "Support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorvik {
namespace {

// Bytes from position up to, but not including, position + size.
struct Range {
    std::uint64_t position;
    std::uint64_t size;
};

// Ranges that only touch do not overlap: a read of 0x200 bytes at 0 misses a range at 0x200, since
// 0x200 < 0 + 0x200 is false.
bool overlaps(std::uint64_t a, std::uint64_t aLength, const Range& r) { return a < r.position + r.size && r.position < a + aLength; }

// A disk in memory whose chosen ranges fail every read that touches them,
// as a real one fails a whole request for one bad sector. Ranges in
// `flaky` fail only their first read. With `shortReads`, a read that
// reaches a bad range returns what lies before it, as the kernel may.
// Every read is written down.
struct FailingDisk {
    // The whole content; its size is also the size of the disk.
    QByteArray bytes;
    QList<Range> bad;
    QList<Range> flaky;
    // Holds each request as it was asked for, failed ones and ones past the end included, so tests
    // can count reads and look for repeats.
    QList<Range> reads;
    bool shortReads = false;

    // The callback refers to this object, so the disk must stay in place for as long as any copy
    // of the callback is used. Nothing is locked: with a reading thread, look at the lists only
    // after that thread has ended.
    DiskImager::Read reader()
    {
        return [this](char* buffer, std::size_t length, std::uint64_t offset) -> long long {
            reads.append({offset, length});
            // As with pread, zero means the end of the disk and is not an error.
            if (offset >= static_cast<std::uint64_t>(bytes.size())) return 0;
            for (const Range& r : bad) {
                if (!overlaps(offset, length, r)) continue;
                // A read of 0x10000 bytes at 0x200000 with a bad range at 0x208000 is cut to
                // 0x8000 bytes. The loop goes on with the shorter length, so the nearest bad range
                // decides. With nothing good before the bad range, the read fails.
                if (shortReads && r.position > offset) length = r.position - offset;
                else return errno = EIO, -1;
            }
            for (Range& r : flaky)
                if (overlaps(offset, length, r)) {
                    // An empty range no longer matches a read that starts at its position, so the
                    // next try from there succeeds.
                    r.size = 0;
                    return errno = EIO, -1;
                }
            // A read across the end of the disk returns only what is left.
            const auto n = std::min<std::uint64_t>(length, static_cast<std::uint64_t>(bytes.size()) - offset);
            std::memcpy(buffer, bytes.constData() + offset, n);
            return static_cast<long long>(n);
        };
    }
};

// The fixed seed gives the same bytes on every run. The buffer is filled in whole 32-bit words, so
// size should be a multiple of 4; up to three bytes at the end would otherwise stay uninitialized.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(28);
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

// A file that cannot be opened reads as empty, which then fails the comparison with the expected
// content.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Keeps the order of the map, so results can be compared with a list sorted by position.
QList<RescueMap::Block> blocksWith(const RescueMap& map, char status)
{
    QList<RescueMap::Block> out;
    for (const auto& b : map.blocks())
        if (b.status == status) out.append(b);
    return out;
}

// Small reads keep the passes visible on a small disk.
DiskImager::Settings smallSettings()
{
    DiskImager::Settings s;
    // A 4 MiB disk takes 64 reads of 64 KiB, the number that the healthy case below counts.
    s.largeRead = 64 << 10;
    s.firstSkip = 8 << 10;
    s.largestSkip = 256 << 10;
    return s;
}

// Only the end of a map may be left out, and it then counts as untried. Gaps, overlaps and blocks
// past the disk make the whole map invalid, because no status could be trusted for those bytes.
TEST(RescueMap, ReadsWhatCopiersWriteAndRefusesWhatCannotBe)
{
    struct Case {
        const char* name;
        QByteArray text;
        bool ok;
        QList<RescueMap::Block> blocks;
    };
    // 12288 bytes. In the first case the listed blocks end at 0x1200, so 0x1E00 untried bytes are
    // added to reach 0x3000; in the second, 4096 + 8192 fills the disk exactly.
    const std::uint64_t size = 0x3000;
    const QList<Case> cases = {
        {"comments, old two-field position line, short map",
         "# a map\n0x1000 ?\n#  pos size status\n0x0 0x1000 +\n0x1000 0x200 -\n", true,
         {{0, 0x1000, '+'}, {0x1000, 0x200, '-'}, {0x1200, 0x1E00, '?'}}},
        {"decimal numbers, pass, foreign phase", "0 F 4\n0 4096 /\n4096 8192 *\n", true, {{0, 0x1000, '/'}, {0x1000, 0x2000, '*'}}},
        {"equal neighbours merge", "0 + 1\n0 0x1000 +\n0x1000 0x2000 +\n", true, {{0, 0x3000, '+'}}},
        {"a gap", "0 ? 1\n0 0x1000 +\n0x1200 0x100 -\n", false, {}},
        {"an overlap", "0 ? 1\n0 0x1000 +\n0x800 0x100 -\n", false, {}},
        {"past the disk", "0 ? 1\n0 0x4000 +\n", false, {}},
        {"an unknown status", "0 ? 1\n0 0x1000 x\n", false, {}},
        {"an empty block", "0 ? 1\n0 0 +\n", false, {}},
        {"no position line", "# nothing\n", false, {}},
        {"garbage numbers", "0 ? 1\n0xZZ 0x10 +\n", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto map = RescueMap::parse(c.text, size);
        ASSERT_EQ(map.has_value(), c.ok);
        // A refused map holds no value, so nothing below may look into it.
        if (!c.ok) continue;
        EXPECT_EQ(map->blocks(), c.blocks);
        // What is written reads back the same.
        const auto again = RescueMap::parse(map->text(), size);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->blocks(), c.blocks);
    }
}

TEST(DiskImager, GoodRangesExactBadRangesZeroAndMapped)
{
    struct Case {
        const char* name;
        QList<Range> bad;
        QList<Range> flaky;
        bool shortReads = false;
    };
    // The bad ranges are whole 512-byte sectors, sorted and apart from each other, so each one
    // matches exactly one block of the finished map. The range at 0x10FE00 ends at 0x110400 and so
    // crosses the 64 KiB boundary at 0x110000; the one at 0x3FFE00 ends with the disk.
    const QList<Case> cases = {
        {"healthy", {}, {}},
        {"one sector", {{0x100200, 0x200}}, {}},
        {"across a large read's edge, and the last sector", {{0x10FE00, 0x600}, {0x3FFE00, 0x200}}, {}},
        {"a dying stretch and scattered sectors", {{0x200000, 0x40000}, {0x250000, 0x200}, {0x251000, 0x400}}, {}},
        {"short reads before bad sectors", {{0x208000, 0x400}, {0x2A0200, 0x20000}}, {}, true},
        {"a sector that fails once", {{0x0, 0x200}}, {{0x300000, 0x200}}},
    };
    // Read in place, and on the reading thread that reads ahead.
    for (const Case& c : cases)
    for (const bool threaded : {false, true}) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(threaded ? "threaded" : "in place");
        QTemporaryDir dir;
        FailingDisk disk{randomBytes(4 << 20), c.bad, c.flaky, {}, c.shortReads};
        const QString imagePath = dir.filePath("copy.img");
        const int image = ::open(QFile::encodeName(imagePath).constData(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(image, 0);
        // The wait limit is far longer than a read from memory takes, so the threaded runs must
        // give the same results as the others.
        auto timed = threaded ? std::make_unique<TimedRead>(disk.reader(), 60'000, 3) : nullptr;
        auto imager = timed ? std::make_unique<DiskImager>(*timed, image, RescueMap(disk.bytes.size()), dir.filePath("copy.map"), smallSettings())
                            : std::make_unique<DiskImager>(disk.reader(), image, RescueMap(disk.bytes.size()), dir.filePath("copy.map"), smallSettings());
        // With an empty progress callback nothing asks the copy to stop, so it runs to its end.
        const auto result = imager->run({});
        timed.reset();  // its thread has ended: the reads it made can be looked at
        ::close(image);
        ASSERT_TRUE(result.has_value()) << result.error().toStdString();
        EXPECT_FALSE(result->stopped);

        QByteArray expected = disk.bytes;
        std::uint64_t badBytes = 0;
        QList<RescueMap::Block> expectedBad;
        // The flaky range is left out of the expected losses: its sector has to be recovered by a
        // later try.
        for (const Range& r : c.bad) {
            expected.replace(static_cast<qsizetype>(r.position), static_cast<qsizetype>(r.size), QByteArray(r.size, '\0'));
            expectedBad.append({r.position, r.size, '-'});
            badBytes += r.size;
        }
        // Compared as a plain bool so that a failure does not print megabytes. Equality also needs
        // the full length, even where the last sector is bad and was never copied.
        EXPECT_TRUE(fileBytes(imagePath) == expected) << "good bytes exact, bad ones zero";
        const auto saved = RescueMap::parse(fileBytes(dir.filePath("copy.map")), disk.bytes.size());
        ASSERT_TRUE(saved.has_value());
        // Failed large reads must have been narrowed down to the exact sectors, with no good
        // neighbour given up.
        EXPECT_EQ(blocksWith(*saved, '-'), expectedBad);
        EXPECT_EQ(saved->bytes('+'), disk.bytes.size() - badBytes);
        EXPECT_EQ(saved->phase, '+');
        EXPECT_EQ(result->last.bad, badBytes);
        if (c.bad.isEmpty()) {
            EXPECT_EQ(saved->blocks().size(), 1);
            // 4 MiB / 64 KiB = 64. A repeated read, or one past the end of the disk, would raise
            // the count, and reading ahead must not either.
            EXPECT_EQ(disk.reads.size(), 64) << "a healthy disk is read once, in large reads";
        }
    }
}

// Stopped halfway, the copy goes on from its map and never reads again what
// the map calls copied.
TEST(DiskImager, ResumesFromTheMapWithoutRereadingCopiedRanges)
{
    QTemporaryDir dir;
    // One bad range lies in each half, so both the interrupted run and the resumed one meet a
    // failure.
    FailingDisk disk{randomBytes(4 << 20), {{0x80000, 0x1000}, {0x300400, 0x200}}, {}, {}};
    const QString imagePath = dir.filePath("copy.img");
    const QString mapPath = dir.filePath("copy.map");
    const int image = ::open(QFile::encodeName(imagePath).constData(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(image, 0);
    {
        DiskImager first(disk.reader(), image, RescueMap(disk.bytes.size()), mapPath, smallSettings());
        // Returning false asks the copy to stop, here once the position reaches 2 MiB of the 4
        // MiB.
        const auto stopped = first.run([](const DiskImager::Progress& p) { return p.position < p.total / 2; });
        ASSERT_TRUE(stopped.has_value());
        EXPECT_TRUE(stopped->stopped);
    }
    // Taken from the file and not from the first imager, because a resumed copy has nothing but
    // what was saved.
    const auto half = RescueMap::parse(fileBytes(mapPath), disk.bytes.size());
    ASSERT_TRUE(half.has_value());
    const QList<RescueMap::Block> copied = blocksWith(*half, '+');
    ASSERT_FALSE(copied.isEmpty());
    EXPECT_GT(half->bytes('?'), 0u) << "stopped before the end";

    // From here the list holds only the reads of the second run.
    disk.reads.clear();
    // The same image is used without being truncated; what the first run wrote must still be there
    // at the end, since it is not read again.
    DiskImager second(disk.reader(), image, *half, mapPath, smallSettings());
    const auto finished = second.run({});
    ::close(image);
    ASSERT_TRUE(finished.has_value());
    EXPECT_FALSE(finished->stopped);
    for (const Range& read : disk.reads)
        for (const auto& b : copied)
            ASSERT_FALSE(overlaps(read.position, read.size, {b.position, b.size}))
                << "reread 0x" << std::hex << read.position << " copied before";

    QByteArray expected = disk.bytes;
    for (const Range& r : disk.bad) expected.replace(static_cast<qsizetype>(r.position), static_cast<qsizetype>(r.size), QByteArray(r.size, '\0'));
    EXPECT_TRUE(fileBytes(imagePath) == expected);
    const auto done = RescueMap::parse(fileBytes(mapPath), disk.bytes.size());
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(blocksWith(*done, '-'), (QList<RescueMap::Block>{{0x80000, 0x1000, '-'}, {0x300400, 0x200, '-'}}));
}

// A disk whose reads of one range never return until the test lets them go.
struct HangingDisk {
    // Guards free and calls, which are used from the reading threads and from the test.
    std::mutex mutex;
    std::condition_variable released;
    bool free = false;
    // What is counted is up to the callback: all reads in the next test, only the hanging ones in
    // the cancel test.
    int calls = 0;

    void release()
    {
        {
            // Set under the lock so that a reader between checking the flag and going to sleep
            // cannot miss the wake-up.
            const std::lock_guard lock(mutex);
            free = true;
        }
        released.notify_all();
    }
};

// Reads that do not return are given up on, the copy goes on around them,
// and after enough of them the disk is taken as gone.
TEST(DiskImager, ReadsThatNeverReturnAreGivenUpOn)
{
    QTemporaryDir dir;
    FailingDisk source{randomBytes(1 << 20), {}, {}, {}};
    const Range hung{0x40200, 0x400};
    // Shared because a read that was given up on stays blocked on its own thread and still needs
    // the mutex after the copy has moved on.
    auto hanging = std::make_shared<HangingDisk>();
    DiskImager::Read plain = source.reader();
    // A hanging read touches neither the buffer nor the source, even once it is let go: it ends
    // with EIO. Only reads elsewhere go on to the source, after the lock is dropped.
    const auto read = [hanging, plain, hung](char* buffer, std::size_t length, std::uint64_t offset) -> long long {
        std::unique_lock lock(hanging->mutex);
        ++hanging->calls;
        if (overlaps(offset, length, hung)) {
            hanging->released.wait(lock, [&] { return hanging->free; });
            return errno = EIO, -1;
        }
        lock.unlock();
        return plain(buffer, length, offset);
    };
    {
        // A short wait, but up to 100 reads may be lost, so that narrowing down the hung range
        // does not make the disk count as gone. Both TimedReads here are destroyed while reads
        // still hang, so their destructors cannot wait for those.
        TimedRead timed(read, 100, 100);
        const QString imagePath = dir.filePath("copy.img");
        const int image = ::open(QFile::encodeName(imagePath).constData(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(image, 0);
        // No map path is given, so the result is taken from the imager's own map below.
        DiskImager imager([&timed](char* b, std::size_t l, std::uint64_t o) { return timed(b, l, o); }, image,
                          RescueMap(source.bytes.size()), {}, smallSettings());
        const auto result = imager.run({});
        ::close(image);
        ASSERT_TRUE(result.has_value());
        // The hung range starts and ends inside a large read, yet exactly its two sectors are
        // marked bad.
        EXPECT_EQ(blocksWith(imager.map(), '-'), (QList<RescueMap::Block>{{hung.position, hung.size, '-'}}));
        QByteArray expected = source.bytes;
        expected.replace(hung.position, hung.size, QByteArray(hung.size, '\0'));
        EXPECT_TRUE(fileBytes(imagePath) == expected);
        EXPECT_FALSE(timed.gaveUp());

        // This one gives up on the disk after two lost reads, which the loop below provides.
        TimedRead soonGone(read, 50, 2);
        char buffer[512];
        for (int i = 0; i < 2; ++i) {
            // Cleared each time so that ETIMEDOUT is known to come from this read.
            errno = 0;
            EXPECT_EQ(soonGone(buffer, sizeof buffer, hung.position), -1);
            EXPECT_EQ(errno, ETIMEDOUT);
        }
        EXPECT_TRUE(soonGone.gaveUp());
        // Read under the lock because reading threads also change it. The next read is at offset
        // 0, outside the hung range, so it would succeed if it reached the callback; an unchanged
        // count shows that it does not.
        const int before = [&] { const std::lock_guard lock(hanging->mutex); return hanging->calls; }();
        EXPECT_EQ(soonGone(buffer, sizeof buffer, 0), -1) << "a gone disk is not read again";
        EXPECT_EQ(before, [&] { const std::lock_guard lock(hanging->mutex); return hanging->calls; }());
    }
    // The reads left behind end now, on their own threads.
    hanging->release();
}

// Cancelled while a read hangs, the copy stops at once with its map saved,
// and the range being read keeps its status: nothing was learnt about it.
TEST(DiskImager, ACancelEndsTheWaitForAHungRead)
{
    QTemporaryDir dir;
    FailingDisk source{randomBytes(1 << 20), {}, {}, {}};
    // Exactly one large read, the ninth: the eight before it cover 0 to 0x80000.
    const Range hung{0x80000, 0x10000};
    auto hanging = std::make_shared<HangingDisk>();
    DiskImager::Read plain = source.reader();
    const auto read = [hanging, plain, hung](char* buffer, std::size_t length, std::uint64_t offset) -> long long {
        std::unique_lock lock(hanging->mutex);
        if (overlaps(offset, length, hung)) {
            // Counted and announced under the lock, before waiting, so the canceller learns that a
            // read is really stuck. One condition variable serves both directions, hence
            // notify_all and a separate predicate for each waiter.
            ++hanging->calls;
            hanging->released.notify_all();
            hanging->released.wait(lock, [&] { return hanging->free; });
            return errno = EIO, -1;
        }
        lock.unlock();
        return plain(buffer, length, offset);
    };
    const QString imagePath = dir.filePath("copy.img");
    const QString mapPath = dir.filePath("copy.map");
    const int image = ::open(QFile::encodeName(imagePath).constData(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(image, 0);
    {
        // Long enough that only the cancel can end the wait.
        TimedRead timed(read, 600'000, 3);
        // Waits for the hang to begin, since an earlier cancel would not show that a waiting read
        // is interrupted. The lock is dropped before cancel is called.
        std::thread canceller([&] {
            std::unique_lock lock(hanging->mutex);
            hanging->released.wait(lock, [&] { return hanging->calls > 0; });
            lock.unlock();
            timed.cancel();
        });
        DiskImager imager(timed, image, RescueMap(source.bytes.size()), mapPath, smallSettings());
        const auto result = imager.run({});
        // The thread refers to timed and must end before timed does. The hung read is let go only
        // after run has returned, so the copy cannot have finished by waiting for it.
        canceller.join();
        hanging->release();
        ASSERT_TRUE(result.has_value());
        // A cancel is an ordinary result with stopped set, not an error, and it does not count as
        // losing the disk.
        EXPECT_TRUE(result->stopped);
        EXPECT_FALSE(timed.gaveUp());
    }
    ::close(image);
    const auto saved = RescueMap::parse(fileBytes(mapPath), source.bytes.size());
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->bytes('-') + saved->bytes('*') + saved->bytes('/'), 0u) << "the hung range is not called bad";
    // With the first 0x80000 bytes copied and nothing bad, the first untried block has to start
    // right at the hung range.
    EXPECT_EQ(saved->next(0, "?").position, hung.position) << "everything before it copied, it and the rest untried";
    EXPECT_EQ(saved->bytes('+'), hung.position);
    // Only the copied part is compared; the rest of the image was never filled.
    EXPECT_TRUE(fileBytes(imagePath).left(hung.position) == source.bytes.left(hung.position));
}

// A time left only while large reads sweep the disk at a steady rate; the
// later passes crawl over bad sectors for as long as they take.
TEST(ImagingRate, TimeLeftOnlyWhenTheRateMeansSomething)
{
    struct Case {
        const char* name;
        int pass;
        double seconds;  // of steady copying at 10 MB/s
        bool timeLeft;
    };
    const Case cases[] = {
        {"first pass, just started", 1, 1, false},
        {"first pass, steady", 1, 10, true},
        {"sector pass", 2, 10, false},
        {"retries", 3, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImagingRate rate;
        ImagingStatus status;
        // Half-second steps are exact in binary, so the last sample falls on c.seconds itself.
        for (double t = 0; t <= c.seconds; t += 0.5) {
            DiskImager::Progress p;
            p.total = 1'000'000'000;
            // After 10 seconds 100 MB of 1000 MB are copied; the 900 MB left at 10 MB/s make the
            // 90 seconds expected below.
            p.rescued = static_cast<std::uint64_t>(t * 10'000'000);
            p.untried = p.total - p.rescued;
            p.pass = c.pass;
            status = rate.record(p, t);
        }
        EXPECT_EQ(status.remaining.has_value(), c.timeLeft);
        // The text ends by saying that the time left is unknown exactly when no estimate is given.
        EXPECT_EQ(imagingProgressText(status).endsWith(QStringLiteral("남은 시간 알 수 없음")), !c.timeLeft)
            << imagingProgressText(status).toStdString();
        if (c.timeLeft) {
            EXPECT_NEAR(*status.remaining, 90, 10);
        }
    }
}

// Opens image files as the platform would; folders lie on whatever disks the
// test says.
class ImageServices final : public DiskServices {
public:
    // There is nothing to unmount for an image file, so this simply succeeds.
    Outcome<Done, QString> unmountAll(const QString&) override { return Done{}; }
    Outcome<int, QString> openReadOnly(const QString& name) override
    {
        // The name is used as a path as it stands. The caller owns the descriptor it gets.
        const int fd = ::open(QFile::encodeName(name).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return QStringLiteral("디스크를 열 수 없습니다");
        return fd;
    }
    // The same answer for any folder; empty unless a test fills folderDisks.
    QSet<QString> disksContaining(const QString&) override { return folderDisks; }
    QSet<QString> folderDisks;
};

struct JobRun {
    // Stays -1 when the arguments were not taken as a headless run, which none of the expected
    // codes equals.
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the command line in this process and catches what it prints. The temporary files are
// written by the run, rewound and read back here, and vanish when closed.
JobRun headless(DiskServices& services, const QStringList& arguments)
{
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Headless::Environment env{services, {}, out, err};
    JobRun r;
    r.code = Headless::runIfRequested(QStringList{"quorvik"} + arguments, env).value_or(-1);
    // The pairs carry pointers so that the bytes land in r and not in a copy.
    for (auto [stream, bytes] : {std::pair{out, &r.out}, std::pair{err, &r.err}}) {
        std::rewind(stream);
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) bytes->append(buffer, static_cast<qsizetype>(n));
        std::fclose(stream);
    }
    return r;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

TEST(DiskImager, CommandLineCopiesAnImageAndRefusesUnsafeDestinations)
{
    QTemporaryDir dir;
    const QString source = dir.filePath("card.img");
    const QByteArray bytes = randomBytes(3 << 20);
    ASSERT_TRUE(writeFile(source, bytes));
    ImageServices services;

    const JobRun copied = headless(services, {"--image", source, dir.filePath("copy.img"), "--map", dir.filePath("copy.map")});
    EXPECT_EQ(copied.code, 0) << copied.err.toStdString();
    // 3 << 20 = 3145728, which is the 0x00300000 in the map line below.
    EXPECT_EQ(copied.out, QByteArray("{\"size\":3145728,\"rescued\":3145728,\"bad\":0}\n"));
    EXPECT_TRUE(fileBytes(dir.filePath("copy.img")) == bytes);
    const QByteArray map = fileBytes(dir.filePath("copy.map"));
    EXPECT_TRUE(map.endsWith("\n0x00000000  0x00300000  +\n")) << map.toStdString();
    EXPECT_EQ(map.count("\n0x"), 2) << "the position line and one block";

    // JobRun again over a finished map: nothing left to read, same image.
    EXPECT_EQ(headless(services, {"--image", source, dir.filePath("copy.img"), "--map", dir.filePath("copy.map")}).code, 0);
    EXPECT_TRUE(fileBytes(dir.filePath("copy.img")) == bytes);

    ASSERT_TRUE(QFile::link(source, dir.filePath("link.img")));
    // From here every destination folder counts as lying on loop7. Only the case that copies loop7
    // itself is affected; the others name the source by its path.
    services.folderDisks = {"loop7"};
    ASSERT_TRUE(writeFile(dir.filePath("keep.txt"), "mine"));
    // A finished map without its image: accepting it would leave nothing to read and an image
    // without content.
    ASSERT_TRUE(writeFile(dir.filePath("orphan.map"), map));
    struct Case {
        const char* name;
        QStringList arguments;
        int code;
    };
    // The codes tell the refusals apart: 3 where the output would hit the source or its disk, 1
    // for other unusable destinations, 2 for wrong arguments.
    const QList<Case> cases = {
        {"onto the source itself", {"--image", source, source}, 3},
        {"the map onto the source", {"--image", source, dir.filePath("x.img"), "--map", source}, 3},
        {"through a link to the source", {"--image", source, dir.filePath("link.img")}, 3},
        {"onto the disk being copied", {"--image", "loop7", dir.filePath("z.img")}, 3},
        {"onto a device", {"--image", source, "/dev/null"}, 1},
        {"image and map the same file", {"--image", source, dir.filePath("y.img"), "--map", dir.filePath("y.img")}, 1},
        {"a map without its image", {"--image", source, dir.filePath("gone.img"), "--map", dir.filePath("orphan.map")}, 1},
        {"over a file without a map", {"--image", source, dir.filePath("keep.txt")}, 1},
        {"over a file with a new map", {"--image", source, dir.filePath("keep.txt"), "--map", dir.filePath("new.map")}, 1},
        {"no file", {"--image", source}, 2},
        {"a map without --image", {"--probe", source, "--map", dir.filePath("m")}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JobRun r = headless(services, c.arguments);
        EXPECT_EQ(r.code, c.code) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty());
    }
    // The refusals have to come before any file is created or truncated, so the existing files
    // keep their bytes and the new names do not appear.
    EXPECT_TRUE(fileBytes(source) == bytes) << "the source is never written";
    EXPECT_FALSE(QFile::exists(dir.filePath("gone.img")));
    EXPECT_EQ(fileBytes(dir.filePath("keep.txt")), "mine");
    EXPECT_FALSE(QFile::exists(dir.filePath("new.map")));
}

// A card with deleted files copied from a disk that fails inside one of
// them: the scan of the copy still finds the others whole.
TEST(DiskImager, TheScanOfAPartialImageFindsTheFilesOutsideTheBadRanges)
{
    QTemporaryDir dir;
    const QString card = dir.filePath("card.img");
    QProcess shell;
    // One sector per cluster gives this small card more than the 65525 clusters that FAT32 needs.
    // Deleting frees the directory entries and clusters but leaves the data, and the originals
    // outside the card serve for comparison.
    shell.start("sh", {"-c", QStringLiteral("cd '%1' && truncate -s 40M card.img && mkfs.vfat -F 32 -s 1 card.img >/dev/null"
                                            " && head -c 300000 /dev/urandom > alpha.bin && head -c 200000 /dev/urandom > bravo.bin"
                                            " && MTOOLS_SKIP_CHECK=1 mcopy -i card.img alpha.bin bravo.bin ::/"
                                            " && MTOOLS_SKIP_CHECK=1 mdel -i card.img ::/alpha.bin ::/bravo.bin")
                                 .arg(dir.path())});
    ASSERT_TRUE(shell.waitForFinished(60000) && shell.exitCode() == 0) << shell.readAllStandardError().toStdString();

    FailingDisk disk{fileBytes(card), {}, {}, {}};
    const QByteArray bravo = fileBytes(dir.filePath("bravo.bin"));
    // The content is random, so its first 4096 bytes are enough to find the file in the card.
    const qsizetype at = disk.bytes.indexOf(bravo.left(4096));
    ASSERT_GT(at, 0);
    // Starts 8192 bytes into the file, rounded down to a sector, and covers 16 sectors. All of it
    // lies within the 200000 bytes, so the other file is not touched.
    disk.bad = {{static_cast<std::uint64_t>(at + 8192) / 512 * 512, 0x2000}};

    const QString copy = dir.filePath("copy.img");
    const int image = ::open(QFile::encodeName(copy).constData(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(image, 0);
    DiskImager imager(disk.reader(), image, RescueMap(disk.bytes.size()), {}, {});
    const auto result = imager.run({});
    ::close(image);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->last.bad, 0x2000u);

    ImageServices services;
    const JobRun recovered = headless(services, {"--recover", copy, dir.filePath("saved")});
    EXPECT_EQ(recovered.code, 0) << recovered.err.toStdString();
    // A deleted short name has lost its first letter.
    EXPECT_TRUE(fileBytes(dir.filePath("saved/_lpha.bin")) == fileBytes(dir.filePath("alpha.bin")));
    const QByteArray damaged = fileBytes(dir.filePath("saved/_ravo.bin"));
    // The damaged file is still recovered at full length; only its content differs.
    ASSERT_EQ(damaged.size(), bravo.size());
    EXPECT_FALSE(damaged == bravo) << "the unreadable stretch is zeros";
}

// A real loop disk copied by the program, read around the page cache in the
// device's own blocks: byte-exact, one copied block.
TEST(DiskImager, TheProgramCopiesALoopDisk)
{
    if (!test::isRoot()) GTEST_SKIP() << "loop devices need root";
    // 24 MiB is 0x01800000, the length of the single copied block expected at the end.
    auto loop = test::LoopDisk::create(24, {{"c", 0, "vfat", "CARD"}});
    ASSERT_TRUE(loop->error().isEmpty()) << loop->error().toStdString();
    QTemporaryDir dir;
    QProcess program;
    program.start(QStringLiteral(QUORVIK_PROGRAM),
                  {"--image", loop->name(), dir.filePath("copy.img"), "--map", dir.filePath("copy.map"), "--no-unmount"});
    ASSERT_TRUE(program.waitForFinished(120000));
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    // The copy was read through the loop device, so it is compared with the file behind that
    // device.
    EXPECT_TRUE(fileBytes(dir.filePath("copy.img")) == fileBytes(loop->imagePath()));
    const QByteArray map = fileBytes(dir.filePath("copy.map"));
    EXPECT_TRUE(map.endsWith("\n0x00000000  0x01800000  +\n")) << map.toStdString();
}

// A device of 4096-byte blocks takes direct reads only in whole blocks.
TEST(DiskImager, TheProgramCopiesADiskOfLargeBlocks)
{
    if (!test::isRoot()) GTEST_SKIP() << "loop devices need root";
    QTemporaryDir dir;
    const QString backing = dir.filePath("disk.img");
    // 9 MiB is a whole number of 4096-byte blocks (2304), so no partial block is left at the end.
    ASSERT_TRUE(writeFile(backing, randomBytes(9 << 20)));
    QProcess attach;
    attach.start("losetup", {"--find", "--show", "--sector-size", "4096", backing});
    ASSERT_TRUE(attach.waitForFinished(30000) && attach.exitCode() == 0) << attach.readAllStandardError().toStdString();
    // losetup prints the path of the device it chose, followed by a newline.
    const QString device = QString::fromUtf8(attach.readAllStandardOutput()).trimmed();
    // Set up once the device exists, so that it is detached however the test ends, and before the
    // folder with its backing file is removed.
    const auto detach = qScopeGuard([&] { QProcess::execute("losetup", {"-d", device}); });
    QProcess program;
    // The program takes the bare device name, so only the part after the last slash is passed.
    program.start(QStringLiteral(QUORVIK_PROGRAM),
                  {"--image", device.section('/', -1), dir.filePath("copy.img"), "--map", dir.filePath("copy.map"), "--no-unmount"});
    ASSERT_TRUE(program.waitForFinished(120000));
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    EXPECT_TRUE(fileBytes(dir.filePath("copy.img")) == fileBytes(backing));
}

} // namespace
} // namespace quorvik
