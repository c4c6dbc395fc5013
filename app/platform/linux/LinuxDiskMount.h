// Unmounting through udisks2 when it answers, else directly; and the whole
// disks under a folder, from the mount table and sysfs.
#pragma once

#include "DiskMount.h"

#include <QDBusConnection>

namespace quorvik {

class LinuxDiskMount final : public DiskMount {
public:
    // `bus` is where udisks2 is asked: the system bus in the program. A bus
    // without the service, or no bus, means unmounting directly.
    explicit LinuxDiskMount(QDBusConnection bus);

    Outcome<Done, Failure> unmountAll(const QString& kernelName) override;
    QSet<QString> disksContaining(const QString& folder) const override;
    FolderHolders holdersOf(const QString& folder) const override;
    Outcome<ScanSource, QString> resolveSource(const QString& given) const override;
    QSet<QString> systemDisks() const override;

private:
    QDBusConnection m_bus;
};

} // namespace quorvik
