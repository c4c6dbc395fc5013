#include "Support.h"
#include "TerminalLine.h"

#include <QByteArray>

#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

namespace quorvik {
namespace {

QByteArray written(const std::function<void(TerminalLine&)>& use)
{
    std::FILE* stream = std::tmpfile();
    {
        TerminalLine line(stream);
        use(line);
    }
    return test::slurp(stream);
}

// Each text replaces the last in place and clears what a longer one left;
// the line is cleared once at the end, and never when nothing was shown.
TEST(TerminalLine, WritesInPlaceAndClearsAtTheEnd)
{
    struct Case {
        const char* name;
        std::function<void(TerminalLine&)> use;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"nothing shown", [](TerminalLine&) {}, ""},
        {"finished without a text", [](TerminalLine& l) { l.finish(); }, ""},
        {"one text, cleared on going away", [](TerminalLine& l) { l.show("12.5%"); }, "\r12.5%\x1b[K\r\x1b[K"},
        {"a shorter text over a longer one", [](TerminalLine& l) { l.show("100 MB 복사함"); l.show("1 MB"); l.finish(); },
         "\r100 MB 복사함\x1b[K\r1 MB\x1b[K\r\x1b[K"},
        {"finished twice", [](TerminalLine& l) { l.show("a"); l.finish(); l.finish(); }, "\ra\x1b[K\r\x1b[K"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written(c.use), c.bytes);
    }
}

TEST(TerminalLine, DueOnlyAfterTheInterval)
{
    std::FILE* stream = std::tmpfile();
    TerminalLine line(stream);
    EXPECT_TRUE(line.due(3600)) << "nothing shown yet";
    line.show("a");
    EXPECT_FALSE(line.due(3600));
    EXPECT_TRUE(line.due(0));
    line.finish();
    std::fclose(stream);
}

} // namespace
} // namespace quorvik
