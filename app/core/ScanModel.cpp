#include "ScanModel.h"

#include "Localization.h"
#include "ScanRunner.h"
#include "SystemDiskServices.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QUuid>

#include <chrono>
#include <mutex>
#include <thread>

namespace quorvik {

namespace {

double uptime()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Background work reports back by posting to the window's thread; there it
// finds out whether the model it was for still exists.
void postToMainThread(std::function<void()> work)
{
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

// Scans, previews and saves are not tied to the window: they run on their own
// thread and are never waited for, so closing the window never blocks on a
// disk that is slow to answer.
void runDetached(std::function<void()> work) { std::thread(std::move(work)).detach(); }

constexpr double publishInterval = 0.2;
// How often a running scan is asked for what it found, and how many of the
// latest names the progress screen keeps.
constexpr auto foundInterval = std::chrono::milliseconds(250);
constexpr qsizetype latestNamesKept = 6;

} // namespace

// The estimator and the time of the last publication, shared between the
// model and the scanning thread's progress handler.
struct ScanModel::Meter {
    std::mutex lock;
    ProgressEstimator estimator{30, 3};
    double published = 0;
};

ScanModel::ScanModel(std::shared_ptr<DiskServices> services, QObject* parent)
    : QObject(parent),
      m_services(std::move(services)),
      m_cancelRequested(std::make_shared<std::atomic<bool>>(false)),
      m_previewRoot(QDir::temp().filePath(QStringLiteral("QuorvikPreview-") + QUuid::createUuid().toString(QUuid::WithoutBraces)))
{
}

ScanModel::~ScanModel() { QDir(m_previewRoot).removeRecursively(); }

void ScanModel::setPhase(Phase phase)
{
    if (m_phase == phase) return;
    m_phase = std::move(phase);
    emit phaseChanged();
}

void ScanModel::setSaving(std::optional<SaveProgress> saving)
{
    if (m_saving == saving) return;
    m_saving = saving;
    emit savingChanged();
}

QList<FoundItem> ScanModel::savedInto(const QList<FoundItem>& items, const QString& folder) const
{
    const QSet<qint64> saved = m_savedByFolder.value(QDir::cleanPath(folder));
    QList<FoundItem> already;
    for (const FoundItem& item : items)
        if (saved.contains(item.index)) already << item;
    return already;
}

bool ScanModel::isWorthSaving(const FoundItem& item)
{
    return item.quality == FoundQuality::good || item.quality == FoundQuality::uncertain;
}

bool ScanModel::hasUnsavedResults() const
{
    if (m_phase.isRunning()) return true;
    return std::any_of(m_items.begin(), m_items.end(),
                       [this](const FoundItem& item) { return isWorthSaving(item) && !m_savedItems.contains(item.index); });
}

void ScanModel::forgetSaved()
{
    if (m_savedItems.isEmpty() && m_savedByFolder.isEmpty()) return;
    m_savedItems.clear();
    m_savedByFolder.clear();
    emit savedChanged();
}

void ScanModel::discardPreviews()
{
    m_previews.clear();
    QDir(m_previewRoot).removeRecursively();
}

void ScanModel::start(const DiskFacts& disk)
{
    if (m_phase.isRunning()) return;
    setPhase(Phase::preparing());
    const bool hadItems = !m_items.isEmpty();
    m_items.clear();
    m_session.reset();
    discardPreviews();
    forgetSaved();
    if (hadItems) emit itemsChanged();

    // A fresh flag per scan: a cancel meant for an earlier scan never reaches this one.
    m_cancelRequested = std::make_shared<std::atomic<bool>>(false);
    clearFound();
    auto control = std::make_shared<ScanControl>();
    m_control = control;
    if (m_paused) {
        m_paused = false;
        emit pausedChanged();
    }
    if (m_started) {
        m_started.reset();
        emit startedChanged();
    }
    const int run = ++m_run;
    auto meter = std::make_shared<Meter>();
    auto cancel = m_cancelRequested;
    QPointer<ScanModel> self(this);

    ScanSession::ProgressHandler handler = [self, meter, cancel, run](std::uint64_t done, std::uint64_t total) {
        const double now = uptime();
        std::optional<ScanProgress> publish;
        {
            const std::lock_guard guard(meter->lock);
            const ScanProgress progress = meter->estimator.record(done, total, now);
            if (now - meter->published >= publishInterval) {
                meter->published = now;
                publish = progress;
            }
        }
        if (publish) {
            postToMainThread([self, progress = *publish, run] {
                if (self) self->show(progress, run);
            });
        }
        return !cancel->load();
    };

    const QString kernelName = disk.kernelName;
    // A disk image file is already a copy: it is never unmounted.
    const bool unmount = !isDiskImageName(kernelName);
    auto services = m_services;
    // Asks the engine for what it found on a thread of its own, so that
    // decoding a volume's worth of files never holds the window. Taking and
    // posting happen under one lock, so batches reach the window in the
    // order taken, the last one before the scan's end.
    struct Feed {
        std::mutex lock;
        bool ended = false;
    };
    auto feed = std::make_shared<Feed>();
    const auto pass = [self, control, run] {
        FoundBatch batch = control->takeFound();
        if (batch.named.isEmpty() && batch.files.isEmpty()) return;
        postToMainThread([self, batch = std::move(batch), run]() mutable {
            if (self) self->addFound(std::move(batch), run);
        });
    };
    runDetached([feed, pass] {
        for (;;) {
            {
                const std::lock_guard hold(feed->lock);
                if (feed->ended) return;
                pass();
            }
            std::this_thread::sleep_for(foundInterval);
        }
    });
    runDetached([self, services, kernelName, unmount, handler = std::move(handler), run, control, feed, pass] {
        auto outcome = ScanRunner::run(*services, kernelName, unmount, handler, control.get());
        {
            const std::lock_guard hold(feed->lock);
            pass();
            feed->ended = true;
        }
        postToMainThread([self, outcome = std::move(outcome), run]() mutable {
            if (!self || run != self->m_run) return;
            if (outcome.has_value()) {
                self->m_session = *outcome;
                self->m_items = self->m_session->items();
                emit self->itemsChanged();
                self->setPhase(Phase::finished());
            } else if (outcome.error().cancelled) {
                self->setPhase(Phase::idle());
            } else {
                self->setPhase(Phase::failed(outcome.error().description));
            }
            // The finished listing takes the stream's place.
            self->clearFound();
            if (self->m_paused) {
                self->m_paused = false;
                emit self->pausedChanged();
            }
        });
    });
}

void ScanModel::show(const ScanProgress& progress, int run)
{
    if (run != m_run) return;
    if (m_phase.kind == Phase::Kind::scanning) {
        setPhase(Phase::scanning(progress));
    } else if (m_phase.kind == Phase::Kind::preparing) {
        // The clock includes the unmount and the consent dialog before the first report.
        m_started = QDateTime::currentDateTime().addMSecs(-qint64(progress.elapsed * 1000));
        emit startedChanged();
        setPhase(Phase::scanning(progress));
    }
}

void ScanModel::requestCancel()
{
    m_cancelRequested->store(true);
    if (m_control) m_control->cancel();
}

void ScanModel::pause()
{
    if (!m_phase.isRunning() || !m_control || m_paused) return;
    m_control->pause();
    m_paused = true;
    emit pausedChanged();
}

void ScanModel::resume()
{
    if (!m_paused) return;
    if (m_control) m_control->resume();
    m_paused = false;
    emit pausedChanged();
}

void ScanModel::addFound(FoundBatch batch, int run)
{
    if (run != m_run || !m_phase.isRunning()) return;
    // Names come from a volume's walk before its files settle; settled files
    // stand for every name heard so far.
    if (!batch.files.isEmpty()) m_unsettledNames = 0;
    m_unsettledNames += batch.named.size();
    for (const QList<FoundItem>* list : {&batch.named, &batch.files}) {
        for (qsizetype i = std::max<qsizetype>(0, list->size() - latestNamesKept); i < list->size(); ++i)
            m_latestNames.append((*list)[i].path);
    }
    if (m_latestNames.size() > latestNamesKept) m_latestNames.remove(0, m_latestNames.size() - latestNamesKept);
    m_streamed.append(std::move(batch.files));
    emit foundChanged();
}

void ScanModel::clearFound()
{
    if (m_streamed.isEmpty() && m_unsettledNames == 0 && m_latestNames.isEmpty()) return;
    m_streamed.clear();
    m_unsettledNames = 0;
    m_latestNames.clear();
    emit foundChanged();
}

void ScanModel::startOver()
{
    if (m_phase.isRunning()) return;
    m_session.reset();
    const bool hadItems = !m_items.isEmpty();
    m_items.clear();
    discardPreviews();
    forgetSaved();
    if (hadItems) emit itemsChanged();
    setPhase(Phase::idle());
}

void ScanModel::previewURL(const FoundItem& item, QObject* context, PreviewDone done)
{
    const QPointer<QObject> guard(context);
    const bool hasContext = context != nullptr;
    QPointer<ScanModel> self(this);
    auto answer = [self, guard, hasContext, done](std::optional<QString> path) {
        postToMainThread([self, guard, hasContext, done, path] {
            if (self && (!hasContext || guard)) done(path);
        });
    };
    if (const auto known = m_previews.constFind(item.index); known != m_previews.constEnd()) return answer(*known);
    if (!m_session || item.size > previewLimit) return answer(std::nullopt);

    auto session = m_session;
    const QString root = m_previewRoot;
    const qint64 index = item.index;
    runDetached([self, guard, hasContext, done, session, root, item, index] {
        QDir().mkpath(root);
        auto written = session->save(item, root);
        postToMainThread([self, guard, hasContext, done, session, written = std::move(written), index] {
            if (!self) return;
            std::optional<QString> path;
            // A preview made for a session that has since been replaced is not kept.
            if (self->m_session == session) {
                if (written.has_value()) {
                    self->m_previews.insert(index, *written);
                    path = *written;
                } else {
                    self->m_previews.remove(index);
                }
            }
            if (!hasContext || guard) done(path);
        });
    });
}

void ScanModel::save(const QList<FoundItem>& items, const QString& folder, QObject* context, SaveDone done)
{
    const QPointer<QObject> guard(context);
    const bool hasContext = context != nullptr;
    QPointer<ScanModel> self(this);
    if (!m_session) {
        const auto failure = ScanSession::Failure::save(localized("스캔 결과가 없습니다."));
        postToMainThread([self, guard, hasContext, done, failure] {
            if (self && (!hasContext || guard)) done(failure);
        });
        return;
    }
    const int total = int(items.size());
    setSaving(SaveProgress{0, total});
    auto session = m_session;
    auto services = m_services;
    runDetached([self, guard, hasContext, done, session, services, items, folder, total] {
        Outcome<SaveSummary, ScanSession::Failure> outcome = SaveSummary{};
        // Decided before anything is written: the folder must not lie on
        // the disk or image being recovered.
        const auto source = services->resolveSource(session->sourceDisk());
        const auto refusal = source.has_value() ? sameDiskRefusal(*source, services->holdersOf(folder)) : std::nullopt;
        if (refusal) {
            outcome = ScanSession::Failure::sameDisk(*refusal);
        } else {
            outcome = session->saveAll(items, folder, [self, total](int step) {
                postToMainThread([self, step, total] {
                    if (self) self->setSaving(SaveProgress{step, total});
                });
            });
        }
        postToMainThread([self, guard, hasContext, done, session, items, folder, outcome = std::move(outcome)] {
            if (!self) return;
            self->setSaving(std::nullopt);
            if (outcome.has_value() && self->m_session == session) self->markSaved(items, folder, *outcome);
            if (!hasContext || guard) done(outcome);
        });
    });
}

void ScanModel::markSaved(const QList<FoundItem>& items, const QString& folder, const SaveSummary& summary)
{
    // The items tried are the first ones; of those, the failed ones are named.
    QSet<qint64> failed;
    for (const auto& [item, reason] : summary.failed) failed.insert(item.index);
    const qsizetype tried = items.size() - summary.notTried;
    QSet<qint64>& intoFolder = m_savedByFolder[QDir::cleanPath(folder)];
    for (qsizetype i = 0; i < tried; ++i) {
        if (failed.contains(items[i].index)) continue;
        m_savedItems.insert(items[i].index);
        intoFolder.insert(items[i].index);
    }
    emit savedChanged();
}

} // namespace quorvik
