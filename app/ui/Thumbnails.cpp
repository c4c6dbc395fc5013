#include "Thumbnails.h"

#include <QCoreApplication>
#include <QImageReader>
#include <QPointer>
#include <QThreadPool>

namespace quorvik {

namespace {

// A thumbnail is not worth decoding a picture larger than this.
constexpr qint64 thumbnailSourcePixelLimit = qint64(16384) * 16384;

} // namespace

Thumbnails::Thumbnails(Fetch fetch, QObject* parent) : QObject(parent), m_fetch(std::move(fetch)), m_cache(cacheLimit) {}

QImage Thumbnails::make(const QString& path)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize stored = reader.size();
    if (stored.isValid()) {
        if (qint64(stored.width()) * stored.height() > thumbnailSourcePixelLimit) return {};
        // Formats that can decode at a smaller size (JPEG) do so here.
        if (stored.width() > side || stored.height() > side) reader.setScaledSize(stored.scaled(side, side, Qt::KeepAspectRatio));
    }
    QImage image = reader.read();
    if (image.isNull()) return {};
    if (image.width() > side || image.height() > side) image = image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

std::optional<QPixmap> Thumbnails::get(const FoundItem& item)
{
    if (const QPixmap* known = m_cache.object(item.index)) return *known;
    if (m_pending.contains(item.index) || m_failed.contains(item.index) || m_pending.size() >= pendingLimit || !m_fetch) return std::nullopt;
    m_pending.insert(item.index);
    const quint64 generation = m_generation;
    const qint64 index = item.index;
    m_fetch(item, this, [this, generation, index](std::optional<QString> path) {
        if (generation != m_generation) return;
        if (!path) return finish(generation, index, {});
        QPointer<Thumbnails> self(this);
        QThreadPool::globalInstance()->start([self, generation, index, path = *path] {
            const QImage image = make(path);
            // Posted to the application, which outlives the pool's work; the
            // pointer is looked at only on the window thread, where it dies.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, generation, index, image] {
                    if (self) self->finish(generation, index, image);
                },
                Qt::QueuedConnection);
        });
    });
    return std::nullopt;
}

void Thumbnails::finish(quint64 generation, qint64 index, const QImage& image)
{
    if (generation != m_generation) return;
    m_pending.remove(index);
    if (image.isNull()) m_failed.insert(index);
    else m_cache.insert(index, new QPixmap(QPixmap::fromImage(image)));
    emit ready(index);
}

void Thumbnails::clear()
{
    ++m_generation;
    m_cache.clear();
    m_pending.clear();
    m_failed.clear();
}

} // namespace quorvik
