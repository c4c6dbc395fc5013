// Unmounting a disk before it is scanned, and telling which disks hold a
// folder, so that nothing is ever saved onto the disk being recovered.
#pragma once

#include "Outcome.h"

#include <QSet>
#include <QString>

namespace quorvik {

class DiskMount {
public:
    struct Failure {
        enum class Kind { busy, unavailable };
        Kind kind = Kind::unavailable;
        QString reason;   // busy: the refusal's own text

        static Failure busy(QString reason) { return {Kind::busy, std::move(reason)}; }
        static Failure unavailable() { return {Kind::unavailable, {}}; }

        QString description() const;
        bool operator==(const Failure&) const = default;
    };

    virtual ~DiskMount() = default;

    // Unmounts every mounted volume of the whole disk `bsdName`. It may wait
    // for the administrator's consent, so it is called from a worker thread,
    // never from the window's thread.
    virtual Outcome<Done, Failure> unmountAll(const QString& bsdName) = 0;

    // The whole disks that hold `folder`, which need not exist yet; empty
    // when that cannot be told.
    virtual QSet<QString> disksContaining(const QString& folder) const = 0;
};

} // namespace quorvik
