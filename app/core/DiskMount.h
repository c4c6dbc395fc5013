// Unmounting a disk before it is scanned, and telling which disks hold a
// folder, so that nothing is ever saved onto the disk being recovered.
#pragma once

#include "DiskServices.h"
#include "Outcome.h"

#include <QSet>
#include <QStringList>
#include <QString>

namespace quorvik {

class DiskMount {
public:
    struct Failure {
        enum class Kind { busy, denied, unavailable };
        Kind kind = Kind::unavailable;
        QString reason;   // busy: the refusal's own text
        // Mount points unmounted before the refusal: they stay unmounted,
        // and the user is told which.
        QStringList unmounted;

        static Failure busy(QString reason, QStringList unmounted = {}) { return {Kind::busy, std::move(reason), std::move(unmounted)}; }
        static Failure denied(QStringList unmounted = {}) { return {Kind::denied, {}, std::move(unmounted)}; }
        static Failure unavailable() { return {Kind::unavailable, {}, {}}; }

        QString description() const;
        bool operator==(const Failure&) const = default;
    };

    virtual ~DiskMount() = default;

    // Unmounts every mounted volume of the whole disk `kernelName`. It may wait
    // for the administrator's consent, so it is called from a worker thread,
    // never from the window's thread.
    virtual Outcome<Done, Failure> unmountAll(const QString& kernelName) = 0;

    // The whole disks that hold `folder`, which need not exist yet; empty
    // when that cannot be told.
    virtual QSet<QString> disksContaining(const QString& folder) const = 0;

    // Everything the folder's writes land on: disks, image files behind
    // loop devices and FUSE servers.
    virtual FolderHolders holdersOf(const QString& folder) const { return {disksContaining(folder), {}, {}}; }

    // What a name given by the user is (see DiskServices::resolveSource).
    virtual Outcome<ScanSource, QString> resolveSource(const QString& given) const { return sourceByName(given); }

    // The whole disks of the running system's root, /boot, /usr and swap.
    virtual QSet<QString> systemDisks() const { return {}; }
};

} // namespace quorvik
