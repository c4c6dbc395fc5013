/*
 * Gives the disk enums two separate sets of words and writes disk facts as nested JSON, each
 * volume becoming an object inside its disk's object. The JSON words are fixed, while the labels
 * pass through localization and may change with the language, so labels must not be stored or
 * compared as data.
 */
#include "DiskFacts.h"

#include "Localization.h"

#include <QJsonArray>

namespace quorvik {

// Changing a word here changes the written format for whoever reads it.
QString jsonName(Connection connection)
{
    switch (connection) {
    case Connection::builtIn: return QStringLiteral("builtIn");
    case Connection::usb: return QStringLiteral("usb");
    case Connection::thunderbolt: return QStringLiteral("thunderbolt");
    case Connection::sdCard: return QStringLiteral("sdCard");
    case Connection::diskImage: return QStringLiteral("diskImage");
    case Connection::other: break;
    }
    return QStringLiteral("other");
}

QString jsonName(MediumKind medium)
{
    switch (medium) {
    case MediumKind::solidState: return QStringLiteral("solidState");
    case MediumKind::rotational: return QStringLiteral("rotational");
    case MediumKind::unknown: break;
    }
    return QStringLiteral("unknown");
}

// `other` and `none` stay distinct: a format that was not recognized, and no format at all.
QString jsonName(FileSystemKind kind)
{
    switch (kind) {
    case FileSystemKind::exfat: return QStringLiteral("exfat");
    case FileSystemKind::fat32: return QStringLiteral("fat32");
    case FileSystemKind::fat16: return QStringLiteral("fat16");
    case FileSystemKind::ntfs: return QStringLiteral("ntfs");
    case FileSystemKind::apfs: return QStringLiteral("apfs");
    case FileSystemKind::hfs: return QStringLiteral("hfs");
    case FileSystemKind::other: return QStringLiteral("other");
    case FileSystemKind::none: break;
    }
    return QStringLiteral("none");
}

QString label(Connection connection)
{
    switch (connection) {
    case Connection::builtIn: return localized("내장");
    case Connection::usb: return localized("USB");
    case Connection::thunderbolt: return localized("Thunderbolt");
    case Connection::sdCard: return localized("SD 카드");
    case Connection::diskImage: return localized("디스크 이미지");
    case Connection::other: break;
    }
    return localized("기타");
}

// diagnose() puts these texts into its reasons and merges equal ones, so two kinds given the same
// label would appear as one.
QString label(FileSystemKind kind)
{
    switch (kind) {
    case FileSystemKind::exfat: return localized("exFAT");
    case FileSystemKind::fat32: return localized("FAT32");
    case FileSystemKind::fat16: return localized("FAT16");
    case FileSystemKind::ntfs: return localized("NTFS");
    case FileSystemKind::apfs: return localized("APFS");
    case FileSystemKind::hfs: return localized("Mac OS 확장(HFS+)");
    case FileSystemKind::other: return localized("알 수 없는 형식");
    case FileSystemKind::none: break;
    }
    return localized("형식 없음");
}

QJsonObject VolumeFacts::toJson() const
{
    // The key stays "bsdName" although the field is called kernelName; renaming the field must not
    // change the key.
    QJsonObject object{
        {QStringLiteral("bsdName"), kernelName},
        {QStringLiteral("kind"), jsonName(kind)},
        {QStringLiteral("isEncrypted"), isEncrypted},
    };
    // An absent name leaves the key out instead of writing null, while a name that is present but
    // empty is still written as an empty string. The mount path works the same way.
    if (name)
        object.insert(QStringLiteral("name"), *name);
    if (mountPath)
        object.insert(QStringLiteral("mountPath"), *mountPath);
    return object;
}

QJsonObject DiskFacts::toJson() const
{
    // The volumes keep their order, and a disk without any gets an empty array rather than a
    // missing key.
    QJsonArray volumeArray;
    for (const VolumeFacts& volume : volumes)
        volumeArray.append(volume.toJson());
    // The size is cast to qint64 because std::int64_t is `long` on some platforms, which matches
    // no QJsonValue constructor exactly and makes the call ambiguous.
    return QJsonObject{
        {QStringLiteral("bsdName"), kernelName},
        {QStringLiteral("displayName"), displayName},
        {QStringLiteral("size"), qint64(size)},
        {QStringLiteral("isInternal"), isInternal},
        {QStringLiteral("connection"), jsonName(connection)},
        {QStringLiteral("medium"), jsonName(medium)},
        {QStringLiteral("volumes"), volumeArray},
    };
}

} // namespace quorvik
