// The disk services of the running program: disk images are opened as plain
// files; whole disks go through the platform's unmount and privileged open
// when those are given.
#pragma once

#include "DiskAccess.h"
#include "DiskMount.h"
#include "DiskServices.h"
#include "Localization.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

namespace quorvik {

// Splits requests by name: a name with a slash is an image path and is opened directly, any other
// goes to the two owned helpers, either of which may be null. Failures come out as finished,
// localized text rather than typed errors, so a caller can show them as they are.
class WindowServices final : public DiskServices {
public:
    WindowServices(std::unique_ptr<DiskAccess> access, std::unique_ptr<DiskMount> mount)
        : m_access(std::move(access)), m_mount(std::move(mount)) {}

    std::optional<QString> unmountAll(const QString& bsdName) override
    {
        // An empty optional is the no-error answer, so there is nothing to report when no unmount
        // is attempted.
        if (isImage(bsdName) || !m_mount) return std::nullopt;
        auto done = m_mount->unmountAll(bsdName);
        if (done.has_value()) return std::nullopt;
        return done.error().description();
    }

    Expected<int, QString> openReadOnly(const QString& bsdName) override
    {
        if (isImage(bsdName)) {
            const int fd = ::open(QFile::encodeName(bsdName).constData(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return DiskAccess::Failure::open(errno).description();
            return fd;
        }
        if (!m_access) return DiskAccess::Failure::denied().description();
        // An exclusive open fails while a volume is mounted, so unmountAll has to come before this
        // call.
        auto fd = m_access->openReadOnly(bsdName, DiskAccess::Sharing::exclusive);
        if (!fd.has_value()) return fd.error().description();
        return *fd;
    }

    QSet<QString> disksContaining(const QString& folder) override { return m_mount ? m_mount->disksContaining(folder) : QSet<QString>{}; }

private:
    // "/tmp/card.img" counts as an image, "disk4" as a whole disk.
    static bool isImage(const QString& name) { return name.contains(QLatin1Char('/')); }
    std::unique_ptr<DiskAccess> m_access;
    std::unique_ptr<DiskMount> m_mount;
};

} // namespace quorvik
