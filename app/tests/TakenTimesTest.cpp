/*
 * Checks takenTime() in two ways: against what exiftool reads from folders of camera files, and
 * against small TIFF and JPEG records built here byte by byte. tiffWithDate lays out the record
 * and jpegWith wraps it in segments, while the second test damages chosen fields by writing at
 * fixed offsets. Those offsets follow from tiffWithDate's layout and have to change with it. Input
 * without a readable date must give an empty optional.
 */
#include "TakenTimes.h"

#include "TestDisks.h"

#include <QFileInfo>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtEndian>

#include <gtest/gtest.h>

namespace quorvik {
namespace {

// Camera files from several makers, read by exiftool: the time it reads as
// the EXIF DateTimeOriginal is the one found, from the whole file and from
// its first 64 KiB alike (or, in the head, none when the record lies
// further on); a file it finds none in gives none.
TEST(TakenTime, AgreesWithExiftoolOnCameraFiles)
{
    const QString data = QStringLiteral(QV_TEST_DATA);
    const QStringList folders{data + QStringLiteral("/exif-samples-ianare"), data + QStringLiteral("/exiftool-test-images"),
                              data + QStringLiteral("/exiv2-test-data")};
    QProcess exiftool;
    // One call reads all the folders and answers in JSON. The -d format has to produce the same
    // layout that QDateTime::fromString parses below, or no date would count as valid.
    exiftool.start(QStringLiteral("exiftool"), QStringList{QStringLiteral("-j"), QStringLiteral("-q"), QStringLiteral("-r"),
                                                           QStringLiteral("-d"), QStringLiteral("%Y-%m-%d %H:%M:%S"),
                                                           QStringLiteral("-EXIF:DateTimeOriginal")} + folders);
    ASSERT_TRUE(exiftool.waitForFinished(300000));
    const QJsonArray files = QJsonDocument::fromJson(exiftool.readAllStandardOutput()).array();
    const QStringList kinds{"jpg", "jpeg", "tif", "tiff", "dng", "nef", "cr2", "arw", "pef"};
    int compared = 0;
    int dated = 0;
    for (const QJsonValue& value : files) {
        const QJsonObject file = value.toObject();
        const QString path = file.value(QStringLiteral("SourceFile")).toString();
        if (!kinds.contains(QFileInfo(path).suffix().toLower())) continue;
        SCOPED_TRACE(path.toStdString());
        QFile in(path);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        const QByteArray whole = in.readAll();
        // exiftool passes on a date it cannot read as one ("0000:00:00 ...").
        const QDateTime expected = QDateTime::fromString(file.value(QStringLiteral("DateTimeOriginal")).toString(), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        const auto fromWhole = takenTime(whole);
        // first() must not be asked for more bytes than there are, so a file shorter than the head
        // is passed whole.
        const auto fromHead = takenTime(QByteArrayView(whole).first(std::min<qsizetype>(whole.size(), TakenTimes::headBytes)));
        ++compared;
        // Covers a file without the tag, whose missing value becomes an empty string, as well as a
        // date that exiftool passes on unread.
        if (!expected.isValid()) {
            EXPECT_FALSE(fromWhole);
            EXPECT_FALSE(fromHead);
            continue;
        }
        ++dated;
        ASSERT_TRUE(fromWhole);
        const StoredTime& t = *fromWhole;
        EXPECT_EQ(QDateTime(QDate(t.year, t.month, t.day), QTime(t.hour, t.minute, t.second)), expected);
        if (fromHead) {
            EXPECT_EQ(fromHead, fromWhole);
        } else {
            // Finding nothing in the head is accepted only for a file longer than the head. For a
            // shorter one both calls saw the same bytes and must agree.
            EXPECT_GT(whole.size(), TakenTimes::headBytes) << "the record lies past the head";
        }
    }
    // Without a minimum the test would also pass if exiftool listed no files and the loop compared
    // nothing.
    EXPECT_GE(dated, 15) << "of " << compared << " camera files";
}

// A TIFF record whose EXIF directory (at 26, right after IFD0) holds
// `date`, and an offset when given.
QByteArray tiffWithDate(const QByteArray& date, const QByteArray& offset = {}, bool bigEndian = false)
{
    // II marks little-endian and MM big-endian. The length is given because the text contains a
    // zero byte, where a plain C string would end.
    QByteArray tiff = bigEndian ? QByteArray("MM\0*", 4) : QByteArray("II*\0", 4);
    auto number = [&](quint32 v, int width) {
        // Writes the lowest byte first, or the highest when bigEndian: 0x8769 becomes 69 87 or 87
        // 69.
        for (int i = 0; i < width; ++i) tiff.append(char((v >> (8 * (bigEndian ? width - 1 - i : i))) & 0xFF));
    };
    auto u16 = [&](quint32 v) { number(v, 2); };
    auto u32 = [&](quint32 v) { number(v, 4); };
    // The 8-byte header, then a 2-byte entry count, one 12-byte entry and the 4-byte link to the
    // next directory: 8 + 2 + 12 + 4 = 26.
    const quint32 exifAt = 26;
    u32(8);           // IFD0 at 8
    u16(1);           // one entry: the EXIF directory's offset
    // Tag, type, count and value take 2 + 2 + 4 + 4 bytes, which puts the EXIF directory's offset
    // at byte 18, where the damaged cases overwrite it.
    u16(0x8769), u16(4), u32(1), u32(exifAt);
    u32(0);           // no next directory
    const quint16 entries = offset.isEmpty() ? 1 : 2;
    // The first byte after the EXIF directory: 26 + 2 + 12 + 4 = 44 with one entry, 56 with two.
    const quint32 values = exifAt + 2 + entries * 12 + 4;
    u16(entries);
    // Type 2 is text. More than four bytes do not fit into the entry, so it holds the text's
    // position instead.
    u16(0x9003), u16(2), u32(quint32(date.size())), u32(values);
    if (!offset.isEmpty()) u16(0x9011), u16(2), u32(quint32(offset.size())), u32(values + quint32(date.size()));
    u32(0);
    // The order has to match the positions written above: the date first, the offset right behind
    // it.
    tiff += date + offset;
    return tiff;
}

// The same record inside a JPEG's APP1 segment, after an APP0 one.
QByteArray jpegWith(const QByteArray& tiff)
{
    // The APP0 length of 16 includes its own two bytes, so the start marker and this segment make
    // exactly 20 bytes.
    QByteArray jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20);
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    jpeg += QByteArray("\xFF\xE1", 2);
    // The segment length is big-endian and counts its own two bytes: a 64-byte TIFF and the 6-byte
    // prefix give 70 + 2 = 72.
    jpeg.append(char((payload.size() + 2) >> 8)).append(char((payload.size() + 2) & 0xFF));
    jpeg += payload;
    // Start of scan: the image data would follow here, so the metadata segments end at this
    // marker.
    jpeg += QByteArray("\xFF\xDA\x00\x02", 4);
    return jpeg;
}

// 19 characters and the closing zero byte, which the record's count includes.
const QByteArray cameraDate("2023:07:14 09:05:01\0", 20);

TEST(TakenTime, ReadsAndFailsCleanly)
{
    const StoredTime july{2023, 7, 14, 9, 5, 1, std::nullopt};
    StoredTime inSeoul = july;
    // +09:00 is 9 x 60 minutes.
    inSeoul.utcOffsetMinutes = 540;
    QByteArray pastTheEnd = tiffWithDate(cameraDate);
    qToLittleEndian<quint32>(1u << 30, pastTheEnd.data() + 18);
    QByteArray loopedToItself = tiffWithDate(cameraDate);
    qToLittleEndian<quint32>(8, loopedToItself.data() + 18);  // the EXIF directory is IFD0 again
    QByteArray manyEntries = tiffWithDate(cameraDate);
    // The directory now claims 65,535 entries of 12 bytes in a record of 64 bytes, so the search
    // has to stop at the end of the data, not at the count.
    qToLittleEndian<quint16>(0xFFFF, manyEntries.data() + 8);
    qToLittleEndian<quint16>(0x0100, manyEntries.data() + 10);  // the one real entry is not the EXIF pointer
    QByteArray hugeCount = tiffWithDate(cameraDate);
    // Byte 32 is the date's count. Added to its position 44 in 32 bits, this value would wrap
    // round to 28, which looks like a place inside the record.
    qToLittleEndian<quint32>(0xFFFFFFF0, hugeCount.data() + 26 + 2 + 4);
    QByteArray zeroLengthSegment = jpegWith(tiffWithDate(cameraDate));
    // Bytes 4 and 5 are the APP0 length. Zero is less than the two bytes the field itself takes
    // up, so stepping by it would not get past the segment.
    zeroLengthSegment[4] = 0, zeroLengthSegment[5] = 0;

    struct Case {
        const char* name;
        QByteArray head;
        std::optional<StoredTime> expected;
    };
    // A bad offset costs only the offset and the date is kept, whereas a bad date gives nothing at
    // all. The rest are cut off, contradictory or without an EXIF record.
    const Case cases[] = {
        {"a TIFF", tiffWithDate(cameraDate), july},
        {"a big-endian TIFF", tiffWithDate(cameraDate, {}, true), july},
        {"in a JPEG", jpegWith(tiffWithDate(cameraDate)), july},
        {"with its offset", tiffWithDate(cameraDate, QByteArray("+09:00\0", 7)), inSeoul},
        {"an offset that is not one", tiffWithDate(cameraDate, QByteArray("+9:00\0", 6)), july},
        {"dashes for colons", tiffWithDate(QByteArray("2023-07-14 09:05:01\0", 20)), july},
        {"an unset date", tiffWithDate(QByteArray("0000:00:00 00:00:00\0", 20)), std::nullopt},
        {"blanks", tiffWithDate(QByteArray("    :  :     :  :  \0", 20)), std::nullopt},
        {"30 February", tiffWithDate(QByteArray("2023:02:30 09:05:01\0", 20)), std::nullopt},
        {"too short", tiffWithDate(QByteArray("2023:07:14\0", 11)), std::nullopt},
        {"cut off before the date", tiffWithDate(cameraDate).chopped(10), std::nullopt},
        {"EXIF directory past the end", pastTheEnd, std::nullopt},
        {"EXIF directory pointing back at IFD0", loopedToItself, std::nullopt},
        {"65535 entries claimed, none of them EXIF", manyEntries, std::nullopt},
        {"a date count past the end", hugeCount, std::nullopt},
        {"a JPEG segment of length 0", zeroLengthSegment, std::nullopt},
        {"a JPEG without EXIF", QByteArray("\xFF\xD8\xFF\xDA\x00\x02", 6), std::nullopt},
        {"a PNG", QByteArray("\x89PNG\r\n\x1A\n", 8), std::nullopt},
        {"nothing", QByteArray(), std::nullopt},
        {"a TIFF header alone", QByteArray("MM\0*", 4), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(takenTime(c.head), c.expected);
    }
}

} // namespace
} // namespace quorvik
