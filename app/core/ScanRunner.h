// Unmount, open read-only, scan: the sequence both the window and the
// command line run for one disk.
#pragma once

#include "DiskServices.h"
#include "ScanSession.h"

namespace quorvik {

class ScanRunner {
public:
    struct Failure {
        QString description;     // user-facing, from whichever step failed
        bool cancelled = false;  // the progress handler asked to stop
        bool operator==(const Failure&) const = default;
    };

    // Blocks until the scan ends: call it from a background thread. The
    // descriptor is closed after the scan whether it succeeded or not.
    static Outcome<std::shared_ptr<ScanSession>, Failure> run(DiskServices& services, const QString& kernelName, bool unmount,
                                                                 ScanSession::ProgressHandler progress,
                                                                 ScanControl* control = nullptr);
};

} // namespace quorvik
