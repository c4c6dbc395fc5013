// The host's one road into the engine's scan and save: runs a scan through
// the C interface, decodes its listing, keeps the engine session for saving,
// and frees it exactly once, with the last holder.
#pragma once

#include "Outcome.h"
#include "FoundItem.h"

#include <QList>
#include <QString>
#include <QTimeZone>

#include <functional>
#include <memory>
#include <mutex>

struct QvSession;

namespace quorvik {
// Frees an engine session (qv_session_free) when its owner lets it go.
struct EngineSessionFree {
    void operator()(QvSession* session) const;
};
using EngineSession = std::unique_ptr<QvSession, EngineSessionFree>;
} // namespace quorvik
struct QvScanControl;

namespace quorvik {

// The hold on one running scan, for any thread: what it found so far, and
// pause, resume and cancel. One per scan; it outlives the scan.
class ScanControl {
public:
    ScanControl();
    ~ScanControl();
    ScanControl(const ScanControl&) = delete;
    ScanControl& operator=(const ScanControl&) = delete;

    // The scanning thread stops before its next read until resume or cancel.
    void pause();
    void resume();
    // Every further read fails; a paused scan is let go to end.
    void cancel();
    // What the scan handed out since the last call; a batch the host
    // cannot read is dropped (the finished listing still has its files).
    FoundBatch takeFound();
    QvScanControl* handle() const { return m_handle; }

private:
    QvScanControl* const m_handle;
};

class ScanSession {
public:
    struct Failure {
        enum class Kind { engine, save, full, cancelled, sameDisk };
        Kind kind = Kind::engine;
        QString payload;

        static Failure engine(QString text) { return {Kind::engine, std::move(text)}; }
        static Failure save(QString text) { return {Kind::save, std::move(text)}; }
        // The destination has no room (or quota) left: nothing more can be saved there.
        static Failure full(QString text) { return {Kind::full, std::move(text)}; }
        static Failure cancelled() { return {Kind::cancelled, {}}; }
        // Saving would write onto the disk being recovered; a reason of its own
        // replaces the usual text.
        static Failure sameDisk(QString reason = {}) { return {Kind::sameDisk, std::move(reason)}; }
        QString errorDescription() const;
        bool operator==(const Failure&) const = default;
    };

    // Called on the scanning thread with (done, total); false cancels.
    using ProgressHandler = std::function<bool(std::uint64_t done, std::uint64_t total)>;

    // Blocks for the whole scan. fd stays the caller's: the engine keeps its
    // own duplicate, so fd may be closed as soon as this returns.
    // A control, when given, streams what is found and can hold the scan.
    static Outcome<std::shared_ptr<ScanSession>, Failure> scan(int fd, const QString& sourceDisk, ProgressHandler progress,
                                                                ScanControl* control = nullptr);

    // Copies one item below folder and stamps it with its recorded time;
    // answers the path written. Saves on one session run one at a time.
    Outcome<QString, Failure> save(const FoundItem& item, const QString& folder);

    // Up to `length` bytes of the item's content from `offset` on, read
    // into memory (nothing is written); shorter only at the end of the file.
    Outcome<QByteArray, Failure> read(const FoundItem& item, qint64 offset, qint64 length);

    // Saves the items one by one, calling step after each; stops at the
    // first item that finds the destination full, counting the rest as not
    // saved.
    struct SaveSummary saveAll(const QList<FoundItem>& items, const QString& folder,
                               const std::function<void(int done)>& step = {});

    const QString& sourceDisk() const { return m_sourceDisk; }
    const QList<FoundItem>& items() const { return m_items; }
    // How many volumes the engine read only in part, carving the rest.
    qsizetype degradedVolumes() const { return m_degradedVolumes; }
    // Bytes the disk would not give during the scan.
    std::uint64_t unreadableBytes() const { return m_unreadableBytes; }

    ScanSession(const ScanSession&) = delete;
    ScanSession& operator=(const ScanSession&) = delete;
    ~ScanSession();

private:
    ScanSession(QString sourceDisk, QList<FoundItem> items, EngineSession session, qsizetype degradedVolumes);
    const QString m_sourceDisk;
    const QList<FoundItem> m_items;
    const qsizetype m_degradedVolumes;
    const EngineSession m_session;
    std::uint64_t m_unreadableBytes = 0;
    // The zone that recorded times without an offset of their own are read
    // in, looked up once: looking it up again for every saved file cost
    // more than writing a small file.
    const QTimeZone m_zone;
    std::mutex m_lock;
};

// A bulk save's outcome: the copies written, and each failed item with its reason.
struct SaveSummary {
    QList<QString> saved;
    QList<std::pair<FoundItem, QString>> failed;
    // The save stopped because the destination was full; `notTried` items
    // after that were not attempted.
    bool destinationFull = false;
    qsizetype notTried = 0;
};

} // namespace quorvik
