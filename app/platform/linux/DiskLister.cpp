/*
 * Turns a flat list of block device descriptions into a sorted list of disks, each holding its
 * volumes. A first pass over the descriptions builds the disks and queues volumes under their
 * parent's name; a second hands them over, so a partition may be listed before its disk. Small
 * functions settle which described value wins and what stands in for an absent one. Parent names
 * come from sysfs where the device exists and from its name otherwise, and the digit runs in names
 * give the sort order.
 */
#include "DiskLister.h"

#include "BlockDevices.h"
#include "Localization.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <charconv>

namespace quorvik::DiskLister {
namespace {

const QString sysClassBlock = QStringLiteral("/sys/class/block/");

// Neither a slash nor a dot gets through, so a name joined to the sysfs path stays a single entry
// directly below it.
bool isPlainKernelName(const QString& name)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_-]+$"));
    return plain.match(name).hasMatch();
}

} // namespace

std::optional<QString> wholeDiskNameByRule(const QString& name)
{
    if (!isPlainKernelName(name))
        return std::nullopt;
    // Disks whose own name ends in a digit number their partitions "pN".
    static const QRegularExpression digitDiskPartition(QStringLiteral("^(.*[0-9])p[0-9]+$"));
    // Must be tried before the letter rule, which would cut nvme0n1 down to nvme0n and mmcblk0 to
    // mmcblk.
    static const QRegularExpression digitDisk(
        QStringLiteral("^(mmcblk[0-9]+|nvme[0-9]+n[0-9]+|loop[0-9]+|md[0-9]+|nbd[0-9]+|zram[0-9]+"
                       "|ram[0-9]+|dm-[0-9]+|sr[0-9]+|fd[0-9]+)$"));
    // The captured part has to end in a non-digit, so the whole number is cut off: sdb12 gives
    // sdb, not sdb1.
    static const QRegularExpression letterDiskPartition(QStringLiteral("^(.*[^0-9])[0-9]+$"));
    if (const auto m = digitDiskPartition.match(name); m.hasMatch())
        return m.captured(1);
    if (digitDisk.match(name).hasMatch())
        return name;
    if (const auto m = letterDiskPartition.match(name); m.hasMatch())
        return m.captured(1);
    return name;
}

std::optional<QString> wholeDiskName(const QString& name)
{
    if (!isPlainKernelName(name))
        return std::nullopt;
    const QFileInfo entry(sysClassBlock + name);
    if (entry.exists()) {
        // Only partitions have this attribute in sysfs; an entry without it is a whole device,
        // whatever its name looks like.
        if (!QFileInfo::exists(entry.filePath() + QStringLiteral("/partition")))
            return name;
        // A partition's sysfs directory sits inside its disk's.
        const QString parent = QFileInfo(entry.canonicalFilePath()).dir().dirName();
        if (isPlainKernelName(parent))
            return parent;
    }
    return wholeDiskNameByRule(name);
}

bool isWholeDiskName(const QString& name)
{
    // True does not mean the device exists: a name unknown to sysfs is judged by its form, so sdz
    // passes with no such disk attached.
    const auto whole = wholeDiskName(name);
    return whole && *whole == name;
}

QList<std::uint64_t> deviceNumber(const QString& name)
{
    QList<std::uint64_t> numbers;
    // Characters outside Latin-1 turn into question marks here and merely separate runs.
    const QByteArray text = name.toLatin1();
    const char* p = text.constData();
    const char* const end = p + text.size();
    while (p != end) {
        if (*p < '0' || *p > '9') {
            ++p;
            continue;
        }
        const char* runEnd = p;
        while (runEnd != end && *runEnd >= '0' && *runEnd <= '9')
            ++runEnd;
        std::uint64_t value = 0;
        // A run too long for 64 bits is dropped, like any unreadable run.
        if (std::from_chars(p, runEnd, value).ec == std::errc{})
            numbers.append(value);
        // Moves on even when the run was dropped; otherwise the loop would read it again forever.
        p = runEnd;
    }
    return numbers;
}

bool deviceNumberLess(const QString& a, const QString& b)
{
    // A shorter list sorts before a longer one it begins: loop3 (3) comes before loop3p2 (3, 2).
    // Letters do not count, so sda1 and sdb1 are equal and sorting needs a stable sort to keep
    // their given order.
    const auto x = deviceNumber(a);
    const auto y = deviceNumber(b);
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

} // namespace quorvik::DiskLister

namespace quorvik::DiskLister {
namespace {

QString trimmedSpacesAndTabs(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    const auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

VolumeFacts volume(const DiskDescription& description, const QString& kernelName, FileSystemKind kind)
{
    return VolumeFacts{kernelName, description.volumeName, kind, description.mediaEncrypted.value_or(false),
                       description.volumePath};
}

} // namespace

QString displayName(const DiskDescription& description)
{
    QStringList parts;
    for (const auto& text : {description.deviceVendor, description.deviceModel}) {
        if (!text)
            continue;
        const QString trimmed = trimmedSpacesAndTabs(*text);
        if (!trimmed.isEmpty())
            parts.append(trimmed);
    }
    if (!parts.isEmpty())
        return parts.join(u' ');
    if (description.mediaName)
        return *description.mediaName;
    return localized("디스크");
}

Connection connection(const DiskDescription& description)
{
    if (description.deviceInternal.value_or(false))
        return Connection::builtIn;
    return description.deviceConnection.value_or(Connection::other);
}

MediumKind medium(const DiskDescription& description)
{
    return description.medium.value_or(MediumKind::unknown);
}

FileSystemKind fileSystemKind(const DiskDescription& description)
{
    // Presence decides, not the value: a volumeKind of none is returned as it is, and the hint is
    // not asked.
    if (description.volumeKind)
        return *description.volumeKind;
    return description.partitionHint.value_or(FileSystemKind::none);
}

QList<DiskFacts> snapshot()
{
    return snapshot(BlockDevices::describe());
}

QList<DiskFacts> snapshot(const QList<DiskDescription>& descriptions)
{
    QList<DiskFacts> disks;
    // Maps a kernel name to its position in disks. Positions hold only while disks are appended or
    // replaced, so volumes are handed over before any disk is removed or sorted.
    QHash<QString, qsizetype> diskIndex;
    QList<std::pair<QString, VolumeFacts>> queued;   // parent name, volume

    for (const DiskDescription& description : descriptions) {
        if (!description.mediaKernelName)
            continue;
        const QString name = *description.mediaKernelName;
        const auto parent = wholeDiskName(name);
        if (!parent)
            continue;
        // A description that does not say whether it is whole is treated as a partition.
        if (description.mediaWhole.value_or(false)) {
            DiskFacts disk{name,
                           displayName(description),
                           description.mediaSize.value_or(0),
                           description.deviceInternal.value_or(false),
                           connection(description),
                           medium(description),
                           {}};
            if (const auto found = diskIndex.constFind(name); found != diskIndex.constEnd()) {
                // A second record of the same disk takes the first one's place, so the stored
                // position stays right.
                disks[*found] = std::move(disk);
            } else {
                diskIndex.insert(name, disks.size());
                disks.append(std::move(disk));
            }
            // A file system straight on the whole disk, as on many SD cards.
            const FileSystemKind kind = fileSystemKind(description);
            if (kind != FileSystemKind::none)
                queued.append({name, volume(description, name, kind)});
        } else {
            // Unlike a whole disk, a partition is kept even when its kind is none.
            queued.append({*parent, volume(description, name, fileSystemKind(description))});
        }
    }

    for (auto& [parent, facts] : queued) {
        // A volume whose disk was not described is dropped.
        if (const auto found = diskIndex.constFind(parent); found != diskIndex.constEnd())
            disks[*found].volumes.append(std::move(facts));
    }
    // Loop devices attached for other reasons (snaps, containers, installers)
    // are no disks a user recovers from, unless they hold a file system we read.
    disks.removeIf([](const DiskFacts& disk) {
        // A loop device without volumes goes too, since none_of is true for an empty list.
        return disk.kernelName.startsWith(u"loop") && std::none_of(disk.volumes.begin(), disk.volumes.end(), [](const VolumeFacts& v) {
                   return v.kind != FileSystemKind::none && v.kind != FileSystemKind::other;
               });
    });
    const auto byDeviceNumber = [](const auto& a, const auto& b) { return deviceNumberLess(a.kernelName, b.kernelName); };
    for (DiskFacts& disk : disks) {
        // Sorted before the name is chosen, so the lowest-numbered volume with a non-blank name
        // wins: with sdb1 unnamed and sdb2 named, the disk takes sdb2's name.
        std::stable_sort(disk.volumes.begin(), disk.volumes.end(), byDeviceNumber);
        // A card is known by the name its owner (or camera) gave its volume.
        for (const VolumeFacts& volume : disk.volumes) {
            if (volume.name && !trimmedSpacesAndTabs(*volume.name).isEmpty()) {
                disk.displayName = trimmedSpacesAndTabs(*volume.name);
                break;
            }
        }
    }
    // Disks such as sdb and sdc have no digits and tie, so they keep the order of the
    // descriptions.
    std::stable_sort(disks.begin(), disks.end(), [&](const DiskFacts& a, const DiskFacts& b) {
        if (a.isInternal != b.isInternal)
            return !a.isInternal;
        return byDeviceNumber(a, b);
    });
    return disks;
}

} // namespace quorvik::DiskLister
