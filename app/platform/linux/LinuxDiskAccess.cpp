#include "LinuxDiskAccess.h"

#include "BlockDevices.h"
#include "DiskLister.h"
#include "TextAuthAgent.h"
#include "UDisks.h"

#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QFile>
#include <QVariantMap>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvik {
namespace {

// A descriptor handed over by another process is only used when it is what
// was asked for: the named disk, readable, and not writable.
bool isReadOnlyDescriptorOf(int fd, const QString& kernelName)
{
    const int flags = ::fcntl(fd, F_GETFL);
    struct stat st {};
    if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY || ::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    const auto device = BlockDevices::deviceOf(kernelName);
    return device && *device == st.st_rdev;
}

} // namespace

LinuxDiskAccess::LinuxDiskAccess(QDBusConnection bus) : m_bus(std::move(bus)) {}

Outcome<int, DiskAccess::Failure> LinuxDiskAccess::openReadOnly(const QString& kernelName, Sharing sharing)
{
    if (!DiskLister::isWholeDiskName(kernelName))
        return Failure::notADisk(kernelName);
    const int extraFlags = O_CLOEXEC | (sharing == Sharing::exclusive ? O_EXCL : 0);
    const QByteArray path = QFile::encodeName(QStringLiteral("/dev/") + kernelName);
    const int fd = ::open(path.constData(), O_RDONLY | extraFlags);
    if (fd >= 0) {
        // /dev/null or /dev/zero answer reads too; only a block device is a disk.
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode))
            return fd;
        ::close(fd);
        return Failure::notADisk(kernelName);
    }
    const int error = errno;
    if (error != EACCES && error != EPERM)
        return Failure::open(error);

    QDBusMessage request = QDBusMessage::createMethodCall(UDisks::service, UDisks::blockObjectPath(kernelName),
                                                          UDisks::blockInterface, QStringLiteral("OpenDevice"));
    request << QStringLiteral("r") << QVariantMap{{QStringLiteral("flags"), QVariant::fromValue<int>(extraFlags)}};
    request.setInteractiveAuthorizationAllowed(true);
    const QDBusMessage reply = TextAuthAgent::call(m_bus, request, UDisks::interactiveTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        // The service opened the disk with consent but the kernel refused:
        // that is the open's own failure, not a refusal of consent.
        if (reply.errorName() == u"org.freedesktop.UDisks2.Error.Failed"
            && reply.errorMessage().endsWith(QString::fromLocal8Bit(std::strerror(EBUSY))))
            return Failure::open(EBUSY);
        if (TextAuthAgent::refusedWithoutAsking(reply))
            return Failure::noPrompt();
        return Failure::denied();
    }
    const auto passed = reply.arguments().value(0).value<QDBusUnixFileDescriptor>();
    if (!passed.isValid())
        return Failure::denied();
    // The passed descriptor closes with `passed`; keep a copy of our own.
    const int own = ::fcntl(passed.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return Failure::denied();
    if (!isReadOnlyDescriptorOf(own, kernelName)) {
        ::close(own);
        return Failure::denied();
    }
    return own;
}

} // namespace quorvik
