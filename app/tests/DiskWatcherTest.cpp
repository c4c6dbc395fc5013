/*
 * Checks when a DiskWatcher takes a new snapshot and announces it with disksChanged. With
 * Sources::none a test is cut off from the system and reports changes itself through noteChange,
 * or shows that nothing happens without them. The other tests attach loop disks or mount volumes
 * and expect the watcher to notice. The waits use QTest::qWait, directly or through waitFor,
 * because it keeps the event loop running; a plain sleep would hold up the very events being
 * waited for.
 */
#include "DiskLister.h"
#include "DiskWatcher.h"
#include "Support.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace quorvik {
namespace {

// False both when the disk is missing and when its volume count differs, so a wait on it lasts
// until the last partition has shown up.
bool lists(const DiskWatcher& watcher, const QString& name, qsizetype volumes)
{
    for (const DiskFacts& disk : watcher.disks()) {
        if (disk.kernelName == name)
            return disk.volumes.size() == volumes;
    }
    return false;
}

// Not the same as a negated lists(), which would also be true for a disk that is present with
// another number of volumes.
bool listsNone(const DiskWatcher& watcher, const QString& name)
{
    for (const DiskFacts& disk : watcher.disks()) {
        if (disk.kernelName == name)
            return false;
    }
    return true;
}

// Waits while serving events; true when `done` came true in time.
template <class F>
bool waitFor(F done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QTest::qWait(10);
    // Asked once more after the loop, so a change that arrives during the last wait still counts.
    // The condition runs at least twice and must give the same answer when repeated.
    return done();
}

TEST(DiskWatcher, CoalescesReportsWithinTheDelay)
{
    int snapshots = 0;
    // Snapshot number n returns n entries, so the length of the watcher's list tells which
    // snapshot it holds.
    DiskWatcher watcher([&] { return QList<DiskFacts>(++snapshots, DiskFacts{}); },
                        DiskWatcher::Sources::none);
    EXPECT_EQ(snapshots, 1);
    EXPECT_EQ(watcher.disks().size(), 1);
    EXPECT_FALSE(watcher.isListening());
    // Attached after the constructor has taken the first snapshot, so only later ones are counted.
    QSignalSpy changed(&watcher, &DiskWatcher::disksChanged);

    // Ten reports 20 ms apart: one snapshot, 0.3 s after the last.
    QElapsedTimer burst;
    burst.start();
    for (int i = 0; i < 10; ++i) {
        watcher.noteChange();
        QTest::qWait(20);
    }
    // The last report came before the final 20 ms wait: a burst that ends at 200 ms had its last
    // report at about 180 ms. The delay is measured from there, with 20 ms of tolerance.
    const qint64 lastReport = burst.elapsed() - 20;
    EXPECT_TRUE(waitFor([&] { return changed.size() == 1; }, 2000));
    EXPECT_GE(burst.elapsed() - lastReport, DiskWatcher::coalesceMs - 20);
    // Waits on after the first signal, so that a second one for the same burst would be seen.
    QTest::qWait(500);
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(snapshots, 2);
    EXPECT_EQ(watcher.disks().size(), 2);

    // Reports 0.5 s apart: one snapshot each.
    for (int report = 0; report < 2; ++report) {
        QElapsedTimer timer;
        timer.start();
        watcher.noteChange();
        // The burst above has already produced one signal, so these two bring the count to 2 and
        // then 3.
        EXPECT_TRUE(waitFor([&] { return changed.size() == 2 + report; }, 2000));
        EXPECT_GE(timer.elapsed(), DiskWatcher::coalesceMs - 20);
        // Fills up the rest of the half second, so that the next report falls outside the delay of
        // this one.
        QTest::qWait(500 - int(timer.elapsed()));
    }
    EXPECT_EQ(changed.size(), 3);
    EXPECT_EQ(snapshots, 4);
}

TEST(DiskWatcher, WithoutSourcesTheListStaysAtTheFirstSnapshot)
{
    if (!test::isRoot())
        GTEST_SKIP() << "needs root for loop devices";
    DiskWatcher watcher([] { return DiskLister::snapshot(); }, DiskWatcher::Sources::none);
    QSignalSpy changed(&watcher, &DiskWatcher::disksChanged);
    const auto loop = test::LoopDisk::create(16, {});
    ASSERT_TRUE(loop->error().isEmpty()) << loop->error().toStdString();
    // Much longer than the delay, so a report that did get through would have led to a signal by
    // now.
    QTest::qWait(1000);
    EXPECT_EQ(changed.size(), 0);
    EXPECT_TRUE(listsNone(watcher, loop->name()));
}

TEST(DiskWatcher, FollowsLoopDisksAndMounts)
{
    if (!test::isRoot())
        GTEST_SKIP() << "needs root for loop devices";
    DiskWatcher watcher;
    ASSERT_TRUE(watcher.isListening());
    QSignalSpy changed(&watcher, &DiskWatcher::disksChanged);

    // Attaching a disk and adding its three partitions is one burst of
    // reports. Other loop devices come and go on a shared machine, so a
    // burst disturbed by them is tried again.
    bool oneSnapshot = false;
    for (int attempt = 0; attempt < 3 && !oneSnapshot; ++attempt) {
        QTest::qWait(1000);   // let earlier reports settle
        changed.clear();
        QElapsedTimer timer;
        timer.start();
        auto loop = test::LoopDisk::create(32, {{"c", 8, "", ""}, {"7", 8, "", ""}, {"7", 0, "", ""}});
        ASSERT_TRUE(loop->error().isEmpty()) << loop->error().toStdString();
        // Returns as soon as all three partitions are listed. A fatal check, since the steps below
        // need the disk in the list.
        ASSERT_TRUE(waitFor([&] { return lists(watcher, loop->name(), 3); }, 1500))
            << "not listed after " << timer.elapsed() << " ms";
        // Outlasts the delay once more, so that a late second snapshot spoils the count of one.
        QTest::qWait(DiskWatcher::coalesceMs + 400);
        oneSnapshot = changed.size() == 1;

        // A mount of a partition is a change of its own.
        if (oneSnapshot) {
            ASSERT_EQ(test::run("mkfs.exfat", {loop->devicePath() + "p2"}).exitCode, 0);
            // Formatting writes to the partition and may cause reports of its own. They are left
            // to settle and then cleared, before the mount.
            QTest::qWait(DiskWatcher::coalesceMs + 400);
            changed.clear();
            const test::FuseMount mount(loop->devicePath() + "p2", "exfat");
            ASSERT_TRUE(mount.error().isEmpty()) << mount.error().toStdString();
            EXPECT_TRUE(waitFor(
                [&] {
                    for (const DiskFacts& disk : watcher.disks()) {
                        if (disk.kernelName == loop->name())
                            return disk.volumes.value(1).mountPath == mount.path();
                    }
                    return false;
                },
                1500));
        }

        // Copied first, because the loop object no longer exists after the reset, while the wait
        // still needs its name.
        const QString name = loop->name();
        QElapsedTimer detached;
        loop.reset();
        detached.start();
        EXPECT_TRUE(waitFor([&] { return listsNone(watcher, name); }, 1500))
            << "still listed " << detached.elapsed() << " ms after detaching";
    }
    EXPECT_TRUE(oneSnapshot) << "snapshots for one burst: " << changed.size();
}

} // namespace
} // namespace quorvik

namespace quorvik {
namespace {

TEST(DiskWatcher, AnyMountIsAChange)
{
    if (!test::isRoot())
        GTEST_SKIP() << "needs root for mounts";
    // A FUSE mount of an image file touches no block device: only the mount
    // table tells of it.
    QTemporaryDir dir;
    const QString image = dir.filePath("plain.img");
    QFile file(image);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.resize(8 << 20));
    file.close();
    // The image is formatted before the watcher exists, so that the mount is the change left to
    // notice.
    ASSERT_EQ(test::run("mkntfs", {"-F", "-f", "-Q", image}).exitCode, 0);

    int snapshots = 0;
    // The list is empty every time, yet the signal is expected: disksChanged follows a new
    // snapshot even if its content is the same.
    DiskWatcher watcher([&] { ++snapshots; return QList<DiskFacts>{}; }, DiskWatcher::Sources::system);
    QSignalSpy changed(&watcher, &DiskWatcher::disksChanged);
    const test::FuseMount mount(image, "ntfs");
    ASSERT_TRUE(mount.error().isEmpty()) << mount.error().toStdString();
    // At least one, not exactly one, because other mounts on the machine may add signals.
    EXPECT_TRUE(waitFor([&] { return changed.size() >= 1; }, 1500));
}

} // namespace
} // namespace quorvik
