// Opening a whole disk for reading, with the administrator's consent when the
// user may not open it alone.
#pragma once

#include "Outcome.h"

#include <QString>

namespace quorvik {

class DiskAccess {
public:
    struct Failure {
        enum class Kind { notADisk, open, engine, denied, noPrompt };
        Kind kind = Kind::denied;
        QString name;     // notADisk: the name given
        int error = 0;    // open: the system error number
        QString text;     // engine: the engine's message

        static Failure notADisk(QString name) { return {Kind::notADisk, std::move(name), 0, {}}; }
        static Failure open(int error) { return {Kind::open, {}, error, {}}; }
        static Failure engine(QString text) { return {Kind::engine, {}, 0, std::move(text)}; }
        static Failure denied() { return {Kind::denied, {}, 0, {}}; }
        // The administrator's consent was needed and nobody could be asked.
        static Failure noPrompt() { return {Kind::noPrompt, {}, 0, {}}; }

        QString description() const;
        bool operator==(const Failure&) const = default;
    };

    // How the disk is held while it is open. An exclusive open fails while
    // any of the disk's volumes is mounted, and keeps the automounter from
    // mounting them again until the descriptor is closed.
    enum class Sharing { shared, exclusive };

    virtual ~DiskAccess() = default;

    // A read-only descriptor of the whole disk `kernelName`, owned by the
    // caller. It may wait minutes for the administrator's password, so it is
    // called from a worker thread, never from the window's thread.
    virtual Outcome<int, Failure> openReadOnly(const QString& kernelName, Sharing sharing) = 0;
};

} // namespace quorvik
