// The mounts this process sees, read from /proc/self/mountinfo, FUSE mounts
// included.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/types.h>

namespace quorvik {

struct MountEntry {
    dev_t device = 0;       // the st_dev of files on this mount
    QString root;
    QString mountPoint;
    QString fsType;
    QString source;         // /dev/sdb1, the image file of a plain FUSE mount, or any text
};

namespace MountTable {

// In the kernel's order: a later mount on the same point hides an earlier one.
QList<MountEntry> read();
QList<MountEntry> parse(const QByteArray& mountinfo);

} // namespace MountTable
} // namespace quorvik
