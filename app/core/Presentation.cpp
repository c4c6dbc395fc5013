/*
 * Turns a found item and its enum values into the text, icon names and search answers a user sees.
 * The item's path is the starting point: it is split at its slashes, the last piece gives the
 * name, the name gives the extension, and the extension looks up the category, while the pieces
 * before the last become the readable folder. Labels, explanations and notes pass through
 * localized(); JSON names and icon names stay fixed whatever the language. Only constant tables
 * outlive a call, so the functions may be called in any order.
 */
#include "Presentation.h"

#include "Localization.h"

#include <QHash>
#include <QLocale>

namespace quorvik {

namespace {

// Empty parts are dropped, so "/DCIM//a.jpg" gives DCIM and a.jpg, and "/" or an empty path gives
// an empty list that callers must check before taking first() or last().
QStringList pieces(const QString& path) { return path.split(QLatin1Char('/'), Qt::SkipEmptyParts); }

} // namespace

const QList<FileCategory>& allCategories()
{
    // Written out by hand: a new enumerator appears here only when added. The list lives until the
    // program ends, so the returned reference stays good.
    static const QList<FileCategory> all{FileCategory::photo, FileCategory::video, FileCategory::document, FileCategory::other};
    return all;
}

QString jsonName(FileCategory category)
{
    switch (category) {
    case FileCategory::photo: return QStringLiteral("photo");
    case FileCategory::video: return QStringLiteral("video");
    case FileCategory::document: return QStringLiteral("document");
    // The last enumerator leaves the switch for the final return, which also answers a value
    // outside the enum. With no default label, a compiler can warn when a new enumerator is not
    // handled. The other switches here follow the same pattern.
    case FileCategory::other: break;
    }
    return QStringLiteral("other");
}

QString label(FileCategory category)
{
    switch (category) {
    case FileCategory::photo: return localized("사진");
    case FileCategory::video: return localized("영상");
    case FileCategory::document: return localized("문서");
    case FileCategory::other: break;
    }
    return localized("기타");
}

QString symbol(FileCategory category)
{
    switch (category) {
    case FileCategory::photo: return QStringLiteral("image-x-generic-symbolic");
    case FileCategory::video: return QStringLiteral("video-x-generic-symbolic");
    case FileCategory::document: return QStringLiteral("x-office-document-symbolic");
    case FileCategory::other: break;
    }
    return QStringLiteral("text-x-generic-symbolic");
}

FileCategory categoryOf(const QString& extension)
{
    // Filled once, on the first call. Keys must be lower case because the lookup lowers the
    // extension first: "JPG" finds photo, while an unknown or empty extension falls to other.
    static const QHash<QString, FileCategory> table = [] {
        QHash<QString, FileCategory> t;
        for (const char* e : {"jpg", "jpeg", "png", "gif", "heic", "heif", "avif", "tif", "tiff", "bmp", "webp", "cr2", "cr3", "nef", "arw",
                              "dng", "raf", "orf", "rw2", "mrw"})
            t.insert(QString::fromLatin1(e), FileCategory::photo);
        for (const char* e : {"mp4", "mov", "m4v", "avi", "mkv", "mts", "3gp", "insv", "webm", "m2ts", "m2t", "mpg", "mpeg", "vob", "ogv"})
            t.insert(QString::fromLatin1(e), FileCategory::video);
        // Audio (mp3, wav, flac, ogg, opus, m4a), archives and databases stay under "기타".
        for (const char* e : {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "hwp", "hwpx", "txt", "rtf", "pages", "numbers", "key",
                              "odt", "ods", "odp", "epub", "csv", "md"})
            t.insert(QString::fromLatin1(e), FileCategory::document);
        return t;
    }();
    return table.value(extension.toLower(), FileCategory::other);
}

QString name(const FoundItem& item)
{
    const QStringList parts = pieces(item.path);
    // A path without pieces, such as "/", comes back unchanged.
    return parts.isEmpty() ? item.path : parts.last();
}

QString fileExtension(const FoundItem& item)
{
    const QString fileName = name(item);
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    // A dot at position 0 starts a hidden name, not an extension: ".nomedia" has none, and neither
    // has a name without a dot (-1). "a.tar.gz" gives "gz".
    return dot > 0 ? fileName.mid(dot + 1) : QString();
}

FileCategory category(const FoundItem& item) { return categoryOf(fileExtension(item)); }

QString displayFolder(const FoundItem& item)
{
    QStringList folders = pieces(item.path);
    if (!folders.isEmpty()) folders.removeLast();
    if (folders.isEmpty()) return localized("(맨 위)");
    // The engine's synthetic folders: carved files have no place, lost
    // folders are named by where their records were found.
    if (folders.first() == QLatin1String("_carved")) return localized("(원래 위치 모름)");
    // A file whose record kept its data but lost every name.
    if (folders.first() == QLatin1String("_unnamed")) {
        QStringList shown{localized("(이름을 잃은 파일)")};
        shown += folders.mid(1);
        return shown.join(QLatin1Char('/'));
    }
    // Needs a folder below "_orphan": "_orphan/cluster-120/a/b.jpg" reads as lost folder 120, then
    // "/a". A file directly in "_orphan" has only one folder left here and keeps that name as it
    // is.
    if (folders.first() == QLatin1String("_orphan") && folders.size() >= 2) {
        QString lost = folders[1];
        lost.remove(QStringLiteral("cluster-"));
        lost.remove(QStringLiteral("record-"));
        QStringList shown{localized("이름을 잃은 폴더 %1").arg(lost)};
        shown += folders.mid(2);
        return shown.join(QLatin1Char('/'));
    }
    return folders.join(QLatin1Char('/'));
}

QString label(FoundOrigin origin)
{
    switch (origin) {
    // Read after the column's title, "찾은 방법": where the file was found.
    case FoundOrigin::deleted: return localized("삭제 기록에서");
    case FoundOrigin::orphaned: return localized("남은 기록에서");
    case FoundOrigin::carved: break;
    }
    return localized("파일 내용에서");
}

QString originLabel(const FoundItem& item)
{
    // The lost volume is tested first because it overrides the origin.
    return item.lostVolume ? localized("사라진 파티션의 파일") : label(item.origin);
}

QString originExplanation(const FoundItem& item)
{
    if (!item.lostVolume) return {};
    return localized("파티션 표에서 사라진 볼륨을 찾았습니다. 지워지지 않았던 파일도 이름과 폴더 그대로 되찾습니다.");
}

QString guessedNameBadge(const FoundItem& item)
{
    return item.foundName.isEmpty() ? QString() : localized("추정");
}

QString guessedNameExplanation(const FoundItem& item)
{
    if (item.foundName.isEmpty()) return {};
    return localized("지울 때 지워진 첫 글자를 같은 폴더의 다른 파일 이름과 카메라의 이름 규칙으로 추정했습니다. 디스크에 남은 이름: %1").arg(item.foundName);
}

bool matchesSearch(const FoundItem& item, const QString& text)
{
    // The whole path is searched, so a folder's name finds the files below it. Empty text matches
    // every item.
    return text.isEmpty() || item.path.contains(text, Qt::CaseInsensitive)
        || (!item.foundName.isEmpty() && item.foundName.contains(text, Qt::CaseInsensitive));
}

QString label(FoundQuality quality)
{
    switch (quality) {
    case FoundQuality::good: return localized("양호");
    case FoundQuality::uncertain: return localized("불확실");
    case FoundQuality::damaged: return localized("손상");
    case FoundQuality::overwritten: break;
    }
    return localized("덮어써짐");
}

QString explanation(FoundQuality quality)
{
    switch (quality) {
    case FoundQuality::good: return localized("파일이 있던 자리가 그대로 남아 있습니다.");
    case FoundQuality::uncertain: return localized("파일의 위치를 추정했습니다. 내용이 다를 수 있습니다.");
    case FoundQuality::damaged: return localized("내용이 파일 형식에 맞지 않습니다. 열리지 않을 수 있습니다.");
    case FoundQuality::overwritten: break;
    }
    return localized("파일이 있던 자리를 다른 파일이 차지했습니다.");
}

QString fileSizeText(std::uint64_t bytes)
{
    if (bytes < 1000) return localized("%1바이트").arg(QString::number(bytes));
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = double(bytes);
    int unit = -1;
    // The limit is 999.5, not 1000, so that rounding never shows "1000 KB": 999,499 bytes read 999
    // KB, while 999,500 move on to 1.0 MB. At least 1000 bytes arrive here, so the loop runs once
    // or more and unit is a valid index; the bound of 5 stops at EB.
    while (value >= 999.5 && unit < 5) {
        value /= 1000;
        ++unit;
    }
    // Fewer digits for small units: 15 KB, 1.5 MB, 1.07 GB.
    const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    return QLocale().toString(value, 'f', decimals) + QLatin1Char(' ') + QString::fromLatin1(units[unit]);
}

QString degradedNote(qsizetype volumes)
{
    return localized("볼륨 %1개는 기록이 지나치게 많거나 손상되어 끝까지 읽지 못했습니다. 나머지는 파일 내용으로 찾았습니다.").arg(QString::number(volumes));
}

QString lostVolumeNote(qsizetype files)
{
    return localized("사라진 파티션에서 찾은 파일: %1개").arg(QString::number(files));
}

QString unreadableNote(std::uint64_t bytes)
{
    return localized("스캔하는 동안 디스크에서 %1를 읽지 못했습니다. 고장 나고 있는 디스크일 수 있습니다. "
                     "먼저 디스크 이미지를 만든 뒤 그 이미지를 스캔하세요.").arg(fileSizeText(bytes));
}

// A negative count reads as zero; cast directly, -1 would wrap to about 18.45 EB. The cast also
// picks the unsigned overload, without which this would call itself.
QString fileSizeText(std::int64_t bytes) { return fileSizeText(std::uint64_t(bytes < 0 ? 0 : bytes)); }

} // namespace quorvik
