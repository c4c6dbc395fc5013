#include "LinuxDiskMount.h"

#include "BlockDevices.h"
#include "DiskLister.h"
#include "MountTable.h"
#include "UDisks.h"

#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVariantMap>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace quorvik {
namespace {

// Each round unmounts one mount and reads the table again; a disk with more
// mounts than this is not one a user recovers from.
constexpr int maxUnmounts = 64;
// Layered devices (a loop device on an image on a LUKS volume on a
// partition...) are followed this deep.
constexpr int maxLayers = 8;

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Replies that mean udisks2 cannot do it for us, so we do it ourselves: no
// service or bus, a device it does not know (no udev database), or a mount it
// does not see.
bool meansUnmountDirectly(const QString& errorName)
{
    static const QStringList names = {
        QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"),
        QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
        QStringLiteral("org.freedesktop.DBus.Error.Disconnected"),
        QStringLiteral("org.freedesktop.DBus.Error.NoServer"),
        QStringLiteral("org.freedesktop.UDisks2.Error.NotMounted"),
    };
    return names.contains(errorName);
}

struct DiskMountEntry {
    QString deviceName;
    QString mountPoint;
};

// The newest mount of the disk or one of its partitions; newest first so that
// a mount inside another goes before it.
std::optional<DiskMountEntry> newestMount(const QString& disk)
{
    QHash<dev_t, QString> devices;
    QHash<QString, QString> paths;
    for (const QString& name : QStringList{disk} + BlockDevices::partitionsOf(disk)) {
        if (const auto device = BlockDevices::deviceOf(name))
            devices.insert(*device, name);
        paths.insert(QStringLiteral("/dev/") + name, name);
    }
    const QList<MountEntry> mounts = MountTable::read();
    for (auto it = mounts.crbegin(); it != mounts.crend(); ++it) {
        if (const auto byPath = paths.constFind(it->source); byPath != paths.constEnd())
            return DiskMountEntry{*byPath, it->mountPoint};
        if (major(it->device) != 0) {
            if (const auto byNumber = devices.constFind(it->device); byNumber != devices.constEnd())
                return DiskMountEntry{*byNumber, it->mountPoint};
        }
    }
    return std::nullopt;
}

std::optional<QString> unmountDirectly(const QString& mountPoint)
{
    if (::umount2(QFile::encodeName(mountPoint).constData(), 0) == 0 || errno == EINVAL)
        return std::nullopt;   // EINVAL: it went away meanwhile
    return systemText(errno);
}

void addDisksOfFile(const QString& path, QSet<QString>& disks, int depth);

void addDisksOfDevice(dev_t device, QSet<QString>& disks, int depth)
{
    if (depth > maxLayers)
        return;
    const auto name = BlockDevices::nameOf(device);
    if (!name)
        return;
    const auto whole = DiskLister::wholeDiskName(*name);
    if (!whole)
        return;
    disks.insert(*whole);
    // Layered devices (LUKS, LVM, RAID) live on the disks named in slaves/.
    for (const QString& layer : {*name, *whole}) {
        const QDir slaves(QStringLiteral("/sys/class/block/%1/slaves").arg(layer));
        for (const QString& slave : slaves.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
            if (const auto slaveDevice = BlockDevices::deviceOf(slave))
                addDisksOfDevice(*slaveDevice, disks, depth + 1);
        }
    }
    // Writing into a disk image writes onto the disk that holds the image.
    QFile backing(QStringLiteral("/sys/class/block/%1/loop/backing_file").arg(*whole));
    if (backing.open(QIODevice::ReadOnly)) {
        const QString file = QString::fromUtf8(backing.readAll()).trimmed();
        if (QFileInfo::exists(file))
            addDisksOfFile(file, disks, depth + 1);
    }
}

void addDisksOfFile(const QString& path, QSet<QString>& disks, int depth)
{
    if (depth > maxLayers)
        return;
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty())
        return;

    // The mount that holds the path: the longest mount point above it, the
    // later of equal ones.
    const QList<MountEntry> mounts = MountTable::read();
    const MountEntry* holder = nullptr;
    for (const MountEntry& mount : mounts) {
        const bool above = mount.mountPoint == u"/" || canonical == mount.mountPoint
                           || canonical.startsWith(mount.mountPoint + u'/');
        if (above && (!holder || mount.mountPoint.size() >= holder->mountPoint.size()))
            holder = &mount;
    }
    if (holder && holder->source.startsWith(u'/')) {
        struct stat source {};
        if (::stat(QFile::encodeName(holder->source).constData(), &source) == 0) {
            if (S_ISBLK(source.st_mode))
                return addDisksOfDevice(source.st_rdev, disks, depth);
            // A FUSE mount of an image file lies on the disk of the image.
            if (S_ISREG(source.st_mode))
                return addDisksOfFile(holder->source, disks, depth + 1);
        }
    }
    struct stat file {};
    if (::stat(QFile::encodeName(canonical).constData(), &file) == 0 && major(file.st_dev) != 0)
        addDisksOfDevice(file.st_dev, disks, depth);
}

} // namespace

LinuxDiskMount::LinuxDiskMount(QDBusConnection bus) : m_bus(std::move(bus)) {}

Outcome<Done, DiskMount::Failure> LinuxDiskMount::unmountAll(const QString& bsdName)
{
    if (!DiskLister::isWholeDiskName(bsdName) || !QFileInfo::exists(QStringLiteral("/sys/class/block/") + bsdName))
        return Failure::unavailable();

    for (int round = 0; round < maxUnmounts; ++round) {
        const auto mount = newestMount(bsdName);
        if (!mount)
            return Done{};
        QDBusMessage request = QDBusMessage::createMethodCall(
            UDisks::service, UDisks::blockObjectPath(mount->deviceName), UDisks::filesystemInterface,
            QStringLiteral("Unmount"));
        // Never forced: udisks2 turns force into a lazy unmount, which hides
        // the mount while the file system stays in use.
        request << QVariantMap{};
        request.setInteractiveAuthorizationAllowed(true);
        const QDBusMessage reply = m_bus.call(request, QDBus::Block, UDisks::interactiveTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage)
            continue;
        if (!meansUnmountDirectly(reply.errorName()))
            return Failure::busy(reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage());
        if (const auto refusal = unmountDirectly(mount->mountPoint))
            return Failure::busy(*refusal);
    }
    return Failure::busy(systemText(EBUSY));
}

QSet<QString> LinuxDiskMount::disksContaining(const QString& folder) const
{
    // A folder not made yet is judged by its nearest existing ancestor.
    QString path = QDir::cleanPath(QDir::current().absoluteFilePath(folder));
    while (!QFileInfo::exists(path) && path != u"/")
        path = QFileInfo(path).path();
    QSet<QString> disks;
    addDisksOfFile(path, disks, 0);
    return disks;
}

} // namespace quorvik
