// What the host knows about a disk before opening it: the whole disk with its
// volumes, as the inventory describes them.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace quorvik {

enum class Connection { builtIn, usb, thunderbolt, sdCard, diskImage, other };
enum class MediumKind { solidState, rotational, unknown };
enum class FileSystemKind { exfat, fat32, fat16, ntfs, apfs, hfs, other, none };

// The raw value of each case is its name; that is also its JSON form.
QString jsonName(Connection connection);
QString jsonName(MediumKind medium);
QString jsonName(FileSystemKind kind);

// The texts shown to users.
QString label(Connection connection);
QString label(FileSystemKind kind);

struct VolumeFacts {
    QString kernelName;
    std::optional<QString> name;
    FileSystemKind kind = FileSystemKind::none;
    bool isEncrypted = false;
    std::optional<QString> mountPath;

    bool operator==(const VolumeFacts&) const = default;
    QJsonObject toJson() const;
};

struct DiskFacts {
    QString kernelName;
    QString displayName;
    std::int64_t size = 0;
    bool isInternal = false;
    Connection connection = Connection::other;
    MediumKind medium = MediumKind::unknown;
    QList<VolumeFacts> volumes;

    bool operator==(const DiskFacts&) const = default;
    QJsonObject toJson() const;
};

} // namespace quorvik
