// What the road of a scan needs of the operating system: unmounting a disk,
// opening it read-only with the administrator's consent, and telling which
// disks hold a folder. The Linux platform layer implements it; tests may
// stand in for it.
#pragma once

#include "Expected.h"

#include <QSet>
#include <QString>

#include <optional>

namespace quorvik {

class DiskServices {
public:
    virtual ~DiskServices() = default;

    // Each call may block for a long time (the consent dialog waits for a
    // person), so none is ever made on the window's thread.

    // Unmounts every file system of the whole disk; the refusal's
    // user-facing description when that fails.
    virtual std::optional<QString> unmountAll(const QString& bsdName) = 0;

    // A read-only descriptor of the whole disk (or of a disk image file),
    // owned by the caller; the failure's user-facing description otherwise.
    virtual Expected<int, QString> openReadOnly(const QString& bsdName) = 0;

    // The whole disks on which the folder (existing or not yet) lies; empty
    // when unknown.
    virtual QSet<QString> disksContaining(const QString& folder) = 0;
};

} // namespace quorvik
