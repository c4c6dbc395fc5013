// What the road of a scan needs of the operating system: telling what a name
// given by the user really is, unmounting a disk, opening it read-only with
// the administrator's consent, and telling what lies under a folder. The
// Linux platform layer implements it; tests may stand in for it.
#pragma once

#include "Outcome.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <cstdint>
#include <optional>

namespace quorvik {

// A file as the kernel knows it, whatever path reaches it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

inline size_t qHash(const FileIdentity& id, size_t seed = 0) { return qHashMulti(seed, id.device, id.inode); }

// What a scan reads: a whole disk by its kernel name, or a disk image file.
struct ScanSource {
    enum class Kind { disk, image };
    Kind kind = Kind::disk;
    QString name;       // disk: kernel name ("sdb"); image: absolute path
    FileIdentity file;  // image: the file itself; a loop disk: its backing file; else zero
    bool operator==(const ScanSource&) const = default;
};

// What a folder's writes land on: whole disks, and image files that a loop
// device or a FUSE server turns into the folder's file system. A FUSE
// mount whose server could not be found leaves its mount point here.
struct FolderHolders {
    QSet<QString> disks;
    QSet<FileIdentity> images;
    QString undecidedMount;
};

// The standard answer for a name that needs no platform: a plain kernel
// name is a disk, anything else a path to a regular file. Device nodes are
// left to the platform.
Outcome<ScanSource, QString> sourceByName(const QString& given);

class DiskServices {
public:
    virtual ~DiskServices() = default;

    // Each call may block for a long time (the consent dialog waits for a
    // person), so none is ever made on the window's thread.

    // What the user named: a kernel name, a /dev node of a block device (as
    // that disk), or an image file; anything else is refused with its reason.
    virtual Outcome<ScanSource, QString> resolveSource(const QString& given) { return sourceByName(given); }

    // Unmounts every file system of the whole disk; the refusal's
    // user-facing description when that fails.
    virtual Outcome<Done, QString> unmountAll(const QString& kernelName) = 0;

    // A read-only descriptor of the whole disk (or of a disk image file),
    // owned by the caller; the failure's user-facing description otherwise.
    virtual Outcome<int, QString> openReadOnly(const QString& kernelName) = 0;

    // The whole disks on which the folder (existing or not yet) lies; empty
    // when unknown.
    virtual QSet<QString> disksContaining(const QString& folder) = 0;

    // Everything the folder's writes land on.
    virtual FolderHolders holdersOf(const QString& folder) { return {disksContaining(folder), {}, {}}; }

    // The whole disks that hold the running system: its root, /boot, /usr
    // and active swap.
    virtual QSet<QString> systemDisks() { return {}; }
};

// Why saving from `source` into a folder with these holders is refused: it
// would write onto the disk or image being recovered, or that cannot be told.
std::optional<QString> sameDiskRefusal(const ScanSource& source, const FolderHolders& holders);

} // namespace quorvik
