/*
 * Attaches image files as loop devices, partitions and formats them, and checks what
 * DiskLister::snapshot reports about them. The two loop device tests need root and skip without
 * it; the last test reads the disks of the machine it runs on. A test builds the disks first,
 * takes a snapshot afterwards, and picks its own disk out by kernel name through find, since the
 * machine's other disks are in the same list. Volumes are compared as complete VolumeFacts values,
 * so a wrong name, label, file system or mount path fails the comparison.
 */
#include "BlockDevices.h"
#include "DiskLister.h"
#include "Support.h"

#include <QFileInfo>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace quorvik {
namespace {

// Returns a copy of the first disk with this kernel name, which stays usable after the temporary
// snapshot list is gone, or nullopt when no disk matches.
std::optional<DiskFacts> find(const QList<DiskFacts>& disks, const QString& name)
{
    for (const DiskFacts& disk : disks) {
        if (disk.kernelName == name)
            return disk;
    }
    return std::nullopt;
}

// The code "7" goes with exFAT here and with NTFS in a later test, yet the expected kinds differ,
// so the partition type alone cannot decide the file system.
const QList<test::PartitionSpec> fatAndExfat = {
    {"c", 40, "vfat", "CARDFAT"},
    {"7", 0, "exfat", "CARDEX"},
};

TEST(Inventory, LoopDiskWithFat32AndExfatPartitions)
{
    if (!test::isRoot())
        GTEST_SKIP() << "needs root for loop devices";
    const auto loop = test::LoopDisk::create(96, fatAndExfat);
    // Stops the test here if setup failed, because the names and paths below depend on an attached
    // disk.
    ASSERT_TRUE(loop->error().isEmpty()) << loop->error().toStdString();

    const auto disk = find(DiskLister::snapshot(), loop->name());
    ASSERT_TRUE(disk.has_value());
    // The size given to create counts in MiB while DiskFacts holds bytes: 96 << 20 is 100,663,296.
    EXPECT_EQ(disk->size, 96 << 20);
    EXPECT_FALSE(disk->isInternal);
    EXPECT_EQ(disk->connection, Connection::diskImage);
    EXPECT_EQ(disk->medium, MediumKind::unknown);
    EXPECT_EQ(disk->displayName, "CARDFAT") << "named by its first volume's label";
    // Asserted rather than expected, because the next checks index both volumes.
    ASSERT_EQ(disk->volumes.size(), 2);
    EXPECT_EQ(disk->volumes[0], (VolumeFacts{loop->partitionName(1), "CARDFAT", FileSystemKind::fat32, false,
                                             std::nullopt}));
    EXPECT_EQ(disk->volumes[1], (VolumeFacts{loop->partitionName(2), "CARDEX", FileSystemKind::exfat, false,
                                             std::nullopt}));

    {
        const test::FuseMount mount(loop->devicePath() + "p2", "exfat");
        ASSERT_TRUE(mount.error().isEmpty()) << mount.error().toStdString();
        // The earlier result is a copy taken before the mount, so a new snapshot is needed to see
        // the mount path.
        const auto mounted = find(DiskLister::snapshot(), loop->name());
        ASSERT_TRUE(mounted.has_value());
        ASSERT_EQ(mounted->volumes.size(), 2);
        // Just the second partition is mounted; its path must not spread to its neighbour on the
        // same disk.
        EXPECT_EQ(mounted->volumes[0].mountPath, std::nullopt);
        EXPECT_EQ(mounted->volumes[1].mountPath, mount.path());
    }

    // The partition names resolve through sysfs.
    EXPECT_EQ(DiskLister::wholeDiskName(loop->partitionName(2)), loop->name());
    EXPECT_TRUE(DiskLister::isWholeDiskName(loop->name()));
    EXPECT_FALSE(DiskLister::isWholeDiskName(loop->partitionName(1)));
}

TEST(Inventory, FileSystemOnTheWholeDiskAndNtfsPartition)
{
    if (!test::isRoot())
        GTEST_SKIP() << "needs root for loop devices";
    // An exFAT card without a partition table: its boot sector alone looks
    // like an empty DOS table to a prober.
    const auto card = test::LoopDisk::create(32, {});
    ASSERT_TRUE(card->error().isEmpty()) << card->error().toStdString();
    // Formatting the device itself leaves no partitions, which is why the expected volume below
    // carries the disk's own kernel name.
    ASSERT_EQ(test::run("mkfs.exfat", {"-L", "WHOLE", card->devicePath()}).exitCode, 0);
    const auto ntfs = test::LoopDisk::create(32, {{"7", 0, "ntfs", "NTFSVOL"}});
    ASSERT_TRUE(ntfs->error().isEmpty()) << ntfs->error().toStdString();

    // Taken once both disks are ready, so the two lookups read the same list.
    const QList<DiskFacts> disks = DiskLister::snapshot();
    const auto whole = find(disks, card->name());
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->volumes,
              (QList<VolumeFacts>{{card->name(), "WHOLE", FileSystemKind::exfat, false, std::nullopt}}))
        << QJsonDocument(whole->toJson()).toJson().toStdString();
    const auto withNtfs = find(disks, ntfs->name());
    ASSERT_TRUE(withNtfs.has_value());
    EXPECT_EQ(withNtfs->volumes,
              (QList<VolumeFacts>{{ntfs->partitionName(1), "NTFSVOL", FileSystemKind::ntfs, false, std::nullopt}}));
}

TEST(Inventory, MachineDisksAndWhatIsLeftOut)
{
    const QList<DiskFacts> disks = DiskLister::snapshot();
    // The disk holding / is the machine's own.
    bool sawRoot = false;
    for (const DiskFacts& disk : disks) {
        SCOPED_TRACE(disk.kernelName.toStdString());
        EXPECT_FALSE(disk.kernelName.startsWith("zram") || disk.kernelName.startsWith("ram")
                     || disk.kernelName.startsWith("dm-") || disk.kernelName.startsWith("sr"));
        EXPECT_TRUE(BlockDevices::isListedKind(disk.kernelName));
        // An unattached loop device has no backing_file entry in sysfs, so this shows that idle
        // ones are left out.
        if (disk.kernelName.startsWith("loop")) {
            EXPECT_TRUE(QFileInfo::exists("/sys/class/block/" + disk.kernelName + "/loop/backing_file"));
        }
        for (const VolumeFacts& volume : disk.volumes) {
            // An unmounted volume has an empty optional here, which compares unequal to "/".
            if (volume.mountPath == "/") {
                sawRoot = true;
                EXPECT_TRUE(disk.isInternal);
                EXPECT_EQ(disk.connection, Connection::builtIn);
            }
        }
    }
    EXPECT_TRUE(sawRoot);

    // Fixed names cover kinds this machine may not have. A prefix test would not do: mmcblk0 is
    // accepted below, but mmcblk0boot0 is not.
    for (const char* name : {"zram0", "ram0", "dm-0", "md0", "sr0", "nbd0", "fd0", "mmcblk0boot0", "mmcblk0rpmb"})
        EXPECT_FALSE(BlockDevices::isListedKind(name)) << name;
    for (const char* name : {"sda", "sdab", "mmcblk0", "nvme0n1", "vda", "xvda", "hdc", "loop12"})
        EXPECT_TRUE(BlockDevices::isListedKind(name)) << name;
}

} // namespace
} // namespace quorvik
