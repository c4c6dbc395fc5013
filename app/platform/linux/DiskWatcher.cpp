#include "DiskWatcher.h"

#include "DiskLister.h"

#include <QFileInfo>
#include <QSocketNotifier>

#include <fcntl.h>
#include <libudev.h>
#include <unistd.h>

namespace quorvik {

DiskWatcher::DiskWatcher(QObject* parent)
    : DiskWatcher([] { return DiskLister::snapshot(); }, Sources::system, parent)
{
}

DiskWatcher::DiskWatcher(Snapshot snapshot, Sources sources, QObject* parent)
    : QObject(parent), m_snapshot(std::move(snapshot))
{
    m_pending.setSingleShot(true);
    m_pending.setInterval(coalesceMs);
    connect(&m_pending, &QTimer::timeout, this, &DiskWatcher::takeSnapshot);
    m_disks = m_snapshot();
    if (sources == Sources::system)
        listen();
}

DiskWatcher::~DiskWatcher()
{
    delete m_deviceNotifier;
    delete m_mountNotifier;
    if (m_monitor)
        udev_monitor_unref(m_monitor);
    if (m_udev)
        udev_unref(m_udev);
    if (m_mountTableFd >= 0)
        ::close(m_mountTableFd);
}

bool DiskWatcher::isListening() const
{
    return m_deviceNotifier || m_mountNotifier;
}

void DiskWatcher::listen()
{
    // udev's own events come after its rules ran, so the database is ready
    // for the snapshot; without a running udevd only the kernel's come.
    m_udev = udev_new();
    const char* source = QFileInfo::exists(QStringLiteral("/run/udev/control")) ? "udev" : "kernel";
    if (m_udev)
        m_monitor = udev_monitor_new_from_netlink(m_udev, source);
    if (m_monitor && udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "block", nullptr) >= 0
        && udev_monitor_enable_receiving(m_monitor) >= 0) {
        m_deviceNotifier = new QSocketNotifier(udev_monitor_get_fd(m_monitor), QSocketNotifier::Read);
        connect(m_deviceNotifier, &QSocketNotifier::activated, this, &DiskWatcher::drainDeviceEvents);
    }

    // The kernel flags the mount table with an exceptional condition
    // whenever something is mounted or unmounted, FUSE mounts included.
    m_mountTableFd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (m_mountTableFd >= 0) {
        m_mountNotifier = new QSocketNotifier(m_mountTableFd, QSocketNotifier::Exception);
        connect(m_mountNotifier, &QSocketNotifier::activated, this, &DiskWatcher::noteChange);
    }
}

void DiskWatcher::drainDeviceEvents()
{
    // The kernel source hands over every subsystem's events; libudev passes
    // on only the block devices, and the rest are no change of ours.
    bool anyBlockDevice = false;
    while (udev_device* device = udev_monitor_receive_device(m_monitor)) {
        anyBlockDevice = true;
        udev_device_unref(device);
    }
    if (anyBlockDevice)
        noteChange();
}

void DiskWatcher::noteChange()
{
    m_pending.start();
}

void DiskWatcher::takeSnapshot()
{
    m_disks = m_snapshot();
    emit disksChanged();
}

} // namespace quorvik
