/*
 * Checks how the engine's JSON answer about a disk becomes typed volumes, and how an image file
 * becomes an entry in the disk list. The first test passes fixed documents to decodeProbe; the
 * second makes real files and sends them through imageDiskFacts.
 */
#include "EngineProbe.h"

#include "TestDisks.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quorvik {
namespace {

TEST(EngineProbe, AnswersAreDecodedStrictly)
{
    // An answer can be readable and still carry an error: that is the engine reporting its own
    // failure. Not readable means that decoding gives no value at all.
    struct Case {
        const char* name;
        const char* document;
        bool readable;
        std::optional<QString> error;
        QList<ProbedVolume> volumes;
    };
    // The expected volumes hold index, first sector, sector count and kind, so {1, 3, 4, none}
    // starts at sector 3 and is 4 long. An unknown file system name keeps its volume, but a
    // missing or wrongly typed field rejects the whole document, not just that volume.
    const Case cases[] = {
        {"a FAT32 card", R"({"ok":true,"size":8388608,"scheme":"none","volumes":[{"index":0,"startLba":0,"sectorCount":16384,"fileSystem":"FAT32","scheme":"none","bootLba":0}]})",
         true, std::nullopt, {{0, 0, 16384, FileSystemKind::fat32}}},
        {"FAT12 shown as FAT16, an unknown kind as none",
         R"({"ok":true,"size":1024,"scheme":"mbr","volumes":[{"index":0,"startLba":1,"sectorCount":2,"fileSystem":"FAT12"},{"index":1,"startLba":3,"sectorCount":4,"fileSystem":"HFS"}]})",
         true, std::nullopt, {{0, 1, 2, FileSystemKind::fat16}, {1, 3, 4, FileSystemKind::none}}},
        {"the engine's failure", R"({"ok":false,"error":"unexpected end of file"})", true, QStringLiteral("unexpected end of file"), {}},
        {"not JSON", "{\"ok\":tru", false, std::nullopt, {}},
        {"no ok", R"({"size":1,"volumes":[]})", false, std::nullopt, {}},
        {"failure without its text", R"({"ok":false})", false, std::nullopt, {}},
        {"negative size", R"({"ok":true,"size":-1,"volumes":[]})", false, std::nullopt, {}},
        {"fractional size", R"({"ok":true,"size":1.5,"volumes":[]})", false, std::nullopt, {}},
        {"volumes not a list", R"({"ok":true,"size":1,"volumes":{}})", false, std::nullopt, {}},
        {"a volume without its start", R"({"ok":true,"size":1,"volumes":[{"index":0,"sectorCount":1,"fileSystem":"NTFS"}]})", false, std::nullopt, {}},
        {"a file system that is no text", R"({"ok":true,"size":1,"volumes":[{"index":0,"startLba":0,"sectorCount":1,"fileSystem":7}]})", false, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto probe = decodeProbe(QByteArray(c.document));
        // Fatal on a mismatch, because the checks below dereference the result. Cases expected to
        // be unreadable leave the loop before that.
        ASSERT_EQ(probe.has_value(), c.readable);
        if (!c.readable) continue;
        EXPECT_EQ(probe->error, c.error);
        EXPECT_EQ(probe->volumes, c.volumes);
        // The raw bytes are kept unchanged beside the decoded values.
        EXPECT_EQ(probe->document, QByteArray(c.document));
    }
}

// An image made by the real tool is listed with its volume; a file that is
// no disk is still listed, by its name, with none.
TEST(EngineProbe, ImageFilesAreListedWithTheVolumesTheEngineReads)
{
    QTemporaryDir dir;
    const QString card = dir.filePath(QStringLiteral("card.img"));
    // With -C the tool creates the file itself and takes the size in blocks of 1024 bytes: 65536
    // of them make 67108864 bytes, the size checked below.
    ASSERT_TRUE(test::runTool(QStringLiteral("mkfs.vfat"), {QStringLiteral("-F"), QStringLiteral("32"), QStringLiteral("-C"), card, QStringLiteral("65536")}));
    const DiskFacts disk = imageDiskFacts(card);
    EXPECT_EQ(disk.displayName, QStringLiteral("card.img"));
    EXPECT_EQ(disk.connection, Connection::diskImage);
    EXPECT_EQ(disk.size, qint64(65536) * 1024);
    ASSERT_EQ(disk.volumes.size(), 1);
    EXPECT_EQ(disk.volumes[0].kind, FileSystemKind::fat32);

    const QString notes = dir.filePath(QStringLiteral("notes.txt"));
    QFile file(notes);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Repeated letters hold no boot sector or partition table, so there is no volume to find.
    file.write(QByteArray(4096, 'x'));
    // Writes out what is still buffered, so the whole file is on disk before it is read back.
    file.close();
    const DiskFacts other = imageDiskFacts(notes);
    EXPECT_EQ(other.displayName, QStringLiteral("notes.txt"));
    EXPECT_TRUE(other.volumes.isEmpty());
}

} // namespace
} // namespace quorvik
