// A private D-Bus bus started for the test, and a stand-in for the udisks2
// service on it, which opens and unmounts the real devices it is asked for.
#pragma once

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QEventLoop>
#include <QList>
#include <QHash>
#include <QMutex>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QVariantMap>

#include <future>

namespace quorvik::test {

class PrivateBus {
public:
    // Only this user may connect, unless every user may (a stand-in for the
    // system bus that a program run as another user reaches).
    enum class Users { owner, everyone };
    explicit PrivateBus(Users users = Users::owner);
    QString address() const { return m_address; }
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool isRunning() const { return !m_address.isEmpty(); }
    // A new connection of its own to the bus.
    QDBusConnection connect(const QString& connectionName);

private:
    QProcess m_daemon;
    QTemporaryDir m_configDir;
    QString m_address;
    QStringList m_connections;
};

class FakeUDisks final : public QDBusVirtualObject {
    Q_OBJECT
public:
    struct Request {
        QString objectPath;
        QString interface;
        QString member;
        QVariantList arguments;
    };

    // Registers the service name and the block objects on `connection`.
    explicit FakeUDisks(QDBusConnection connection);
    ~FakeUDisks() override;

    // OpenDevice requests are refused with this error name, when set: the
    // first `times` of them, or all when `times` is negative.
    void refuseOpenWith(const QString& errorName, int times = -1)
    {
        m_refusal = errorName;
        m_refusalsLeft = times;
    }
    // Every Unmount of `device` (a kernel name) is refused with this error name.
    void refuseUnmountWith(const QString& device, const QString& errorName) { m_unmountRefusals.insert(device, errorName); }
    QList<Request> requests() const;

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    QDBusMessage openDevice(const QDBusMessage& message, const QString& device);
    QDBusMessage unmount(const QDBusMessage& message, const QString& device);

    QDBusConnection m_connection;
    QString m_refusal;
    int m_refusalsLeft = -1;
    QHash<QString, QString> m_unmountRefusals;
    mutable QMutex m_lock;
    QList<Request> m_requests;
};

// Runs `work` on a thread of its own while this thread keeps serving its
// events (the stand-in service answers on it), and returns its result.
template <class F>
auto offMainThread(F work)
{
    auto future = std::async(std::launch::async, std::move(work));
    while (future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return future.get();
}

} // namespace quorvik::test
