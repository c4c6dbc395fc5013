#include "TextAuthAgent.h"

#include <QByteArray>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvik {
namespace {

const QString canObtain = QStringLiteral("org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain");

// How long the agent may take to register with polkit before it is given up.
constexpr int agentStartTimeoutMs = 10000;
constexpr int agentPollMs = 50;
// The descriptor the agent closes once it is registered (its --notify-fd).
constexpr int agentNotifyFd = 3;

// The process-wide state: whether the command line allowed the agent, and
// the agent, which lives until the process ends.
class Agent {
public:
    ~Agent()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    void enable()
    {
        const std::lock_guard lock(m_mutex);
        m_enabled = true;
    }

    // True when an agent runs for this process, started now or before.
    bool ensureRunning()
    {
        const std::lock_guard lock(m_mutex);
        if (m_pid > 0) return true;
        if (!m_enabled || m_tried) return false;
        m_tried = true;
        // The agent reads the password from the controlling terminal; without
        // one it cannot ask, and nobody would see it.
        const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (tty < 0) return false;
        ::close(tty);
        m_pid = start();
        return m_pid > 0;
    }

private:
    static pid_t start()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
        // Kept above the notify number, so that the child's dup2 always makes
        // a new descriptor without close-on-exec.
        const int writeEnd = ::fcntl(ends[1], F_DUPFD_CLOEXEC, agentNotifyFd + 1);
        ::close(ends[1]);
        if (writeEnd < 0) {
            ::close(ends[0]);
            return -1;
        }
        const QByteArray pid = QByteArray::number(::getpid());
        const QByteArray notify = QByteArray::number(agentNotifyFd);
        char* const argv[] = {const_cast<char*>("pkttyagent"), const_cast<char*>("--process"), const_cast<char*>(pid.constData()),
                              const_cast<char*>("--fallback"), const_cast<char*>("--notify-fd"),
                              const_cast<char*>(notify.constData()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, writeEnd, agentNotifyFd);
        pid_t child = -1;
        const int spawned = ::posix_spawnp(&child, "pkttyagent", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(writeEnd);
        if (spawned != 0) {
            ::close(ends[0]);
            return -1;
        }
        const bool registered = waitForRegistration(ends[0], child);
        ::close(ends[0]);
        if (!registered) {
            ::kill(child, SIGTERM);
            ::waitpid(child, nullptr, 0);
            return -1;
        }
        return child;
    }

    // The agent closes its notify descriptor once polkit has it; it exits
    // instead when it cannot register (no polkit, or no terminal after all).
    static bool waitForRegistration(int readEnd, pid_t child)
    {
        for (int waited = 0; waited < agentStartTimeoutMs; waited += agentPollMs) {
            pollfd ready{readEnd, POLLIN, 0};
            const int polled = ::poll(&ready, 1, agentPollMs);
            if (polled < 0 && errno != EINTR) return false;
            if (polled > 0) {
                char byte;
                const ssize_t got = ::read(readEnd, &byte, 1);
                if (got == 0) return ::waitpid(child, nullptr, WNOHANG) == 0;
                if (got < 0 && errno != EINTR && errno != EAGAIN) return false;
            }
            if (::waitpid(child, nullptr, WNOHANG) != 0) return false;
        }
        return false;
    }

    std::mutex m_mutex;
    bool m_enabled = false;
    bool m_tried = false;
    pid_t m_pid = -1;
};

Agent& agent()
{
    static Agent instance;
    return instance;
}

} // namespace

void TextAuthAgent::enable() { agent().enable(); }

QDBusMessage TextAuthAgent::call(const QDBusConnection& bus, QDBusMessage request, int timeoutMs)
{
    request.setInteractiveAuthorizationAllowed(true);
    const QDBusMessage reply = bus.call(request, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ErrorMessage || reply.errorName() != canObtain || !agent().ensureRunning())
        return reply;
    return bus.call(request, QDBus::Block, timeoutMs);
}

bool TextAuthAgent::refusedWithoutAsking(const QDBusMessage& reply)
{
    static const QStringList names = {
        canObtain,
        QStringLiteral("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"),
        QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"),
        QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
        QStringLiteral("org.freedesktop.DBus.Error.Disconnected"),
        QStringLiteral("org.freedesktop.DBus.Error.NoServer"),
    };
    return reply.type() == QDBusMessage::ErrorMessage && names.contains(reply.errorName());
}

} // namespace quorvik
