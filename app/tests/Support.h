// Real things for the host's tests: loop disks made from images with the
// real partitioning and mkfs tools, and FUSE mounts of their partitions.
// Everything is undone in the destructors, on every path.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

namespace quorvik::test {

bool isRoot();

// Everything written to a temporary stream, which is closed.
QByteArray slurp(std::FILE* stream);

struct Command {
    int exitCode = -1;
    QString output;   // standard output and error together
};
Command run(const QString& program, const QStringList& arguments);

struct PartitionSpec {
    QString mbrType;     // "c", "7"
    int sizeMiB = 0;     // 0: the rest of the disk
    QString mkfs;        // "vfat", "exfat", "ntfs" or empty
    QString label;
};

// An image in a temporary folder attached to a loop device of our own, with
// its partitions added by partx. Only the device attached here is ever
// detached.
class LoopDisk {
public:
    static std::unique_ptr<LoopDisk> create(int sizeMiB, const QList<PartitionSpec>& partitions);
    ~LoopDisk();
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    QString name() const { return m_name; }                  // loop3
    QString devicePath() const { return "/dev/" + m_name; }
    QString partitionName(int number) const { return m_name + "p" + QString::number(number); }
    QString imagePath() const { return m_dir.filePath("disk.img"); }

    // Attaches and partitions; false when a step failed (the reason is in error()).
    bool attach(const QList<PartitionSpec>& partitions);
    void detach();
    QString error() const { return m_error; }

private:
    LoopDisk() = default;
    QTemporaryDir m_dir;
    QString m_name;
    QString m_error;
};

// A FUSE mount of one partition or image ("exfat", "ntfs" or "fusefat"),
// unmounted again when it goes away.
class FuseMount {
public:
    FuseMount(const QString& devicePath, const QString& fsType);
    ~FuseMount();
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    bool isMounted() const;
    QString path() const { return m_dir.path(); }
    QString error() const { return m_error; }

private:
    QTemporaryDir m_dir;
    QString m_error;
};

} // namespace quorvik::test
