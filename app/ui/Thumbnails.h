// Small pictures of found photos for the results grid. Each is made from
// the photo's bytes, read into memory through the scan's session and scaled
// on a thread of its own, never the window's; nothing is written to disk.
// They are kept in a cache of bounded size.
#pragma once

#include "FoundItem.h"
#include "ScanSession.h"

#include <QCache>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QSet>

#include <atomic>
#include <memory>
#include <optional>

namespace quorvik {

class Thumbnails : public QObject {
    Q_OBJECT

public:
    // The longer side of a thumbnail, in pixels.
    static constexpr int side = 128;
    // Thumbnails kept; older ones are made again when scrolled back to.
    static constexpr int cacheLimit = 600;
    // Pictures asked for and not yet made, at one time.
    static constexpr int pendingLimit = 16;
    // Photos larger than this get no thumbnail: their bytes are held in
    // memory while they are scaled.
    static constexpr qint64 sourceByteLimit = qint64(64) << 20;
    // Pictures read and scaled at once, which bounds the memory held.
    static constexpr int workers = 2;

    explicit Thumbnails(QObject* parent = nullptr);

    // Where the photos' bytes come from; a new source forgets everything,
    // as the items of a new scan reuse the old indices.
    void setSource(std::shared_ptr<ScanSession> session);
    // The thumbnail when it is made; otherwise starts making it (when not
    // too many are under way) and answers nothing. `ready` tells when.
    std::optional<QPixmap> get(const FoundItem& item);
    void clear();
    // Whether pictures are being read or scaled.
    bool isBusy() const { return !m_pending.isEmpty(); }

    // A picture scaled to fit `side`, turned upright; null when unreadable.
    static QImage make(const QString& path);
    static QImage make(const QByteArray& bytes);

signals:
    void ready(qint64 index);

private:
    void finish(quint64 generation, qint64 index, const QImage& image);

    std::shared_ptr<ScanSession> m_session;
    // Set when what was asked for is no longer wanted: work not yet begun is skipped.
    std::shared_ptr<std::atomic<bool>> m_stale;
    QCache<qint64, QPixmap> m_cache;
    QSet<qint64> m_pending;
    QSet<qint64> m_failed;
    quint64 m_generation = 0;
};

} // namespace quorvik
