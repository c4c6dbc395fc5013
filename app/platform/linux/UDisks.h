// The few names of the udisks2 service that the disk services use.
#pragma once

#include <QString>

namespace quorvik::UDisks {

inline const QString service = QStringLiteral("org.freedesktop.UDisks2");
inline const QString blockInterface = QStringLiteral("org.freedesktop.UDisks2.Block");
inline const QString filesystemInterface = QStringLiteral("org.freedesktop.UDisks2.Filesystem");

// udisks2 asks the administrator through polkit while the call waits.
constexpr int interactiveTimeoutMs = 5 * 60 * 1000;

// The block object of a kernel device name; bytes outside [A-Za-z0-9_] are
// written as _ and two hex digits, as the service does (dm-0 -> dm_2d0).
QString blockObjectPath(const QString& kernelName);

} // namespace quorvik::UDisks
