// The disk services the scan road uses, made of the system's unmount and
// read-only open, with disk image files taken the same way: an image is
// opened as an ordinary file, never unmounted and never opened with
// privileges.
#pragma once

#include "DiskAccess.h"
#include "DiskFacts.h"
#include "DiskMount.h"
#include "DiskServices.h"

#include <QJsonArray>
#include <QMutex>

#include <functional>

namespace quorvik {

class SystemDiskServices final : public DiskServices {
public:
    SystemDiskServices(DiskAccess& access, DiskMount& mount) : m_access(access), m_mount(mount) {}

    Outcome<Done, QString> unmountAll(const QString& kernelName) override;
    Outcome<int, QString> openReadOnly(const QString& kernelName) override;
    QSet<QString> disksContaining(const QString& folder) override;
    Outcome<ScanSource, QString> resolveSource(const QString& given) override { return m_mount.resolveSource(given); }
    FolderHolders holdersOf(const QString& folder) override { return m_mount.holdersOf(folder); }
    QSet<QString> systemDisks() override { return m_mount.systemDisks(); }

private:
    DiskAccess& m_access;
    DiskMount& m_mount;
    QMutex m_lock;
    QSet<QString> m_unmounted;  // disks this process unmounted: they are held exclusively
};

// A disk image is named by its path; a disk by its plain kernel name.
bool isDiskImageName(const QString& name);

// Every disk with its verdict, as the command line lists them.
QJsonArray diskListing(const QList<DiskFacts>& disks);

} // namespace quorvik
