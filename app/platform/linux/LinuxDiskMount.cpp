#include "LinuxDiskMount.h"

#include "BlockDevices.h"
#include "DiskAccess.h"
#include "DiskLister.h"
#include "MountTable.h"
#include "TextAuthAgent.h"
#include "UDisks.h"

#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVariantMap>

#include <algorithm>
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

// Replies that mean the user was not allowed, or did not allow it: no
// consent, a dismissed prompt, or a policy that says no.
bool meansDenied(const QString& errorName)
{
    static const QStringList names = {
        QStringLiteral("org.freedesktop.UDisks2.Error.NotAuthorized"),
        QStringLiteral("org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain"),
        QStringLiteral("org.freedesktop.UDisks2.Error.NotAuthorizedDismissed"),
        QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
        QStringLiteral("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"),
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

// The system's error number when the unmount fails.
std::optional<int> unmountDirectly(const QString& mountPoint)
{
    if (::umount2(QFile::encodeName(mountPoint).constData(), 0) == 0 || errno == EINVAL)
        return std::nullopt;   // EINVAL: it went away meanwhile
    return errno;
}

void addHoldersOfFile(const QString& path, FolderHolders& holders, int depth);

FileIdentity identityOf(const struct stat& st)
{
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// An image file behind a loop device or a FUSE server: writing there changes
// the image, and whatever holds the image.
void addImageFile(const QString& path, FolderHolders& holders, int depth)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    holders.images.insert(identityOf(st));
    addHoldersOfFile(path, holders, depth + 1);
}

void addHoldersOfDevice(dev_t device, FolderHolders& holders, int depth)
{
    if (depth > maxLayers)
        return;
    const auto name = BlockDevices::nameOf(device);
    if (!name)
        return;
    const auto whole = DiskLister::wholeDiskName(*name);
    if (!whole)
        return;
    holders.disks.insert(*whole);
    // Layered devices (LUKS, LVM, RAID) live on the disks named in slaves/.
    for (const QString& layer : {*name, *whole}) {
        const QDir slaves(QStringLiteral("/sys/class/block/%1/slaves").arg(layer));
        for (const QString& slave : slaves.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
            if (const auto slaveDevice = BlockDevices::deviceOf(slave))
                addHoldersOfDevice(*slaveDevice, holders, depth + 1);
        }
    }
    QFile backing(QStringLiteral("/sys/class/block/%1/loop/backing_file").arg(*whole));
    if (backing.open(QIODevice::ReadOnly))
        addImageFile(QString::fromUtf8(backing.readAll()).trimmed(), holders, depth + 1);
}

// What the processes holding /dev/fuse open have open themselves: block
// devices and regular files. Those serving `mountPoint` by their command
// line are preferred; when none says so, every server counts, which can
// only refuse more. Nothing readable leaves the mount undecided.
bool addHoldersOfFuseServers(const QString& mountPoint, FolderHolders& holders, int depth)
{
    struct Server {
        QList<struct stat> open;
        bool namesMount = false;
    };
    QList<Server> servers;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString& pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (pid.isEmpty() || !pid.front().isDigit())
            continue;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        const QStringList entries = fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
        Server server;
        bool isServer = false;
        for (const QString& fd : entries) {
            const QByteArray link = QFile::encodeName(fds.filePath(fd));
            if (QFileInfo(fds.filePath(fd)).symLinkTarget() == u"/dev/fuse") {
                isServer = true;
                continue;
            }
            struct stat st {};
            if (::stat(link.constData(), &st) == 0 && (S_ISBLK(st.st_mode) || S_ISREG(st.st_mode)))
                server.open.append(st);
        }
        if (!isServer)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly)) {
            for (const QByteArray& argument : cmdline.readAll().split('\0')) {
                if (!argument.isEmpty() && QFileInfo(QFile::decodeName(argument)).canonicalFilePath() == mountPoint)
                    server.namesMount = true;
            }
        }
        servers.append(server);
    }
    if (servers.isEmpty())
        return false;
    const bool anyNamesMount = std::any_of(servers.cbegin(), servers.cend(), [](const Server& s) { return s.namesMount; });
    for (const Server& server : servers) {
        if (anyNamesMount && !server.namesMount)
            continue;
        for (const struct stat& st : server.open) {
            if (S_ISBLK(st.st_mode)) {
                addHoldersOfDevice(st.st_rdev, holders, depth + 1);
            } else {
                holders.images.insert(identityOf(st));
            }
        }
    }
    return true;
}

void addHoldersOfFile(const QString& path, FolderHolders& holders, int depth)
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
                return addHoldersOfDevice(source.st_rdev, holders, depth);
            // A FUSE mount of an image file lies in the image.
            if (S_ISREG(source.st_mode))
                return addImageFile(holder->source, holders, depth);
        }
    }
    // A FUSE mount whose source names nothing: its server's open files tell.
    if (holder && holder->fsType.startsWith(u"fuse") && holder->fsType != u"fuse.portal") {
        if (!addHoldersOfFuseServers(holder->mountPoint, holders, depth))
            holders.undecidedMount = holder->mountPoint;
        return;
    }
    struct stat file {};
    if (::stat(QFile::encodeName(canonical).constData(), &file) == 0 && major(file.st_dev) != 0)
        addHoldersOfDevice(file.st_dev, holders, depth);
}

} // namespace

LinuxDiskMount::LinuxDiskMount(QDBusConnection bus) : m_bus(std::move(bus)) {}

Outcome<Done, DiskMount::Failure> LinuxDiskMount::unmountAll(const QString& kernelName)
{
    if (!DiskLister::isWholeDiskName(kernelName) || !QFileInfo::exists(QStringLiteral("/sys/class/block/") + kernelName))
        return Failure::unavailable();

    QStringList unmounted;
    for (int round = 0; round < maxUnmounts; ++round) {
        const auto mount = newestMount(kernelName);
        if (!mount)
            return Done{};
        QDBusMessage request = QDBusMessage::createMethodCall(
            UDisks::service, UDisks::blockObjectPath(mount->deviceName), UDisks::filesystemInterface,
            QStringLiteral("Unmount"));
        // Never forced: udisks2 turns force into a lazy unmount, which hides
        // the mount while the file system stays in use.
        request << QVariantMap{};
        request.setInteractiveAuthorizationAllowed(true);
        const QDBusMessage reply = TextAuthAgent::call(m_bus, request, UDisks::interactiveTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            if (meansDenied(reply.errorName()))
                return Failure::denied(unmounted);
            if (!meansUnmountDirectly(reply.errorName()))
                return Failure::busy(reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage(), unmounted);
            if (const auto error = unmountDirectly(mount->mountPoint))
                return *error == EPERM ? Failure::denied(unmounted) : Failure::busy(systemText(*error), unmounted);
        }
        unmounted.append(mount->mountPoint);
    }
    return Failure::busy(systemText(EBUSY), unmounted);
}

QSet<QString> LinuxDiskMount::disksContaining(const QString& folder) const { return holdersOf(folder).disks; }

FolderHolders LinuxDiskMount::holdersOf(const QString& folder) const
{
    // A folder not made yet is judged by its nearest existing ancestor.
    QString path = QDir::cleanPath(QDir::current().absoluteFilePath(folder));
    while (!QFileInfo::exists(path) && path != u"/")
        path = QFileInfo(path).path();
    FolderHolders holders;
    addHoldersOfFile(path, holders, 0);
    return holders;
}

Outcome<ScanSource, QString> LinuxDiskMount::resolveSource(const QString& given) const
{
    Outcome<ScanSource, QString> source = sourceByName(given);
    // A device node (or a link to one, as in /dev/disk/by-id) is that disk,
    // unmounted and held exclusively like any disk named by the kernel.
    struct stat st {};
    if (given.contains(u'/') && ::stat(QFile::encodeName(given).constData(), &st) == 0 && S_ISBLK(st.st_mode)) {
        const auto name = BlockDevices::nameOf(st.st_rdev);
        if (!name)
            return DiskAccess::Failure::notADisk(given).description();
        source = ScanSource{ScanSource::Kind::disk, *name, {}};
    }
    // A loop device reads its image file, which a FUSE server may serve too.
    if (source.has_value() && source->kind == ScanSource::Kind::disk) {
        QFile backing(QStringLiteral("/sys/class/block/%1/loop/backing_file").arg(source->name));
        struct stat image {};
        if (backing.open(QIODevice::ReadOnly)
            && ::stat(QFile::encodeName(QString::fromUtf8(backing.readAll()).trimmed()).constData(), &image) == 0)
            source->file = identityOf(image);
    }
    return source;
}

QSet<QString> LinuxDiskMount::systemDisks() const
{
    FolderHolders holders;
    for (const char* place : {"/", "/boot", "/boot/efi", "/usr"}) {
        if (QFileInfo::exists(QLatin1String(place)))
            addHoldersOfFile(QLatin1String(place), holders, 0);
    }
    // /proc/swaps: "Filename Type Size Used Priority", names escaped like mountinfo.
    QFile swaps(QStringLiteral("/proc/swaps"));
    if (swaps.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = swaps.readAll().split('\n');
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray file = lines[i].simplified().split(' ').value(0).replace("\\040", " ");
            struct stat st {};
            if (file.isEmpty() || ::stat(file.constData(), &st) != 0)
                continue;
            if (S_ISBLK(st.st_mode))
                addHoldersOfDevice(st.st_rdev, holders, 0);
            else
                addHoldersOfFile(QFile::decodeName(file), holders, 0);
        }
    }
    return holders.disks;
}

} // namespace quorvik
