// The observable state behind one disk's screens: runs a scan in the
// background, publishes its progress, then holds the found items and the
// engine session for previews and saving. Lives on the window's thread; the
// background work only posts back to it.
#pragma once

#include "DiskFacts.h"
#include "DiskServices.h"
#include "Outcome.h"
#include "FoundItem.h"
#include "ScanProgress.h"
#include "ScanSession.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace quorvik {

struct Phase {
    enum class Kind { idle, preparing, scanning, finished, failed };
    Kind kind = Kind::idle;
    ScanProgress progress;  // scanning only
    QString failure;        // failed only: the error's user-facing description

    static Phase idle() { return {}; }
    static Phase preparing() { return {Kind::preparing, {}, {}}; }
    static Phase scanning(ScanProgress p) { return {Kind::scanning, p, {}}; }
    static Phase finished() { return {Kind::finished, {}, {}}; }
    static Phase failed(QString text) { return {Kind::failed, {}, std::move(text)}; }
    bool isRunning() const { return kind == Kind::preparing || kind == Kind::scanning; }
    bool operator==(const Phase&) const = default;
};

struct SaveProgress {
    int done = 0;
    int total = 0;
    bool operator==(const SaveProgress&) const = default;
};

class ScanModel : public QObject {
    Q_OBJECT

public:
    // Items larger than this get no preview copy.
    static constexpr qint64 previewLimit = qint64(1) << 30;

    explicit ScanModel(std::shared_ptr<DiskServices> services, QObject* parent = nullptr);
    ~ScanModel() override;

    const Phase& phase() const { return m_phase; }
    const QList<FoundItem>& items() const { return m_items; }
    const std::optional<SaveProgress>& saving() const { return m_saving; }
    const std::optional<QDateTime>& started() const { return m_started; }
    int run() const { return m_run; }
    bool hasSession() const { return m_session != nullptr; }
    // The finished scan's session, for reads that write nothing (dates, thumbnails).
    std::shared_ptr<ScanSession> session() const { return m_session; }
    // Volumes the last scan read only in part (see ScanSession).
    qsizetype degradedVolumes() const { return m_session ? m_session->degradedVolumes() : 0; }
    std::uint64_t unreadableBytes() const { return m_session ? m_session->unreadableBytes() : 0; }

    // Items saved by this scan's saves, by index, and the folders each went to.
    const QSet<qint64>& savedItems() const { return m_savedItems; }
    // The items of `items` already saved into `folder`.
    QList<FoundItem> savedInto(const QList<FoundItem>& items, const QString& folder) const;
    // Items a user keeps: those whose content can be trusted, or may be.
    static bool isWorthSaving(const FoundItem& item);
    // Results the user would lose by leaving them: items worth saving not
    // saved anywhere yet, or a scan still running.
    bool hasUnsavedResults() const;
    QString previewRoot() const { return m_previewRoot; }

    // Returns at once; the scan shows itself through the signals. Ignored
    // while a scan is preparing or running.
    void start(const DiskFacts& disk);
    // The engine stops at its next read; the phase returns to idle.
    void requestCancel();
    // Holds a running scan before its next read, and lets it go on.
    void pause();
    void resume();
    bool isPaused() const { return m_paused; }

    // While a scan runs: the files it settled so far (their index counts
    // streamed files, not the finished listing's positions; they cannot be
    // saved before the scan ends), how many it has found in all, names
    // still unsettled included, and the latest names, newest last.
    const QList<FoundItem>& streamed() const { return m_streamed; }
    qint64 foundSoFar() const { return m_streamed.size() + m_unsettledNames; }
    const QStringList& latestNames() const { return m_latestNames; }
    // Drops the results, the session and the previews, back to idle; ignored
    // while a scan runs.
    void startOver();

    // Both answer on this thread, and only while this model and context (when
    // given) still exist.
    using PreviewDone = std::function<void(std::optional<QString> path)>;
    void previewURL(const FoundItem& item, QObject* context, PreviewDone done);
    using SaveDone = std::function<void(Outcome<SaveSummary, ScanSession::Failure>)>;
    void save(const QList<FoundItem>& items, const QString& folder, QObject* context, SaveDone done);

signals:
    void phaseChanged();
    void itemsChanged();
    void savingChanged();
    void startedChanged();
    void savedChanged();
    void foundChanged();
    void pausedChanged();

private:
    struct Meter;
    void setPhase(Phase phase);
    void setSaving(std::optional<SaveProgress> saving);
    void show(const ScanProgress& progress, int run);
    void discardPreviews();
    void addFound(FoundBatch batch, int run);
    void clearFound();
    void forgetSaved();
    void markSaved(const QList<FoundItem>& items, const QString& folder, const SaveSummary& summary);

    std::shared_ptr<DiskServices> m_services;
    Phase m_phase;
    QList<FoundItem> m_items;
    std::optional<SaveProgress> m_saving;
    std::optional<QDateTime> m_started;
    std::shared_ptr<ScanSession> m_session;
    std::shared_ptr<std::atomic<bool>> m_cancelRequested;
    std::shared_ptr<ScanControl> m_control;
    bool m_paused = false;
    QList<FoundItem> m_streamed;
    qint64 m_unsettledNames = 0;
    QStringList m_latestNames;
    QHash<qint64, QString> m_previews;
    QSet<qint64> m_savedItems;
    QHash<QString, QSet<qint64>> m_savedByFolder;
    int m_run = 0;
    QString m_previewRoot;
};

} // namespace quorvik
