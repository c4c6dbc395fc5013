/*
 * Redraws one line of a terminal stream by returning to its start, writing the new text and
 * erasing the rest. The destructor may still write through finish, so the stream must outlive the
 * object.
 */
#include "TerminalLine.h"

namespace quorvik {

namespace {

// Back to the line's start; erase to the end of the line.
constexpr char home[] = "\r";
constexpr char clearTail[] = "\x1b[K";

} // namespace

TerminalLine::TerminalLine(std::FILE* stream) : m_stream(stream) { m_clock.start(); }

TerminalLine::~TerminalLine() { finish(); }

double TerminalLine::elapsed() const { return static_cast<double>(m_clock.elapsed()) / 1000.0; }

bool TerminalLine::due(double interval) const { return !m_shown || elapsed() - m_lastShown >= interval; }

void TerminalLine::show(const QString& text)
{
    const QByteArray bytes = home + text.toUtf8() + clearTail;
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), m_stream);
    std::fflush(m_stream);
    m_lastShown = elapsed();
    m_shown = true;
}

void TerminalLine::finish()
{
    // Makes a second call do nothing, including the destructor's after an explicit finish.
    if (!m_shown) return;
    std::fputs(home, m_stream);
    std::fputs(clearTail, m_stream);
    std::fflush(m_stream);
    m_shown = false;
}

} // namespace quorvik
