/*
 * Checks how SystemDiskServices treats the two kinds of names it is given: system disks go through
 * DiskAccess and DiskMount, here classes that record their calls, while image paths are opened
 * directly as files. The steps share one services object and their order matters, because
 * unmounting a disk changes how it is opened afterwards.
 */
#include "SystemDiskServices.h"

#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

#include <gtest/gtest.h>

namespace quorvik {
namespace {

class RecordingAccess final : public DiskAccess {
public:
    Outcome<int, Failure> openReadOnly(const QString& name, Sharing sharing) override
    {
        calls.append({name, sharing});
        // Refusing each open means no descriptor has to be made or closed; the test looks at the
        // recorded sharing mode.
        return Failure::denied();
    }
    QList<std::pair<QString, Sharing>> calls;
};

class RecordingMount final : public DiskMount {
public:
    Outcome<Done, Failure> unmountAll(const QString& name) override
    {
        // Recorded before the busy check, so a refused unmount is listed too. That is why sdc
        // appears in the final comparison.
        unmounted.append(name);
        if (busy) return Failure::busy(QStringLiteral("target is busy"));
        return Done{};
    }
    QSet<QString> disksContaining(const QString&) const override { return {QStringLiteral("sdb")}; }
    QStringList unmounted;
    bool busy = false;
};

TEST(SystemDiskServices, DisksGoToTheSystemImagesAreOpenedAsFiles)
{
    RecordingAccess access;
    RecordingMount mount;
    SystemDiskServices services{access, mount};

    // Both opens of sdb are refused by the recorder. What counts is the unmount between them,
    // which turns the second one from shared to exclusive.
    EXPECT_FALSE(services.openReadOnly(QStringLiteral("sdb")).has_value());
    EXPECT_TRUE(services.unmountAll(QStringLiteral("sdb")).has_value());
    EXPECT_FALSE(services.openReadOnly(QStringLiteral("sdb")).has_value());
    ASSERT_EQ(access.calls.size(), 2);
    EXPECT_EQ(access.calls[0].second, DiskAccess::Sharing::shared) << "a disk left mounted cannot be held exclusively";
    EXPECT_EQ(access.calls[1].second, DiskAccess::Sharing::exclusive) << "an unmounted disk is held exclusively";

    mount.busy = true;
    const auto refused = services.unmountAll(QStringLiteral("sdc"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), DiskMount::Failure::busy(QStringLiteral("target is busy")).description());

    QTemporaryDir dir;
    const QString image = dir.filePath("card.img");
    // Creates an empty file; the temporary QFile closes it at the end of the statement.
    QFile(image).open(QIODevice::WriteOnly);
    const auto fd = services.openReadOnly(image);
    ASSERT_TRUE(fd.has_value());
    EXPECT_EQ(::write(*fd, "x", 1), -1) << "images are opened read-only";
    ::close(*fd);
    EXPECT_TRUE(services.unmountAll(image).has_value());
    EXPECT_EQ(mount.unmounted, QStringList{QStringLiteral("sdb")} << QStringLiteral("sdc")) << "an image is never unmounted";
    EXPECT_FALSE(services.openReadOnly(dir.filePath("missing.img")).has_value());

    EXPECT_TRUE(isDiskImageName(QStringLiteral("card.img")));
    // The leading ./ makes this a path, although its last part looks like a device name.
    EXPECT_TRUE(isDiskImageName(QStringLiteral("./sdb")));
    EXPECT_FALSE(isDiskImageName(QStringLiteral("mmcblk0")));
    EXPECT_FALSE(isDiskImageName(QStringLiteral("loop3p1")));
}

} // namespace
} // namespace quorvik
