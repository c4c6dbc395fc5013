#include "DiskLister.h"

#include <gtest/gtest.h>

namespace quorvik {
namespace {

// Names that no device of a test machine carries, so the naming rule decides.
DiskDescription whole(const char* name, bool internal = false)
{
    DiskDescription d;
    d.mediaBSDName = QString::fromUtf8(name);
    d.mediaWhole = true;
    d.mediaSize = 4096;
    d.deviceInternal = internal;
    return d;
}

DiskDescription partition(const char* name, const char* kind = "exfat")
{
    DiskDescription d;
    d.mediaBSDName = QString::fromUtf8(name);
    d.mediaWhole = false;
    d.volumeKind = QString::fromUtf8(kind);
    return d;
}

QStringList names(const QList<DiskFacts>& disks)
{
    QStringList list;
    for (const DiskFacts& disk : disks)
        list.append(disk.bsdName);
    return list;
}

QStringList names(const QList<VolumeFacts>& volumes)
{
    QStringList list;
    for (const VolumeFacts& volume : volumes)
        list.append(volume.bsdName);
    return list;
}

TEST(DiskLister, WholeDiskNameByRule)
{
    struct Case { const char* name; std::optional<QString> whole; };
    const Case cases[] = {
        {"sdb", QStringLiteral("sdb")},         {"sdb1", QStringLiteral("sdb")},
        {"sdb10", QStringLiteral("sdb")},       {"mmcblk0", QStringLiteral("mmcblk0")},
        {"mmcblk0p1", QStringLiteral("mmcblk0")}, {"nvme0n1", QStringLiteral("nvme0n1")},
        {"nvme0n1p2", QStringLiteral("nvme0n1")}, {"loop3", QStringLiteral("loop3")},
        {"loop3p1", QStringLiteral("loop3")},   {"vda2", QStringLiteral("vda")},
        {"", std::nullopt},                      {"../sda", std::nullopt},
        {"sd/b1", std::nullopt},                 {"..", std::nullopt},
        {"sdb 1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DiskLister::wholeDiskNameByRule(QString::fromUtf8(c.name)), c.whole);
    }
}

TEST(DiskLister, DeviceNumberOrder)
{
    EXPECT_EQ(DiskLister::deviceNumber("loop3p12"), (QList<std::uint64_t>{3, 12}));
    EXPECT_EQ(DiskLister::deviceNumber("sdb"), QList<std::uint64_t>{});
    EXPECT_EQ(DiskLister::deviceNumber("x99999999999999999999999y7"), QList<std::uint64_t>{7});
    EXPECT_TRUE(DiskLister::deviceNumberLess("sdb2", "sdb10"));
    EXPECT_FALSE(DiskLister::deviceNumberLess("sdb10", "sdb2"));
    EXPECT_TRUE(DiskLister::deviceNumberLess("loop3", "loop3p1"));
    EXPECT_FALSE(DiskLister::deviceNumberLess("loop3p1", "loop3"));
}

TEST(DiskLister, FileSystemKindRules)
{
    struct Case {
        const char* name;
        std::optional<QString> kind, type, content;
        FileSystemKind expected;
    };
    const Case cases[] = {
        {"msdos FAT32", "msdos", "MS-DOS FAT32", std::nullopt, FileSystemKind::fat32},
        {"msdos FAT12", "msdos", "MS-DOS FAT12", std::nullopt, FileSystemKind::fat16},
        {"msdos without type", "msdos", std::nullopt, std::nullopt, FileSystemKind::fat16},
        {"exfat", "exfat", std::nullopt, std::nullopt, FileSystemKind::exfat},
        {"ntfs", "ntfs", std::nullopt, std::nullopt, FileSystemKind::ntfs},
        {"apfs", "apfs", std::nullopt, std::nullopt, FileSystemKind::apfs},
        {"hfs", "hfs", std::nullopt, std::nullopt, FileSystemKind::hfs},
        {"another kind", "ext4", std::nullopt, std::nullopt, FileSystemKind::other},
        {"kinds are case-sensitive", "ExFAT", std::nullopt, std::nullopt, FileSystemKind::other},
        {"the kind decides over the hint", "exfat", std::nullopt, "Windows_NTFS", FileSystemKind::exfat},
        {"hint NTFS", std::nullopt, std::nullopt, "Windows_NTFS", FileSystemKind::ntfs},
        {"hint FAT32", std::nullopt, std::nullopt, "DOS_FAT_32", FileSystemKind::fat32},
        {"hint Windows FAT32", std::nullopt, std::nullopt, "Windows_FAT_32", FileSystemKind::fat32},
        {"hint APFS GUID", std::nullopt, std::nullopt, "7C3457EF-0000-11AA-AA11-00306543ECAC",
         FileSystemKind::apfs},
        {"hint HFS GUID", std::nullopt, std::nullopt, "48465300-0000-11AA-AA11-00306543ECAC", FileSystemKind::hfs},
        {"hint Apple_HFS", std::nullopt, std::nullopt, "Apple_HFS", FileSystemKind::hfs},
        {"unlisted hint", std::nullopt, std::nullopt, "0x83", FileSystemKind::none},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, FileSystemKind::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiskDescription d;
        d.volumeKind = c.kind;
        d.volumeType = c.type;
        d.mediaContent = c.content;
        EXPECT_EQ(DiskLister::fileSystemKind(d), c.expected);
    }
}

TEST(DiskLister, DisplayNameAndConnection)
{
    struct NameCase {
        const char* name;
        std::optional<QString> vendor, model, mediaName;
        QString expected;
    };
    const NameCase names[] = {
        {"vendor and model", "Acme", "Card Reader", std::nullopt, "Acme Card Reader"},
        {"padded vendor, empty model", "  Generic \t", "", "ignored", "Generic"},
        {"model only", std::nullopt, " SD/MMC ", std::nullopt, "SD/MMC"},
        {"media name untrimmed", " \t", std::nullopt, " SD16G", " SD16G"},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt, "디스크"},
    };
    for (const NameCase& c : names) {
        SCOPED_TRACE(c.name);
        DiskDescription d;
        d.deviceVendor = c.vendor;
        d.deviceModel = c.model;
        d.mediaName = c.mediaName;
        EXPECT_EQ(DiskLister::displayName(d), c.expected);
    }

    struct ConnectionCase {
        std::optional<QString> protocol;
        std::optional<bool> internal;
        Connection expected;
    };
    const ConnectionCase connections[] = {
        {"USB", true, Connection::builtIn},          {"USB", false, Connection::usb},
        {"USB", std::nullopt, Connection::usb},      {"Thunderbolt", false, Connection::thunderbolt},
        {"Secure Digital", false, Connection::sdCard}, {"Disk Image", false, Connection::diskImage},
        {"Virtual Interface", false, Connection::diskImage}, {"usb", false, Connection::other},
        {std::nullopt, false, Connection::other},    {std::nullopt, true, Connection::builtIn},
    };
    for (const ConnectionCase& c : connections) {
        SCOPED_TRACE(c.protocol.value_or("none").toStdString());
        DiskDescription d;
        d.deviceProtocol = c.protocol;
        d.deviceInternal = c.internal;
        EXPECT_EQ(DiskLister::connection(d), c.expected);
    }

    DiskDescription d;
    EXPECT_EQ(DiskLister::medium(d), MediumKind::unknown);
    d.mediumType = "Solid State";
    EXPECT_EQ(DiskLister::medium(d), MediumKind::solidState);
    d.mediumType = "Rotational";
    EXPECT_EQ(DiskLister::medium(d), MediumKind::rotational);
}

TEST(DiskLister, SnapshotOfAnSdCardWithoutPartitionMap)
{
    DiskDescription card = whole("mmcblk7");
    card.mediaSize = 31914983424;
    card.deviceProtocol = "Secure Digital";
    card.mediaName = "SD32G";
    card.mediumType = "Solid State";
    card.volumeKind = "exfat";
    card.volumeName = "CARD";
    card.volumePath = "/media/card";
    const QList<DiskFacts> disks = DiskLister::snapshot({card});
    ASSERT_EQ(disks.size(), 1);
    // Named by its volume's label, not the card's product name.
    EXPECT_EQ(disks[0], (DiskFacts{"mmcblk7", "CARD", 31914983424, false, Connection::sdCard,
                                   MediumKind::solidState,
                                   {VolumeFacts{"mmcblk7", "CARD", FileSystemKind::exfat, false, "/media/card"}}}));
}

TEST(DiskLister, LoopDevicesWithoutAVolumeAreLeftOut)
{
    DiskDescription snap = whole("loop4");
    snap.volumeKind = "squashfs";
    DiskDescription empty = whole("loop5");
    DiskDescription card = whole("loop6");
    card.volumeKind = "msdos";
    card.volumeType = "MS-DOS FAT32";
    card.mediaName = "card.img";
    const QList<DiskFacts> disks = DiskLister::snapshot({snap, empty, card});
    ASSERT_EQ(disks.size(), 1);
    EXPECT_EQ(disks[0].bsdName, "loop6");
    EXPECT_EQ(disks[0].displayName, "card.img");
}

TEST(DiskLister, SnapshotStructure)
{
    DiskDescription mapped = whole("mmcblk3");
    mapped.mediaContent = "FDisk_partition_scheme";
    DiskDescription ntfsPart = partition("mmcblk3p1", "");
    ntfsPart.volumeKind.reset();
    ntfsPart.mediaContent = "Windows_NTFS";
    DiskDescription encrypted = partition("mmcblk3p2", "crypto_LUKS");
    encrypted.mediaEncrypted = true;
    DiskDescription container = whole("mmcblk9");
    container.mediaPath = "IODeviceTree:/AppleAPFSContainer@1";
    DiskDescription replaced = whole("mmcblk10");
    replaced.mediaSize = 1;
    DiskDescription unnamed = partition("mmcblk10p1");
    unnamed.mediaBSDName.reset();

    const QList<DiskDescription> records = {
        partition("mmcblk10p1"),                   // queued before its disk: still attached
        replaced,
        whole("mmcblk10"),                         // a later medium replaces the earlier one
        whole("mmcblk2", /*internal*/ true),
        mapped,
        partition("mmcblk3p10", "msdos"),
        encrypted,
        ntfsPart,
        partition("mmcblk3p3", "apfs"),
        container,
        partition("mmcblk9p1"),                   // its disk is not listed: dropped
        partition("mmcblk5p1"),                   // no such disk: dropped
        unnamed,
        partition("dm/1"),                        // not a kernel name
    };
    const QList<DiskFacts> disks = DiskLister::snapshot(records);
    EXPECT_EQ(names(disks), (QStringList{"mmcblk3", "mmcblk10", "mmcblk2"}));
    ASSERT_EQ(disks.size(), 3);
    EXPECT_EQ(names(disks[0].volumes), (QStringList{"mmcblk3p1", "mmcblk3p2", "mmcblk3p3", "mmcblk3p10"}));
    EXPECT_EQ(disks[0].volumes[0], (VolumeFacts{"mmcblk3p1", std::nullopt, FileSystemKind::ntfs, false, std::nullopt}));
    EXPECT_TRUE(disks[0].volumes[1].isEncrypted);
    EXPECT_EQ(disks[0].volumes[1].kind, FileSystemKind::other);
    EXPECT_EQ(disks[0].volumes[3].kind, FileSystemKind::fat16);
    EXPECT_EQ(disks[1].size, 4096);
    EXPECT_EQ(names(disks[1].volumes), QStringList{"mmcblk10p1"});
    EXPECT_TRUE(disks[2].isInternal);
    EXPECT_EQ(disks[2].connection, Connection::builtIn);
    EXPECT_TRUE(disks[2].volumes.isEmpty());
}

TEST(DiskLister, PartitionsSortByDeviceNumber)
{
    const QList<DiskFacts> disks = DiskLister::snapshot(
        {whole("sdx"), partition("sdx10"), partition("sdx2"), partition("sdx1")});
    ASSERT_EQ(disks.size(), 1);
    EXPECT_EQ(names(disks[0].volumes), (QStringList{"sdx1", "sdx2", "sdx10"}));
}

} // namespace
} // namespace quorvik
