/*
 * Runs a ScanModel through scans, cancels, pauses, saves and previews of disk images that an
 * ImageDisks serves under device names. A test registers an image, starts the model and then sits
 * in waitFor until the phase is no longer running, because a scan ends some time after start() has
 * returned. Progress and found files arrive through signals, while saves and previews answer
 * through a callback, so those tests wait for a captured optional to be filled. Phase, items and
 * session are checked once the run has settled.
 */
#include "ScanModel.h"

#include "TestDisks.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

namespace quorvik {
namespace {

using test::ImageDisks;
using test::waitFor;


// Holds for finished, failed and idle alike, so a wait on it ends with any outcome and the test
// still has to check which one it got. The wait relies on start() having left the settled state
// before it returns.
bool settled(const ScanModel& model) { return !model.phase().isRunning(); }

// GoogleTest builds a new fixture for each test, so images, registered device names and the open
// and unmount records do not carry over from one test to the next.
class ScanModelTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running without a usable folder.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    // mkpath also succeeds when the folder exists, so the same name can be asked for twice.
    QString folder(const QString& name) const
    {
        const QString path = m_dir.filePath(name);
        QDir().mkpath(path);
        return path;
    }

    // A model that has scanned a card with deleted files; skips the test when
    // the engine finds fewer than needed.
    std::unique_ptr<ScanModel> scannedCard(qsizetype needed)
    {
        const QString image = test::fatImageWithDeletedFiles(folder(QStringLiteral("card")));
        // Null tells the caller that the card could not be made or scanned, and the caller asserts
        // on it. Too few files is a different case: the model is still returned and m_skipReason
        // is filled. The caller has to test that and skip itself, since GTEST_SKIP returns only
        // from the function it is written in.
        if (image.isEmpty()) return nullptr;
        m_disks->add(QStringLiteral("sdx"), image);
        auto model = std::make_unique<ScanModel>(m_disks);
        // The size comes from the image file itself, so the disk described to the model is as long
        // as what can be read.
        model->start(test::diskFor(QStringLiteral("sdx"), QFileInfo(image).size()));
        if (!waitFor([&] { return settled(*model); })) return nullptr;
        if (model->phase().kind != Phase::Kind::finished) return nullptr;
        if (model->items().size() < needed)
            m_skipReason = "the engine finds " + std::to_string(model->items().size()) + " files on the card image";
        return model;
    }

    // Declared first and therefore destroyed last, so the folder with the images outlives the
    // fixture's hold on m_disks.
    QTemporaryDir m_dir;
    // Shared with the models under test. The fixture keeps its own reference to add images and to
    // read opens() and unmounted() after a run.
    std::shared_ptr<ImageDisks> m_disks = std::make_shared<ImageDisks>();
    std::string m_skipReason;
};

TEST_F(ScanModelTest, StartTwiceRunsOneScanAndFinishes)
{
    const QString image = test::blankImage(m_dir.path(), QStringLiteral("blank.img"), 64 << 20);
    m_disks->add(QStringLiteral("sdb"), image);
    ScanModel model(m_disks);
    QSignalSpy phases(&model, &ScanModel::phaseChanged);
    const DiskFacts disk = test::diskFor(QStringLiteral("sdb"), 64 << 20);

    model.start(disk);
    // This call arrives while the first run is under way and must be dropped: run() stays 1, and
    // the image is opened and unmounted once. A second scan would show up in those counts.
    model.start(disk);
    // The phase has to be preparing as soon as start() returns; nothing has been waited for yet.
    EXPECT_EQ(model.phase().kind, Phase::Kind::preparing);
    EXPECT_EQ(model.run(), 1);
    ASSERT_TRUE(waitFor([&] { return settled(model); }));
    EXPECT_EQ(model.phase().kind, Phase::Kind::finished) << model.phase().failure.toStdString();
    EXPECT_EQ(m_disks->opens(), 1);
    EXPECT_EQ(m_disks->unmounted(), QStringList{QStringLiteral("sdb")});
    EXPECT_TRUE(model.hasSession());
    EXPECT_GE(phases.count(), 2);  // preparing, ..., finished
}

TEST_F(ScanModelTest, ImageFileIsNeverUnmounted)
{
    const QString image = test::blankImage(m_dir.path(), QStringLiteral("blank.img"), 8 << 20);
    ScanModel model(m_disks);
    // The image is named by its path and marked as a diskImage, so it needs no entry in m_disks.
    model.start(test::diskFor(image, 8 << 20, Connection::diskImage));
    ASSERT_TRUE(waitFor([&] { return settled(model); }));
    EXPECT_EQ(model.phase().kind, Phase::Kind::finished) << model.phase().failure.toStdString();
    EXPECT_TRUE(m_disks->unmounted().isEmpty());
}

TEST_F(ScanModelTest, MissingDeviceFailsWithItsDescription)
{
    ScanModel model(m_disks);
    // No image was added under sdq, so opening it fails with ENOENT. The expected phase is built
    // from that failure's own description, which ties the text shown to the cause.
    model.start(test::diskFor(QStringLiteral("sdq"), 1 << 20));
    ASSERT_TRUE(waitFor([&] { return settled(model); }));
    EXPECT_EQ(model.phase(), Phase::failed(DiskAccess::Failure::open(ENOENT).description()));
    EXPECT_FALSE(model.hasSession());
}

// Progress of a 1 GiB image: the first publication moves preparing to
// scanning with the clock set back, and at most one publication per 0.2 s
// reaches the window's thread.
TEST_F(ScanModelTest, ProgressIsPublishedAtMostFiveTimesASecond)
{
    // A FAT32 card of 1 GiB: its free space is read in full.
    const QString image = test::fatImageWithDeletedFiles(folder(QStringLiteral("big")), 1 << 20);
    ASSERT_FALSE(image.isEmpty());
    m_disks->add(QStringLiteral("sdc"), image);
    ScanModel model(m_disks);
    int published = 0;
    bool startedBeforeScanning = false;
    QDateTime firstStarted;
    double firstElapsed = -1;
    QObject::connect(&model, &ScanModel::phaseChanged, &model, [&] {
        // The same signal announces preparing and finished too; counting those would spoil the
        // rate check below.
        if (model.phase().kind != Phase::Kind::scanning) return;
        // The values are copied inside the slot because later publications replace the model's
        // progress. Reading started() here also shows that it is set before listeners hear of the
        // scanning phase.
        if (++published == 1) {
            startedBeforeScanning = model.started().has_value();
            firstStarted = model.started().value_or(QDateTime());
            firstElapsed = model.phase().progress.elapsed;
        }
    });
    QElapsedTimer clock;
    clock.start();
    const QDateTime before = QDateTime::currentDateTime();
    // The image was requested as 1 << 20 and the disk is given as 1 << 30 bytes, so the image size
    // counts KiB: 1,048,576 x 1,024 = 1,073,741,824.
    model.start(test::diskFor(QStringLiteral("sdc"), qint64(1) << 30));
    ASSERT_TRUE(waitFor([&] { return settled(model); }));
    const double seconds = clock.elapsed() / 1000.0;
    EXPECT_EQ(model.phase().kind, Phase::Kind::finished);
    // The engine reads every byte of the 1 GiB card, reporting every 4 MiB.
    ASSERT_GT(published, 0);
    EXPECT_TRUE(startedBeforeScanning);
    // started = now - elapsed: never later than the moment the scan began plus the elapsed time.
    EXPECT_GE(firstStarted.msecsTo(QDateTime::currentDateTime()), qint64(firstElapsed * 1000) - 50);
    // The start is worked out backwards from the elapsed time, so it may fall slightly before the
    // wall time noted ahead of start(). One second of slack allows for that.
    EXPECT_GE(firstStarted, before.addMSecs(-1000));
    // One publication per 0.2 s, plus one for the first, which has no interval before it: a scan
    // of 3.1 s may publish int(15.5) + 1 = 16 times.
    EXPECT_LE(published, int(seconds / 0.2) + 1) << seconds << " s";
}

TEST_F(ScanModelTest, CancelEndsIdleAndTheNextRunWorks)
{
    const QString image = test::fatImageWithDeletedFiles(folder(QStringLiteral("big")), 1 << 20);
    ASSERT_FALSE(image.isEmpty());
    m_disks->add(QStringLiteral("sdc"), image);
    ScanModel model(m_disks);
    const DiskFacts disk = test::diskFor(QStringLiteral("sdc"), qint64(1) << 30);
    model.start(disk);
    // The engine only hears the cancel at its next progress report.
    model.requestCancel();
    ASSERT_TRUE(waitFor([&] { return settled(model); }));
    // A cancelled run is not a failure: it goes back to idle and leaves no session to save from.
    EXPECT_EQ(model.phase(), Phase::idle());
    EXPECT_FALSE(model.hasSession());

    model.start(disk);
    // The cancelled run keeps its number, so the same model counts this one as run 2.
    EXPECT_EQ(model.run(), 2);
    ASSERT_TRUE(waitFor([&] { return settled(model); }));
    EXPECT_EQ(model.phase().kind, Phase::Kind::finished);
}

// A 1 GiB card: names arrive while the free space is still being read, the
// scan holds while paused, and the files streamed are the finished listing.
TEST_F(ScanModelTest, StreamsWhatItFindsAndPausesOnRequest)
{
    const QString image = test::fatImageWithDeletedFiles(folder(QStringLiteral("big")), 1 << 20);
    ASSERT_FALSE(image.isEmpty());
    m_disks->add(QStringLiteral("sdc"), image);
    ScanModel model(m_disks);
    QList<FoundItem> streamed;
    qint64 foundWhileRunning = 0;
    QObject::connect(&model, &ScanModel::foundChanged, &model, [&] {
        // streamed() is empty once the scan has finished. Without this guard a late signal could
        // overwrite the last list seen during the run, which is compared with items() at the end.
        if (!model.phase().isRunning()) return;
        streamed = model.streamed();
        foundWhileRunning = std::max(foundWhileRunning, model.foundSoFar());
    });
    bool paused = false;
    QObject::connect(&model, &ScanModel::phaseChanged, &model, [&] {
        // The flag lets the test pause once. Without it the first publication after resume() would
        // pause the scan again, and the final wait would not see it settle.
        if (model.phase().kind != Phase::Kind::scanning || paused) return;
        paused = true;
        model.pause();
    });
    model.start(test::diskFor(QStringLiteral("sdc"), qint64(1) << 30));
    // The scan may settle without a single scanning publication. The wait then ends as well, and
    // the pause checks are left out.
    ASSERT_TRUE(waitFor([&] { return paused || settled(model); }));
    if (paused) {
        EXPECT_TRUE(model.isPaused());
        // A read under way when the pause came may still report once.
        QThread::msleep(300);
        // msleep blocks this thread, so reports queued for it are delivered only here. The first
        // sleep and drain take in the read that was under way; after the second, the position must
        // not have moved.
        QCoreApplication::processEvents();
        const ScanProgress held = model.phase().progress;
        QThread::msleep(300);
        QCoreApplication::processEvents();
        EXPECT_EQ(model.phase().progress.done, held.done) << "read on while paused";
        model.resume();
        EXPECT_FALSE(model.isPaused());
    }
    ASSERT_TRUE(waitFor([&] { return settled(model); }));
    ASSERT_EQ(model.phase().kind, Phase::Kind::finished) << model.phase().failure.toStdString();
    EXPECT_GT(foundWhileRunning, 0);
    EXPECT_TRUE(model.streamed().isEmpty()) << "the finished listing replaces the stream";
    // The fields on which a streamed file and its listed counterpart have to agree. The same key
    // serves for sorting and for comparing.
    const auto key = [](const FoundItem& item) { return std::tuple(item.path, item.size, item.origin, item.quality); };
    // Both lists are put in one order before comparing, so the order of discovery does not matter,
    // but a missing, extra or doubled file does.
    const auto sorted = [&](QList<FoundItem> items) {
        std::sort(items.begin(), items.end(), [&](const FoundItem& a, const FoundItem& b) { return key(a) < key(b); });
        QList<std::tuple<QString, qint64, FoundOrigin, FoundQuality>> keys;
        for (const FoundItem& item : items) keys << key(item);
        return keys;
    };
    EXPECT_EQ(sorted(streamed), sorted(model.items()));
}

TEST_F(ScanModelTest, SaveWithoutResultsFails)
{
    // The model is never started, so there is no session to save from.
    ScanModel model(m_disks);
    std::optional<ScanSession::Failure> failure;
    model.save({}, folder(QStringLiteral("out")), nullptr, [&](auto outcome) {
        if (!outcome.has_value()) failure = outcome.error();
    });
    // The answer may come after save() has returned, so the optional is waited for rather than
    // read at once.
    ASSERT_TRUE(waitFor([&] { return failure.has_value(); }));
    EXPECT_EQ(failure->errorDescription(), QStringLiteral("저장하지 못했습니다: 스캔 결과가 없습니다."));
}

TEST_F(ScanModelTest, SaveOntoTheScannedDiskWritesNothing)
{
    const QString image = test::blankImage(m_dir.path(), QStringLiteral("blank.img"), 8 << 20);
    m_disks->add(QStringLiteral("sdd"), image);
    const QString target = folder(QStringLiteral("on-sdd"));
    // The folder really lies in the temporary directory. Registering it as part of sdd is what
    // makes it count as being on the scanned disk.
    m_disks->placeFolder(target, QStringLiteral("sdd"));
    ScanModel model(m_disks);
    model.start(test::diskFor(QStringLiteral("sdd"), 8 << 20));
    ASSERT_TRUE(waitFor([&] { return settled(model); }));
    ASSERT_TRUE(model.hasSession());

    QList<std::optional<SaveProgress>> steps;
    QObject::connect(&model, &ScanModel::savingChanged, &model, [&] { steps << model.saving(); });
    std::optional<Outcome<SaveSummary, ScanSession::Failure>> outcome;
    // The blank image holds no such file, and none is needed: the refusal concerns the target
    // folder, not the item.
    FoundItem item;
    item.path = QStringLiteral("a.jpg");
    model.save({item}, target, nullptr, [&](auto answer) { outcome = answer; });
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));
    // The save is refused as a whole, through the outcome's error. A single bad item would instead
    // be listed in the summary's failed files.
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().kind, ScanSession::Failure::Kind::sameDisk);
    EXPECT_EQ(outcome->error().errorDescription(), ScanSession::Failure::sameDisk().errorDescription());
    EXPECT_TRUE(QDir(target).isEmpty());
    EXPECT_FALSE(model.saving().has_value());
}

TEST_F(ScanModelTest, SaveCollectsFailuresAndStepsThroughSaving)
{
    auto model = scannedCard(2);
    ASSERT_TRUE(model);
    if (!m_skipReason.empty()) GTEST_SKIP() << m_skipReason;
    FoundItem missing = model->items().first();
    missing.index = 100000;  // not in this scan: the engine refuses it
    missing.path = QStringLiteral("gone.bin");
    // The bad item stands between two good ones, so the save has to carry on after a failure for
    // the second good file to be written.
    const QList<FoundItem> items{model->items()[0], missing, model->items()[1]};

    QList<std::optional<SaveProgress>> steps;
    // Connected before save() so that the opening 0 of 3 step is not missed.
    QObject::connect(model.get(), &ScanModel::savingChanged, model.get(), [&] { steps << model->saving(); });
    const QString target = folder(QStringLiteral("saved"));
    std::optional<Outcome<SaveSummary, ScanSession::Failure>> outcome;
    model->save(items, target, nullptr, [&](auto answer) { outcome = answer; });
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));
    ASSERT_TRUE(outcome->has_value());
    const SaveSummary& summary = outcome->value();
    EXPECT_EQ(summary.saved.size(), 2);
    for (const QString& path : summary.saved) EXPECT_TRUE(QFileInfo(path).isFile()) << path.toStdString();
    ASSERT_EQ(summary.failed.size(), 1);
    EXPECT_EQ(summary.failed.first().first.index, 100000);
    EXPECT_TRUE(summary.failed.first().second.startsWith(QStringLiteral("저장하지 못했습니다: ")));
    // Three items give five signals: 0 of 3 at the start, one step after each item, the refused
    // one included, and an empty value once saving is over.
    const QList<std::optional<SaveProgress>> expected{SaveProgress{0, 3}, SaveProgress{1, 3}, SaveProgress{2, 3}, SaveProgress{3, 3},
                                                      std::nullopt};
    EXPECT_EQ(steps, expected);
}

TEST_F(ScanModelTest, PreviewsAreWrittenOnceCappedAndRemovedWithTheModel)
{
    auto model = scannedCard(1);
    ASSERT_TRUE(model);
    if (!m_skipReason.empty()) GTEST_SKIP() << m_skipReason;
    const QString root = model->previewRoot();
    EXPECT_TRUE(QFileInfo(root).fileName().startsWith(QStringLiteral("QuorvikPreview-")));

    auto preview = [&](const FoundItem& item) {
        // The outer optional says whether the callback has run, the inner one whether there is a
        // preview. A plain optional could not tell no answer yet from no preview.
        std::optional<std::optional<QString>> answer;
        model->previewURL(item, nullptr, [&](std::optional<QString> path) { answer = path; });
        EXPECT_TRUE(waitFor([&] { return answer.has_value(); }));
        // If the wait timed out, this returns no path, and the expectation above has already
        // recorded the failure.
        return answer.value_or(std::nullopt);
    };
    const FoundItem item = model->items().first();
    const auto first = preview(item);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->startsWith(root));
    EXPECT_EQ(preview(item), first);
    // Counts the files on disk, since an equal path alone would not show that the second request
    // left no extra copy.
    int files = 0;
    for (QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        it.next();
        ++files;
    }
    EXPECT_EQ(files, 1);

    // The cap is on the size the listing gives: exactly 1 GiB still gets a copy, one byte more does not.
    FoundItem other = model->items().size() > 1 ? model->items()[1] : item;
    // The size over the limit is tried first, so a copy made for the allowed size cannot answer
    // for it.
    other.size = ScanModel::previewLimit + 1;
    // With a single file on the card, other is the item already previewed, and its existing copy
    // would tell nothing about the limit.
    if (other.index != item.index) {
        EXPECT_FALSE(preview(other));
    }
    other.size = ScanModel::previewLimit;
    if (other.index != item.index) {
        EXPECT_TRUE(preview(other));
    }

    // Destroys the model, which has to take its preview folder with it. root is a copy of the path
    // and stays usable afterwards.
    model.reset();
    EXPECT_FALSE(QFileInfo::exists(root));
}

} // namespace
} // namespace quorvik
