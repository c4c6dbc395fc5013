// When a photo was taken, as its camera wrote it into the EXIF record
// (DateTimeOriginal), read from the first bytes of each found photo after
// the scan. Reading happens off the window's thread, one bounded read per
// photo, through the scan's own session: nothing is written anywhere.
#pragma once

#include "FoundItem.h"
#include "ScanSession.h"

#include <QByteArrayView>
#include <QHash>
#include <QObject>

#include <atomic>
#include <memory>
#include <optional>

namespace quorvik {

// The taken time in the head of a JPEG or TIFF-based photo (camera raw
// files included): DateTimeOriginal, with OffsetTimeOriginal when the camera
// wrote one. Nothing for another format, an unset or impossible date, or a
// record that does not fit in `head`.
std::optional<StoredTime> takenTime(QByteArrayView head);

class TakenTimes : public QObject {
    Q_OBJECT

public:
    // Bytes read from the start of each photo: the EXIF record of a JPEG
    // sits in its first segment, at most 64 KiB long, and a TIFF's first
    // directories come first.
    static constexpr qint64 headBytes = 64 * 1024;
    // Photos of one scan whose time is read; the rest show none.
    static constexpr qsizetype photoLimit = 200'000;

    explicit TakenTimes(QObject* parent = nullptr);
    ~TakenTimes() override;

    // Starts reading the photos among `items` from `session`, forgetting
    // what an earlier start read and stopping its reading.
    void start(std::shared_ptr<ScanSession> session, const QList<FoundItem>& items);
    void clear();

    std::optional<StoredTime> value(qint64 index) const;
    const QHash<qint64, StoredTime>& all() const { return m_times; }
    bool isReading() const { return m_reading; }

signals:
    // Some times arrived; `finished` follows the last of them.
    void changed();
    void finished();

private:
    void stopReading();

    QHash<qint64, StoredTime> m_times;
    std::shared_ptr<std::atomic<bool>> m_stop;
    quint64 m_generation = 0;
    bool m_reading = false;
};

} // namespace quorvik
