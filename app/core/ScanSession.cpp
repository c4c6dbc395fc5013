#include "ScanSession.h"

#include "Localization.h"

#include "qv_engine.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace quorvik {

namespace {

// One per scan call; its address is the context the engine hands back.
struct ProgressBox {
    ScanSession::ProgressHandler handler;
};

bool bridgeCallback(void* context, std::uint64_t done, std::uint64_t total)
{
    if (context == nullptr) return true;
    const auto* box = static_cast<const ProgressBox*>(context);
    return box->handler ? box->handler(done, total) : true;
}

// Engine strings are UTF-8; anything malformed is repaired, never rejected.
// A listing is megabytes long and nearly always well formed, so it is read
// where the engine put it, and copied through UTF-16 only when the check
// fails. The string is freed once decoded.
template <class Decode>
auto decodeEngineString(char* text, Decode decode)
{
    const QByteArray bytes = QByteArray::fromRawData(text, static_cast<qsizetype>(std::strlen(text)));
    auto decoded = QByteArrayView(bytes).isValidUtf8() ? decode(bytes) : decode(QString::fromUtf8(bytes).toUtf8());
    qv_string_free(text);
    return decoded;
}

} // namespace

QString ScanSession::Failure::errorDescription() const
{
    switch (kind) {
    case Kind::engine: return localized("스캔 중 오류가 났습니다: %1").arg(payload);
    case Kind::save: return localized("저장하지 못했습니다: %1").arg(payload);
    case Kind::full: return localized("저장할 디스크에 남은 공간이 없습니다: %1").arg(payload);
    case Kind::cancelled: return localized("스캔을 취소했습니다.");
    case Kind::sameDisk:
        if (!payload.isEmpty()) return payload;
        break;
    }
    return localized("스캔한 디스크에는 저장할 수 없습니다. 되찾으려는 데이터를 덮어쓸 수 있습니다. 다른 디스크의 폴더를 고르세요.");
}

ScanControl::ScanControl() : m_handle(qv_control_new()) {}

ScanControl::~ScanControl() { qv_control_free(m_handle); }

void ScanControl::pause() { qv_control_pause(m_handle); }

void ScanControl::resume() { qv_control_resume(m_handle); }

void ScanControl::cancel() { qv_control_cancel(m_handle); }

FoundBatch ScanControl::takeFound()
{
    char* document = qv_control_take_found(m_handle);
    if (document == nullptr) return {};
    auto batch = decodeEngineString(document, decodeFoundBatch);
    return batch.has_value() ? std::move(*batch) : FoundBatch{};
}

void EngineSessionFree::operator()(QvSession* session) const { qv_session_free(session); }

ScanSession::ScanSession(QString sourceDisk, QList<FoundItem> items, EngineSession session, qsizetype degradedVolumes)
    : m_sourceDisk(std::move(sourceDisk)), m_items(std::move(items)), m_degradedVolumes(degradedVolumes), m_session(std::move(session)),
      m_zone(QTimeZone::systemTimeZone()) {}

ScanSession::~ScanSession() = default;

Outcome<std::shared_ptr<ScanSession>, ScanSession::Failure> ScanSession::scan(int fd, const QString& sourceDisk,
                                                                                ProgressHandler progress, ScanControl* control)
{
    ProgressBox box{std::move(progress)};
    EngineSession session{qv_scan_fd_controlled(fd, bridgeCallback, &box, control == nullptr ? nullptr : control->handle())};
    if (!session) return Failure::engine(QStringLiteral("no session"));
    char* document = qv_session_files(session.get());
    if (document == nullptr) return Failure::engine(QStringLiteral("no answer"));
    const auto listing = decodeEngineString(document, decodeListing);
    // A listing the host cannot read is reported as the engine's trouble,
    // with the decoder's own words.
    if (!listing.has_value()) return Failure::engine(listing.error().message);
    if (!listing->ok) return Failure::engine(listing->error.value_or(QStringLiteral("unknown")));
    if (listing->cancelled.value_or(false)) return Failure::cancelled();
    std::shared_ptr<ScanSession> made(
        new ScanSession(sourceDisk, listing->files.value_or(QList<FoundItem>{}), std::move(session), listing->degraded.size()));
    made->m_unreadableBytes = listing->unreadableBytes;
    return made;
}

Outcome<QString, ScanSession::Failure> ScanSession::save(const FoundItem& item, const QString& folder)
{
    const std::lock_guard<std::mutex> hold(m_lock);
    const QByteArray destination = folder.toUtf8();
    char* document = qv_session_save(m_session.get(), static_cast<std::uint64_t>(item.index), destination.constData());
    if (document == nullptr) return Failure::save(QStringLiteral("no answer"));
    const auto answer = decodeEngineString(document, decodeSaveAnswer);
    if (!answer.has_value()) return Failure::save(answer.error().message);
    if (!answer->ok || !answer->path) {
        const QString reason = answer->error.value_or(QStringLiteral("unknown"));
        // The engine ends a system error's text with its number.
        for (const int full : {ENOSPC, EDQUOT}) {
            if (reason.endsWith(QStringLiteral("(os error %1)").arg(full))) return Failure::full(reason);
        }
        return Failure::save(reason);
    }

    if (item.modified) {
        if (const auto when = item.modified->date(m_zone)) {
            // Only the modification time changes. Set by path, it costs one
            // call rather than an open, a change and a close; a time that
            // cannot be set leaves the time of writing, and the copy is still good.
            const qint64 ms = when->toMSecsSinceEpoch();
            const qint64 seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
            const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>((ms - seconds * 1000) * 1000000)}};
            ::utimensat(AT_FDCWD, QFile::encodeName(*answer->path).constData(), times, AT_SYMLINK_NOFOLLOW);
        }
    }
    return *answer->path;
}

Outcome<QByteArray, ScanSession::Failure> ScanSession::read(const FoundItem& item, qint64 offset, qint64 length)
{
    if (offset < 0 || length < 0) return Failure::save(QStringLiteral("negative range"));
    // Made under the lock: readers waiting their turn hold no memory yet.
    const std::lock_guard<std::mutex> hold(m_lock);
    QByteArray bytes(qsizetype(std::min(length, std::max<qint64>(item.size, 0))), Qt::Uninitialized);
    const std::int64_t got = qv_session_read(m_session.get(), static_cast<std::uint64_t>(item.index), static_cast<std::uint64_t>(offset),
                                             reinterpret_cast<std::uint8_t*>(bytes.data()), static_cast<std::uint64_t>(bytes.size()));
    if (got < 0) return Failure::save(QStringLiteral("read failed"));
    bytes.truncate(qsizetype(got));
    return bytes;
}

SaveSummary ScanSession::saveAll(const QList<FoundItem>& items, const QString& folder, const std::function<void(int done)>& step)
{
    SaveSummary summary;
    for (qsizetype i = 0; i < items.size(); ++i) {
        const FoundItem& item = items[i];
        const auto written = save(item, folder);
        if (written.has_value()) {
            summary.saved.append(*written);
        } else {
            summary.failed.append({item, written.error().errorDescription()});
            if (written.error().kind == Failure::Kind::full) {
                summary.destinationFull = true;
                summary.notTried = items.size() - i - 1;
                break;
            }
        }
        if (step) step(int(i + 1));
    }
    return summary;
}

} // namespace quorvik
