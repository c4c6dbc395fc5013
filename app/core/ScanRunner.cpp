/*
 * Chains the steps for one disk so that the first one to fail ends the run as a Failure, and a
 * session is returned only when the scan itself succeeded.
 */
#include "ScanRunner.h"

#include <unistd.h>

namespace quorvik {

Outcome<std::shared_ptr<ScanSession>, ScanRunner::Failure> ScanRunner::run(DiskServices& services, const QString& kernelName,
                                                                            bool unmount, ScanSession::ProgressHandler progress,
                                                                            ScanControl* control)
{
    if (unmount) {
        if (const auto done = services.unmountAll(kernelName); !done.has_value()) return Failure{done.error()};
    }
    const auto fd = services.openReadOnly(kernelName);
    if (!fd.has_value()) return Failure{fd.error()};
    auto session = ScanSession::scan(*fd, kernelName, std::move(progress), control);
    ::close(*fd);
    if (!session.has_value()) {
        // Cancelling also arrives as an error; the flag lets ScanModel return to idle instead of
        // showing a failure.
        const bool cancelled = session.error().kind == ScanSession::Failure::Kind::cancelled;
        return Failure{session.error().errorDescription(), cancelled};
    }
    return *session;
}

} // namespace quorvik
