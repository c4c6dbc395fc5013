// The description layer: every listed disk and its partitions as the system
// describes them, from sysfs, the udev database, a read-only libblkid probe
// where udev knows nothing, and the mount table.
#pragma once

#include "DiskDescription.h"

#include <QList>
#include <QString>

#include <optional>
#include <sys/types.h>

namespace quorvik::BlockDevices {

// Listed disks first each, then their partitions, in kernel-name order.
QList<DiskDescription> describe();

// Disks of the kinds a user recovers from, by kernel name. Layered and
// virtual devices (dm, md, zram, ram, optical, floppy, nbd) are left out.
bool isListedKind(const QString& name);

// The kernel name of a block device number, and the number of a name.
std::optional<QString> nameOf(dev_t device);
std::optional<dev_t> deviceOf(const QString& name);

// The partitions the kernel knows for a whole disk.
QStringList partitionsOf(const QString& disk);

// A file system as libblkid names it (TYPE and VERSION).
FileSystemKind fileSystemKind(const QString& type, const QString& version);
// What a partition's type code (an MBR type byte in hex or a GPT type GUID)
// says it holds, where it says anything.
std::optional<FileSystemKind> partitionHint(const QString& partEntryType);

} // namespace quorvik::BlockDevices
