/*
 * Tests unmounting and the search for the disks behind a folder on real loop disks and FUSE
 * mounts, which is why most tests need root. The fixture gives each test its own bus and a loop
 * disk with two partitions. What a test puts on that bus picks the path through unmountAll: with a
 * FakeUDisks the requests go to it and are recorded, without one the mounts are undone directly.
 * Volumes are unmounted newest first and the work stops at the first refusal, so the order in
 * which a test mounts them decides what it sees.
 */
#include "FakeUDisks.h"
#include "LinuxDiskMount.h"
#include "MountTable.h"
#include "Support.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quorvik {
namespace {

using test::FuseMount;
using test::LoopDisk;

// The position gives the partition number: the tests mount number 1 as exFAT and number 2 as NTFS,
// so a change here must be made there too. Both carry type 7, so the type code cannot tell them
// apart.
const QList<test::PartitionSpec> exfatAndNtfs = {
    {"7", 24, "exfat", "FIRST"},
    {"7", 0, "ntfs", "SECOND"},
};

class DiskMountTest : public ::testing::Test {
protected:
    // After a skip or a fatal failure here gtest does not run the test body, so the bodies can use
    // m_loop without checking it for null.
    void SetUp() override
    {
        if (!test::isRoot())
            GTEST_SKIP() << "needs root for loop devices and mounts";
        ASSERT_TRUE(m_bus.isRunning());
        m_loop = LoopDisk::create(64, exfatAndNtfs);
        ASSERT_TRUE(m_loop->error().isEmpty()) << m_loop->error().toStdString();
    }

    // A loop device's name ends in a digit, so a "p" must separate the partition number:
    // /dev/loop7 and 1 give /dev/loop7p1.
    QString partition(int number) const { return m_loop->devicePath() + "p" + QString::number(number); }

    // The fixture's members outlive the locals of a test body, so mounts held there are gone
    // before the loop disk under them is detached.
    test::PrivateBus m_bus;
    std::unique_ptr<LoopDisk> m_loop;
};

// A fatal assertion cannot be used in a function that returns a value. A failed mount is therefore
// reported but still returned, and the test goes on.
std::unique_ptr<FuseMount> mount(const QString& device, const QString& type)
{
    auto m = std::make_unique<FuseMount>(device, type);
    EXPECT_TRUE(m->error().isEmpty()) << m->error().toStdString();
    return m;
}

TEST_F(DiskMountTest, UnmountsEveryFuseMountDirectlyWithoutUDisks)
{
    const auto first = mount(partition(1), "exfat");
    const auto second = mount(partition(2), "ntfs");
    ASSERT_TRUE(first->isMounted() && second->isMounted());

    // The bus answers, but no udisks2 service is on it.
    LinuxDiskMount service(m_bus.connect("client"));
    const auto result = test::offMainThread([&] { return service.unmountAll(m_loop->name()); });
    ASSERT_TRUE(result.has_value()) << result.error().description().toStdString();
    EXPECT_FALSE(first->isMounted());
    EXPECT_FALSE(second->isMounted());

    // Nothing left to unmount is no failure.
    EXPECT_TRUE(test::offMainThread([&] { return service.unmountAll(m_loop->name()); }).has_value());
}

TEST_F(DiskMountTest, BusyMountIsRefusedWithTheSystemsReason)
{
    const auto first = mount(partition(1), "exfat");
    // An open file keeps the volume busy. It has to be closed before the second attempt below can
    // succeed.
    QFile held(first->path() + "/held.txt");
    ASSERT_TRUE(held.open(QIODevice::WriteOnly));

    // No connection was ever registered under this name, so the object is not connected and the
    // service has to manage without a bus.
    LinuxDiskMount service(QDBusConnection(QStringLiteral("no such bus")));
    const auto result = test::offMainThread([&] { return service.unmountAll(m_loop->name()); });
    ASSERT_FALSE(result.has_value());
    // The detail is the system's own text for the error, passed on unchanged and shown in
    // parentheses at the end of the description.
    EXPECT_EQ(result.error(), DiskMount::Failure::busy("Device or resource busy"));
    EXPECT_EQ(result.error().description(),
              "디스크를 사용 중이라 마운트를 해제하지 못했습니다. 이 디스크의 파일을 연 앱을 닫고 다시 "
              "시도하세요. (Device or resource busy)");
    EXPECT_TRUE(first->isMounted());

    held.close();
    // The same service object is used again, so a refusal must not leave it in a state that blocks
    // the retry.
    EXPECT_TRUE(test::offMainThread([&] { return service.unmountAll(m_loop->name()); }).has_value());
    EXPECT_FALSE(first->isMounted());
}

TEST_F(DiskMountTest, UnmountsThroughUDisksWhenItAnswers)
{
    test::FakeUDisks udisks(m_bus.connect("service"));
    LinuxDiskMount service(m_bus.connect("client"));
    const auto first = mount(partition(1), "exfat");
    const auto second = mount(partition(2), "ntfs");

    // The second mount is the newer one and is tried first. Holding it open makes the first call
    // fail before it gets to partition 1.
    QFile held(second->path() + "/held.txt");
    ASSERT_TRUE(held.open(QIODevice::WriteOnly));
    const auto refused = test::offMainThread([&] { return service.unmountAll(m_loop->name()); });
    ASSERT_FALSE(refused.has_value());
    // This wording comes from the service, not from the system's error text, which shows that the
    // request went over the bus.
    EXPECT_EQ(refused.error(),
              DiskMount::Failure::busy("Error unmounting " + partition(2) + ": target is busy"));
    EXPECT_TRUE(second->isMounted());
    held.close();

    const auto result = test::offMainThread([&] { return service.unmountAll(m_loop->name()); });
    ASSERT_TRUE(result.has_value()) << result.error().description().toStdString();
    EXPECT_FALSE(first->isMounted());
    EXPECT_FALSE(second->isMounted());

    const auto requests = udisks.requests();
    // The refused call asks for partition 2 and stops; the retry asks for 2 again and then 1. That
    // makes three requests, in the order 2, 2, 1.
    ASSERT_EQ(requests.size(), 3);
    const QString objects = "/org/freedesktop/UDisks2/block_devices/";
    EXPECT_EQ(requests[0].objectPath, objects + m_loop->partitionName(2));
    EXPECT_EQ(requests[1].objectPath, objects + m_loop->partitionName(2));
    EXPECT_EQ(requests[2].objectPath, objects + m_loop->partitionName(1));
    for (const auto& request : requests) {
        EXPECT_EQ(request.interface, "org.freedesktop.UDisks2.Filesystem");
        EXPECT_EQ(request.member, "Unmount");
        EXPECT_TRUE(qdbus_cast<QVariantMap>(request.arguments.value(0)).isEmpty());   // never forced
    }
}

TEST_F(DiskMountTest, OnlyWholeDisksThatArePresent)
{
    test::FakeUDisks udisks(m_bus.connect("service"));
    LinuxDiskMount service(m_bus.connect("client"));
    const auto first = mount(partition(1), "exfat");
    // A partition, a disk that does not exist, a path and an empty name all get the same answer.
    for (const QString& name : {m_loop->partitionName(1), QString("loop999"), QString("../loop0"), QString()}) {
        SCOPED_TRACE(name.toStdString());
        const auto result = test::offMainThread([&] { return service.unmountAll(name); });
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), DiskMount::Failure::unavailable());
        EXPECT_EQ(result.error().description(), "디스크를 찾을 수 없습니다. 다시 연결해 보세요.");
    }
    EXPECT_TRUE(first->isMounted());
    // The name is judged before any work starts: the service was never asked, and the mounted
    // partition stayed mounted.
    EXPECT_TRUE(udisks.requests().isEmpty());
}

QString rootDisk()
{
    for (const MountEntry& entry : MountTable::read()) {
        // Five is the length of "/dev/", so "/dev/vda" gives "vda". A root that is not on a
        // device, such as an overlay, gives an empty string, which the callers take as a reason to
        // skip their checks.
        if (entry.mountPoint == "/" && entry.source.startsWith("/dev/"))
            return entry.source.mid(5);
    }
    return {};
}

// Unmounting stops at the first refusal; the volumes unmounted before it are
// named, and a refusal of permission reads as one, not as "busy".
TEST_F(DiskMountTest, ARefusalNamesWhatWasUnmountedAlready)
{
    struct Case {
        const char* name;
        QString refusal;  // empty: the older volume is held open instead
        DiskMount::Failure::Kind kind;
        const char* says;
    };
    const Case cases[] = {
        {"busy", {}, DiskMount::Failure::Kind::busy, "디스크를 사용 중이라"},
        {"not authorised", "org.freedesktop.UDisks2.Error.NotAuthorized", DiskMount::Failure::Kind::denied, "디스크를 열 권한을 받지 못했습니다."},
        {"prompt dismissed", "org.freedesktop.UDisks2.Error.NotAuthorizedDismissed", DiskMount::Failure::Kind::denied, "디스크를 열 권한을 받지 못했습니다."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so a refusal set for one does not carry over to the next.
        test::FakeUDisks udisks(m_bus.connect("service"));
        LinuxDiskMount service(m_bus.connect("client"));
        const auto first = mount(partition(1), "exfat");
        const auto second = mount(partition(2), "ntfs");
        // The older volume is the one that refuses, so the newer one is already gone by then.
        // Declared after the mounts, the file is closed before they are torn down, even if an
        // assertion leaves the test early.
        QFile held(first->path() + "/held.txt");
        if (c.refusal.isEmpty()) {
            ASSERT_TRUE(held.open(QIODevice::WriteOnly));
        }
        else udisks.refuseUnmountWith(m_loop->partitionName(1), c.refusal);

        const auto refused = test::offMainThread([&] { return service.unmountAll(m_loop->name()); });
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, c.kind);
        // The list holds mount paths, not device names, because the description shows it to the
        // user.
        EXPECT_EQ(refused.error().unmounted, QStringList{second->path()});
        const QString text = refused.error().description();
        EXPECT_TRUE(text.startsWith(QString::fromUtf8(c.says))) << text.toStdString();
        EXPECT_TRUE(text.endsWith("이미 마운트를 해제한 볼륨: " + second->path())) << text.toStdString();
        EXPECT_TRUE(first->isMounted());
        EXPECT_FALSE(second->isMounted());
    }
}

// The disks of the running system: those under /, /boot, /usr and swap.
TEST(DiskMount, SystemDisksHoldTheRoot)
{
    if (rootDisk().isEmpty())
        GTEST_SKIP() << "the root file system is not on a disk here";
    LinuxDiskMount service(QDBusConnection(QStringLiteral("no such bus")));
    // The root may lie on several disks, and any one of them will do here. With an empty set,
    // value(0) gives an empty string instead of reading past the end.
    EXPECT_TRUE(service.systemDisks().contains(service.disksContaining("/").values().value(0)));
}

TEST_F(DiskMountTest, DisksContainingAFolder)
{
    const auto first = mount(partition(1), "exfat");
    ASSERT_TRUE(QDir(first->path()).mkpath("Recovered"));
    LinuxDiskMount service(QDBusConnection(QStringLiteral("no such bus")));

    EXPECT_TRUE(service.disksContaining(first->path() + "/Recovered").contains(m_loop->name()));
    // These subfolders do not exist. The answer must still be the disk on which they would be
    // created.
    EXPECT_TRUE(service.disksContaining(first->path() + "/Recovered/2024/06").contains(m_loop->name()));
    EXPECT_TRUE(service.disksContaining(first->path()).contains(m_loop->name()));

    QTemporaryDir elsewhere;
    for (const QString& folder : {elsewhere.path(), elsewhere.path() + "/not/yet"}) {
        SCOPED_TRACE(folder.toStdString());
        const QSet<QString> disks = service.disksContaining(folder);
        EXPECT_FALSE(disks.contains(m_loop->name()));
        if (!rootDisk().isEmpty()) {
            // Compares the whole set, so an unrelated disk in the answer fails the test too.
            EXPECT_EQ(disks, QSet<QString>{rootDisk()});
        }
    }

    // The loop disk's image lies on the machine's disk, so saving into it
    // would write there too.
    if (!rootDisk().isEmpty()) {
        EXPECT_TRUE(service.disksContaining(first->path()).contains(rootDisk()));
    }
}

TEST(DiskMount, FolderInAFuseMountOfAnImageFile)
{
    if (!test::isRoot() || rootDisk().isEmpty())
        GTEST_SKIP() << "needs root and a root file system on a disk";
    QTemporaryDir dir;
    const QString image = dir.filePath("ntfs.img");
    QFile file(image);
    // 16 << 20 is 16777216 bytes, or 16 MiB. The file is only stretched to that size; mkntfs fills
    // in the file system.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.resize(16 << 20));
    file.close();
    // mkntfs expects a block device, and -F makes it accept a plain file.
    ASSERT_EQ(test::run("mkntfs", {"-F", "-f", "-Q", image}).exitCode, 0);
    FuseMount mounted(image, "ntfs");
    ASSERT_TRUE(mounted.error().isEmpty()) << mounted.error().toStdString();
    LinuxDiskMount service(QDBusConnection(QStringLiteral("no such bus")));
    // The source of this mount is a file, not a device, so the search has to go on from the image
    // to the disk that holds it. The folder itself does not exist yet.
    EXPECT_EQ(service.disksContaining(mounted.path() + "/new folder"), QSet<QString>{rootDisk()});
}

} // namespace
} // namespace quorvik
