// Opening a whole disk read-only: directly when this process may, else with
// the administrator's consent through udisks2.
#pragma once

#include "DiskAccess.h"

#include <QDBusConnection>

namespace quorvik {

class LinuxDiskAccess final : public DiskAccess {
public:
    // `bus` is where udisks2 is asked: the system bus in the program.
    explicit LinuxDiskAccess(QDBusConnection bus);

    Outcome<int, Failure> openReadOnly(const QString& kernelName, Sharing sharing) override;

private:
    QDBusConnection m_bus;
};

} // namespace quorvik
