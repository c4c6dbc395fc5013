/*
 * Starts a separate dbus-daemon process for a test and answers OpenDevice and Unmount calls on it
 * by acting on real nodes under /dev. The bus constructor leaves the address empty when startup
 * fails, so a test checks that first, then opens connections and hands one to the service object.
 * Incoming calls reach handleMessage, which logs the request under a lock, picks the handler by
 * interface and member, and sends back its reply. Refusals set by the test are looked up before a
 * device is touched.
 */
#include "FakeUDisks.h"

#include "MountTable.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusUnixFileDescriptor>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace quorvik::test {
namespace {

const QString blockDevices = QStringLiteral("/org/freedesktop/UDisks2/block_devices");

} // namespace

PrivateBus::PrivateBus(Users users)
{
    QStringList arguments{"--session", "--nofork", "--print-address"};
    if (users == Users::everyone) {
        // An abstract socket, which any user may reach, and a policy that
        // lets any user connect, as on the system bus.
        QFile config(m_configDir.filePath(QStringLiteral("bus.conf")));
        if (!config.open(QIODevice::WriteOnly))
            return;
        // The temporary directory's own name goes into the socket name, so buses running side by
        // side do not collide: a directory ending in "x-Ab12" gives "quorvik-test-x-Ab12".
        config.write(QStringLiteral(
                         "<busconfig><type>custom</type>"
                         "<listen>unix:abstract=quorvik-test-%1</listen><auth>EXTERNAL</auth>"
                         "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                         "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n")
                         .arg(QFileInfo(m_configDir.path()).fileName())
                         .toUtf8());
        // Closing flushes the buffered text; the daemon reads this file as soon as it starts.
        config.close();
        arguments = {"--config-file=" + config.fileName(), "--nofork", "--print-address"};
    }
    m_daemon.start(QStringLiteral("dbus-daemon"), arguments);
    if (!m_daemon.waitForStarted(10000))
        return;
    // Waits for a whole line, since a partial read would give a cut address. At most 200 rounds of
    // 50 ms are made, about 10 seconds; after that readLine yields nothing and the address stays
    // empty.
    for (int waited = 0; waited < 10000 && !m_daemon.canReadLine(); waited += 50)
        m_daemon.waitForReadyRead(50);
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
}

PrivateBus::~PrivateBus()
{
    // The connections are dropped by name while the daemon still runs; only then is it asked to
    // stop, and killed if it has not ended within 5 seconds.
    for (const QString& name : m_connections)
        QDBusConnection::disconnectFromBus(name);
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(5000)) {
            m_daemon.kill();
            m_daemon.waitForFinished();
        }
    }
}

QDBusConnection PrivateBus::connect(const QString& connectionName)
{
    // The name is kept for the destructor. Qt returns the existing connection for a name already
    // in use, so each call needs a fresh one.
    m_connections.append(connectionName);
    return QDBusConnection::connectToBus(m_address, connectionName);
}

FakeUDisks::FakeUDisks(QDBusConnection connection) : m_connection(std::move(connection))
{
    m_connection.registerService(QStringLiteral("org.freedesktop.UDisks2"));
    // SubPath routes calls for every path below this root to handleMessage, so no object has to be
    // registered per device.
    m_connection.registerVirtualObject(blockDevices, this, QDBusConnection::SubPath);
}

FakeUDisks::~FakeUDisks()
{
    m_connection.unregisterObject(blockDevices, QDBusConnection::UnregisterTree);
    m_connection.unregisterService(QStringLiteral("org.freedesktop.UDisks2"));
}

QList<FakeUDisks::Request> FakeUDisks::requests() const
{
    QMutexLocker locker(&m_lock);
    return m_requests;
}

QString FakeUDisks::introspect(const QString&) const
{
    return {};
}

bool FakeUDisks::handleMessage(const QDBusMessage& message, const QDBusConnection& connection)
{
    {
        // The lock covers only the append, not the device work below. Refused and unknown calls
        // are logged too, because this comes before the dispatch.
        QMutexLocker locker(&m_lock);
        m_requests.append({message.path(), message.interface(), message.member(), message.arguments()});
    }
    // Object paths name the kernel device; the test devices need no escaping.
    const QString device = message.path().section(u'/', -1);
    QDBusMessage reply;
    if (message.interface() == u"org.freedesktop.UDisks2.Block" && message.member() == u"OpenDevice")
        reply = openDevice(message, device);
    else if (message.interface() == u"org.freedesktop.UDisks2.Filesystem" && message.member() == u"Unmount")
        reply = unmount(message, device);
    else
        reply = message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), "unknown");
    connection.send(reply);
    // True tells Qt the message was dealt with, so it sends no error reply of its own.
    return true;
}

QDBusMessage FakeUDisks::openDevice(const QDBusMessage& message, const QString& device)
{
    // A negative count never runs down, so it refuses for good. With a count of 2 it goes 2, 1, 0
    // and the third call opens the device.
    if (!m_refusal.isEmpty() && m_refusalsLeft != 0) {
        if (m_refusalsLeft > 0) --m_refusalsLeft;
        return message.createErrorReply(m_refusal, QStringLiteral("Not authorized to perform operation"));
    }
    const QVariantList args = message.arguments();
    const QString mode = args.value(0).toString();
    // The nested map arrives as a QDBusArgument, hence the cast. Without a "flags" entry the value
    // is 0 and only the access mode is used.
    const int flags = qdbus_cast<QVariantMap>(args.value(1)).value(QStringLiteral("flags")).toInt();
    if (mode != u"r" && mode != u"w" && mode != u"rw")
        return message.createErrorReply(QStringLiteral("org.freedesktop.UDisks2.Error.Failed"),
                                        QStringLiteral("Unknown mode '%1'").arg(mode));
    const int access = mode == u"r" ? O_RDONLY : mode == u"w" ? O_WRONLY : O_RDWR;
    const QString path = QStringLiteral("/dev/") + device;
    const int fd = ::open(QFile::encodeName(path).constData(), access | flags);
    if (fd < 0)
        return message.createErrorReply(QStringLiteral("org.freedesktop.UDisks2.Error.Failed"),
                                        QStringLiteral("Error opening device %1: %2").arg(path, qt_error_string(errno)));
    // QDBusUnixFileDescriptor duplicates the descriptor, so the reply carries its own copy and the
    // original has to be closed here.
    QDBusMessage reply = message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fd)));
    ::close(fd);
    return reply;
}

QDBusMessage FakeUDisks::unmount(const QDBusMessage& message, const QString& device)
{
    const QString path = QStringLiteral("/dev/") + device;
    if (const auto refusal = m_unmountRefusals.constFind(device); refusal != m_unmountRefusals.constEnd())
        return message.createErrorReply(*refusal, QStringLiteral("Not authorized to perform operation"));
    const QList<MountEntry> mounts = MountTable::read();
    // Goes from the end of the table, so a device mounted twice loses its last listed mount first.
    // One call detaches one mount.
    for (auto it = mounts.crbegin(); it != mounts.crend(); ++it) {
        if (it->source != path)
            continue;
        // Flags of 0 ask for a plain unmount, which fails with EBUSY while files are open instead
        // of detaching lazily.
        if (::umount2(QFile::encodeName(it->mountPoint).constData(), 0) == 0)
            return message.createReply();
        if (errno == EBUSY)
            return message.createErrorReply(QStringLiteral("org.freedesktop.UDisks2.Error.DeviceBusy"),
                                            QStringLiteral("Error unmounting %1: target is busy").arg(path));
        return message.createErrorReply(QStringLiteral("org.freedesktop.UDisks2.Error.Failed"),
                                        QStringLiteral("Error unmounting %1: %2").arg(path, qt_error_string(errno)));
    }
    return message.createErrorReply(QStringLiteral("org.freedesktop.UDisks2.Error.NotMounted"),
                                    QStringLiteral("Device `%1' is not mounted").arg(path));
}

} // namespace quorvik::test
