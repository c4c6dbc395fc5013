// A progress line on a terminal, rewritten in place as a job goes on and
// cleared when it ends, so that nothing of it stays between the job's
// real output lines.
#pragma once

#include <QElapsedTimer>
#include <QString>

#include <cstdio>

namespace quorvik {

class TerminalLine {
public:
    explicit TerminalLine(std::FILE* stream);
    ~TerminalLine();
    TerminalLine(const TerminalLine&) = delete;
    TerminalLine& operator=(const TerminalLine&) = delete;

    // Seconds since the line was made.
    double elapsed() const;
    // Whether a fresh text is worth writing: nothing shown yet, or nothing
    // for `interval` seconds. A terminal redrawn more often only flickers.
    bool due(double interval) const;
    // Replaces the line's text; what a longer text left behind is cleared.
    void show(const QString& text);
    // Clears the line (once), leaving the cursor at its start.
    void finish();

private:
    std::FILE* m_stream;
    QElapsedTimer m_clock;
    double m_lastShown = 0;
    bool m_shown = false;
};

} // namespace quorvik
