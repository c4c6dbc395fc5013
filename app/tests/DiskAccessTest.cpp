/*
 * Opens a loop disk read-only, first directly and then, where the kernel refuses, through a fake
 * UDisks2 service on a private bus. The fixture gives each test its own bus and partitioned disk;
 * a test connects the service, if it wants one, before the client that may call it. Running the
 * open as an ordinary user is what pushes it onto the bus route, while root takes the direct one.
 * A descriptor that comes back belongs to the test, which checks that it only reads and then
 * closes it.
 */
#include "FakeUDisks.h"
#include "LinuxDiskAccess.h"
#include "Support.h"

#include <QDBusArgument>
#include <QDBusMetaType>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorvik {
namespace {

using test::LoopDisk;

// Runs `work` on a thread of its own whose file accesses are checked as an
// ordinary user's, so that opening the disk is refused with EACCES while the
// stand-in service, on this thread, still opens it. The file-system user is a
// property of the thread alone.
template <class F>
auto asOrdinaryUser(F work)
{
    // A thread that leaves file-system user 0 also loses root's file capabilities, such as the one
    // that overrides permission bits, so the open is refused even though the process is root.
    // Going back to 0 restores them.
    return test::offMainThread([work = std::move(work)] {
        ::syscall(SYS_setfsuid, 65534);
        // The outcome is kept in a local so that the user can be put back before it is returned.
        auto result = work();
        ::syscall(SYS_setfsuid, 0);
        return result;
    });
}

// The descriptor stays the caller's to close. The ASSERT below leaves only this function, so the
// calling test goes on after it fails.
void expectReadOnlyDiskDescriptor(int fd)
{
    // O_RDONLY is zero and has no bit to test, hence the mask and the comparison.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    unsigned char sector[512] = {};
    ASSERT_EQ(::pread(fd, sector, sizeof sector, 0), 512);
    // 55 AA at offset 510 is the signature that ends a boot sector, so the bytes come from the
    // start of a partitioned disk and not from an empty one.
    EXPECT_EQ(sector[510], 0x55);
    EXPECT_EQ(sector[511], 0xAA);
    // Cleared so that EBADF can only come from this write. The sector goes back as it was read, so
    // even a write that got through would leave the disk unchanged.
    errno = 0;
    EXPECT_EQ(::pwrite(fd, sector, sizeof sector, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

class DiskAccessTest : public ::testing::Test {
protected:
    // Skipping or failing here keeps the test body from running, so the tests use m_loop without
    // checking it.
    void SetUp() override
    {
        if (!test::isRoot())
            GTEST_SKIP() << "needs root for loop devices";
        ASSERT_TRUE(m_bus.isRunning());
        m_loop = LoopDisk::create(48, {{"7", 0, "exfat", "CARD"}});
        ASSERT_TRUE(m_loop->error().isEmpty()) << m_loop->error().toStdString();
    }

    // Made anew for each test, as gtest builds one fixture object per test; connection names such
    // as "service" are used again from test to test.
    test::PrivateBus m_bus;
    std::unique_ptr<LoopDisk> m_loop;
};

// The service is there but must not be asked: root can open the disk directly, and the empty
// request list shows that no call was made.
TEST_F(DiskAccessTest, OpensTheDiskItselfWhenAllowed)
{
    test::FakeUDisks udisks(m_bus.connect("service"));
    LinuxDiskAccess access(m_bus.connect("client"));
    const auto opened = access.openReadOnly(m_loop->name(), DiskAccess::Sharing::shared);
    ASSERT_TRUE(opened.has_value()) << opened.error().description().toStdString();
    expectReadOnlyDiskDescriptor(opened.value());
    ::close(opened.value());
    EXPECT_TRUE(udisks.requests().isEmpty());
}

// No service is connected, so each answer comes from the check of the name or from the kernel. A
// partition is refused even though its device exists.
TEST_F(DiskAccessTest, RefusesNamesThatAreNoDisk)
{
    LinuxDiskAccess access(m_bus.connect("client"));
    const QString partition = m_loop->partitionName(1);
    const auto refused = access.openReadOnly(partition, DiskAccess::Sharing::shared);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), DiskAccess::Failure::notADisk(partition));
    EXPECT_EQ(refused.error().description(), "'" + partition + "'은(는) 디스크 장치 이름이 아닙니다.");

    // Two names with a slash, which would lead elsewhere than to an entry of the device directory,
    // and an empty one.
    for (const QString& name : {QString("../loop0"), QString("dev/loop0"), QString()}) {
        SCOPED_TRACE(name.toStdString());
        const auto bad = access.openReadOnly(name, DiskAccess::Sharing::shared);
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error().kind, DiskAccess::Failure::Kind::notADisk);
    }

    // This name has the form of a disk, so it passes the check and the kernel's ENOENT is reported
    // as a failed open.
    const auto missing = access.openReadOnly("loop999", DiskAccess::Sharing::shared);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), DiskAccess::Failure::open(ENOENT));
    EXPECT_EQ(missing.error().description(), "디스크를 열 수 없습니다: No such file or directory");
}

TEST_F(DiskAccessTest, ExclusiveOpenFailsWhileMounted)
{
    // On Linux an exclusive open of a whole disk fails with EBUSY while one of its partitions is
    // held by a mount.
    const test::FuseMount mounted(m_loop->devicePath() + "p1", "exfat");
    ASSERT_TRUE(mounted.error().isEmpty()) << mounted.error().toStdString();
    LinuxDiskAccess access(m_bus.connect("client"));
    const auto busy = access.openReadOnly(m_loop->name(), DiskAccess::Sharing::exclusive);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error(), DiskAccess::Failure::open(EBUSY));
}

TEST_F(DiskAccessTest, AsksUDisksForAReadOnlyDescriptorWhenRefused)
{
    test::FakeUDisks udisks(m_bus.connect("service"));
    LinuxDiskAccess access(m_bus.connect("client"));

    struct Case {
        DiskAccess::Sharing sharing;
        int flags;
    };
    // Read access is not part of the expected flags because it travels separately, as the mode
    // "r". Only the exclusive case adds O_EXCL.
    for (const Case c : {Case{DiskAccess::Sharing::shared, O_CLOEXEC},
                         Case{DiskAccess::Sharing::exclusive, O_CLOEXEC | O_EXCL}}) {
        SCOPED_TRACE(c.flags);
        // The service lives through both cases and its list keeps growing, so each case counts
        // from here and expects exactly one more call.
        const int before = udisks.requests().size();
        const auto opened = asOrdinaryUser([&] { return access.openReadOnly(m_loop->name(), c.sharing); });
        ASSERT_TRUE(opened.has_value()) << opened.error().description().toStdString();
        expectReadOnlyDiskDescriptor(opened.value());
        ::close(opened.value());

        const auto requests = udisks.requests();
        ASSERT_EQ(requests.size(), before + 1);
        const auto& request = requests.last();
        EXPECT_EQ(request.objectPath, "/org/freedesktop/UDisks2/block_devices/" + m_loop->name());
        EXPECT_EQ(request.interface, "org.freedesktop.UDisks2.Block");
        EXPECT_EQ(request.member, "OpenDevice");
        EXPECT_EQ(request.arguments.value(0).toString(), "r");
        // Nested D-Bus maps arrive still packed as a QDBusArgument and need the cast. A missing
        // "flags" would read as 0, which neither case expects.
        EXPECT_EQ(qdbus_cast<QVariantMap>(request.arguments.value(1)).value("flags").toInt(), c.flags);
    }
}

// A refusal after the administrator was asked reads as one; a refusal
// before anybody could be asked says what to do instead.
TEST_F(DiskAccessTest, NoConsentIsDenied)
{
    const QString denied = "디스크를 열 권한을 받지 못했습니다. 관리자 암호 입력을 취소했거나 거부되었습니다.";
    const QString noPrompt = "디스크를 읽을 권한이 없고, 관리자 암호를 물을 방법도 없었습니다. 터미널에서 다시 실행하면 "
                             "그 자리에서 암호를 묻습니다. 또는 sudo로 실행하세요.";
    struct Case {
        const char* name;
        const char* refusal;   // nullptr: no udisks2 on the bus
        DiskAccess::Failure failure;
        QString text;
    };
    // CanObtain means that consent was possible but nobody was there to ask, so it shares its
    // outcome with a missing service; the other two mean that the answer was no.
    const Case cases[] = {
        {"prompt dismissed", "org.freedesktop.UDisks2.Error.NotAuthorizedDismissed", DiskAccess::Failure::denied(), denied},
        {"not authorised", "org.freedesktop.UDisks2.Error.NotAuthorized", DiskAccess::Failure::denied(), denied},
        // No agent registered, and this process may not start its own.
        {"nobody to ask", "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain", DiskAccess::Failure::noPrompt(), noPrompt},
        {"no service", nullptr, DiskAccess::Failure::noPrompt(), noPrompt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Owned by the loop body, so the previous case's service is gone before the next case
        // starts. The last case depends on that.
        std::unique_ptr<test::FakeUDisks> udisks;
        if (c.refusal) {
            udisks = std::make_unique<test::FakeUDisks>(m_bus.connect(QStringLiteral("service ") + c.name));
            udisks->refuseOpenWith(c.refusal);
        }
        LinuxDiskAccess access(m_bus.connect(QStringLiteral("client ") + c.name));
        const auto refused =
            asOrdinaryUser([&] { return access.openReadOnly(m_loop->name(), DiskAccess::Sharing::shared); });
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), c.failure);
        EXPECT_EQ(refused.error().description(), c.text);
        // One request: a refusal is final and is not tried again.
        if (udisks) {
            EXPECT_EQ(udisks->requests().size(), 1);
        }
    }
    // A connection name that was never opened gives a disconnected QDBusConnection, which must end
    // like a missing service.
    LinuxDiskAccess access(QDBusConnection(QStringLiteral("no such bus")));
    const auto refused = asOrdinaryUser([&] { return access.openReadOnly(m_loop->name(), DiskAccess::Sharing::shared); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), DiskAccess::Failure::noPrompt());
}

TEST_F(DiskAccessTest, BusyDiskThroughUDisksIsAnOpenFailure)
{
    const test::FuseMount mounted(m_loop->devicePath() + "p1", "exfat");
    ASSERT_TRUE(mounted.error().isEmpty()) << mounted.error().toStdString();
    test::FakeUDisks udisks(m_bus.connect("service"));
    LinuxDiskAccess access(m_bus.connect("client"));
    // The ordinary user's own open is refused first, so EBUSY has to come back through the service
    // and must not be mistaken for a denial.
    const auto busy =
        asOrdinaryUser([&] { return access.openReadOnly(m_loop->name(), DiskAccess::Sharing::exclusive); });
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error(), DiskAccess::Failure::open(EBUSY));
}

} // namespace
} // namespace quorvik
