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
    int code = -1;
    QByteArray out;
    QString err;
};

ProgramRun quorvik(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral(QUORVIK_PROGRAM), arguments);
    process.closeWriteChannel();
    ProgramRun result;
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

QStringList filesUnder(const QString& folder)
{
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
    if (!loop->error().isEmpty())
        return loop;
    QFile photo(dir.filePath("IMG_0001.JPG"));
    test::run("convert", {"-size", "320x240", "plasma:", "-quality", "90", photo.fileName()});
    const QString fat = loop->devicePath() + "p1";
    test::run("mmd", {"-i", fat, "::DCIM"});
    test::run("mcopy", {"-i", fat, photo.fileName(), "::DCIM/IMG_0001.JPG"});
    test::run("mcopy", {"-i", fat, photo.fileName(), "::DCIM/IMG_0002.JPG"});
    test::run("mdel", {"-i", fat, "::DCIM/IMG_0001.JPG"});
    return loop;
}

// Without a job, or with one that is incomplete, the window opens and stays.
TEST(QuorvikProgram, WithoutAJobTheWindowOpens)
{
    for (const QStringList& arguments : {QStringList{}, QStringList{"--probe"}, QStringList{"--recover", "sdb"}}) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(QUORVIK_PROGRAM), arguments);
        ASSERT_TRUE(process.waitForStarted());
        EXPECT_FALSE(process.waitForFinished(3000)) << arguments.join(' ').toStdString() << ": "
                                                    << process.readAllStandardError().toStdString();
        process.kill();
        process.waitForFinished();
        EXPECT_TRUE(process.readAllStandardOutput().isEmpty());
    }
}

TEST(QuorvikProgram, ListsProbesAndRecoversALoopDisk)
{
    if (!test::isRoot())
        GTEST_SKIP() << "needs root for loop devices";
    QTemporaryDir dir;
    const auto loop = cardWithADeletedFile(dir);
    ASSERT_TRUE(loop->error().isEmpty()) << loop->error().toStdString();
    auto mounted = std::make_unique<test::FuseMount>(loop->devicePath() + "p2", "exfat");
    ASSERT_TRUE(mounted->error().isEmpty()) << mounted->error().toStdString();

    // --dump-disks: sorted keys, "/" left as it is.
    const ProgramRun listing = quorvik({"--dump-disks"});
    ASSERT_EQ(listing.code, 0) << listing.err.toStdString();
    EXPECT_TRUE(listing.out.contains(("\"mountPath\": \"" + mounted->path() + "\"").toUtf8()));
    QJsonObject entry;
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
    EXPECT_EQ(probeImage.out, probe.out);
    const ProgramRun missing = quorvik({"--probe", "sdz"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_TRUE(missing.out.isEmpty());
    EXPECT_EQ(missing.err, "디스크를 열 수 없습니다: No such file or directory\n");

    // Into a folder on the disk itself: refused, nothing written.
    const QString onItself = mounted->path() + "/Recovered";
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
    const QRegularExpression line(R"(^\{"found":(\d+),"saved":(\d+),"failed":0\}\n$)");
    const auto match = line.match(QString::fromUtf8(recovered.out));
    ASSERT_TRUE(match.hasMatch()) << recovered.out.toStdString();
    EXPECT_EQ(match.captured(1), match.captured(2));
    EXPECT_EQ(filesUnder(out).size(), match.captured(2).toInt());
    EXPECT_GE(match.captured(1).toInt(), 1);

    // The image file gives the same findings.
    const QString fromImage = dir.filePath("from-image");
    const ProgramRun imageRun = quorvik({"--recover", loop->imagePath(), fromImage});
    EXPECT_EQ(imageRun.code, 0) << imageRun.err.toStdString();
    EXPECT_EQ(imageRun.out, recovered.out);
    EXPECT_EQ(filesUnder(fromImage), filesUnder(out));
}

} // namespace
} // namespace quorvik
