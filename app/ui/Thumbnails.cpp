#include "Thumbnails.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QPointer>
#include <QThreadPool>

namespace quorvik {

namespace {

// A thumbnail is not worth decoding a picture larger than this.
constexpr qint64 thumbnailSourcePixelLimit = qint64(16384) * 16384;

QImage scaledFrom(QImageReader& reader)
{
    reader.setAutoTransform(true);
    const QSize stored = reader.size();
    if (stored.isValid()) {
        if (qint64(stored.width()) * stored.height() > thumbnailSourcePixelLimit) return {};
        // Formats that can decode at a smaller size (JPEG) do so here.
        if (stored.width() > Thumbnails::side || stored.height() > Thumbnails::side)
            reader.setScaledSize(stored.scaled(Thumbnails::side, Thumbnails::side, Qt::KeepAspectRatio));
    }
    QImage image = reader.read();
    if (image.isNull()) return {};
    if (image.width() > Thumbnails::side || image.height() > Thumbnails::side)
        image = image.scaled(Thumbnails::side, Thumbnails::side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

// The threads that read and scale, shared by every grid. Never destroyed:
// work under way holds only its own bytes and session, and closing a window
// never waits for a disk that is slow to answer.
QThreadPool& workerPool()
{
    static QThreadPool* const pool = [] {
        auto* made = new QThreadPool;
        made->setMaxThreadCount(Thumbnails::workers);
        return made;
    }();
    return *pool;
}

} // namespace

Thumbnails::Thumbnails(QObject* parent)
    : QObject(parent), m_stale(std::make_shared<std::atomic<bool>>(false)), m_cache(cacheLimit)
{
}

QImage Thumbnails::make(const QString& path)
{
    QImageReader reader(path);
    return scaledFrom(reader);
}

QImage Thumbnails::make(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return scaledFrom(reader);
}

void Thumbnails::setSource(std::shared_ptr<ScanSession> session)
{
    clear();
    m_session = std::move(session);
}

std::optional<QPixmap> Thumbnails::get(const FoundItem& item)
{
    if (const QPixmap* known = m_cache.object(item.index)) return *known;
    if (m_pending.contains(item.index) || m_failed.contains(item.index) || m_pending.size() >= pendingLimit) return std::nullopt;
    if (!m_session || item.size <= 0 || item.size > sourceByteLimit) {
        m_failed.insert(item.index);
        return std::nullopt;
    }
    m_pending.insert(item.index);
    const quint64 generation = m_generation;
    QPointer<Thumbnails> self(this);
    workerPool().start([self, generation, item, session = m_session, stale = m_stale] {
        if (stale->load()) return;
        const auto bytes = session->read(item, 0, item.size);
        const QImage image = bytes.has_value() ? make(*bytes) : QImage();
        // Posted to the application, which outlives the pool's work; the
        // pointer is looked at only on the window thread, where it dies.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, generation, index = item.index, image] {
                if (self) self->finish(generation, index, image);
            },
            Qt::QueuedConnection);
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
    m_stale->store(true);
    m_stale = std::make_shared<std::atomic<bool>>(false);
    m_cache.clear();
    m_pending.clear();
    m_failed.clear();
}

} // namespace quorvik
