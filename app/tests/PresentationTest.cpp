/*
 * Checks the texts and classifications derived from a found item's path, the search over found
 * items, and the wording of file sizes. The tests are tables of inputs and expected results, run
 * through free functions that take a FoundItem or a byte count. Items are built in memory by at,
 * so neither a disk nor a scan is involved. Expected texts are UTF-8 literals converted to QString
 * before comparison.
 */
#include "Presentation.h"

#include <gtest/gtest.h>

namespace quorvik {
namespace {

// Sets the path alone and leaves the other fields at their defaults; a test that needs a found
// name adds it afterwards.
FoundItem at(const char* path)
{
    FoundItem item;
    item.path = QString::fromUtf8(path);
    return item;
}

TEST(Presentation, NameExtensionCategoryAndFolder)
{
    struct Case {
        const char* path;
        const char* name;
        const char* extension;
        FileCategory category;
        const char* folder;
    };
    // The extension keeps its spelling while the category ignores case, as CR2 and Cr2 show.
    // Folder prefixes are case-sensitive: _carved hides the location, _Carved is an ordinary
    // folder. For _orphan/cluster-1234/Trip/a.mov the number 1234 goes into the folder text and
    // Trip is kept, but _orphan/a.txt has no numbered part and stays as written. A leading or
    // trailing dot gives no extension.
    const Case cases[] = {
        {"DCIM/100CANON/IMG_0001.JPG", "IMG_0001.JPG", "JPG", FileCategory::photo, "DCIM/100CANON"},
        {"photo.jpg", "photo.jpg", "jpg", FileCategory::photo, "(맨 위)"},
        {"///", "///", "", FileCategory::other, "(맨 위)"},
        {"", "", "", FileCategory::other, "(맨 위)"},
        {"_carved/jpg/f000123.jpg", "f000123.jpg", "jpg", FileCategory::photo, "(원래 위치 모름)"},
        {"_carved/a/b/c/x.mp4", "x.mp4", "mp4", FileCategory::video, "(원래 위치 모름)"},
        {"_orphan/cluster-1234/Trip/a.mov", "a.mov", "mov", FileCategory::video, "이름을 잃은 폴더 1234/Trip"},
        {"_orphan/record-77/b.docx", "b.docx", "docx", FileCategory::document, "이름을 잃은 폴더 77"},
        {"_orphan/a.txt", "a.txt", "txt", FileCategory::document, "_orphan"},
        {"_Carved/a.txt", "a.txt", "txt", FileCategory::document, "_Carved"},
        {"_unnamed/record-41", "record-41", "", FileCategory::other, "(이름을 잃은 파일)"},
        {"DCIM/찾은 폴더 3722/IMG_0101.JPG", "IMG_0101.JPG", "JPG", FileCategory::photo, "DCIM/찾은 폴더 3722"},
        {"RAW/IMG.CR2", "IMG.CR2", "CR2", FileCategory::photo, "RAW"},
        {"RAW/IMG.Cr2", "IMG.Cr2", "Cr2", FileCategory::photo, "RAW"},
        {"v/CLIP.3GP", "CLIP.3GP", "3GP", FileCategory::video, "v"},
        {"d/README.MD", "README.MD", "MD", FileCategory::document, "d"},
        {"a/archive.tar.gz", "archive.tar.gz", "gz", FileCategory::other, "a"},
        {"a/.hidden", ".hidden", "", FileCategory::other, "a"},
        {"a/README", "README", "", FileCategory::other, "a"},
        {"a/trailing.", "trailing.", "", FileCategory::other, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const FoundItem item = at(c.path);
        EXPECT_EQ(name(item), QString::fromUtf8(c.name));
        EXPECT_EQ(fileExtension(item), QString::fromUtf8(c.extension));
        EXPECT_EQ(category(item), c.category);
        EXPECT_EQ(displayFolder(item), QString::fromUtf8(c.folder));
    }
}

// A guessed first letter is marked and explained, and either spelling finds the item.
TEST(Presentation, GuessedNames)
{
    // The path holds the guessed spelling and foundName the one that was found, differing in the
    // first letter.
    FoundItem guessed = at("DCIM/100CANON/IMG_0007.JPG");
    guessed.foundName = QStringLiteral("_MG_0007.JPG");
    const FoundItem plain = at("DCIM/100CANON/_MG_0008.JPG");
    struct Case {
        const char* search;
        bool findsGuessed;
        bool findsPlain;
    };
    // Searching "_mg_" finds the guessed item through foundName and the plain one through its
    // path. "100canon" matches the folder, and an empty search matches both items.
    const Case cases[] = {
        {"", true, true}, {"img_0007", true, false}, {"_MG_0007", true, false}, {"_mg_", true, true}, {"100canon", true, true}, {"xyz", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.search);
        EXPECT_EQ(matchesSearch(guessed, QString::fromUtf8(c.search)), c.findsGuessed);
        EXPECT_EQ(matchesSearch(plain, QString::fromUtf8(c.search)), c.findsPlain);
    }
    EXPECT_EQ(guessedNameBadge(guessed), QString::fromUtf8("추정"));
    EXPECT_TRUE(guessedNameExplanation(guessed).contains(QStringLiteral("_MG_0007.JPG")));
    EXPECT_TRUE(guessedNameBadge(plain).isEmpty());
    EXPECT_TRUE(guessedNameExplanation(plain).isEmpty());
}

TEST(Presentation, FileSizesUseDecimalUnitsAndSpellOutZero)
{
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // Units step by 1000, so 1,073,741,824 bytes is 1.07 GB. KB shows no decimals, MB one, GB and
    // TB two. Rounding can move a size up a unit: 999,600 would read as 1000 KB and becomes 1.0
    // MB.
    const Case cases[] = {
        {0, "0바이트"}, {1, "1바이트"}, {999, "999바이트"}, {1000, "1 KB"}, {15'400, "15 KB"}, {999'600, "1.0 MB"},
        {1'500'000, "1.5 MB"}, {1'073'741'824, "1.07 GB"}, {2'000'000'000'000, "2.00 TB"},
    };
    // Fixes the default locale to C, so text formatted with it has a decimal point whatever the
    // machine's language settings.
    QLocale::setDefault(QLocale::c());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(fileSizeText(c.bytes), QString::fromUtf8(c.text));
    }
    // A negative size must read as zero, not as the huge number -5 becomes when converted to
    // unsigned.
    EXPECT_EQ(fileSizeText(std::int64_t(-5)), QString::fromUtf8("0바이트"));
}

} // namespace
} // namespace quorvik
