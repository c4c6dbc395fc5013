/*
 * Runs the program's jobs that need no window: listing disks, probing one, recovering files and
 * copying a disk to an image. parse() turns the arguments into one CommandLine and settles every
 * usage question there, so runIfRequested() only has to pick the job and can index the operands
 * directly. The jobs reach disks through the Environment's services, write results to its out
 * stream and complaints to its err stream, and their return value is the exit code. A job of
 * window yields no exit code, which leaves the caller to go on.
 */
#include "Headless.h"

#include "DiskServices.h"
#include "EngineProbe.h"
#include "ImageJob.h"
#include "Localization.h"
#include "Presentation.h"
#include "ScanProgress.h"
#include "ScanRunner.h"
#include "SystemDiskServices.h"
#include "TerminalLine.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QElapsedTimer>
#include <QJsonDocument>

#include <algorithm>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace quorvik {

namespace {

// Writes by length and flushes after each line, so a reader on a pipe sees it at once and the
// order relative to the other stream holds. Text that already ends in a newline comes out followed
// by a blank line.
void writeLine(std::FILE* stream, const QByteArray& text)
{
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

int dumpDisks(Headless::Environment& env)
{
    // With no diskListing set, the job prints an empty array and still succeeds.
    const QJsonArray entries = env.diskListing ? env.diskListing() : QJsonArray{};
    // Qt keeps object keys sorted and leaves "/" unescaped.
    QByteArray json = QJsonDocument(entries).toJson(QJsonDocument::Indented);
    if (json.isEmpty()) return Headless::failure;
    // Indented output from Qt ends in a newline and writeLine() adds its own; without the chop a
    // blank line would follow the JSON.
    if (json.endsWith('\n')) json.chop(1);
    writeLine(env.out, json);
    return Headless::success;
}

int probe(Headless::Environment& env, const QString& given)
{
    const auto source = env.services.resolveSource(given);
    if (!source.has_value()) {
        writeLine(env.err, source.error().toUtf8());
        return Headless::failure;
    }
    const auto fd = env.services.openReadOnly(source->name);
    if (!fd.has_value()) {
        writeLine(env.err, fd.error().toUtf8());
        return Headless::failure;
    }
    // The descriptor belongs to this function. It is closed before the result is looked at, so the
    // failing path releases it too.
    const auto probe = probeWithEngine(*fd);
    ::close(*fd);
    if (!probe.has_value()) {
        writeLine(env.err, localized("디스크를 읽는 중 오류가 났습니다: %1").arg(probe.error()).toUtf8());
        return Headless::failure;
    }
    writeLine(env.out, probe->document);
    return Headless::success;
}

// A relative folder is taken from the current directory, and "." and ".." are removed from the
// text alone: "/a/b/../c" becomes "/a/c". The folder need not exist, and symbolic links are not
// resolved.
QString absoluteFolder(const QString& folder) { return QDir::cleanPath(QDir::current().absoluteFilePath(folder)); }

// How far, how fast, how long.
class ProgressLine {
public:
    explicit ProgressLine(std::FILE* stream) : m_line(stream), m_estimator(30, 3) {}

    void show(std::uint64_t done, std::uint64_t total)
    {
        const ScanProgress p = m_estimator.record(done, total, m_line.elapsed());
        // A total of zero counts as finished, which avoids dividing by zero. Otherwise 1 of 4
        // bytes shows as 25.0%.
        const double percent = total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total);
        QString line = QStringLiteral("%1%  %2 / %3").arg(percent, 0, 'f', 1).arg(fileSizeText(done), fileSizeText(total));
        // Speed and remaining time are optional; each is left off the line while the estimator has
        // no value for it.
        if (p.bytesPerSecond) line += QStringLiteral("  %1/s").arg(fileSizeText(static_cast<std::uint64_t>(*p.bytesPerSecond)));
        if (p.remaining) line += QStringLiteral("  ") + DurationText::remaining(*p.remaining);
        m_line.show(line);
    }

    void finish() { m_line.finish(); }

private:
    TerminalLine m_line;
    ProgressEstimator m_estimator;
};

// A recovery runs once and the process ends. Memory freed along the way
// (read buffers, the listing's texts) is kept for the next allocation rather
// than handed back and faulted in again page by page, and the heap is made
// large enough for a big card's listing at once, in one mapping that the
// kernel may back with 2 MiB pages: tens of thousands of records are walked
// over and over, and on virtual machines every 4 KiB translation miss is dear.
void prepareHeap()
{
    // 64 MiB of padding, added whenever the heap has to grow. The thresholds keep up to 256 MiB of
    // free memory at the top of the heap from being returned, and keep requests under 32 MiB on
    // the heap instead of in mappings of their own. All three must be set before the malloc below,
    // since that call is what applies the padding.
    constexpr int heapRoom = 64 << 20;
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TOP_PAD, heapRoom);
    // Grows the heap by the room now (volatile: the pair is not to be optimised away).
    void* volatile grown = std::malloc(1 << 20);
    // The block goes back to the allocator, but the grown heap stays, being far below the trim
    // threshold.
    std::free(grown);

    // The heap's address range is read from the kernel's own list. If that can't be opened, only
    // the huge page advice is lost.
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) return;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        if (!line.endsWith("[heap]")) continue;
        // A line begins with "start-end" in hexadecimal, followed by a space and the permissions.
        const QList<QByteArray> range = line.left(line.indexOf(' ')).split('-');
        // ok carries through both conversions: the end is parsed only if the start was valid, and
        // the advice is given only if both were.
        bool ok = range.size() == 2;
        const quintptr start = ok ? range.at(0).toULongLong(&ok, 16) : 0;
        const quintptr end = ok ? range.at(1).toULongLong(&ok, 16) : 0;
        constexpr quintptr hugePage = 2 << 20;
        // Rounds the start up to a 2 MiB boundary: 0x2ff000 becomes 0x400000, and an aligned start
        // stays as it is. In a small heap this can pass the end, so end > first is tested before
        // the unsigned subtraction.
        const quintptr first = (start + hugePage - 1) / hugePage * hugePage;
        // Only advice: without huge pages everything works the same.
        if (ok && end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    }
}

// Each failed file on its own line, then a count of the rest: a full card's
// worth of the same reason helps nobody.
void reportFailures(std::FILE* err, const SaveSummary& summary)
{
    // With 25 failures, 20 are listed and the next line reports the other 5.
    constexpr qsizetype shownFailures = 20;
    for (qsizetype i = 0; i < summary.failed.size() && i < shownFailures; ++i) {
        const auto& [item, reason] = summary.failed[i];
        writeLine(err, (item.path + QStringLiteral(": ") + reason).toUtf8());
    }
    if (summary.failed.size() > shownFailures)
        writeLine(err, localized("그 밖에 %1개 파일을 저장하지 못했습니다.").arg(QString::number(summary.failed.size() - shownFailures)).toUtf8());
    // Files not tried are counted apart from failed ones, so they appear in neither the list nor
    // the count above.
    if (summary.destinationFull)
        writeLine(err, localized("저장할 디스크가 가득 차서 저장을 멈췄습니다. 나머지 %1개는 저장하지 않았습니다.").arg(QString::number(summary.notTried))
                           .toUtf8());
}

// Refusals come first, then the scan, then the save. Every step that fails returns at once, so
// nothing is saved unless the scan delivered a session.
int recover(Headless::Environment& env, const QString& given, const QString& folderText, bool unmount)
{
    const auto source = env.services.resolveSource(given);
    if (!source.has_value()) {
        writeLine(env.err, source.error().toUtf8());
        return Headless::failure;
    }
    const bool image = source->kind == ScanSource::Kind::image;
    // Only real disks are checked against the system's; an image file may be scanned wherever it
    // came from.
    if (!image && env.services.systemDisks().contains(source->name)) {
        writeLine(env.err, localized("이 디스크에는 실행 중인 시스템이 있어 스캔하지 않습니다. 시스템 디스크에서 지운 "
                                     "파일은 다른 컴퓨터에 연결하거나 디스크 이미지를 만들어 되찾으세요.")
                               .toUtf8());
        return Headless::failure;
    }
    // Decided before anything is unmounted or scanned: a long scan must
    // never end in a refusal, and the folder's disk is the one it is now.
    const QString folder = absoluteFolder(folderText);
    // A value here is the text of the refusal. It has an exit code of its own, so a script can
    // tell a badly chosen folder from a failed recovery.
    if (const auto refusal = sameDiskRefusal(*source, env.services.holdersOf(folder))) {
        writeLine(env.err, refusal->toUtf8());
        return Headless::sameDisk;
    }

    // Done only once the job is sure to go ahead, and before the scan makes its large allocations.
    prepareHeap();
    std::optional<ProgressLine> line;
    // Without showProgress the line stays empty and the callback below only answers true. The
    // callback holds a reference to it, so it has to outlive the run.
    if (env.showProgress) line.emplace(env.err);
    // An image is already a copy: nothing to unmount. Nothing cancels a
    // headless scan.
    auto session = ScanRunner::run(env.services, source->name, unmount && !image, [&line](std::uint64_t done, std::uint64_t total) {
        if (line) line->show(done, total);
        return true;
    });
    // Ends the progress line before anything else goes to the same stream, on success and failure
    // alike.
    if (line) line->finish();
    if (!session.has_value()) {
        writeLine(env.err, session.error().description.toUtf8());
        return Headless::failure;
    }
    // This note and the next two go to err, which leaves out with nothing but the JSON summary.
    if ((*session)->degradedVolumes() > 0)
        writeLine(env.err, degradedNote((*session)->degradedVolumes()).toUtf8());
    if ((*session)->unreadableBytes() > 0) writeLine(env.err, unreadableNote((*session)->unreadableBytes()).toUtf8());
    const QList<FoundItem>& items = (*session)->items();
    // These files were never deleted, but they are saved with the rest, since saveAll() gets the
    // whole list.
    const auto lost = std::count_if(items.begin(), items.end(), [](const FoundItem& item) { return item.lostVolume; });
    if (lost > 0) writeLine(env.err, lostVolumeNote(lost).toUtf8());
    const SaveSummary summary = (*session)->saveAll((*session)->items(), folder);
    reportFailures(env.err, summary);
    // Files skipped because the destination filled up count as failed: 2 failures and 5 not tried
    // print 7 and exit with failure.
    const qsizetype failed = summary.failed.size() + summary.notTried;
    writeLine(env.out, QStringLiteral("{\"found\":%1,\"saved\":%2,\"failed\":%3}")
                           .arg((*session)->items().size())
                           .arg(summary.saved.size())
                           .arg(failed)
                           .toUtf8());
    // Only unsaved files matter here, not how many were found.
    return failed == 0 ? Headless::success : Headless::failure;
}

// Qt's own window-system options, which the window takes: those followed by
// a value, and plain switches. Either spelling, "-x" or "--x", and "x=value".
const QSet<QString>& qtOptionsWithValue()
{
    // Stored without dashes, because parse() strips them before looking a name up. An option that
    // takes a value must be listed here, or in "--platform xcb" the "xcb" would not be recognised
    // as its value.
    static const QSet<QString> names = {"platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
                                        "qwindowicon", "qwindowtitle", "session", "display", "geometry", "style",
                                        "stylesheet", "title", "name", "visual"};
    return names;
}

const QSet<QString>& qtSwitches()
{
    // parse() accepts these only without a value, so "--sync=1" is reported as unknown.
    static const QSet<QString> names = {"reverse", "widgetcount", "nograb", "dograb", "sync", "qwindowalwaysontop"};
    return names;
}

} // namespace

// Printed to out for help and to err after a usage error. The text is written by hand, so a change
// to the options in parse() has to be made here as well. The Qt options are accepted but not
// listed.
QString Headless::usage()
{
    return localized(
        "사용법: quorvik [옵션]\n"
        "       quorvik --dump-disks\n"
        "       quorvik --probe 디스크\n"
        "       quorvik --recover 디스크 폴더 [--no-unmount]\n"
        "       quorvik --image 디스크 이미지파일 [--map 기록파일] [--no-unmount]\n"
        "\n"
        "옵션 없이 실행하면 창이 열립니다.\n"
        "\n"
        "  --dump-disks            연결된 디스크를 복구 가능성 진단과 함께 JSON으로 출력합니다\n"
        "  --probe 디스크          엔진이 읽은 디스크의 파티션 구성을 출력합니다\n"
        "  --recover 디스크 폴더   찾은 파일을 모두 폴더 아래에 저장합니다\n"
        "  --image 디스크 파일     디스크를 이미지 파일로 복사합니다 (읽지 못한 부분은 0으로 채움)\n"
        "  --map 기록파일          --image와 함께: 복사 기록을 남기고, 있으면 이어서 복사합니다\n"
        "  --no-unmount            --recover나 --image와 함께: 디스크의 마운트를 해제하지 않습니다\n"
        "  -h, --help              이 도움말을 출력합니다\n"
        "  --version               버전을 출력합니다\n"
        "\n"
        "디스크는 커널 이름(sdb, mmcblk0), 장치 파일(/dev/sdb) 또는 디스크 이미지 파일로 지정합니다.\n"
        "스캔하는 디스크에는 아무것도 쓰지 않으며, 저장할 폴더는 다른 디스크에 있어야 합니다.\n"
        "\n"
        "종료 코드:\n"
        "  0  성공\n"
        "  1  실패 (디스크를 열거나 읽지 못했거나, 저장하지 못한 파일이나 읽지 못한 부분이 있음)\n"
        "  2  잘못된 사용법\n"
        "  3  저장할 폴더가 스캔하는 디스크에 있음, 또는 이미지 파일이 복사하는 디스크에 있음");
}

// Walks the arguments once, then checks what only the whole line can tell: operand counts and
// options that need a certain job. Problems are gathered along the way rather than returned, so a
// later --help can still win.
Headless::CommandLine Headless::parse(const QStringList& arguments)
{
    CommandLine command;
    QStringList problems;
    bool noUnmount = false;
    bool mapGiven = false;
    bool help = false;
    bool version = false;
    bool operandsOnly = false;
    // Naming the same job twice is accepted; a second, different one is a problem.
    const auto setJob = [&](Job job, const QString& option) {
        if (command.job != Job::window && command.job != job)
            problems << localized("한 번에 한 가지 작업만 할 수 있습니다: %1").arg(option);
        command.job = job;
    };
    // Starts at 1 because the first argument is the program's name.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // A lone "-" and everything after "--" are operands, which allows a folder whose name
        // starts with a dash: "--recover sdb -- -out" gives "sdb" and "-out".
        if (operandsOnly || argument == u"-" || !argument.startsWith(u'-')) {
            command.operands << argument;
        } else if (argument == u"--") {
            operandsOnly = true;
        } else if (argument == u"--dump-disks") {
            setJob(Job::dumpDisks, argument);
        } else if (argument == u"--probe") {
            setJob(Job::probe, argument);
        } else if (argument == u"--recover") {
            setJob(Job::recover, argument);
        } else if (argument == u"--image") {
            setJob(Job::image, argument);
        } else if (argument == u"--map" || argument.startsWith(u"--map=")) {
            // The prefix "--map=" is 6 characters long. The spelling with a space takes the next
            // argument whatever it looks like, even another option.
            if (argument.startsWith(u"--map=")) command.mapFile = argument.mid(6);
            else if (++i < arguments.size()) command.mapFile = arguments[i];
            if (command.mapFile.isEmpty()) problems << localized("%1 다음에 값이 필요합니다.").arg(QStringLiteral("--map"));
            mapGiven = true;
        } else if (argument == u"--no-unmount") {
            noUnmount = true;
        } else if (argument == u"-h" || argument == u"--help") {
            help = true;
        } else if (argument == u"--version") {
            version = true;
        } else {
            QString name = argument.mid(argument.startsWith(u"--") ? 2 : 1);
            // Has to be read before the next line cuts the name at "=": "--platform=xcb" becomes
            // "platform" with hasValue true.
            const bool hasValue = name.contains(u'=');
            name = name.section(u'=', 0, 0);
            if (qtOptionsWithValue().contains(name)) {
                // Steps over a separate value so that it isn't taken for an operand. The value
                // itself is not kept; only the presence of a window option is noted.
                if (!hasValue && ++i >= arguments.size()) problems << localized("%1 다음에 값이 필요합니다.").arg(argument);
                command.windowOptions = true;
            } else if (qtSwitches().contains(name) && !hasValue) {
                command.windowOptions = true;
            } else {
                problems << localized("알 수 없는 옵션: %1").arg(argument);
            }
        }
    }
    // Help comes before version, and both come before any problem: "--help --bogus" prints the
    // help. The initialiser is positional, so it depends on the order of CommandLine's members.
    if (help) return {Job::help, {}, {}, true, {}, command.windowOptions};
    if (version) return {Job::version, {}, {}, true, {}, command.windowOptions};

    // Too few operands give the job's own message; too many are named, so "--probe sdb a b"
    // complains about "a b".
    const auto operandCount = [&](qsizetype wanted, const char* missing) {
        if (command.operands.size() < wanted) problems << localized(missing);
        else if (command.operands.size() > wanted)
            problems << localized("남는 인수: %1").arg(command.operands.mid(wanted).join(u' '));
    };
    switch (command.job) {
    case Job::window:
    // Fewer than zero operands is impossible, so the message passed here is never used.
    case Job::dumpDisks: operandCount(0, ""); break;
    case Job::probe: operandCount(1, "--probe 다음에 디스크 이름이나 이미지 파일이 필요합니다."); break;
    case Job::recover: operandCount(2, "--recover 다음에 디스크 이름(또는 이미지 파일)과 저장할 폴더가 필요합니다."); break;
    case Job::image: operandCount(2, "--image 다음에 디스크 이름(또는 이미지 파일)과 만들 이미지 파일이 필요합니다."); break;
    // Help and version have already returned, and usageError is set only further down; they are
    // listed to make the switch complete.
    case Job::help:
    case Job::version:
    case Job::usageError: break;
    }
    if (noUnmount && command.job != Job::recover && command.job != Job::image)
        problems << localized("--no-unmount는 --recover나 --image와 함께만 씁니다.");
    if (mapGiven && command.job != Job::image) problems << localized("--map은 --image와 함께만 씁니다.");
    command.unmount = !noUnmount;
    // Only the first problem is reported: those from the arguments in their order, then the
    // operand count, then misplaced options. Replacing the job keeps a faulty command line from
    // running anything.
    if (!problems.isEmpty()) {
        command.job = Job::usageError;
        command.problem = problems.first();
    }
    return command;
}

// Also true for a usage error, so a mistyped option counts as a request. Qt's window options alone
// do not.
bool Headless::isRequested(const QStringList& arguments) { return parse(arguments).job != Job::window; }

std::optional<int> Headless::runIfRequested(const QStringList& arguments, Environment& environment)
{
    const CommandLine command = parse(arguments);
    switch (command.job) {
    case Job::window: return std::nullopt;
    case Job::help:
        writeLine(environment.out, usage().toUtf8());
        return success;
    case Job::version:
        writeLine(environment.out, QStringLiteral("quorvik %1").arg(QStringLiteral(QUORVIK_VERSION)).toUtf8());
        return success;
    case Job::usageError:
        // The extra newline leaves a blank line between the message and the usage text.
        writeLine(environment.err, (QStringLiteral("quorvik: ") + command.problem + u'\n').toUtf8());
        writeLine(environment.err, usage().toUtf8());
        return usageError;
    case Job::dumpDisks: return dumpDisks(environment);
    // The operand indexes here and below hold because parse() turns a wrong count into usageError.
    case Job::probe: return probe(environment, command.operands[0]);
    case Job::recover: return recover(environment, command.operands[0], command.operands[1], command.unmount);
    case Job::image: return runImageJob(environment, command.operands[0], command.operands[1], command.mapFile, command.unmount);
    }
    // Reached only if job holds a value outside the enumeration, since every case above returns.
    return failure;
}

} // namespace quorvik
