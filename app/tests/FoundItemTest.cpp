/*
 * Checks how the engine's JSON answers become items, save results and times, and how a scan
 * behaves on an image with nothing in it. The decoding tests feed literal JSON to decodeListing
 * and decodeSaveAnswer and compare either the values or the exact error text. The later tests
 * write a zero-filled file into a temporary directory and scan it, first through ScanSession with
 * an open descriptor, then through ScanRunner with a DiskServices class that records unmounts and
 * opens plain paths. Expected texts are compared literally, so a change of wording in the program
 * has to be made here too.
 */
#include "FoundItem.h"
#include "ScanSession.h"

#include <QTemporaryDir>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorvik {
namespace {

// One complete record, spliced into larger documents by several tests. Its time has a null offset,
// so it must decode to a StoredTime without one, and its path and time are checked by value
// further down.
const char* const goodFile =
    R"({"index":0,"path":"DCIM/a.jpg","size":10,"origin":"deleted","quality":"good",)"
    R"("modified":{"year":2024,"month":5,"day":6,"hour":7,"minute":8,"second":10,"utcOffsetMinutes":null}})";

TEST(DecodeListing, StrictTable)
{
    struct Case {
        const char* name;
        QByteArray json;
        bool decodes;
        // Compared only for rows that decode; the 0 in the rejected rows is a filler that the loop
        // never reads. Telling -1 from 0 keeps "no list was sent" apart from "the list is empty".
        qsizetype files;  // items when decoded, -1 when "files" is absent
    };
    // The rows fall into two groups. The first varies single fields: optional ones may be missing
    // or null, while a wrong type or an unknown word rejects the whole listing. The second, after
    // the inner comment, varies the text around the records: blanks, separators, closing brackets
    // and trailing text.
    const Case cases[] = {
        {"empty list", R"({"ok":true,"cancelled":false,"files":[]})", true, 0},
        {"only ok", R"({"ok":true})", true, -1},
        {"failure", R"({"ok":false,"error":"x"})", true, -1},
        {"one file, null offset", QByteArray(R"({"ok":true,"cancelled":false,"files":[)") + goodFile + "]}", true, 1},
        {"modified null", R"({"ok":true,"files":[{"index":0,"path":"a","size":1,"origin":"carved","quality":"uncertain","modified":null}]})", true, 1},
        {"modified missing", R"({"ok":true,"files":[{"index":0,"path":"a","size":1,"origin":"orphaned","quality":"overwritten"}]})", true, 1},
        {"offset missing", R"({"ok":true,"files":[{"index":0,"path":"a","size":1,"origin":"deleted","quality":"damaged","modified":{"year":2024,"month":1,"day":1,"hour":0,"minute":0,"second":0}}]})", true, 1},
        {"unknown quality", R"({"ok":true,"files":[{"index":0,"path":"a","size":1,"origin":"deleted","quality":"excellent"}]})", false, 0},
        {"lost volume flag as text", R"({"ok":true,"files":[{"index":0,"path":"a","size":1,"origin":"orphaned","quality":"good","lostVolume":"yes"}]})", false, 0},
        {"name as found not a string", R"({"ok":true,"files":[{"index":0,"path":"a","size":1,"origin":"deleted","quality":"good","foundName":1}]})", false, 0},
        {"unknown origin", R"({"ok":true,"files":[{"index":0,"path":"a","size":1,"origin":"found","quality":"good"}]})", false, 0},
        {"size as text", R"({"ok":true,"files":[{"index":0,"path":"a","size":"1","origin":"deleted","quality":"good"}]})", false, 0},
        {"fractional size", R"({"ok":true,"files":[{"index":0,"path":"a","size":1.5,"origin":"deleted","quality":"good"}]})", false, 0},
        {"path missing", R"({"ok":true,"files":[{"index":0,"size":1,"origin":"deleted","quality":"good"}]})", false, 0},
        {"ok missing", R"({"files":[]})", false, 0},
        {"ok as text", R"({"ok":"true"})", false, 0},
        {"files not an array", R"({"ok":true,"files":{}})", false, 0},
        {"time field missing", R"({"ok":true,"files":[{"index":0,"path":"a","size":1,"origin":"deleted","quality":"good","modified":{"year":2024}}]})", false, 0},
        {"not JSON", "{\"ok\":tru", false, 0},
        // Long listings are read file by file; these must read exactly as a whole document does.
        {"blanks everywhere", QByteArray(" {\n\"ok\" : true ,\t\"files\" : [ ") + goodFile + " ,\r\n" + goodFile + " ] } ", true, 2},
        {"brackets and quotes in a path", R"({"ok":true,"files":[{"index":0,"path":"a]},\"{[\\","size":1,"origin":"carved","quality":"good"}]})", true, 1},
        {"a number among the files", QByteArray(R"({"ok":true,"files":[)") + goodFile + ",1]}", false, 0},
        {"comma before the close", QByteArray(R"({"ok":true,"files":[)") + goodFile + ",]}", false, 0},
        {"array closed as an object", QByteArray(R"({"ok":true,"files":[)") + goodFile + "}}", false, 0},
        {"unterminated", QByteArray(R"({"ok":true,"files":[)") + goodFile + "]", false, 0},
        {"text after the document", QByteArray(R"({"ok":true,"files":[)") + goodFile + "]} x", false, 0},
        {"ok after the files", QByteArray(R"({"files":[)") + goodFile + R"(],"ok":"yes"})", false, 0},
        {"an array", "[]", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto listing = decodeListing(c.json);
        // This has to be an ASSERT, because the lines below dereference the listing. The message
        // reads the error only when there is one, as asking a successful result for its error is
        // not allowed.
        ASSERT_EQ(listing.has_value(), c.decodes) << (listing.has_value() ? QString() : listing.error().message).toStdString();
        if (!c.decodes) continue;
        EXPECT_EQ(listing->files ? listing->files->size() : -1, c.files);
    }

    const auto decoded = decodeListing(QByteArray(R"({"ok":true,"files":[)") + goodFile + "]}");
    ASSERT_TRUE(decoded.has_value());
    // A reference into decoded, which therefore has to stay alive and unchanged until the last
    // checks on item further down.
    const FoundItem& item = decoded->files->first();
    EXPECT_EQ(item.path, QStringLiteral("DCIM/a.jpg"));
    const auto tricky = decodeListing(R"({"ok":true,"files":[{"index":0,"path":"a]},\"{[\\","size":1,"origin":"carved","quality":"good"}]})");
    ASSERT_TRUE(tricky.has_value());
    EXPECT_EQ(tricky->files->first().path, QStringLiteral("a]},\"{[\\"));
    const auto second = decodeListing(QByteArray(R"({"ok":true,"files":[)") + goodFile + R"(,{"index":1,"size":1,"origin":"carved","quality":"good"}]})");
    ASSERT_FALSE(second.has_value());
    // The first record is sound and the second lacks its path, so the error must name position 1.
    // This shows that positions count from zero and go on counting past records already read.
    EXPECT_EQ(second.error().message, QStringLiteral("files[1].path: missing"));
    EXPECT_EQ(item.origin, FoundOrigin::deleted);
    EXPECT_EQ(item.modified, (StoredTime{2024, 5, 6, 7, 8, 10, std::nullopt}));

    // Volumes read only in part follow the files; what is not understood in them is left out.
    const auto degraded = decodeListing(QByteArray(R"({"ok":true,"cancelled":false,"files":[)") + goodFile +
                                        R"(],"degraded":[{"volume":1,"reason":"budget"},{"volume":2,"reason":"memory"},{"volume":3}]})");
    ASSERT_TRUE(degraded.has_value()) << degraded.error().message.toStdString();
    EXPECT_EQ(degraded->files->size(), 1);
    // Three volumes go in and two reasons come out, in order: the third has no reason and adds no
    // entry, yet the listing still decodes.
    EXPECT_EQ(degraded->degraded, (QStringList{"budget", "memory"}));

    // The bytes the disk failed come last; anything but a positive count is none.
    struct Unreadable {
        // Spliced in between the "]" that closes the files and the final "}", so each tail starts
        // with its own comma and the empty one leaves a plain listing.
        const char* tail;
        std::uint64_t bytes;
    };
    const Unreadable unreadable[] = {
        {"", 0},
        {R"(,"unreadableBytes":1048576)", 1048576},
        {R"(,"degraded":[{"volume":1,"reason":"failed"}],"unreadableBytes":512)", 512},
        {R"(,"unreadableBytes":"lots")", 0},
        {R"(,"unreadableBytes":-5)", 0},
    };
    for (const Unreadable& u : unreadable) {
        SCOPED_TRACE(u.tail);
        const auto listing = decodeListing(QByteArray(R"({"ok":true,"cancelled":false,"files":[)") + goodFile + "]" + u.tail + "}");
        // Even the rows with a text or a negative count must decode. Unlike a bad field in a file
        // record, a bad count here costs only the count, which falls to 0, and the file is still
        // listed.
        ASSERT_TRUE(listing.has_value()) << listing.error().message.toStdString();
        EXPECT_EQ(listing->files->size(), 1);
        EXPECT_EQ(listing->unreadableBytes, u.bytes);
    }
}

// Records in the engine's own form are read by a reader of their own; the
// same records with a blank after every colon go through the general parser.
// Both must give the same items.
TEST(DecodeListing, EngineFormReadsAsTheGeneralParserDoes)
{
    // The records sit at the edges of what must be read: non-ASCII paths, escapes, an empty path,
    // both limits of a 32-bit integer, and a size of 9007199254740992. That size is 2 to the power
    // 53, up to which a double holds every whole number exactly. The checks below pick records by
    // position, so new ones belong at the end.
    const QByteArray records[] = {
        goodFile,
        R"({"index":1,"path":"사진/IMG_0001.JPG","size":0,"origin":"orphaned","quality":"overwritten","modified":{"year":2023,"month":12,"day":31,"hour":23,"minute":59,"second":58,"utcOffsetMinutes":-300}})",
        R"({"index":2,"path":"a\"b\\c\u0007","size":999999999999999,"origin":"carved","quality":"uncertain","modified":null})",
        R"({"index":3,"path":"big","size":9007199254740992,"origin":"deleted","quality":"damaged","modified":{"year":0,"month":0,"day":0,"hour":0,"minute":0,"second":0,"utcOffsetMinutes":2147483647}})",
        R"({"index":4,"path":"","size":1,"origin":"deleted","quality":"good","modified":{"year":-2147483648,"month":1,"day":1,"hour":0,"minute":0,"second":0,"utcOffsetMinutes":null}})",
        R"({"index":5,"path":"문서/live.bin","size":2000,"origin":"orphaned","quality":"good","modified":null,"lostVolume":true})",
        R"({"index":6,"path":"DCIM/IMG_0007.JPG","size":5,"origin":"deleted","quality":"good","modified":null,"foundName":"_MG_0007.JPG"})",
        R"({"index":7,"path":"x","size":5,"origin":"deleted","quality":"good","modified":null,"lostVolume":true,"foundName":"_\"q"})",
    };
    QByteArray engineForm = R"({"ok":true,"cancelled":false,"files":[)";
    // Comparing addresses finds the first record, which gets no comma before it. The loop variable
    // has to be a reference for this; a copy would never have the address of the array.
    for (const QByteArray& record : records) engineForm += (&record == records ? "" : ",") + record;
    engineForm += "]}";
    QByteArray spaced = engineForm;
    // Adds a blank after each quote followed by a colon. No value in the records contains that
    // pair, so only the keys are affected and both texts mean the same. A new record with such a
    // value would make the two lists differ.
    spaced.replace("\":", "\": ");

    const auto fast = decodeListing(engineForm);
    const auto general = decodeListing(spaced);
    ASSERT_TRUE(fast.has_value()) << fast.error().message.toStdString();
    ASSERT_TRUE(general.has_value()) << general.error().message.toStdString();
    ASSERT_EQ(fast->files->size(), std::size(records));
    // Agreement alone would not catch a mistake both readers share, so the lines after this one
    // compare chosen fields with fixed values.
    EXPECT_EQ(*fast->files, *general->files);
    EXPECT_EQ(fast->files->at(1).path, QStringLiteral("사진/IMG_0001.JPG"));
    EXPECT_EQ(fast->files->at(2).path, QStringLiteral("a\"b\\c\u0007"));
    EXPECT_EQ(fast->files->at(3).size, 9007199254740992);
    EXPECT_FALSE(fast->files->at(1).lostVolume);
    EXPECT_TRUE(fast->files->at(5).lostVolume);
    EXPECT_EQ(fast->files->at(6).foundName, QStringLiteral("_MG_0007.JPG"));
    EXPECT_EQ(fast->files->at(7).foundName, QStringLiteral("_\"q"));
    EXPECT_TRUE(fast->files->at(5).foundName.isEmpty());

    // Out of range or not whole: refused the same way by both.
    for (const char* size : {"9007199254740994", "1.5", "1e300", "-0.5"}) {
        // A double cannot hold 9007199254740993; it rounds to 9007199254740992, which is in range.
        // The first value that can be seen to be too large is therefore the one ending in 994.
        SCOPED_TRACE(size);
        const QByteArray bad = QByteArray(R"({"ok":true,"files":[{"index":0,"path":"a","size":)") + size
            + R"(,"origin":"deleted","quality":"good","modified":null}]})";
        const auto answer = decodeListing(bad);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().message, QStringLiteral("files[0].size: not an integer in range"));
    }
}

TEST(DecodeSaveAnswer, PlainAndEscapedPathsAndFailures)
{
    struct Case {
        const char* name;
        QByteArray json;
        std::optional<QString> path;  // nothing when the answer does not decode
        bool ok;
    };
    // The last two rows end inside the path string: one lacks the closing quote, the other has a
    // lone quote before the brace, so neither may yield a path. The row with a raw tab decodes,
    // although JSON asks for such a character to be escaped.
    const Case cases[] = {
        {"plain", R"({"ok":true,"path":"/out/DCIM/사진 1.jpg"})", QStringLiteral("/out/DCIM/사진 1.jpg"), true},
        {"escaped quote and backslash", R"({"ok":true,"path":"/out/a\"b\\c"})", QStringLiteral("/out/a\"b\\c"), true},
        {"escaped control", R"({"ok":true,"path":"/out/a\u0001"})", QStringLiteral("/out/a\u0001"), true},
        {"failure", R"({"ok":false,"error":"No space left on device"})", std::nullopt, false},
        {"raw control character", "{\"ok\":true,\"path\":\"/out/a\tb\"}", QStringLiteral("/out/a\tb"), true},
        {"cut short", R"({"ok":true,"path":"/out/a)", std::nullopt, false},
        {"only the quotes", R"({"ok":true,"path":"})", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = decodeSaveAnswer(c.json);
        // An empty path stands both for an answer that does not decode and for a reported failure,
        // which does decode but has no path. The row's name tells them apart, so renaming
        // "failure" changes what is expected.
        const bool decodes = c.path.has_value() || c.name == std::string_view("failure");
        ASSERT_EQ(answer.has_value(), decodes);
        if (!decodes) continue;
        EXPECT_EQ(answer->ok, c.ok);
        EXPECT_EQ(answer->path, c.path);
    }
}

TEST(StoredTime, DateInItsOwnZoneOrTheFallback)
{
    const QTimeZone utc = QTimeZone::utc();
    const QTimeZone newYork("America/New_York");
    ASSERT_TRUE(newYork.isValid());

    // February 30, month 13 and hour 24 must each give no date, rather than roll over into the
    // next month, year or day.
    EXPECT_FALSE((StoredTime{2021, 2, 30, 10, 0, 0, std::nullopt}.date(utc)).has_value());
    EXPECT_FALSE((StoredTime{2021, 13, 1, 10, 0, 0, std::nullopt}.date(utc)).has_value());
    EXPECT_FALSE((StoredTime{2021, 1, 1, 24, 0, 0, std::nullopt}.date(utc)).has_value());

    // UTC+9 wall-clock time, whatever the fallback.
    const auto seoul = StoredTime{2024, 3, 1, 9, 0, 0, 540}.date(newYork);
    ASSERT_TRUE(seoul.has_value());
    // 09:00 less 540 minutes is midnight UTC on the same day. Had the New York fallback been used,
    // with its five hours behind UTC in early March, the result would be 14:00.
    EXPECT_EQ(seoul->toUTC(), QDateTime(QDate(2024, 3, 1), QTime(0, 0), QTimeZone::utc()));

    const auto local = StoredTime{2024, 7, 1, 12, 0, 0, std::nullopt}.date(newYork);
    ASSERT_TRUE(local.has_value());
    // Without an offset the fallback zone decides, including its daylight saving time: in July New
    // York is four hours behind UTC, so 12:00 becomes 16:00.
    EXPECT_EQ(local->toUTC(), QDateTime(QDate(2024, 7, 1), QTime(16, 0), QTimeZone::utc()));

    const auto negative = StoredTime{2024, 7, 1, 12, 0, 0, -300}.date(utc);
    ASSERT_TRUE(negative.has_value());
    // A negative offset is added back: 12:00 plus 300 minutes is 17:00 UTC. The UTC fallback would
    // have left it at 12:00.
    EXPECT_EQ(negative->toUTC(), QDateTime(QDate(2024, 7, 1), QTime(17, 0), QTimeZone::utc()));
}

TEST(FoundItem, WritesBackWithTheSameKeys)
{
    const auto decoded = decodeListing(QByteArray(R"({"ok":true,"files":[)") + goodFile + "]}");
    ASSERT_TRUE(decoded.has_value());
    const QJsonObject written = decoded->files->first().toJson();
    EXPECT_EQ(written.value("path").toString(), QStringLiteral("DCIM/a.jpg"));
    // A missing offset is written by leaving the key out, not as null. The "offset missing" row of
    // the decoding table shows that such a record can be read again.
    EXPECT_FALSE(written.value("modified").toObject().contains("utcOffsetMinutes"));
    EXPECT_EQ(written.value("quality").toString(), QStringLiteral("good"));
}

TEST(ScanSession, FailureTexts)
{
    EXPECT_EQ(ScanSession::Failure::engine("x").errorDescription(), QStringLiteral("스캔 중 오류가 났습니다: x"));
    EXPECT_EQ(ScanSession::Failure::save("y").errorDescription(), QStringLiteral("저장하지 못했습니다: y"));
    EXPECT_EQ(ScanSession::Failure::cancelled().errorDescription(), QStringLiteral("스캔을 취소했습니다."));
    EXPECT_EQ(ScanSession::Failure::sameDisk().errorDescription(),
              QStringLiteral("스캔한 디스크에는 저장할 수 없습니다. 되찾으려는 데이터를 덮어쓸 수 있습니다. 다른 디스크의 폴더를 고르세요."));
}

TEST(ScanSession, BlankImageAndFailures)
{
    QTemporaryDir dir;
    const QString image = dir.filePath("blank.img");
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Gives the file 1,048,576 zero bytes without writing them. The enclosing block closes it
        // before the scan opens it by path.
        f.resize(1 << 20);
    }
    // The descriptor stays the test's own and is closed right after the scan, so the checks on the
    // session below run without it.
    const int fd = ::open(image.toUtf8().constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int reports = 0;
    auto session = ScanSession::scan(fd, QStringLiteral("loop9"), [&](std::uint64_t, std::uint64_t) { ++reports; return true; });
    ::close(fd);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ((*session)->sourceDisk(), QStringLiteral("loop9"));
    EXPECT_TRUE((*session)->items().isEmpty());

    // The blank image gave no items, so an item made up here has nothing behind it, and save must
    // report that instead of writing a file.
    const auto missing = (*session)->save(FoundItem{5, "a", 1}, dir.path());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), ScanSession::Failure::save(QStringLiteral("no such file in this scan")));

    const auto bad = ScanSession::scan(-1, QStringLiteral("x"), {});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), ScanSession::Failure::engine(QStringLiteral("invalid descriptor")));
}

} // namespace
} // namespace quorvik

#include "ScanRunner.h"

namespace quorvik {
namespace {

// Stands in for the platform where a test needs no real device services.
class ImageServices final : public DiskServices {
public:
    Outcome<Done, QString> unmountAll(const QString& name) override
    {
        // Recorded before the refusal is considered, so the list shows what was asked for, not
        // what succeeded.
        unmounted.append(name);
        if (refuseUnmount) return *refuseUnmount;
        return Done{};
    }
    Outcome<int, QString> openReadOnly(const QString& path) override
    {
        const int fd = ::open(path.toUtf8().constData(), O_RDONLY | O_CLOEXEC);
        // The text is fixed and does not depend on errno; the missing-image check at the end of
        // the test relies on it.
        if (fd < 0) return QStringLiteral("cannot open");
        return fd;
    }
    QSet<QString> disksContaining(const QString&) override { return {}; }
    QStringList unmounted;
    std::optional<QString> refuseUnmount;
};

TEST(ScanRunner, UnmountsOpensAndScans)
{
    QTemporaryDir dir;
    const QString image = dir.filePath("blank.img");
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.resize(1 << 20);
    }
    ImageServices services;
    const auto session = ScanRunner::run(services, image, true, {});
    ASSERT_TRUE(session.has_value()) << session.error().description.toStdString();
    EXPECT_EQ((*session)->sourceDisk(), image);
    EXPECT_EQ(services.unmounted, QStringList{image});

    services.refuseUnmount = QStringLiteral("busy");
    const auto refused = ScanRunner::run(services, image, true, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (ScanRunner::Failure{QStringLiteral("busy"), false}));
    // The refusal set above is still in force, so success here shows that unmountAll was not
    // consulted.
    EXPECT_TRUE(ScanRunner::run(services, image, false, {}).has_value()) << "no unmount asked, none tried";

    const auto missing = ScanRunner::run(services, dir.filePath("missing.img"), false, {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().description, QStringLiteral("cannot open"));
}

} // namespace
} // namespace quorvik
