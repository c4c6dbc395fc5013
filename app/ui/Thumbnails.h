// Small pictures of found photos for the results grid. Each is made from
// the item's preview copy on a pool thread, never on the window's, and kept
// in a cache of bounded size.
#pragma once

#include "FoundItem.h"
#include "ScanModel.h"

#include <QCache>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QSet>

#include <functional>
#include <optional>

namespace quorvik {

class Thumbnails : public QObject {
    Q_OBJECT

public:
    // The longer side of a thumbnail, in pixels.
    static constexpr int side = 128;
    // Thumbnails kept; older ones are made again when scrolled back to.
    static constexpr int cacheLimit = 600;
    // Copies asked for and pictures being scaled at one time.
    static constexpr int pendingLimit = 16;

    using Fetch = std::function<void(const FoundItem& item, QObject* context, ScanModel::PreviewDone done)>;
    explicit Thumbnails(Fetch fetch, QObject* parent = nullptr);

    // The thumbnail when it is made; otherwise starts making it (when not
    // too many are under way) and answers nothing. `ready` tells when.
    std::optional<QPixmap> get(const FoundItem& item);
    // Forgets everything: the items of a new scan reuse the old indices.
    void clear();

    // A picture scaled to fit `side`, turned upright; null when unreadable.
    static QImage make(const QString& path);

signals:
    void ready(qint64 index);

private:
    void finish(quint64 generation, qint64 index, const QImage& image);

    Fetch m_fetch;
    QCache<qint64, QPixmap> m_cache;
    QSet<qint64> m_pending;
    QSet<qint64> m_failed;
    quint64 m_generation = 0;
};

} // namespace quorvik
