// The program run from a terminal by an ordinary user, on a stand-in system
// bus whose stand-in udisks2 demands the administrator's consent: the text
// agent is started for the process, and only where it can ask.
#include "FakeUDisks.h"
#include "Support.h"

#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorvik {
namespace {

// Serves as user id and as group id for the program under test. The tests themselves run as root,
// so the child has to give up root for this id before it counts as an ordinary user.
constexpr uid_t nobody = 65534;

const char* const canObtain = "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain";
const QString noPromptText = "디스크를 읽을 권한이 없고, 관리자 암호를 물을 방법도 없었습니다. 터미널에서 다시 실행하면 "
                             "그 자리에서 암호를 묻습니다. 또는 sudo로 실행하세요.";

// A folder every user may use.
void openToEveryone(const QTemporaryDir& dir)
{
    // QTemporaryDir makes a folder for its owner alone, here root. The program runs as nobody, so
    // it is the bits for others that let it search the folder and write into it.
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther
                                          | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup);
}

// The stand-in agent notes its process and arguments, tells that it has
// registered by closing its notify descriptor, and waits to be stopped.
void writeStandInAgent(const QString& folder, const QString& record)
{
    // The folder goes first in PATH, so a lookup by this name meets the script before an installed
    // agent.
    QFile script(folder + "/pkttyagent");
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // `$$` survives the exec, so the recorded number is also that of the sleep that takes the
    // shell's place. The line is written before descriptor 3 is closed, so whoever waits for that
    // close finds the record complete.
    script.write(QStringLiteral("#!/bin/sh\necho \"$$ $*\" >> '%1'\nexec 3>&-\nexec sleep 600\n").arg(record).toUtf8());
    // Linux refuses to run a file that is still open for writing, and closing also flushes the
    // text.
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther
                          | QFileDevice::ExeOther | QFileDevice::ReadGroup | QFileDevice::ExeGroup);
}

// `code` stays -1 after a crash, a kill or a timeout; after a timeout both texts stay empty as
// well.
struct ProgramRun {
    int code = -1;
    qint64 pid = 0;
    QString out;
    QString err;
};

// Runs the program as nobody in a session of its own, with the terminal
// `tty` as its controlling terminal when given, while this thread serves the
// stand-in service.
ProgramRun runAsNobody(const QStringList& arguments, const QProcessEnvironment& environment, const QByteArray& tty)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    // This runs in the child between fork and exec. The steps depend on their order: setsid comes
    // first because only a session leader without a terminal can take one.
    process.setChildProcessModifier([tty] {
        ::setsid();
        if (!tty.isEmpty()) {
            // grantpt left the terminal with root, so it is opened before the ids change.
            const int fd = ::open(tty.constData(), O_RDWR);
            if (fd >= 0) ::ioctl(fd, TIOCSCTTY, 0);
        }
        // Groups go before the user id, since a process that is no longer root may not change
        // them. Real, effective and saved ids are all replaced, which leaves no way back, and a
        // failure ends the child with 126 instead of running the program as root.
        const gid_t none[] = {nobody};
        if (::setgroups(1, none) != 0 || ::setresgid(nobody, nobody, nobody) != 0
            || ::setresuid(nobody, nobody, nobody) != 0)
            ::_exit(126);
    });
    // A nested loop in place of waitForFinished, which would hold up this thread and with it the
    // answers the program waits for.
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    process.start(QStringLiteral(QUORVIK_PROGRAM), arguments);
    process.closeWriteChannel();
    ProgramRun run;
    // Taken while the process is known, because processId() is 0 once it has ended; the agent's
    // arguments are compared with it later.
    run.pid = process.processId();
    if (process.waitForStarted(10000)) loop.exec();
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// The number of requests tells which road was taken. With one refusal the first OpenDevice fails,
// the agent starts and the second succeeds: 2 requests, code 0. Without a terminal the first
// refusal is final: 1 request, code 1.
TEST(TextAuthAgent, StartedForTheTerminalWhenNobodyElseCanAsk)
{
    if (!test::isRoot()) GTEST_SKIP() << "needs root for loop devices and another user";
    auto loop = test::LoopDisk::create(40, {{"c", 0, "vfat", "CARD"}});
    ASSERT_TRUE(loop->error().isEmpty()) << loop->error().toStdString();

    struct Case {
        const char* name;
        bool terminal;
        int refusals;            // CanObtain answers before the disk is handed over; -1: always
        int code;
        bool agentStarted;
        int openRequests;
        bool noPrompt;           // the failure says that nobody could be asked
    };
    const Case cases[] = {
        {"terminal, consent given after the agent registered", true, 1, 0, true, 2, false},
        {"terminal, still nobody asked", true, -1, 1, true, 2, true},
        {"no terminal", false, -1, 1, false, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PrivateBus bus(test::PrivateBus::Users::everyone);
        ASSERT_TRUE(bus.isRunning());
        test::FakeUDisks udisks(bus.connect(QStringLiteral("service")));
        udisks.refuseOpenWith(canObtain, c.refusals);

        QTemporaryDir tools;
        QTemporaryDir shared;
        QTemporaryDir destination;
        openToEveryone(tools);
        openToEveryone(shared);
        openToEveryone(destination);
        const QString record = shared.filePath("agent-started");
        writeStandInAgent(tools.path(), record);

        // O_NOCTTY keeps the new terminal from becoming the test's own. The master stays open
        // until the run is over, since closing it would hang up the terminal.
        int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        // An empty path still leads to setsid in the child, so the program cannot fall back on the
        // terminal the tests were started from.
        const QByteArray tty = c.terminal ? QByteArray(::ptsname(master)) : QByteArray();

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
        environment.insert("PATH", tools.path() + ":" + environment.value("PATH"));
        environment.insert("HOME", destination.path());
        // The inherited folder belongs to the user who runs the tests, not to nobody.
        environment.remove("XDG_RUNTIME_DIR");
        const ProgramRun run = runAsNobody({"--recover", loop->name(), destination.filePath("saved")}, environment, tty);
        ::close(master);

        EXPECT_EQ(run.code, c.code) << run.err.toStdString();
        if (c.code == 0) {
            EXPECT_EQ(run.out, "{\"found\":0,\"saved\":0,\"failed\":0}\n");
        }
        EXPECT_EQ(run.err.contains(noPromptText), c.noPrompt) << run.err.toStdString();
        int openRequests = 0;
        for (const auto& request : udisks.requests())
            openRequests += request.member == u"OpenDevice";
        EXPECT_EQ(openRequests, c.openRequests);

        QFile started(record);
        EXPECT_EQ(started.exists(), c.agentStarted);
        if (started.open(QIODevice::ReadOnly)) {
            const QStringList lines = QString::fromUtf8(started.readAll()).split(u'\n', Qt::SkipEmptyParts);
            ASSERT_EQ(lines.size(), 1);
            // The script wrote `$$ $*`, so the first field is the agent's process and the rest its
            // arguments. Below, signal 0 sends nothing and tells whether that process exists; 0 is
            // ruled out because it would mean the test's own process group.
            const qint64 agent = lines[0].section(u' ', 0, 0).toLongLong();
            EXPECT_EQ(lines[0].section(u' ', 1),
                      QStringLiteral("--process %1 --fallback --notify-fd 3").arg(run.pid));
            // Stopped when the program ended, not left behind.
            const bool alive = agent > 0 && ::kill(pid_t(agent), 0) == 0;
            EXPECT_FALSE(alive);
            if (alive) ::kill(pid_t(agent), SIGKILL);
        }
    }
}

} // namespace
} // namespace quorvik
