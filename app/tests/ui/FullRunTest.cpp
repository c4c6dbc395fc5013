/*
 * Drives the main window through a whole recovery from a card image and counts the files that
 * arrive. Each slow step is a click or a call followed by settle(), which keeps the event loop
 * turning until the result shows. Hooks on the results screen supply the folder and collect the
 * notice in place of a user. A message handler installed first gathers warnings in one locked
 * list, which is checked after the window is destroyed and the previous handler is back.
 */
#include "Desktop.h"
#include "DiskDetailView.h"
#include "MainWindow.h"
#include "ResultsView.h"
#include "Theme.h"

#include "../TestDisks.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace quorvik {
namespace {

// Qt calls the message handler on whichever thread logs, so the list is touched only under this
// lock.
QMutex warningsLock;
QStringList warnings;

// Whatever ranks above info is kept, so a single Qt warning anywhere in the run fails the test at
// its end.
void recordWarnings(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtDebugMsg || type == QtInfoMsg) return;
    QMutexLocker lock(&warningsLock);
    warnings << message;
}

// The condition is tested before the deadline, so one that already holds succeeds even with no
// time left. The short sleep keeps the wait from using a whole processor.
bool settle(const std::function<bool()>& condition, int milliseconds = 120000)
{
    QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// The whole road on a real display: open an image, scan it, preview what was
// found, save everything worth saving, and read the notice.
TEST(FullRun, ImageFromStartToSavedFiles)
{
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) GTEST_SKIP() << "runs under a real X server";
    const QtMessageHandler previous = qInstallMessageHandler(recordWarnings);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString image = test::fatImageWithDeletedFiles(dir.filePath(QStringLiteral("card")));
    ASSERT_FALSE(image.isEmpty());

    {
        // The window has a block of its own so that its destruction, too, happens while warnings
        // are recorded.
        MainWindow window(std::make_shared<test::ImageDisks>());
        window.show();
        window.openImage(image);
        ASSERT_TRUE(window.detail());
        DiskDetailView& detail = *window.detail();
        ASSERT_TRUE(detail.diagnosis());
        ASSERT_TRUE(detail.diagnosis()->hasScanControls());
        BrandButton* start = detail.diagnosis()->findChild<BrandButton*>();
        ASSERT_TRUE(start);
        start->click();
        // No events have run since the click, so the phase must have changed within the click
        // itself.
        EXPECT_TRUE(detail.model().phase().isRunning());
        ASSERT_TRUE(settle([&] { return detail.results() != nullptr; }));
        ResultsView& results = *detail.results();
        const QList<FoundItem> items = detail.model().items();
        ASSERT_FALSE(items.isEmpty());

        // Preview each kind that was found in the dialog that shows it.
        const QHash<QString, QString> kinds{{QStringLiteral("jpg"), QStringLiteral("image")},
                                            {QStringLiteral("pdf"), QStringLiteral("pdf")},
                                            {QStringLiteral("txt"), QStringLiteral("text")}};
        int previewed = 0;
        for (const FoundItem& item : items) {
            const QString extension = fileExtension(item).toLower();
            if (!kinds.contains(extension)) continue;
            // A copy that could not be made also gives no path, so `answered` tells an answer
            // without a path from no answer yet.
            std::optional<QString> path;
            bool answered = false;
            detail.model().previewURL(item, &results, [&](std::optional<QString> p) {
                path = p;
                answered = true;
            });
            ASSERT_TRUE(settle([&] { return answered; }));
            ASSERT_TRUE(path) << item.path.toStdString();
            auto* dialog = new PreviewDialog(*path, &window);
            dialog->show();
            QApplication::processEvents();
            EXPECT_EQ(dialog->kind(), kinds.value(extension)) << item.path.toStdString();
            dialog->close();
            ++previewed;
        }
        EXPECT_GE(previewed, 1);

        QList<Notice> notices;
        results.showNotice = [&](const Notice& n) { notices << n; };
        const QString target = dir.filePath(QStringLiteral("recovered"));
        QDir().mkpath(target);
        results.chooseFolder = [&] { return std::optional(target); };
        // Read before saving starts; the notice's number and the files on disk are both held
        // against it.
        const qsizetype worth = results.worthSaving().size();
        results.saveAllButton()->click();
        ASSERT_TRUE(settle([&] { return !notices.isEmpty(); }));
        EXPECT_EQ(notices.first().title, QStringLiteral("저장 완료"));
        EXPECT_EQ(notices.first().reveal, target);
        EXPECT_TRUE(notices.first().message.startsWith(QStringLiteral("저장한 곳: %1\n%2개를 저장했습니다.").arg(target).arg(worth)))
            << notices.first().message.toStdString();
        // Counted through all subfolders, because saved files need not lie directly in the target.
        int written = 0;
        for (QDirIterator it(target, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
            it.next();
            ++written;
        }
        EXPECT_EQ(written, worth);
    }
    // Lets events left over from the window's end run while the recording handler is still in
    // place.
    QApplication::processEvents();
    // Put back before the lock is taken: a message logged by this thread while it holds the lock
    // would make the handler wait for it forever.
    qInstallMessageHandler(previous);
    QMutexLocker lock(&warningsLock);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char('\n')).toStdString();
}

} // namespace
} // namespace quorvik
