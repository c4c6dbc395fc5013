#include "DiskFacts.h"

#include <QCoreApplication>
#include <QJsonArray>

namespace quorvik {

QString rawValue(Connection connection)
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

QString rawValue(MediumKind medium)
{
    switch (medium) {
    case MediumKind::solidState: return QStringLiteral("solidState");
    case MediumKind::rotational: return QStringLiteral("rotational");
    case MediumKind::unknown: break;
    }
    return QStringLiteral("unknown");
}

QString rawValue(FileSystemKind kind)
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
    case Connection::builtIn: return QCoreApplication::translate("Connection", "내장");
    case Connection::usb: return QCoreApplication::translate("Connection", "USB");
    case Connection::thunderbolt: return QCoreApplication::translate("Connection", "Thunderbolt");
    case Connection::sdCard: return QCoreApplication::translate("Connection", "SD 카드");
    case Connection::diskImage: return QCoreApplication::translate("Connection", "디스크 이미지");
    case Connection::other: break;
    }
    return QCoreApplication::translate("Connection", "기타");
}

QString label(FileSystemKind kind)
{
    switch (kind) {
    case FileSystemKind::exfat: return QCoreApplication::translate("FileSystemKind", "exFAT");
    case FileSystemKind::fat32: return QCoreApplication::translate("FileSystemKind", "FAT32");
    case FileSystemKind::fat16: return QCoreApplication::translate("FileSystemKind", "FAT16");
    case FileSystemKind::ntfs: return QCoreApplication::translate("FileSystemKind", "NTFS");
    case FileSystemKind::apfs: return QCoreApplication::translate("FileSystemKind", "APFS");
    case FileSystemKind::hfs: return QCoreApplication::translate("FileSystemKind", "Mac OS 확장(HFS+)");
    case FileSystemKind::other: return QCoreApplication::translate("FileSystemKind", "알 수 없는 형식");
    case FileSystemKind::none: break;
    }
    return QCoreApplication::translate("FileSystemKind", "형식 없음");
}

QJsonObject VolumeFacts::toJson() const
{
    QJsonObject object{
        {QStringLiteral("bsdName"), bsdName},
        {QStringLiteral("kind"), rawValue(kind)},
        {QStringLiteral("isEncrypted"), isEncrypted},
    };
    if (name)
        object.insert(QStringLiteral("name"), *name);
    if (mountPath)
        object.insert(QStringLiteral("mountPath"), *mountPath);
    return object;
}

QJsonObject DiskFacts::toJson() const
{
    QJsonArray volumeArray;
    for (const VolumeFacts& volume : volumes)
        volumeArray.append(volume.toJson());
    return QJsonObject{
        {QStringLiteral("bsdName"), bsdName},
        {QStringLiteral("displayName"), displayName},
        {QStringLiteral("size"), qint64(size)},
        {QStringLiteral("isInternal"), isInternal},
        {QStringLiteral("connection"), rawValue(connection)},
        {QStringLiteral("medium"), rawValue(medium)},
        {QStringLiteral("volumes"), volumeArray},
    };
}

} // namespace quorvik
