// The host's records of found files, decoded strictly from the engine's
// listing document.
#pragma once

#include "Outcome.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <cstdint>
#include <optional>

namespace quorvik {

enum class FoundOrigin { deleted, orphaned, carved };
// Ordered for sorting by quality: rank() is the position.
enum class FoundQuality { good, uncertain, damaged, overwritten };

QString jsonName(FoundOrigin origin);
QString jsonName(FoundQuality quality);
int rank(FoundQuality quality);

struct StoredTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::optional<int> utcOffsetMinutes;  // positive east of Greenwich

    // The moment these wall-clock fields name: in their own UTC offset when
    // one is stored, else in fallback. Nothing for an impossible date.
    std::optional<QDateTime> date(const QTimeZone& fallback) const;

    bool operator==(const StoredTime&) const = default;
    QJsonObject toJson() const;
};

struct FoundItem {
    qint64 index = 0;
    QString path;
    qint64 size = 0;
    FoundOrigin origin = FoundOrigin::deleted;
    FoundQuality quality = FoundQuality::good;
    std::optional<StoredTime> modified;
    // Still in use on a volume that no partition table names any more.
    bool lostVolume = false;
    // The name as found on disk when the name in path holds a guessed first
    // letter (a deleted short name's); empty otherwise.
    QString foundName;

    bool operator==(const FoundItem&) const = default;
    QJsonObject toJson() const;
};

// The listing document as it came from the engine.
struct ScanListing {
    bool ok = false;
    std::optional<bool> cancelled;
    std::optional<QList<FoundItem>> files;
    std::optional<QString> error;
    // Volumes the engine read only in part (its limits, or memory) and
    // carved for the rest: the reason of each.
    QStringList degraded;
    // Bytes of reads the disk failed during the scan.
    std::uint64_t unreadableBytes = 0;

    bool operator==(const ScanListing&) const = default;
};

// What the strict decoder objects to, and where.
struct DecodeError {
    QString message;
};

// Strict: a missing required key, a wrong type or an unknown origin or
// quality string fails the whole document, with a message saying where.
Outcome<ScanListing, DecodeError> decodeListing(const QByteArray& json);

// What a running scan handed out since it was last asked
// ({"ok":true,"named":[...],"files":[...]}): early names, and final items
// whose index counts streamed items, not positions in the finished listing.
struct FoundBatch {
    QList<FoundItem> named;
    QList<FoundItem> files;
};
Outcome<FoundBatch, DecodeError> decodeFoundBatch(const QByteArray& json);

// The save answer: {"ok":true,"path":...} or {"ok":false,"error":...}.
struct SaveAnswer {
    bool ok = false;
    std::optional<QString> path;
    std::optional<QString> error;
};
Outcome<SaveAnswer, DecodeError> decodeSaveAnswer(const QByteArray& json);

} // namespace quorvik
