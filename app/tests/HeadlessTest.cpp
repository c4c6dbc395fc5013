/*
 * Drives the command line the way a shell would and checks exit codes, standard output, standard
 * error and what was asked of the disks. Most tests go through run, which gives Headless temporary
 * files for its two streams and reads them back afterwards; parse is also tested on its own.
 * StandInServices records each unmount and open, so a test can show that a refused job never got
 * as far as a disk. The last tests build FAT32 images with shell tools, recover from them and
 * compare the saved files or the complaints. Messages are matched literally, so their wording is
 * part of what is tested.
 */
#include "Headless.h"
#include "Support.h"
#include "SystemDiskServices.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorvik {
namespace {

// Opens image files as the platform would; disks by name are refused, and
// the folders' disks are whatever the test says.
class StandInServices final : public DiskServices {
public:
    Outcome<Done, QString> unmountAll(const QString& name) override
    {
        unmounted.append(name);
        return Done{};
    }
    Outcome<int, QString> openReadOnly(const QString& name) override
    {
        // Recorded before the attempt, so a name that cannot be opened still shows up: the missing
        // disk "sdz" is expected in this list although its open fails.
        opened.append(name);
        // Only names that count as image files reach the real open. Others take the -1 path and
        // get the same fixed error, so a disk of the machine running the test is not opened by its
        // name.
        const int fd = isDiskImageName(name) ? ::open(name.toUtf8().constData(), O_RDONLY | O_CLOEXEC) : -1;
        if (fd < 0) return QStringLiteral("디스크를 열 수 없습니다: No such file or directory");
        return fd;
    }
    QSet<QString> disksContaining(const QString&) override { return folderDisks; }
    QSet<QString> systemDisks() override { return system; }
    QStringList unmounted;
    QStringList opened;
    QSet<QString> folderDisks;
    QSet<QString> system;
};

using test::slurp;

// An empty code means that no command line job was asked for and the window should open. The
// listed flag tells whether the disk listing callback was called.
struct Ran {
    std::optional<int> code;
    QString out;
    QString err;
    bool listed = false;
};

Ran run(StandInServices& services, const QStringList& arguments)
{
    Ran result;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // The environment refers to services, and the callback writes into result, so both have to
    // outlive the call below. The callback returns one made-up disk, whose printed form the output
    // test compares in full.
    Headless::Environment env{services, [&] {
                                  result.listed = true;
                                  return QJsonArray{QJsonObject{{"disk", QJsonObject{{"bsdName", "loop3"}, {"path", "/dev/loop3"}}}}};
                              },
                              out, err};
    // The program name goes in front because Headless expects the full argument list, as a process
    // receives it.
    result.code = Headless::runIfRequested(QStringList{"quorvik"} + arguments, env);
    result.out = QString::fromUtf8(slurp(out));
    result.err = QString::fromUtf8(slurp(err));
    return result;
}

QString blankImage(const QTemporaryDir& dir)
{
    const QString path = dir.filePath("blank.img");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    // Sets the length to 1,048,576 zero bytes, the size the probe output must report. The file is
    // closed when f goes out of scope, before the caller uses the path.
    f.resize(1 << 20);
    return path;
}

TEST(Headless, Dispatch)
{
    QTemporaryDir dir;
    const QString image = blankImage(dir);
    struct Case {
        const char* name;
        QStringList arguments;
        std::optional<int> code;
        bool listed;
        QStringList opened;
    };
    // The codes tell three outcomes apart: 0 for a finished job, 1 for a job that failed, 2 for a
    // command line that makes no sense. Rows with 2 expect nothing opened. "/dev/null" gives 1
    // without an open, so it is turned down by its name, while "sdz" fails only when opened.
    const Case cases[] = {
        {"no arguments", {}, std::nullopt, false, {}},
        {"window system arguments", {"-platform", "offscreen"}, std::nullopt, false, {}},
        {"--dump-disks", {"--dump-disks"}, 0, true, {}},
        {"--probe without a disk", {"--probe"}, 2, false, {}},
        {"--recover without a folder", {"--recover", "sdb"}, 2, false, {}},
        {"two jobs", {"--probe", "sdb", "--dump-disks"}, 2, false, {}},
        {"--probe an image", {"--probe", image}, 0, false, {image}},
        {"--probe a missing disk", {"--probe", "sdz"}, 1, false, {"sdz"}},
        {"--probe a character device", {"--probe", "/dev/null"}, 1, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each row, as the list of opened names would otherwise carry over into the next
        // comparison.
        StandInServices services;
        const Ran r = run(services, c.arguments);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.listed, c.listed);
        EXPECT_EQ(services.opened, c.opened);
    }
}

TEST(Headless, ReadsTheCommandLineInAnyOrder)
{
    using Job = Headless::Job;
    struct Case {
        const char* name;
        QStringList arguments;
        Job job;
        QStringList operands;
        bool unmount;
    };
    // Operands are kept even when the line is a mistake, and unmount stays true unless the option
    // is really given. After "--" everything is an operand: "--no-unmount" there ends up in the
    // operands and leaves unmount on. Help needs no operands, so "--recover --help" is not an
    // error.
    const Case cases[] = {
        {"options after the operands", {"--recover", "card.img", "--no-unmount", "out"}, Job::recover, {"card.img", "out"}, false},
        {"operands first", {"card.img", "out", "--recover"}, Job::recover, {"card.img", "out"}, true},
        {"-- ends the options", {"--recover", "--", "-card.img", "--no-unmount"}, Job::recover, {"-card.img", "--no-unmount"}, true},
        {"Qt's options beside a job", {"--probe", "sdb", "-platform", "offscreen"}, Job::probe, {"sdb"}, true},
        {"Qt's options with =", {"-style=fusion"}, Job::window, {}, true},
        {"help wins", {"--recover", "--help"}, Job::help, {}, true},
        {"short help", {"-h"}, Job::help, {}, true},
        {"version", {"--version"}, Job::version, {}, true},
        {"mistyped option", {"--recovr", "sdb", "out"}, Job::usageError, {"sdb", "out"}, true},
        {"single-dash job", {"-recover", "sdb", "out"}, Job::usageError, {"sdb", "out"}, true},
        {"an operand without a job", {"sdb"}, Job::usageError, {"sdb"}, true},
        {"an extra operand", {"--probe", "sdb", "sdc"}, Job::usageError, {"sdb", "sdc"}, true},
        {"--no-unmount alone", {"--no-unmount"}, Job::usageError, {}, false},
        {"a Qt option without its value", {"-platform"}, Job::usageError, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Headless::CommandLine command = Headless::parse(QStringList{"quorvik"} + c.arguments);
        EXPECT_EQ(command.job, c.job) << command.problem.toStdString();
        EXPECT_EQ(command.operands, c.operands);
        EXPECT_EQ(command.unmount, c.unmount);
        // The problem text must be there exactly when the job is usageError; a valid line with a
        // leftover text fails as well.
        EXPECT_EQ(command.problem.isEmpty(), c.job != Job::usageError);
    }
}

TEST(Headless, UsageVersionAndMistakes)
{
    // Shared by all three runs, so the checks at the end of the test cover help, version and the
    // mistyped option together.
    StandInServices services;
    const Ran help = run(services, {"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.startsWith("사용법: quorvik")) << help.out.toStdString();
    for (const char* part : {"--recover 디스크 폴더", "--no-unmount", "--version", "종료 코드", "3  저장할 폴더가 스캔하는 디스크에 있음"})
        EXPECT_TRUE(help.out.contains(QString::fromUtf8(part))) << part;
    EXPECT_TRUE(help.err.isEmpty());

    const Ran version = run(services, {"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "quorvik 0.1.0\n");

    const Ran mistyped = run(services, {"--recovr", "sdb", "out"});
    EXPECT_EQ(mistyped.code, 2);
    EXPECT_TRUE(mistyped.out.isEmpty());
    EXPECT_TRUE(mistyped.err.startsWith("quorvik: 알 수 없는 옵션: --recovr\n")) << mistyped.err.toStdString();
    // The whole help text must appear again after the error line, so the two outputs cannot drift
    // apart.
    EXPECT_TRUE(mistyped.err.contains(help.out)) << "the usage follows on standard error";
    EXPECT_TRUE(services.opened.isEmpty());
    EXPECT_TRUE(services.unmounted.isEmpty());
}

TEST(Headless, Outputs)
{
    QTemporaryDir dir;
    const QString image = blankImage(dir);
    StandInServices services;

    const Ran listing = run(services, {"--dump-disks"});
    // Compared to the last byte, with four blanks per level and a closing newline, since other
    // programs may read this output.
    EXPECT_EQ(listing.out, "[\n    {\n        \"disk\": {\n            \"bsdName\": \"loop3\",\n            \"path\": \"/dev/loop3\"\n        }\n    }\n]\n");

    const Ran probe = run(services, {"--probe", image});
    EXPECT_EQ(probe.out, "{\"ok\":true,\"size\":1048576,\"scheme\":\"unrecognised\",\"volumes\":[]}\n");
    EXPECT_TRUE(probe.err.isEmpty());

    const Ran missing = run(services, {"--probe", "sdz"});
    EXPECT_TRUE(missing.out.isEmpty());
    const Ran notADisk = run(services, {"--probe", "/dev/zero"});
    // The name is turned down with its own message, unlike "sdz", which passes as a disk name and
    // gets the message of the failed open.
    EXPECT_EQ(notADisk.err, "'/dev/zero'은(는) 디스크 장치 이름이 아닙니다.\n");
    EXPECT_EQ(missing.err, "디스크를 열 수 없습니다: No such file or directory\n");

    const Ran nothing = run(services, {"--recover", image, dir.filePath("out")});
    EXPECT_EQ(nothing.code, 0);
    // Finding nothing counts as success: the code is 0 and the result line is still printed, with
    // zeros.
    EXPECT_EQ(nothing.out, "{\"found\":0,\"saved\":0,\"failed\":0}\n");
    EXPECT_TRUE(services.unmounted.isEmpty()) << "an image is never unmounted";
}

TEST(Headless, ProgressLineOnStandardErrorOnly)
{
    QTemporaryDir dir;
    const QString image = dir.filePath("blank.img");
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.resize(64 << 20);
    }
    StandInServices services;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // The final true switches the progress line on. The other tests leave it out, which is why
    // they can expect an exact or empty standard error. No listing callback is needed for a
    // recovery.
    Headless::Environment env{services, {}, out, err, true};
    EXPECT_EQ(Headless::runIfRequested({"quorvik", "--recover", image, dir.filePath("out")}, env), 0);
    EXPECT_EQ(slurp(out), QByteArray("{\"found\":0,\"saved\":0,\"failed\":0}\n"));
    const QByteArray progress = slurp(err);
    EXPECT_TRUE(progress.contains("100.0%")) << progress.toStdString();
    EXPECT_TRUE(progress.startsWith('\r'));
    // The carriage return moves back to the first column and the escape sequence erases to the end
    // of the line, so a later message does not start behind old progress text.
    EXPECT_TRUE(progress.endsWith("\r\x1b[K")) << "the line is cleared at the end";
}

TEST(Headless, TheRunningSystemsDiskIsNeverScanned)
{
    QTemporaryDir dir;
    StandInServices services;
    services.system = {QStringLiteral("vda")};
    const Ran r = run(services, {"--recover", "vda", dir.filePath("out")});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.startsWith("이 디스크에는 실행 중인 시스템이 있어 스캔하지 않습니다.")) << r.err.toStdString();
    // Both lists must be empty: the refusal has to come before the unmount, not only before the
    // scan.
    EXPECT_TRUE(services.unmounted.isEmpty());
    EXPECT_TRUE(services.opened.isEmpty());
}

TEST(Headless, RecoveryOfADiskOntoItselfIsRefused)
{
    QTemporaryDir dir;
    StandInServices services;
    services.folderDisks = {QStringLiteral("loop7")};
    // The stand-in opens paths only, so a disk scan goes through a symlinked name.
    const QString image = blankImage(dir);
    // Opens the same image whatever name is asked for and reports each folder as lying on loop7.
    // Asking to recover "loop7" therefore looks like saving onto the scanned disk, with no real
    // device involved.
    class DiskByName final : public DiskServices {
    public:
        explicit DiskByName(QString image) : m_image(std::move(image)) {}
        Outcome<Done, QString> unmountAll(const QString&) override { return Done{}; }
        Outcome<int, QString> openReadOnly(const QString&) override { return ::open(m_image.toUtf8().constData(), O_RDONLY | O_CLOEXEC); }
        QSet<QString> disksContaining(const QString&) override { return {QStringLiteral("loop7")}; }

    private:
        QString m_image;
    } byName{image};
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Headless::Environment env{byName, {}, out, err};
    const auto code = Headless::runIfRequested({"quorvik", "--recover", "loop7", dir.filePath("inside"), "--no-unmount"}, env);
    // The help text gives 3 this meaning, which lets a script tell it from an ordinary failure
    // with code 1.
    EXPECT_EQ(code, 3);
    // Both files start empty and are only written to, so the position equals the number of bytes
    // written.
    EXPECT_EQ(std::ftell(out), 0) << "nothing on standard output";
    EXPECT_GT(std::ftell(err), 0);
    // The refusal must come before the target folder is made, because even a new folder would
    // write to the disk being recovered.
    EXPECT_FALSE(QFile::exists(dir.filePath("inside")));
    std::fclose(out);
    std::fclose(err);
}

} // namespace
} // namespace quorvik

#include <QFileInfo>
#include <QProcess>

namespace quorvik {
namespace {

bool sh(const QString& command)
{
    QProcess process;
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    // True only if the shell ended by itself within two minutes with code 0. A timeout, a crash or
    // a missing tool all read as false.
    return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// A FAT32 image whose deleted files carry known times (FAT keeps local time),
// recovered into a roomy folder and into one too small for them.
TEST(Headless, RecoveredFilesKeepTheirTimesAndAFullFolderStopsTheSave)
{
    QTemporaryDir dir;
    const QString image = dir.filePath("card.img");
    const QString files = dir.filePath("files");
    QDir().mkpath(files);
    // 40 MiB is 81,920 sectors of 512 bytes, so clusters of one sector keep the count above the
    // 65,525 that FAT32 needs. FAT stores seconds in steps of two, hence the even 10 and 58, and
    // mcopy -m carries the times over. Deleting two of the three files leaves a live one to check
    // against.
    ASSERT_TRUE(sh(QStringLiteral("cd '%1' && truncate -s 40M '%2' && mkfs.vfat -F 32 -s 1 '%2' >/dev/null"
                                  " && head -c 300000 /dev/urandom > alpha.bin && head -c 200000 /dev/urandom > bravo.bin && echo keep > keep.txt"
                                  " && touch -d '2023-05-06 07:08:10' alpha.bin && touch -d '2021-12-31 23:59:58' bravo.bin"
                                  " && MTOOLS_SKIP_CHECK=1 mcopy -m -i '%2' alpha.bin bravo.bin keep.txt ::/"
                                  " && MTOOLS_SKIP_CHECK=1 mdel -i '%2' ::/alpha.bin ::/bravo.bin")
                       .arg(files, image)));
    StandInServices services;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Headless::Environment env{services, {}, out, err};
    const QString saved = dir.filePath("saved");
    ASSERT_EQ(Headless::runIfRequested({"quorvik", "--recover", image, saved}, env), 0);
    // A deleted short name has lost its first letter.
    for (const char* name : {"alpha.bin", "bravo.bin"}) {
        SCOPED_TRACE(name);
        const QFileInfo original(files + "/" + name);
        // Skips the first letter and puts an underscore there: "alpha.bin" is looked for as
        // "_lpha.bin".
        const QFileInfo copy(saved + "/_" + QString::fromLatin1(name + 1));
        ASSERT_TRUE(copy.exists());
        EXPECT_EQ(copy.size(), original.size());
        EXPECT_EQ(copy.lastModified(), original.lastModified());
    }
    EXPECT_FALSE(QFileInfo::exists(saved + "/keep.txt")) << "live files are never listed";

    // The checks above have already run by now; only the part that needs a mount is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const QString small = dir.filePath("small");
    QDir().mkpath(small);
    // 256 KiB is 262,144 bytes, less than the 300,000 of the first file but more than the 200,000
    // of the second. The second would fit, so its absence shows that the save really stops at the
    // first full disk.
    ASSERT_TRUE(sh(QStringLiteral("mount -t tmpfs -o size=256k tmpfs '%1'").arg(small)));
    // The first file finds no room: the save stops there, leaves no partial
    // copy, and says which file and why.
    std::FILE* out2 = std::tmpfile();
    std::FILE* err2 = std::tmpfile();
    Headless::Environment cramped{services, {}, out2, err2};
    EXPECT_EQ(Headless::runIfRequested({"quorvik", "--recover", image, small}, cramped), 1);
    // Files that were not tried count as failed too: one ran out of space and one was left, which
    // makes 2. The closing message names only the one left.
    EXPECT_EQ(slurp(out2), "{\"found\":2,\"saved\":0,\"failed\":2}\n");
    const QString complaints = QString::fromUtf8(slurp(err2));
    EXPECT_TRUE(complaints.startsWith("_lpha.bin: 저장할 디스크에 남은 공간이 없습니다: ")) << complaints.toStdString();
    EXPECT_TRUE(complaints.endsWith("저장할 디스크가 가득 차서 저장을 멈췄습니다. 나머지 1개는 저장하지 않았습니다.\n"))
        << complaints.toStdString();
    EXPECT_TRUE(QDir(small).isEmpty()) << "no partial file";
    // Detached before the temporary directory is removed, as a mounted folder cannot be deleted.
    // The checks above are EXPECTs, so a failure there still reaches this line.
    sh(QStringLiteral("umount '%1'").arg(small));
    std::fclose(out);
    std::fclose(err);
}

// A FAT32 volume 1 MiB into a disk with no partition table was lost as a
// whole: its live files are saved with their folders, and their count is
// told on standard error while the result line stays as it was.
TEST(Headless, LiveFilesOfALostVolumeAreSavedAndCounted)
{
    QTemporaryDir dir;
    // The volume is copied in at sector 2048, and 2048 times 512 is 1 MiB. The disk is 42 MiB, so
    // the 40 MiB volume fits with 1 MiB to spare on each side, and notrunc keeps that tail. No
    // file is deleted: whatever is found comes from the lost volume.
    ASSERT_TRUE(sh(QStringLiteral("cd '%1' && truncate -s 40M volume.img && mkfs.vfat -F 32 -s 1 volume.img >/dev/null"
                                  " && head -c 5000 /dev/urandom > a.bin && echo hello > b.txt"
                                  " && MTOOLS_SKIP_CHECK=1 mmd -i volume.img ::/docs && MTOOLS_SKIP_CHECK=1 mcopy -i volume.img a.bin ::/docs/"
                                  " && MTOOLS_SKIP_CHECK=1 mcopy -i volume.img b.txt ::/"
                                  " && truncate -s 42M disk.img && dd if=volume.img of=disk.img bs=512 seek=2048 conv=notrunc status=none")
                       .arg(dir.path())));
    StandInServices services;
    const QString saved = dir.filePath("saved");
    const Ran r = run(services, {"--recover", dir.filePath("disk.img"), saved});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "{\"found\":2,\"saved\":2,\"failed\":0}\n");
    EXPECT_EQ(r.err, "사라진 파티션에서 찾은 파일: 2개\n");
    // Each pair holds the path expected below the save folder and the source it was copied from.
    // "docs/a.bin" shows that the folder is made again.
    for (const auto& [copy, original] : {std::pair{"docs/a.bin", "a.bin"}, std::pair{"b.txt", "b.txt"}}) {
        SCOPED_TRACE(copy);
        QFile savedCopy(saved + "/" + copy);
        QFile source(dir.filePath(original));
        ASSERT_TRUE(savedCopy.open(QIODevice::ReadOnly));
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        EXPECT_EQ(savedCopy.readAll(), source.readAll());
    }
}

// Every failed file is named on standard error, up to a limit and then a
// count; the result line stays alone on standard output.
TEST(Headless, FailedFilesAreNamedOnStandardError)
{
    QTemporaryDir dir;
    const QString image = dir.filePath("card.img");
    // Numbers 10 to 34 make 25 files, all with two digits. Deleting them through the quoted
    // pattern affects the image only; the originals stay in the temporary directory, where the
    // blocked path below needs F10.TXT to be a file.
    ASSERT_TRUE(sh(QStringLiteral("cd '%1' && truncate -s 40M card.img && mkfs.vfat -F 32 card.img >/dev/null"
                                  " && for i in $(seq 10 34); do echo file $i > F$i.TXT; done"
                                  " && MTOOLS_SKIP_CHECK=1 mcopy -i card.img F*.TXT ::/"
                                  " && MTOOLS_SKIP_CHECK=1 mdel -i card.img '::/F*.TXT'")
                       .arg(dir.path())));
    // A folder below a file cannot be made: every save fails alike.
    const QString blocked = dir.filePath("F10.TXT") + "/out";
    StandInServices services;
    const Ran r = run(services, {"--recover", image, blocked});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "{\"found\":25,\"saved\":0,\"failed\":25}\n");
    const QStringList lines = r.err.split('\n', Qt::SkipEmptyParts);
    // Twenty files are named and one line counts the rest: 20 plus 1 is 21 lines, and 25 less 20
    // leaves the 5 in the last line. A change of the limit alters both numbers.
    ASSERT_EQ(lines.size(), 21) << r.err.toStdString();
    EXPECT_TRUE(lines.first().startsWith("_10.TXT: 저장하지 못했습니다: ")) << lines.first().toStdString();
    EXPECT_EQ(lines.last(), "그 밖에 5개 파일을 저장하지 못했습니다.");
}

} // namespace
} // namespace quorvik
