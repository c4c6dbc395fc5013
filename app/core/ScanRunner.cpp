#include "ScanRunner.h"

#include <unistd.h>

namespace quorvik {

Expected<std::shared_ptr<ScanSession>, ScanRunner::Failure> ScanRunner::run(DiskServices& services, const QString& bsdName,
                                                                            bool unmount, ScanSession::ProgressHandler progress,
                                                                            ScanControl* control)
{
    if (unmount) {
        if (const auto refused = services.unmountAll(bsdName)) return Failure{*refused};
    }
    const auto fd = services.openReadOnly(bsdName);
    if (!fd.has_value()) return Failure{fd.error()};
    auto session = ScanSession::scan(*fd, bsdName, std::move(progress), control);
    ::close(*fd);
    if (!session.has_value()) {
        const bool cancelled = session.error().kind == ScanSession::Failure::Kind::cancelled;
        return Failure{session.error().errorDescription(), cancelled};
    }
    return *session;
}

} // namespace quorvik
