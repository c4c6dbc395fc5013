/*
 * Checks how device records become the list of disks and volumes, using hand-built descriptions as
 * input. The first tests pin the rules one at a time: which whole disk a name belongs to, the
 * order of device numbers, the file system kind, the display name and the connection. The later
 * ones feed lists of records to DiskLister::snapshot, where these rules meet: partitions are
 * attached to their disk by name, and disks and volumes are sorted. Results are reduced to kernel
 * names where only membership and order matter.
 */
#include "BlockDevices.h"
#include "DiskLister.h"

#include <gtest/gtest.h>

namespace quorvik {
namespace {

// Names that no device of a test machine carries, so the naming rule decides.
DiskDescription whole(const char* name, bool internal = false)
{
    DiskDescription d;
    d.mediaKernelName = QString::fromUtf8(name);
    d.mediaWhole = true;
    // SnapshotStructure relies on this size to tell a plain record from one whose size it sets to
    // 1.
    d.mediaSize = 4096;
    d.deviceInternal = internal;
    return d;
}

// The kind defaults to exFAT so that a test about structure needs only a name. A test that wants a
// volume nobody could read must reset volumeKind afterwards.
DiskDescription partition(const char* name, FileSystemKind kind = FileSystemKind::exfat)
{
    DiskDescription d;
    d.mediaKernelName = QString::fromUtf8(name);
    d.mediaWhole = false;
    d.volumeKind = kind;
    return d;
}

// Keeps the order of the input, so comparing the result checks the sorting as well as the members.
QStringList names(const QList<DiskFacts>& disks)
{
    QStringList list;
    for (const DiskFacts& disk : disks)
        list.append(disk.kernelName);
    return list;
}

QStringList names(const QList<VolumeFacts>& volumes)
{
    QStringList list;
    for (const VolumeFacts& volume : volumes)
        list.append(volume.kernelName);
    return list;
}

TEST(DiskLister, WholeDiskNameByRule)
{
    // An empty optional means the name is refused: the empty string, and names with a slash, a
    // space or nothing but dots.
    struct Case { const char* name; std::optional<QString> whole; };
    // A disk name ending in a letter takes the partition number directly, so "sdb10" loses its
    // digits and gives "sdb". A name ending in a digit needs a "p" in between, so "mmcblk0p1"
    // gives "mmcblk0", while the digit of a bare "mmcblk0" or "loop3" belongs to the disk and must
    // stay.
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
    // Each run of digits becomes one number, so the letters between them only separate: "loop3p12"
    // gives 3 and 12.
    EXPECT_EQ(DiskLister::deviceNumber("loop3p12"), (QList<std::uint64_t>{3, 12}));
    EXPECT_EQ(DiskLister::deviceNumber("sdb"), QList<std::uint64_t>{});
    // The first run is far above the 64-bit limit of about 1.8e19. It is dropped, not wrapped or
    // clamped, and the 7 after it still counts.
    EXPECT_EQ(DiskLister::deviceNumber("x99999999999999999999999y7"), QList<std::uint64_t>{7});
    // As text, "sdb10" would come before "sdb2"; as numbers, 2 comes before 10. Both directions
    // are checked, so a comparison that answers true for everything fails.
    EXPECT_TRUE(DiskLister::deviceNumberLess("sdb2", "sdb10"));
    EXPECT_FALSE(DiskLister::deviceNumberLess("sdb10", "sdb2"));
    // The list {3} is the beginning of {3, 1}, and the shorter one comes first, which puts a disk
    // before its own partitions.
    EXPECT_TRUE(DiskLister::deviceNumberLess("loop3", "loop3p1"));
    EXPECT_FALSE(DiskLister::deviceNumberLess("loop3p1", "loop3"));
}

TEST(DiskLister, FileSystemKindRules)
{
    struct TypeCase {
        const char* type;
        const char* version;
        FileSystemKind expected;
    };
    // For "vfat" the version decides: FAT32 has its own kind, while FAT16, FAT12 and an empty
    // version all end as fat16. A named file system without a kind of its own becomes other, which
    // is not the same as none.
    const TypeCase types[] = {
        {"vfat", "FAT32", FileSystemKind::fat32}, {"vfat", "FAT16", FileSystemKind::fat16},
        {"vfat", "FAT12", FileSystemKind::fat16}, {"vfat", "", FileSystemKind::fat16},
        {"exfat", "1.0", FileSystemKind::exfat},  {"ntfs", "", FileSystemKind::ntfs},
        {"ntfs3", "", FileSystemKind::ntfs},      {"apfs", "", FileSystemKind::apfs},
        {"hfsplus", "", FileSystemKind::hfs},     {"ext4", "1.0", FileSystemKind::other},
        {"squashfs", "", FileSystemKind::other},  {"crypto_LUKS", "2", FileSystemKind::other},
        {"EXFAT", "", FileSystemKind::other},     // libblkid's names are lower case
    };
    for (const TypeCase& c : types) {
        SCOPED_TRACE(std::string(c.type) + " " + c.version);
        EXPECT_EQ(BlockDevices::fileSystemKind(QString::fromUtf8(c.type), QString::fromUtf8(c.version)), c.expected);
    }

    struct HintCase {
        const char* type;
        std::optional<FileSystemKind> expected;
    };
    // Type codes are read as hexadecimal with or without "0x" and leading zeros, so "0x7" and "07"
    // agree, and GUIDs match in either case. An empty optional means the code says nothing useful.
    // Code 7 is used for exFAT as well as NTFS, which is why the result is only a hint.
    const HintCase hints[] = {
        {"0x7", FileSystemKind::ntfs},   {"07", FileSystemKind::ntfs},   {"0xc", FileSystemKind::fat32},
        {"0x0b", FileSystemKind::fat32}, {"0xaf", FileSystemKind::hfs},  {"0x83", std::nullopt},
        {"7c3457ef-0000-11aa-aa11-00306543ecac", FileSystemKind::apfs},
        {"48465300-0000-11AA-AA11-00306543ECAC", FileSystemKind::hfs},
        {"ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", std::nullopt},   // basic data: FAT, exFAT or NTFS alike
        {"", std::nullopt},
    };
    for (const HintCase& c : hints) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(BlockDevices::partitionHint(QString::fromUtf8(c.type)), c.expected);
    }

    // The volume's own sectors decide over the partition's type code.
    DiskDescription d;
    // One record is filled step by step, so the order of these checks matters: nothing known gives
    // none, a hint alone is believed, and a kind read from the volume then overrides the hint that
    // is still set.
    EXPECT_EQ(DiskLister::fileSystemKind(d), FileSystemKind::none);
    d.partitionHint = FileSystemKind::ntfs;
    EXPECT_EQ(DiskLister::fileSystemKind(d), FileSystemKind::ntfs);
    d.volumeKind = FileSystemKind::exfat;
    EXPECT_EQ(DiskLister::fileSystemKind(d), FileSystemKind::exfat);
}

TEST(DiskLister, DisplayNameAndConnection)
{
    struct NameCase {
        const char* name;
        std::optional<QString> vendor, model, mediaName;
        QString expected;
    };
    // Vendor and model are trimmed and joined by one space, and a blank part leaves no stray space
    // behind. The media name is used only if both are blank, and then exactly as it stands: "
    // SD16G" keeps its leading space. The last case shows the fixed fallback text.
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

    // Built in decides over the bus it hangs on.
    struct ConnectionCase {
        std::optional<Connection> attached;
        std::optional<bool> internal;
        Connection expected;
    };
    // An unknown internal flag counts as not internal, so USB stays USB. Without a known bus the
    // answer is other, unless the flag says built in.
    const ConnectionCase connections[] = {
        {Connection::usb, true, Connection::builtIn}, {Connection::usb, false, Connection::usb},
        {Connection::usb, std::nullopt, Connection::usb}, {Connection::sdCard, false, Connection::sdCard},
        {std::nullopt, false, Connection::other},      {std::nullopt, true, Connection::builtIn},
    };
    for (const ConnectionCase& c : connections) {
        // The bus may be absent, and an empty optional must not be dereferenced, hence the label
        // "none".
        SCOPED_TRACE(c.attached ? jsonName(*c.attached).toStdString() : "none");
        DiskDescription d;
        d.deviceConnection = c.attached;
        d.deviceInternal = c.internal;
        EXPECT_EQ(DiskLister::connection(d), c.expected);
    }
    EXPECT_EQ(DiskLister::medium(DiskDescription{}), MediumKind::unknown);
}

TEST(DiskLister, SnapshotOfAnSdCardWithoutPartitionMap)
{
    // One record plays both parts here: it is the whole disk, and because it has a volume kind it
    // also yields a volume with the same kernel name.
    DiskDescription card = whole("mmcblk7");
    card.mediaSize = 31914983424;
    card.deviceConnection = Connection::sdCard;
    card.mediaName = "SD32G";
    card.medium = MediumKind::solidState;
    card.volumeKind = FileSystemKind::exfat;
    card.volumeName = "CARD";
    card.volumePath = "/media/card";
    const QList<DiskFacts> disks = DiskLister::snapshot({card});
    // Must be fatal, because the next check reads the first element.
    ASSERT_EQ(disks.size(), 1);
    // Named by its volume's label, not the card's product name.
    EXPECT_EQ(disks[0], (DiskFacts{"mmcblk7", "CARD", 31914983424, false, Connection::sdCard,
                                   MediumKind::solidState,
                                   {VolumeFacts{"mmcblk7", "CARD", FileSystemKind::exfat, false, "/media/card"}}}));
}

TEST(DiskLister, LoopDevicesWithoutAVolumeAreLeftOut)
{
    // Three loop devices, one listed: a kind of other and no kind at all both leave the device
    // out, while FAT32 keeps it.
    DiskDescription snap = whole("loop4");
    snap.volumeKind = FileSystemKind::other;   // squashfs
    DiskDescription empty = whole("loop5");
    DiskDescription card = whole("loop6");
    card.volumeKind = FileSystemKind::fat32;
    // No volume label is set on this record, so the media name becomes the display name.
    card.mediaName = "card.img";
    const QList<DiskFacts> disks = DiskLister::snapshot({snap, empty, card});
    ASSERT_EQ(disks.size(), 1);
    EXPECT_EQ(disks[0].kernelName, "loop6");
    EXPECT_EQ(disks[0].displayName, "card.img");
}

TEST(DiskLister, SnapshotStructure)
{
    DiskDescription mapped = whole("mmcblk3");
    DiskDescription ntfsPart = partition("mmcblk3p1");
    ntfsPart.volumeKind.reset();   // unreadable here: the type code speaks for it
    ntfsPart.partitionHint = FileSystemKind::ntfs;
    DiskDescription encrypted = partition("mmcblk3p2", FileSystemKind::other);
    encrypted.mediaEncrypted = true;
    DiskDescription replaced = whole("mmcblk10");
    // Marks the earlier of the two mmcblk10 records. A listed size of 4096 below proves that the
    // later one won.
    replaced.mediaSize = 1;
    DiskDescription unnamed = partition("mmcblk10p1");
    // Without a kernel name there is no disk to attach it to, so mmcblk10 must end with one
    // volume, not two.
    unnamed.mediaKernelName.reset();

    const QList<DiskDescription> records = {
        partition("mmcblk10p1"),                   // queued before its disk: still attached
        replaced,
        whole("mmcblk10"),                         // a later medium replaces the earlier one
        whole("mmcblk2", /*internal*/ true),
        mapped,
        partition("mmcblk3p10", FileSystemKind::fat16),
        encrypted,
        ntfsPart,
        partition("mmcblk3p3", FileSystemKind::apfs),
        partition("mmcblk5p1"),                   // no such disk: dropped
        unnamed,
        partition("dm/1"),                        // not a kernel name
    };
    const QList<DiskFacts> disks = DiskLister::snapshot(records);
    // Internal disks come last, so mmcblk2 follows the others despite its lower number. Among the
    // external ones, 3 comes before 10.
    EXPECT_EQ(names(disks), (QStringList{"mmcblk3", "mmcblk10", "mmcblk2"}));
    ASSERT_EQ(disks.size(), 3);
    // The records came in as p10, p2, p1, p3; the numbers put p10 at the end.
    EXPECT_EQ(names(disks[0].volumes), (QStringList{"mmcblk3p1", "mmcblk3p2", "mmcblk3p3", "mmcblk3p10"}));
    EXPECT_EQ(disks[0].volumes[0], (VolumeFacts{"mmcblk3p1", std::nullopt, FileSystemKind::ntfs, false, std::nullopt}));
    // Encryption is a flag beside the kind, so the volume is still listed as other.
    EXPECT_TRUE(disks[0].volumes[1].isEncrypted);
    EXPECT_EQ(disks[0].volumes[1].kind, FileSystemKind::other);
    EXPECT_EQ(disks[0].volumes[3].kind, FileSystemKind::fat16);
    EXPECT_EQ(disks[1].size, 4096);
    EXPECT_EQ(names(disks[1].volumes), QStringList{"mmcblk10p1"});
    EXPECT_TRUE(disks[2].isInternal);
    EXPECT_EQ(disks[2].connection, Connection::builtIn);
    // A disk without volumes stays in the list, unlike the empty loop device in the test above.
    EXPECT_TRUE(disks[2].volumes.isEmpty());
}

TEST(DiskLister, PartitionsSortByDeviceNumber)
{
    // The same order for names without a "p": sorted as text, sdx10 would stand between sdx1 and
    // sdx2.
    const QList<DiskFacts> disks = DiskLister::snapshot(
        {whole("sdx"), partition("sdx10"), partition("sdx2"), partition("sdx1")});
    ASSERT_EQ(disks.size(), 1);
    EXPECT_EQ(names(disks[0].volumes), (QStringList{"sdx1", "sdx2", "sdx10"}));
}

} // namespace
} // namespace quorvik
