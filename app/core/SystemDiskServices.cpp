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
    static const QRegularExpression kernelName(QStringLiteral("^[A-Za-z0-9_-]+$"));
    return !kernelName.match(name).hasMatch();
}

std::optional<QString> SystemDiskServices::unmountAll(const QString& bsdName)
{
    if (isDiskImageName(bsdName)) return std::nullopt;
    const auto done = m_mount.unmountAll(bsdName);
    if (!done.has_value()) return done.error().description();
    const QMutexLocker hold(&m_lock);
    m_unmounted.insert(bsdName);
    return std::nullopt;
}

Expected<int, QString> SystemDiskServices::openReadOnly(const QString& bsdName)
{
    if (isDiskImageName(bsdName)) {
        const int fd = ::open(bsdName.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return DiskAccess::Failure::open(errno).description();
        return fd;
    }
    bool unmounted;
    {
        const QMutexLocker hold(&m_lock);
        unmounted = m_unmounted.contains(bsdName);
    }
    // A disk we unmounted is held exclusively, which also keeps the
    // automounter away while it is read; a mounted one cannot be.
    const auto fd = m_access.openReadOnly(bsdName, unmounted ? DiskAccess::Sharing::exclusive : DiskAccess::Sharing::shared);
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
