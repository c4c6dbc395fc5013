/*
 * Answers the scan's requests to unmount and open a disk, sending real disks to the mount and
 * access services and opening image files directly. isDiskImageName makes that choice. unmountAll
 * has to come before openReadOnly for a disk to be held exclusively: it records the name in
 * m_unmounted, which openReadOnly looks up under the same lock.
 */
#include "SystemDiskServices.h"

#include "Diagnosis.h"

#include <QJsonObject>
#include <QRegularExpression>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quorvik {

bool isDiskImageName(const QString& name)
{
    // "sda" matches and is a disk; "/tmp/card.img" has a slash and a dot, so it is an image. An
    // empty name does not match either and counts as an image.
    static const QRegularExpression kernelName(QStringLiteral("^[A-Za-z0-9_-]+$"));
    return !kernelName.match(name).hasMatch();
}

Outcome<Done, QString> SystemDiskServices::unmountAll(const QString& kernelName)
{
    if (isDiskImageName(kernelName)) return Done{};
    const auto done = m_mount.unmountAll(kernelName);
    if (!done.has_value()) return done.error().description();
    // Reached only after a successful unmount, so a disk that is still mounted is not marked for
    // exclusive use. The lock covers the set alone, not the unmount.
    const QMutexLocker hold(&m_lock);
    m_unmounted.insert(kernelName);
    return Done{};
}

Outcome<int, QString> SystemDiskServices::openReadOnly(const QString& kernelName)
{
    if (isDiskImageName(kernelName)) {
        const int fd = ::open(kernelName.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return DiskAccess::Failure::open(errno).description();
        return fd;
    }
    bool unmounted;
    {
        const QMutexLocker hold(&m_lock);
        unmounted = m_unmounted.contains(kernelName);
    }
    // A disk we unmounted is held exclusively, which also keeps the
    // automounter away while it is read; a mounted one cannot be.
    const auto fd = m_access.openReadOnly(kernelName, unmounted ? DiskAccess::Sharing::exclusive : DiskAccess::Sharing::shared);
    if (!fd.has_value()) return fd.error().description();
    return fd.value();
}

QSet<QString> SystemDiskServices::disksContaining(const QString& folder) { return m_mount.disksContaining(folder); }

QJsonArray diskListing(const QList<DiskFacts>& disks)
{
    QJsonArray entries;
    for (const DiskFacts& disk : disks) {
        entries.append(QJsonObject{{QStringLiteral("disk"), disk.toJson()}, {QStringLiteral("verdict"), diagnose(disk).toJson()}});
    }
    return entries;
}

} // namespace quorvik
