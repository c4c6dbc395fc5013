// The inventory of attached disks: whole disks with their volumes, read from
// the system's description of its block devices without opening any of them.
#pragma once

#include "DiskDescription.h"
#include "DiskFacts.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace quorvik::DiskLister {

// The disks attached now, external ones first. Never fails: whatever cannot
// be read is left out.
QList<DiskFacts> snapshot();
// The same judgement on descriptions given by the caller, in the order the
// system lists its devices.
QList<DiskFacts> snapshot(const QList<DiskDescription>& descriptions);

QString displayName(const DiskDescription& description);
Connection connection(const DiskDescription& description);
MediumKind medium(const DiskDescription& description);
FileSystemKind fileSystemKind(const DiskDescription& description);

// The whole disk a kernel device name belongs to (sdb1 -> sdb, loop3p1 ->
// loop3, mmcblk0 -> mmcblk0), or nothing for a name that is not a plain
// kernel name. sysfs decides for devices that exist; the naming rule for the
// others.
std::optional<QString> wholeDiskName(const QString& name);
// The naming rule alone, for names that sysfs does not know.
std::optional<QString> wholeDiskNameByRule(const QString& name);
bool isWholeDiskName(const QString& name);

// The runs of digits in a device name, read as numbers: sdb10 gives (10),
// loop3p2 gives (3, 2). Names sort by these, so sdb2 comes before sdb10.
QList<std::uint64_t> deviceNumber(const QString& name);
bool deviceNumberLess(const QString& a, const QString& b);

} // namespace quorvik::DiskLister
