// Keeps the list of attached disks current: a fresh snapshot shortly after
// the system reports that a disk came, went or changed, or that something was
// mounted or unmounted. A burst of reports gives one snapshot.
#pragma once

#include "DiskFacts.h"

#include <QList>
#include <QObject>
#include <QTimer>

#include <functional>

class QSocketNotifier;
struct udev;
struct udev_monitor;

namespace quorvik {

class DiskWatcher : public QObject {
    Q_OBJECT
public:
    using Snapshot = std::function<QList<DiskFacts>()>;
    enum class Sources { system, none };

    // The delay after the latest report before the snapshot is taken.
    static constexpr int coalesceMs = 300;

    // Takes the first snapshot at once. With Sources::system it listens to
    // the kernel's (or udev's) block-device events and to mount changes;
    // with Sources::none only noteChange() brings a new snapshot.
    explicit DiskWatcher(QObject* parent = nullptr);
    DiskWatcher(Snapshot snapshot, Sources sources, QObject* parent = nullptr);
    ~DiskWatcher() override;

    const QList<DiskFacts>& disks() const { return m_disks; }
    // False when no source of reports could be opened.
    bool isListening() const;

    // A report from any source: (re)schedules the snapshot.
    void noteChange();

signals:
    // Every new snapshot, equal to the last one or not.
    void disksChanged();

private:
    void listen();
    void takeSnapshot();
    void drainDeviceEvents();

    Snapshot m_snapshot;
    QList<DiskFacts> m_disks;
    QTimer m_pending;
    udev* m_udev = nullptr;
    udev_monitor* m_monitor = nullptr;
    QSocketNotifier* m_deviceNotifier = nullptr;
    int m_mountTableFd = -1;
    QSocketNotifier* m_mountNotifier = nullptr;
};

} // namespace quorvik
