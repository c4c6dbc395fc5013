/*
 * Runs the built quorvik program as a child process and checks its exit code, standard output,
 * standard error and effects on disk. The helpers start the program with a chosen environment and
 * prepare a loop disk holding a deleted photo. From there the tests cover opening the window,
 * usage mistakes, listing, probing and recovering, and the refusal to save onto the disk being
 * recovered. The exit codes checked are 0 for success, 1 for a failure such as a disk that cannot
 * be opened, 2 for wrong usage and 3 for a refused destination. Tests that use loop devices or
 * mounts need root and skip without it.
 */
#include "Support.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace quorvik {
namespace {

struct ProgramRun {
    // Stays -1 when the run times out or crashes, a value that no test expects.
    int code = -1;
    QByteArray out;
    QString err;
};

// The program run with these environment variables removed.
ProgramRun quorvikWithout(const QStringList& variables, const QStringList& arguments, int waitMs = 120000)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& name : variables)
        environment.remove(name);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(QUORVIK_PROGRAM), arguments);
    // Gives the program end of input at once, so a read from standard input cannot hang the test.
    process.closeWriteChannel();
    ProgramRun result;
    // On a timeout the child is killed and waited for, so it is not still running when the
    // QProcess is destroyed. The result then has code -1 and empty output.
    if (!process.waitForFinished(waitMs)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    // exitCode means nothing after a crash, so that case is mapped to -1.
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

ProgramRun quorvik(const QStringList& arguments) { return quorvikWithout({}, arguments); }

QStringList filesUnder(const QString& folder)
{
    // Paths are relative and sorted because directory order is unspecified; lists taken from two
    // different folders can then be compared directly.
    QStringList files;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(folder).relativeFilePath(it.next()));
    files.sort();
    return files;
}

// A card with a FAT32 and an exFAT partition; the FAT32 one holds a photo
// that was deleted.
std::unique_ptr<test::LoopDisk> cardWithADeletedFile(QTemporaryDir& dir)
{
    auto loop = test::LoopDisk::create(96, {{"c", 48, "vfat", "CARD"}, {"7", 0, "exfat", "SPARE"}});
    // The disk is returned even on failure, so a caller must check error() before using it.
    if (!loop->error().isEmpty())
        return loop;
    // Supplies the file's path and is never opened here; convert writes the picture.
    QFile photo(dir.filePath("IMG_0001.JPG"));
    test::run("convert", {"-size", "320x240", "plasma:", "-quality", "90", photo.fileName()});
    // The mtools commands below work on the partition device directly, so the FAT volume needs no
    // mount.
    const QString fat = loop->devicePath() + "p1";
    test::run("mmd", {"-i", fat, "::DCIM"});
    test::run("mcopy", {"-i", fat, photo.fileName(), "::DCIM/IMG_0001.JPG"});
    // The second copy is written before the first is deleted; otherwise it could take over the
    // freed clusters and overwrite the data to be recovered. It also leaves a live file beside the
    // deleted one.
    test::run("mcopy", {"-i", fat, photo.fileName(), "::DCIM/IMG_0002.JPG"});
    test::run("mdel", {"-i", fat, "::DCIM/IMG_0001.JPG"});
    return loop;
}

// Without a job the window opens and stays.
TEST(QuorvikProgram, WithoutAJobTheWindowOpens)
{
    // The second list holds an option that belongs to Qt, which must not be taken for a usage
    // mistake.
    for (const QStringList& arguments : {QStringList{}, QStringList{"-platform", "offscreen"}}) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Qt's offscreen platform lets the window open on a machine without a display.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(QUORVIK_PROGRAM), arguments);
        ASSERT_TRUE(process.waitForStarted());
        // Here false is the wanted answer: the program is still running after three seconds.
        EXPECT_FALSE(process.waitForFinished(3000)) << arguments.join(' ').toStdString() << ": "
                                                    << process.readAllStandardError().toStdString();
        process.kill();
        process.waitForFinished();
        EXPECT_TRUE(process.readAllStandardOutput().isEmpty());
    }
}

// A mistake is told on standard error with the usage, and a missing display
// is told plainly: neither opens a window (or aborts in Qt's plugin loader).
TEST(QuorvikProgram, MistakesAndNoDisplayNeverOpenTheWindow)
{
    const QStringList display = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    // In turn: a probe without a disk, a recovery without a destination folder, and a misspelled
    // option.
    for (const QStringList& arguments : {QStringList{"--probe"}, QStringList{"--recover", "sdb"}, QStringList{"--recovr", "sdb", "x"}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        // The short limit turns a window opened by mistake into a failure: the run would not end,
        // and would come back with code -1 instead of 2.
        const ProgramRun r = quorvikWithout({}, arguments, 10000);
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(r.out.isEmpty());
        EXPECT_TRUE(r.err.contains("사용법: quorvik")) << r.err.toStdString();
    }
    // The arguments are valid and only the display is absent, so the code is 1 and no usage text
    // is printed.
    const ProgramRun noDisplay = quorvikWithout(display, {}, 10000);
    EXPECT_EQ(noDisplay.code, 1);
    EXPECT_EQ(noDisplay.err, "화면이 없어 창을 열 수 없습니다. 명령줄에서 쓰는 방법은 quorvik --help로 볼 수 있습니다.\n");
    // Help must work without a display and goes to standard output, unlike the usage text shown
    // after a mistake.
    const ProgramRun help = quorvikWithout(display, {"--help"}, 10000);
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.startsWith("사용법: quorvik"));
}

TEST(QuorvikProgram, ListsProbesAndRecoversALoopDisk)
{
    if (!test::isRoot())
        GTEST_SKIP() << "needs root for loop devices";
    QTemporaryDir dir;
    const auto loop = cardWithADeletedFile(dir);
    ASSERT_TRUE(loop->error().isEmpty()) << loop->error().toStdString();
    // Held by pointer like the other fixtures and declared after the loop disk, so it is destroyed
    // first. It mounts the second partition, while the deleted photo is on the first.
    auto mounted = std::make_unique<test::FuseMount>(loop->devicePath() + "p2", "exfat");
    ASSERT_TRUE(mounted->error().isEmpty()) << mounted->error().toStdString();

    // --dump-disks: sorted keys, "/" left as it is.
    const ProgramRun listing = quorvik({"--dump-disks"});
    ASSERT_EQ(listing.code, 0) << listing.err.toStdString();
    // Checked in the raw bytes, because parsing would turn an escaped slash back into a plain one
    // and hide the difference.
    EXPECT_TRUE(listing.out.contains(("\"mountPath\": \"" + mounted->path() + "\"").toUtf8()));
    QJsonObject entry;
    // The listing covers the machine's other disks too, so the entry is picked by kernel name,
    // which the JSON carries as bsdName.
    for (const QJsonValue& value : QJsonDocument::fromJson(listing.out).array()) {
        if (value.toObject().value("disk").toObject().value("bsdName").toString() == loop->name())
            entry = value.toObject();
    }
    ASSERT_FALSE(entry.isEmpty());
    const QJsonObject disk = entry.value("disk").toObject();
    const QJsonObject verdict = entry.value("verdict").toObject();
    const QJsonArray volumes = disk.value("volumes").toArray();
    EXPECT_EQ(disk.value("connection").toString(), "diskImage");
    ASSERT_EQ(volumes.size(), 2);
    EXPECT_EQ(volumes[0].toObject().value("kind").toString(), "fat32");
    EXPECT_EQ(verdict.value("level").toString(), "good");
    EXPECT_TRUE(verdict.value("canScan").toBool());

    // --probe: the engine's document; a missing disk: the open error.
    const ProgramRun probe = quorvik({"--probe", loop->name()});
    EXPECT_EQ(probe.code, 0) << probe.err.toStdString();
    EXPECT_TRUE(probe.out.startsWith("{\"ok\":true")) << probe.out.toStdString();
    const ProgramRun probeImage = quorvik({"--probe", loop->imagePath()});
    // Equal bytes mean the probe document does not depend on whether the disk was opened as a
    // device or through its image file.
    EXPECT_EQ(probeImage.out, probe.out);
    const ProgramRun missing = quorvik({"--probe", "sdz"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_TRUE(missing.out.isEmpty());
    EXPECT_EQ(missing.err, "디스크를 열 수 없습니다: No such file or directory\n");

    // Into a folder on the disk itself: refused, nothing written.
    const QString onItself = mounted->path() + "/Recovered";
    // The destination is on the exFAT partition of the disk being recovered. With --no-unmount the
    // mount stays in place, so the refusal has to come from the destination check.
    const ProgramRun itself = quorvik({"--recover", loop->name(), onItself, "--no-unmount"});
    EXPECT_EQ(itself.code, 3);
    EXPECT_TRUE(itself.out.isEmpty());
    EXPECT_EQ(itself.err, "스캔한 디스크에는 저장할 수 없습니다. 되찾으려는 데이터를 덮어쓸 수 있습니다. 다른 "
                          "디스크의 폴더를 고르세요.\n");
    EXPECT_FALSE(QFileInfo::exists(onItself));
    EXPECT_TRUE(mounted->isMounted());

    // Without --no-unmount the disk is unmounted first, then recovered.
    const QString out = dir.filePath("out");
    const ProgramRun recovered = quorvik({"--recover", loop->name(), out});
    EXPECT_EQ(recovered.code, 0) << recovered.err.toStdString();
    EXPECT_FALSE(mounted->isMounted());
    // Fixes the whole output to one JSON line and requires zero failures.
    const QRegularExpression line(R"(^\{"found":(\d+),"saved":(\d+),"failed":0\}\n$)");
    const auto match = line.match(QString::fromUtf8(recovered.out));
    ASSERT_TRUE(match.hasMatch()) << recovered.out.toStdString();
    // Found and saved must agree, and the folder must hold exactly that many files. An empty
    // result would satisfy both checks as 0 = 0, which is why at least one find is required as
    // well.
    EXPECT_EQ(match.captured(1), match.captured(2));
    EXPECT_EQ(filesUnder(out).size(), match.captured(2).toInt());
    EXPECT_GE(match.captured(1).toInt(), 1);

    // The image file gives the same findings.
    const QString fromImage = dir.filePath("from-image");
    // Saves into a separate folder, so the file names from both runs can be compared.
    const ProgramRun imageRun = quorvik({"--recover", loop->imagePath(), fromImage});
    EXPECT_EQ(imageRun.code, 0) << imageRun.err.toStdString();
    EXPECT_EQ(imageRun.out, recovered.out);
    EXPECT_EQ(filesUnder(fromImage), filesUnder(out));
}

// Every road onto the disk being recovered is refused (exit 3) before
// anything is unmounted, opened or scanned: its /dev node, its image file
// behind the loop device, a symlink, a bind mount, and FUSE mounts whose
// source names no device.
TEST(QuorvikProgram, RefusesEveryRoadOntoTheScannedDiskBeforeTouchingIt)
{
    if (!test::isRoot())
        GTEST_SKIP() << "needs root for loop devices and mounts";
    QTemporaryDir dir;
    const auto loop = cardWithADeletedFile(dir);
    ASSERT_TRUE(loop->error().isEmpty()) << loop->error().toStdString();
    // Both partitions are mounted through FUSE. The mount objects come after the loop disk and are
    // destroyed before it, in reverse order of declaration.
    const auto exfat = std::make_unique<test::FuseMount>(loop->devicePath() + "p2", "exfat");
    ASSERT_TRUE(exfat->error().isEmpty()) << exfat->error().toStdString();
    const auto fat = std::make_unique<test::FuseMount>(loop->devicePath() + "p1", "fusefat");
    ASSERT_TRUE(fat->error().isEmpty()) << fat->error().toStdString();
    // A directory inside the mounted volume, used below as the source of the bind mount. The bind
    // path in the temporary folder does not itself reveal which disk lies behind it.
    QDir().mkpath(exfat->path() + "/sub");
    const QString link = dir.filePath("link");
    ASSERT_TRUE(QFile::link(exfat->path(), link));
    const QString bind = dir.filePath("bind");
    QDir().mkpath(bind);
    ASSERT_EQ(test::run("mount", {"--bind", exfat->path() + "/sub", bind}).exitCode, 0);

    // A FAT image served by fusefat straight from the file.
    const QString plain = dir.filePath("plain.img");
    // The shell is needed for the && and the redirection. The result is an 8 MiB FAT image with no
    // partition table and no loop device.
    ASSERT_EQ(test::run("/bin/sh", {"-c", QString("truncate -s 8M '%1' && mkfs.vfat '%1' >/dev/null").arg(plain)}).exitCode, 0);
    const auto plainMount = std::make_unique<test::FuseMount>(plain, "fusefat");
    ASSERT_TRUE(plainMount->error().isEmpty()) << plainMount->error().toStdString();

    struct Case {
        const char* name;
        QString source;
        QString folder;
    };
    // The cases vary how the disk is named and how the destination reaches it. The last one
    // involves no loop device: source and mount share nothing but the image file.
    const Case cases[] = {
        {"the /dev node", loop->devicePath(), exfat->path() + "/out"},
        {"the kernel name, unmounting", loop->name(), exfat->path() + "/out"},
        {"the image behind the loop device", loop->imagePath(), exfat->path() + "/out"},
        {"through a symlink", loop->name(), link + "/out"},
        {"through a bind mount", loop->name(), bind + "/out"},
        {"a FUSE mount of a partition", loop->name(), fat->path() + "/out"},
        {"a FUSE mount of the image file", plain, plainMount->path() + "/out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Run without --no-unmount, so the program would be free to unmount. The mount check below
        // therefore shows that the refusal came first, and it protects the later cases, which use
        // the same mounts.
        const ProgramRun r = quorvik({"--recover", c.source, c.folder});
        EXPECT_EQ(r.code, 3) << r.err.toStdString();
        EXPECT_TRUE(r.err.startsWith("스캔한 디스크에는 저장할 수 없습니다.")) << "decided, not guessed: " << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty());
        // A refusal must not leave even an empty destination folder behind.
        EXPECT_FALSE(QFileInfo::exists(c.folder));
        EXPECT_TRUE(exfat->isMounted()) << "refused before unmounting";
    }
    // No object owns the bind mount, so it is removed by hand before the volume under it and the
    // temporary folder are cleaned up.
    test::run("umount", {bind});

    // Another image may be saved into those FUSE mounts: the servers' files tell them apart.
    const QString other = dir.filePath("other.img");
    // One MiB of zeros with no file system on it: a recovery that has nothing to find still ends
    // with 0.
    ASSERT_EQ(test::run("truncate", {"-s", "1M", other}).exitCode, 0);
    // The destination is served from plain.img and the source is other.img, so a FUSE mount alone
    // is no reason to refuse.
    const ProgramRun allowed = quorvik({"--recover", other, plainMount->path() + "/out"});
    EXPECT_EQ(allowed.code, 0) << allowed.err.toStdString();

    // What is not a disk is refused as such.
    const ProgramRun device = quorvik({"--recover", "/dev/null", dir.filePath("out")});
    // /dev/null exists and can be opened, but it is no disk. The code is 1 rather than 3, since
    // the source is at fault and not the destination.
    EXPECT_EQ(device.code, 1);
    EXPECT_EQ(device.err, "'/dev/null'은(는) 디스크 장치 이름이 아닙니다.\n");
}

} // namespace
} // namespace quorvik
