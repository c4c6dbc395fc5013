/*
 * Runs the system's partitioning, mkfs, loop and FUSE tools and turns their failures into error
 * texts. LoopDisk::create makes and partitions an image file, then attach() claims a loop device,
 * waits for the partition nodes and formats them; detach() takes mounts, partitions and device
 * away in that order. A failed step does not throw: the object still exists with error() set, so
 * callers look there before using it. FuseMount follows the same pattern for a single mount.
 */
#include "Support.h"

#include "MountTable.h"

#include <QFile>
#include <QProcess>
#include <QThread>

#include <sys/mount.h>
#include <unistd.h>

namespace quorvik::test {

bool isRoot()
{
    return ::geteuid() == 0;
}

QByteArray slurp(std::FILE* stream)
{
    // Writing left the position at the end, so reading has to start over. The stream must have
    // been opened for reading too, and the caller must not close it again.
    std::rewind(stream);
    QByteArray bytes;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) bytes.append(buffer, static_cast<qsizetype>(n));
    std::fclose(stream);
    return bytes;
}

Command run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // waitForFinished also returns false when the program could not be started, so a missing tool
    // gives the same -1 and text as one that runs for more than two minutes.
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return {-1, QStringLiteral("%1 did not finish").arg(program)};
    }
    // The exit code means nothing after a crash, so a crash is reported as -1 and cannot pass for
    // success.
    const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return {code, QString::fromLocal8Bit(process.readAll())};
}

std::unique_ptr<LoopDisk> LoopDisk::create(int sizeMiB, const QList<PartitionSpec>& partitions)
{
    // The constructor is private, which rules out make_unique here.
    std::unique_ptr<LoopDisk> disk(new LoopDisk);
    QFile image(disk->imagePath());
    // The shift is done in 64 bits; as an int, 2048 MiB would already overflow.
    if (!disk->m_dir.isValid() || !image.open(QIODevice::WriteOnly) || !image.resize(qint64(sizeMiB) << 20)) {
        disk->m_error = QStringLiteral("cannot make the image");
        return disk;
    }
    image.close();
    if (!partitions.isEmpty()) {
        QString script = QStringLiteral("label: dos\n");
        // One sfdisk line per partition, with the start left to sfdisk: type c with 64 MiB gives
        // ",64MiB,c", and size 0 gives ",,c", which takes the rest of the disk.
        for (const PartitionSpec& p : partitions)
            script += (p.sizeMiB ? QStringLiteral(",%1MiB,%2\n").arg(p.sizeMiB) : QStringLiteral(",,%1\n"))
                          .arg(p.mbrType);
        QProcess sfdisk;
        sfdisk.start(QStringLiteral("sfdisk"), {QStringLiteral("-q"), disk->imagePath()});
        sfdisk.write(script.toUtf8());
        // sfdisk reads its script up to the end of input; with the channel open it would wait for
        // more until the timeout.
        sfdisk.closeWriteChannel();
        if (!sfdisk.waitForFinished(60000) || sfdisk.exitCode() != 0) {
            disk->m_error = QStringLiteral("sfdisk: ") + QString::fromLocal8Bit(sfdisk.readAllStandardError());
            return disk;
        }
    }
    disk->attach(partitions);
    return disk;
}

bool LoopDisk::attach(const QList<PartitionSpec>& partitions)
{
    const Command attached = run(QStringLiteral("losetup"), {"--find", "--show", imagePath()});
    if (attached.exitCode != 0) {
        m_error = QStringLiteral("losetup: ") + attached.output;
        return false;
    }
    // Turns /dev/loop3 into loop3. It is set before the partition steps so that detach() can
    // release the device even if one of them fails.
    m_name = attached.output.trimmed().section(u'/', -1);
    if (partitions.isEmpty())
        return true;
    // Adding partitions can race with other devices coming and going on a
    // shared machine; what counts is that every partition is there at last.
    const auto allPresent = [&] {
        for (int i = 1; i <= partitions.size(); ++i) {
            if (!QFile::exists(QStringLiteral("/sys/class/block/") + partitionName(i)))
                return false;
        }
        return true;
    };
    Command added;
    // The first try adds the partitions; later ones update instead, as some may exist by then.
    // What decides is whether the nodes are there, not the exit code of partx.
    for (int attempt = 0; attempt < 5 && !allPresent(); ++attempt) {
        if (attempt > 0)
            QThread::msleep(200);
        added = run(QStringLiteral("partx"), {attempt == 0 ? "-a" : "-u", devicePath()});
    }
    if (!allPresent()) {
        m_error = QStringLiteral("partx: ") + added.output;
        return false;
    }
    for (int i = 0; i < partitions.size(); ++i) {
        const PartitionSpec& p = partitions[i];
        const QString device = QStringLiteral("/dev/") + partitionName(i + 1);
        Command made;
        // With one sector per cluster a small partition still has enough clusters for FAT32, which
        // needs at least 65,525: 64 MiB in 512-byte sectors is about 131,000.
        if (p.mkfs == u"vfat")
            made = run(QStringLiteral("mkfs.vfat"), {"-F", "32", "-s", "1", "-n", p.label, device});
        else if (p.mkfs == u"exfat")
            made = run(QStringLiteral("mkfs.exfat"), {"-L", p.label, device});
        else if (p.mkfs == u"ntfs")
            made = run(QStringLiteral("mkntfs"), {"-f", "-Q", "-L", p.label, device});
        else
            continue;
        if (made.exitCode != 0) {
            m_error = p.mkfs + QStringLiteral(": ") + made.output;
            return false;
        }
    }
    return true;
}

void LoopDisk::detach()
{
    // An empty name means nothing is attached. It is cleared at the end, so an explicit detach()
    // followed by the destructor does the work once.
    if (m_name.isEmpty())
        return;
    // Whatever of ours is still mounted from this disk goes first, or the
    // device stays busy.
    for (const MountEntry& mount : MountTable::read()) {
        // The p keeps /dev/loop1 from matching /dev/loop10.
        if (mount.source == devicePath() || mount.source.startsWith(devicePath() + u'p'))
            ::umount2(QFile::encodeName(mount.mountPoint).constData(), MNT_DETACH);
    }
    run(QStringLiteral("partx"), {"-d", devicePath()});
    // The device can stay busy for a moment, so this retries for about five seconds.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (run(QStringLiteral("losetup"), {"-d", devicePath()}).exitCode == 0)
            break;
        QThread::msleep(100);
    }
    m_name.clear();
}

LoopDisk::~LoopDisk()
{
    // Runs before m_dir is destroyed, so the image is released before its folder is deleted.
    detach();
}

FuseMount::FuseMount(const QString& devicePath, const QString& fsType)
{
    // fusefat names no device in the mount table: only its process knows
    // what it serves.
    const QString program = fsType == u"ntfs"     ? QStringLiteral("ntfs-3g")
                            : fsType == u"fusefat" ? QStringLiteral("fusefat")
                                                   : QStringLiteral("mount.exfat-fuse");
    // fusefat mounts read-only unless it is given rw+.
    const QStringList options = fsType == u"fusefat" ? QStringList{QStringLiteral("-o"), QStringLiteral("rw+")} : QStringList{};
    const Command mounted = run(program, options + QStringList{devicePath, m_dir.path()});
    if (mounted.exitCode != 0)
        m_error = program + QStringLiteral(": ") + mounted.output;
}

bool FuseMount::isMounted() const
{
    // Matches the mount point, not the source, because the source need not name the device.
    for (const MountEntry& mount : MountTable::read()) {
        if (mount.mountPoint == m_dir.path())
            return true;
    }
    return false;
}

// Unmounting has to come before m_dir is destroyed, since removing that folder would otherwise
// reach into the mounted volume. After a failed mount there is nothing to undo.
FuseMount::~FuseMount()
{
    // A mount still busy here is detached lazily, so the temporary folder
    // and the loop device can go.
    if (isMounted() && ::umount2(QFile::encodeName(m_dir.path()).constData(), 0) != 0)
        ::umount2(QFile::encodeName(m_dir.path()).constData(), MNT_DETACH);
}

} // namespace quorvik::test
