// The administrator's password asked in the terminal. udisks2 asks through
// polkit, and polkit asks whichever authentication agent the session has
// registered; a terminal login has none, so a privileged call fails at once
// with "consent could be obtained". For the command line this process then
// starts the polkit text agent for itself (as udisksctl does) and repeats
// the call once, so the password is asked where the user typed the command.
// The window never enables it: there the desktop's agent asks.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>

namespace quorvik {

class TextAuthAgent {
public:
    // Allows this process to start the text agent when it is needed. Called
    // by the command line only.
    static void enable();

    // Sends `request` with interactive authorisation allowed and waits up to
    // `timeoutMs` for the answer. When the answer is that nobody could be
    // asked, the agent is enabled and the process has a terminal, starts the
    // agent (once per process) and sends the request again.
    static QDBusMessage call(const QDBusConnection& bus, QDBusMessage request, int timeoutMs);

    // Whether an error answer means that consent was needed but nobody was
    // asked: no agent to ask, or no udisks2 (or no bus) to ask it.
    static bool refusedWithoutAsking(const QDBusMessage& reply);
};

} // namespace quorvik
