/*
 * Builds the list of disks and partitions from sysfs, udev, libblkid and the mount table. describe
 * walks the block class directory, picks the whole disks that hold something, and has describeOne
 * fill one description for each disk and then for its partitions. File-system facts come from the
 * udev database first, from a probe of the device when udev names no type, and from the mount
 * table last. A source that gives nothing does not stop the listing: the next one is tried, or the
 * field keeps its default.
 */
#include "BlockDevices.h"

#include "MountTable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <blkid.h>
#include <libudev.h>
#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace quorvik::BlockDevices {
namespace {

// Ends in a slash because device names are appended straight to it.
const QString classBlock = QStringLiteral("/sys/class/block/");

// Nothing means the attribute could not be opened. One that is there but empty gives an empty
// string, which callers see as present.
std::optional<QString> readSysText(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray text = file.readAll();
    while (text.endsWith('\n'))
        text.chop(1);
    return QString::fromUtf8(text);
}

std::optional<qint64> readSysNumber(const QString& path)
{
    const auto text = readSysText(path);
    // Starts false so that a missing attribute ends as nothing, just like text that is not a
    // number. A comparison such as == 1 is then false in both cases.
    bool ok = false;
    const qint64 value = text ? text->trimmed().toLongLong(&ok) : 0;
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

bool hasFile(const QString& path)
{
    return QFileInfo::exists(path);
}

// One deleter serves both handle types by overload. Each call drops one reference, and unique_ptr
// does not call it for a null handle.
struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
using UdevPtr = std::unique_ptr<udev, UdevDeleter>;
using UdevDevicePtr = std::unique_ptr<udev_device, UdevDeleter>;

// udev escapes unsafe bytes of vendor and model texts as \xNN in the _ENC
// properties; the plain ones have spaces replaced by underscores.
QString decodeUdevText(const char* encoded)
{
    // Bytes are gathered first and decoded as UTF-8 at the end, because one character may span
    // several escapes: \xc3\xa9 is a single letter.
    QByteArray out;
    const QByteArray in(encoded);
    for (qsizetype i = 0; i < in.size(); ++i) {
        // In My\x20Disk the backslash is followed by x and two hex digits, which become one space.
        // The step of 3 and the loop's own step pass all four characters. A malformed or cut-off
        // escape is copied as it stands.
        if (in[i] == '\\' && i + 3 < in.size() && in[i + 1] == 'x') {
            bool ok = false;
            const int value = in.mid(i + 2, 2).toInt(&ok, 16);
            if (ok) {
                out.append(char(value));
                i += 3;
                continue;
            }
        }
        out.append(in[i]);
    }
    return QString::fromUtf8(out);
}

// The udev properties of one device. With no context, an unknown path or a device udev has not set
// up, m_device stays null and every lookup answers nothing, so callers go on to their next source
// without a check.
class UdevFacts {
public:
    UdevFacts(udev* context, const QString& syspath)
    {
        if (context)
            m_device.reset(udev_device_new_from_syspath(context, QFile::encodeName(syspath).constData()));
        // Without a running udevd the database holds nothing for the device.
        if (m_device && !udev_device_get_is_initialized(m_device.get()))
            m_device.reset();
    }
    std::optional<QString> text(const char* key) const
    {
        const char* value = m_device ? udev_device_get_property_value(m_device.get(), key) : nullptr;
        // An empty property counts as missing, so that the fallbacks after it are still tried.
        if (!value || !*value)
            return std::nullopt;
        return QString::fromUtf8(value);
    }
    std::optional<QString> encodedText(const char* encodedKey, const char* plainKey) const
    {
        const char* value = m_device ? udev_device_get_property_value(m_device.get(), encodedKey) : nullptr;
        if (value && *value)
            return decodeUdevText(value);
        return text(plainKey);
    }
    // A missing property compares unequal to "1" and so reads as false.
    bool flag(const char* key) const { return text(key) == u"1"; }

private:
    UdevDevicePtr m_device;
};

// File-system and partition-entry facts, whichever source gave them.
struct FileSystemFacts {
    std::optional<QString> type;
    std::optional<QString> version;
    std::optional<QString> label;
    std::optional<QString> partEntryType;
    // Filled in by probe alone. Facts taken from udev leave it at 0, so 0 does not prove that the
    // disk has no partitions; describeOne asks partitionsOf as well.
    int partitionsInTable = 0;
};

// Reads superblocks and partition entries only; the device is opened
// read-only and closed again at once.
FileSystemFacts probe(const QString& devicePath)
{
    FileSystemFacts facts;
    blkid_probe pr = blkid_new_probe_from_filename(QFile::encodeName(devicePath).constData());
    // The device could not be opened: every fact stays unset.
    if (!pr)
        return facts;
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION | BLKID_SUBLKS_LABEL
                                              | BLKID_SUBLKS_USAGE);
    blkid_probe_enable_partitions(pr, 1);
    blkid_probe_set_partitions_flags(pr, BLKID_PARTS_ENTRY_DETAILS);
    // The safe probe returns 0 only for one clear answer. Nothing found, conflicting signatures
    // and read errors give other values, and the texts then stay unset.
    if (blkid_do_safeprobe(pr) == 0) {
        const auto value = [pr](const char* name) -> std::optional<QString> {
            const char* data = nullptr;
            if (blkid_probe_lookup_value(pr, name, &data, nullptr) != 0 || !data || !*data)
                return std::nullopt;
            return QString::fromUtf8(data);
        };
        facts.type = value("TYPE");
        facts.version = value("VERSION");
        facts.label = value("LABEL");
        facts.partEntryType = value("PART_ENTRY_TYPE");
    }
    // The list and the texts looked up above belong to the probe, so what is needed from them is
    // copied out before it is freed.
    if (blkid_partlist list = blkid_probe_get_partitions(pr))
        facts.partitionsInTable = blkid_partlist_numof_partitions(list);
    blkid_free_probe(pr);
    return facts;
}

FileSystemFacts fileSystemFacts(const UdevFacts& udevFacts, const QString& name)
{
    FileSystemFacts facts;
    facts.type = udevFacts.text("ID_FS_TYPE");
    // A type from udev settles the matter without opening the device.
    if (facts.type) {
        facts.version = udevFacts.text("ID_FS_VERSION");
        facts.label = udevFacts.encodedText("ID_FS_LABEL_ENC", "ID_FS_LABEL");
        facts.partEntryType = udevFacts.text("ID_PART_ENTRY_TYPE");
        return facts;
    }
    const QString devicePath = QStringLiteral("/dev/") + name;
    // Without read permission a probe would give nothing, but udev may still know the partition's
    // type from the table, which is enough for a hint.
    if (::access(QFile::encodeName(devicePath).constData(), R_OK) != 0) {
        facts.partEntryType = udevFacts.text("ID_PART_ENTRY_TYPE");
        return facts;
    }
    return probe(devicePath);
}

void addFileSystem(DiskDescription& description, const FileSystemFacts& facts)
{
    // Without a type the description is left untouched, so describeOne can call this again with
    // the type from the mount table.
    if (!facts.type)
        return;
    description.volumeKind = fileSystemKind(*facts.type, facts.version.value_or(QString()));
    description.volumeName = facts.label;
    // fileSystemKind answers other for both of these types, so this flag is what tells an
    // encrypted volume from an unknown one.
    if (facts.type == u"crypto_LUKS" || facts.type == u"BitLocker")
        description.mediaEncrypted = true;
}

// The first matching mount wins when a device is mounted in several places. The pointer leads into
// mounts and is valid only as long as that list is.
const MountEntry* mountOf(const QList<MountEntry>& mounts, dev_t device, const QString& name)
{
    const QString devicePath = QStringLiteral("/dev/") + name;
    for (const MountEntry& mount : mounts) {
        // Major 0 marks a mount with no block device number of its own, as FUSE mounts have, so
        // its number is not compared. Such a mount is matched by its source path, for example
        // /dev/sdb1.
        if (mount.source == devicePath || (major(mount.device) != 0 && mount.device == device))
            return &mount;
    }
    return nullptr;
}

// Numeric identifiers such as virtio's PCI vendor "0x1af4" name no maker.
std::optional<QString> nameText(std::optional<QString> text)
{
    if (text && text->trimmed().startsWith(u"0x"))
        return std::nullopt;
    return text;
}

struct Bus {
    bool usb = false;
    bool thunderbolt = false;
};

// Needs the resolved path, since that one names the parents of the device: a part such as usb1 in
// it means the disk hangs on a USB controller. The link in the class directory shows none of them.
Bus busOf(const QString& canonicalSysPath)
{
    Bus bus;
    for (const QString& part : canonicalSysPath.split(u'/')) {
        bus.usb = bus.usb || part.startsWith(u"usb");
        bus.thunderbolt = bus.thunderbolt || part.startsWith(u"thunderbolt") || part.startsWith(u"domain");
    }
    return bus;
}

void addDeviceFacts(DiskDescription& description, const QString& name, const QString& sysPath,
                    const UdevFacts& udevFacts)
{
    const QString deviceDir = sysPath + QStringLiteral("/device/");
    // For vendor and model, udev's texts come first and the raw sysfs attributes only fill what is
    // still missing.
    description.deviceVendor = udevFacts.encodedText("ID_VENDOR_ENC", "ID_VENDOR");
    if (!description.deviceVendor)
        description.deviceVendor = nameText(readSysText(deviceDir + QStringLiteral("vendor")));
    description.deviceModel = udevFacts.encodedText("ID_MODEL_ENC", "ID_MODEL");
    if (!description.deviceModel)
        description.deviceModel = udevFacts.text("ID_NAME");
    if (!description.deviceModel)
        description.deviceModel = nameText(readSysText(deviceDir + QStringLiteral("model")));
    description.mediaName = readSysText(deviceDir + QStringLiteral("name"));
    if (!description.mediaName)
        description.mediaName = nameText(readSysText(deviceDir + QStringLiteral("model")));

    const bool isLoop = name.startsWith(u"loop");
    // A loop device is known by the image it shows.
    if (isLoop && !description.mediaName) {
        if (const auto backing = readSysText(sysPath + QStringLiteral("/loop/backing_file")))
            description.mediaName = QFileInfo(*backing).fileName();
    }
    const bool isSd = (name.startsWith(u"mmcblk") && readSysText(deviceDir + QStringLiteral("type")) == u"SD")
                      || udevFacts.flag("ID_DRIVE_FLASH_SD") || udevFacts.flag("ID_DRIVE_MEDIA_FLASH_SD");
    const Bus bus = busOf(sysPath);
    // The order decides when several hold: a card that udev flags as SD in a USB reader is an SD
    // card here, not a USB disk.
    if (isSd)
        description.deviceConnection = Connection::sdCard;
    else if (isLoop)
        description.deviceConnection = Connection::diskImage;
    else if (bus.usb)
        description.deviceConnection = Connection::usb;
    else if (bus.thunderbolt)
        description.deviceConnection = Connection::thunderbolt;

    const bool removable = readSysNumber(sysPath + QStringLiteral("/removable")) == 1;
    // The removable attribute alone is not enough, as external USB drives often report 0 there.
    // Any sign of an outside connection therefore makes the disk external.
    description.deviceInternal = !(removable || isSd || isLoop || bus.usb || bus.thunderbolt);

    // USB bridges and loop devices report "rotational" whatever lies behind them.
    const auto rotational = readSysNumber(sysPath + QStringLiteral("/queue/rotational"));
    // A 0 is accepted over USB too, while a 1 is not. When neither branch applies, the medium
    // keeps its default.
    if (rotational == 0 && !isLoop)
        description.medium = MediumKind::solidState;
    else if (rotational == 1 && !isLoop && !bus.usb)
        description.medium = MediumKind::rotational;
}

DiskDescription describeOne(udev* context, const QList<MountEntry>& mounts, const QString& name, bool whole)
{
    // Resolved once here because busOf reads the parents from the path and udev looks the device
    // up by it.
    const QString sysPath = QFileInfo(classBlock + name).canonicalFilePath();
    const UdevFacts udevFacts(context, sysPath);
    DiskDescription description;
    description.mediaKernelName = name;
    description.mediaWhole = whole;
    // A size of 2097152 gives 1073741824 bytes, which is 1 GiB. An unreadable size leaves the
    // field unset.
    if (const auto sectors = readSysNumber(sysPath + QStringLiteral("/size")))
        description.mediaSize = *sectors * 512;   // sysfs counts 512-byte units whatever the block size

    const FileSystemFacts facts = fileSystemFacts(udevFacts, name);
    if (whole) {
        addDeviceFacts(description, name, sysPath, udevFacts);
        // A whole disk carries a file system itself only when it has no
        // partition table; an exFAT boot sector alone also reads as an empty
        // DOS table.
        if (facts.partitionsInTable == 0 && partitionsOf(name).isEmpty())
            addFileSystem(description, facts);
    } else {
        // The hint comes from the partition table, not from the content, so it is there even when
        // no file system is recognised.
        if (facts.partEntryType)
            description.partitionHint = partitionHint(*facts.partEntryType);
        addFileSystem(description, facts);
    }
    // The mount is looked up last because its type is used only when neither udev nor the probe
    // gave one.
    if (const auto device = deviceOf(name)) {
        const MountEntry* mount = mountOf(mounts, *device, name);
        if (mount)
            description.volumePath = mount->mountPoint;
        // A device this process may not read still names its file system
        // where the kernel mounted it; FUSE mounts name only "fuseblk".
        if (mount && !facts.type && !mount->fsType.startsWith(u"fuse")
            && (!whole || partitionsOf(name).isEmpty())) {
            FileSystemFacts mounted;
            mounted.type = mount->fsType;
            addFileSystem(description, mounted);
        }
    }
    return description;
}

} // namespace

bool isListedKind(const QString& name)
{
    // The anchors keep partitions out: sda and nvme0n1 match, sda1 and nvme0n1p1 do not.
    // Device-mapper, RAID and optical devices such as dm-0, md0 and sr0 are not listed either.
    static const QRegularExpression listed(
        QStringLiteral("^(sd[a-z]+|mmcblk[0-9]+|nvme[0-9]+n[0-9]+|vd[a-z]+|xvd[a-z]+|hd[a-z]+|loop[0-9]+)$"));
    return listed.match(name).hasMatch();
}

std::optional<QString> nameOf(dev_t device)
{
    // For 8:1 the link /sys/dev/block/8:1 leads to the device's own directory, whose last part is
    // its kernel name, such as sda1.
    const QString link = QStringLiteral("/sys/dev/block/%1:%2").arg(major(device)).arg(minor(device));
    const QFileInfo entry(link);
    if (!entry.exists())
        return std::nullopt;
    return QFileInfo(entry.canonicalFilePath()).fileName();
}

std::optional<dev_t> deviceOf(const QString& name)
{
    const auto text = readSysText(classBlock + name + QStringLiteral("/dev"));
    if (!text)
        return std::nullopt;
    const QStringList numbers = text->split(u':');
    bool majorOk = false;
    bool minorOk = false;
    // value gives an empty string for a missing part, which fails the conversion, so text without
    // a colon is turned down below rather than read out of range.
    const uint majorNumber = numbers.value(0).toUInt(&majorOk);
    const uint minorNumber = numbers.value(1).toUInt(&minorOk);
    if (numbers.size() != 2 || !majorOk || !minorOk)
        return std::nullopt;
    return makedev(majorNumber, minorNumber);
}

QStringList partitionsOf(const QString& disk)
{
    QStringList partitions;
    // The kernel puts each partition's directory inside that of its disk. Other directories there,
    // such as queue, have no partition attribute and are passed over.
    const QDir dir(QFileInfo(classBlock + disk).canonicalFilePath());
    // Sorted by name as text, so sda10 comes before sda2.
    for (const QString& entry : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (hasFile(dir.filePath(entry) + QStringLiteral("/partition")))
            partitions.append(entry);
    }
    return partitions;
}

QList<DiskDescription> describe()
{
    // May be null; UdevFacts then answers nothing and the other sources are used.
    const UdevPtr context(udev_new());
    // Read once, so that all descriptions of one listing are matched against the same state of the
    // mounts.
    const QList<MountEntry> mounts = MountTable::read();
    QList<DiskDescription> descriptions;
    const QDir classDir(classBlock);
    for (const QString& name : classDir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System,
                                                  QDir::Name)) {
        // Partitions are left out here because each is added right after its disk below.
        if (!isListedKind(name) || hasFile(classBlock + name + QStringLiteral("/partition")))
            continue;
        // Unattached loop devices have no backing file; empty card readers have size 0.
        if (name.startsWith(u"loop") && !hasFile(classBlock + name + QStringLiteral("/loop/backing_file")))
            continue;
        // A size that cannot be read counts as 0, so that device is skipped as well.
        if (readSysNumber(classBlock + name + QStringLiteral("/size")).value_or(0) <= 0)
            continue;
        descriptions.append(describeOne(context.get(), mounts, name, true));
        for (const QString& partition : partitionsOf(name))
            descriptions.append(describeOne(context.get(), mounts, partition, false));
    }
    return descriptions;
}

FileSystemKind fileSystemKind(const QString& type, const QString& version)
{
    // libblkid and udev call every FAT width vfat; only the version tells them apart.
    if (type == u"vfat")
        return version == u"FAT32" ? FileSystemKind::fat32 : FileSystemKind::fat16;   // FAT12 is read as FAT16
    if (type == u"exfat")
        return FileSystemKind::exfat;
    // ntfs3 is the kernel driver's name, which appears when the type is taken from the mount
    // table.
    if (type == u"ntfs" || type == u"ntfs3")
        return FileSystemKind::ntfs;
    if (type == u"apfs")
        return FileSystemKind::apfs;
    if (type == u"hfsplus" || type == u"hfs")
        return FileSystemKind::hfs;
    return FileSystemKind::other;
}

std::optional<FileSystemKind> partitionHint(const QString& partEntryType)
{
    // GPT type GUIDs, which udev and libblkid give in lower case.
    const QString upper = partEntryType.toUpper();
    // Compared in upper case so that the case of the input does not matter.
    if (upper == u"7C3457EF-0000-11AA-AA11-00306543ECAC")
        return FileSystemKind::apfs;
    if (upper == u"48465300-0000-11AA-AA11-00306543ECAC")
        return FileSystemKind::hfs;
    // MBR type bytes, written "0x7" or "07".
    bool isNumber = false;
    // Base 16 accepts text with or without the 0x prefix, so "0x7" and "07" both give 7. A GUID
    // fails on its hyphens, and one not matched above ends with no hint.
    const uint mbrType = partEntryType.toUInt(&isNumber, 16);
    if (!isNumber)
        return std::nullopt;
    switch (mbrType) {
    // exFAT partitions carry this type as well, so the answer is only a hint, and describeOne
    // keeps it apart from the kind found in the volume itself.
    case 0x07: return FileSystemKind::ntfs;
    case 0x0B:
    case 0x0C: return FileSystemKind::fat32;
    case 0xAF: return FileSystemKind::hfs;
    default: return std::nullopt;
    }
}

} // namespace quorvik::BlockDevices
