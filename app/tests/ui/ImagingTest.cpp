// Imaging a disk from the window: offered on the detail screen, the file
// refused where saving would be refused, the copy with its figures, a cancel,
// and the finished image handed on for scanning. The disks stand in for real
// ones through image files made by mkfs.vfat and mtools.
#include "Diagnosis.h"
#include "DiskDetailView.h"
#include "ImagingDialog.h"
#include "Localization.h"

#include "../TestDisks.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quorvik {
namespace {

using test::waitFor;

// Kept beside the other screens' pictures for a look by eye.
void screenshot(QWidget& widget, const QString& name)
{
    const QString folder = QStringLiteral(QV_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    // At least 720 by 420, and larger where the content asks for it: a hint of 500 by 600 gives
    // 720 by 600.
    widget.resize(std::max(widget.sizeHint().width(), 720), std::max(widget.sizeHint().height(), 420));
    widget.show();
    QApplication::processEvents();
    EXPECT_TRUE(widget.grab().save(QDir(folder).filePath(name + QStringLiteral(".png")))) << name.toStdString();
}

// A file that cannot be opened reads as empty, so a missing copy or map fails the comparisons
// below instead of stopping the test.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A USB flash disk with one FAT32 volume. The partition is named after the disk, so `sdb` carries
// `sdb1`.
DiskFacts card(const QString& name, qint64 size)
{
    DiskFacts disk = test::diskFor(name, size, Connection::usb);
    disk.displayName = QStringLiteral("SanDisk Ultra");
    disk.medium = MediumKind::solidState;
    disk.volumes = {VolumeFacts{name + QStringLiteral("1"), QStringLiteral("CARD"), FileSystemKind::fat32, false, std::nullopt}};
    return disk;
}

// A kernel name that is a path stands for an image file. The last case has read errors and still
// gets no button, so the errors alone do not bring the offer; they only make an existing offer
// prominent.
TEST(Imaging, OfferedForDisksAndFirstOfAllAfterReadErrors)
{
    struct Case {
        const char* name;
        QString kernelName;
        bool metReadErrors;
        bool offered;
        bool prominent;
    };
    const Case cases[] = {
        {"a card", QStringLiteral("sdb"), false, true, false},
        {"a card that failed reads", QStringLiteral("sdb"), true, true, true},
        {"an image file: already a copy", QStringLiteral("/tmp/card.img"), true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 64 << 20 is 67108864 bytes, which still fits an int.
        const DiskFacts disk = card(c.kernelName, 64 << 20);
        DiagnosisView view(disk, diagnose(disk), Phase::idle(), nullptr, c.metReadErrors);
        EXPECT_EQ(view.imageButton() != nullptr, c.offered);
        EXPECT_EQ(view.imagingProminent(), c.prominent);
        if (view.imageButton()) {
            EXPECT_EQ(view.imageButton()->text(), QStringLiteral("먼저 디스크 이미지 만들기"));
        }
        if (c.prominent) screenshot(view, QStringLiteral("diagnosis-image-first"));
    }
}

// One dialog goes through both attempts: the refused one leaves it ready for the next, and the
// second ends with a request to scan the new image.
TEST(Imaging, FromTheDetailScreenToTheScanOfTheImage)
{
    QTemporaryDir dir;
    const QString source = test::fatImageWithDeletedFiles(dir.filePath(QStringLiteral("card")));
    ASSERT_FALSE(source.isEmpty());
    auto disks = std::make_shared<test::ImageDisks>();
    disks->add(QStringLiteral("sdx"), source);
    const QString onCard = dir.filePath(QStringLiteral("on-card"));
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    QDir().mkpath(onCard);
    QDir().mkpath(elsewhere);
    // `onCard` now answers as lying on the disk to be copied, while `elsewhere` is placed on none
    // and so passes the same-disk rule.
    disks->placeFolder(onCard, QStringLiteral("sdx"));

    // The size is read from the image itself, so the facts agree with the bytes that the copy is
    // compared with.
    DiskDetailView view(card(QStringLiteral("sdx"), QFile(source).size()), disks);
    QSignalSpy scanRequests(&view, &DiskDetailView::openImageRequested);
    ASSERT_NE(view.diagnosis(), nullptr);
    ASSERT_NE(view.diagnosis()->imageButton(), nullptr);
    view.diagnosis()->imageButton()->click();
    auto* dialog = view.findChild<ImagingDialog*>();
    ASSERT_NE(dialog, nullptr);

    // On the disk being copied: refused with saving's words, nothing written.
    QString chosen = QDir(onCard).filePath(QStringLiteral("card.img"));
    // Captured by reference: giving `chosen` another path later changes what the same dialog gets
    // when it asks again.
    dialog->chooseImage = [&] { return chosen; };
    dialog->chooseAndStart();
    ASSERT_TRUE(waitFor([&] { return dialog->state() == ImagingDialog::State::choosing; }));
    EXPECT_TRUE(dialog->messageText().startsWith(QStringLiteral("스캔한 디스크에는 저장할 수 없습니다"))) << dialog->messageText().toStdString();
    EXPECT_TRUE(QDir(onCard).isEmpty());

    // On another disk: the copy, byte-exact, with a map of one copied block.
    chosen = QDir(elsewhere).filePath(QStringLiteral("card.img"));
    dialog->chooseAndStart();
    ASSERT_TRUE(waitFor([&] { return dialog->state() == ImagingDialog::State::finished; }));
    EXPECT_TRUE(dialog->messageText().startsWith(QStringLiteral("이미지를 만들었습니다"))) << dialog->messageText().toStdString();
    EXPECT_TRUE(fileBytes(chosen) == fileBytes(source));
    const QByteArray map = fileBytes(chosen + QStringLiteral(".map"));
    // Sizes stand in the map as upper-case hex of at least eight digits. The image has 65536 KiB,
    // that is 67108864 bytes, so the one line runs from 0x00000000 for 0x04000000 bytes.
    const QByteArray size = QByteArray::number(QFile(source).size(), 16).toUpper().rightJustified(8, '0');
    EXPECT_TRUE(map.endsWith("\n0x00000000  0x" + size + "  +\n")) << map.toStdString();
    // isHidden asks about the button's own state; isVisible would also depend on the windows
    // around it, and the detail view is never shown here.
    ASSERT_FALSE(dialog->scanButton()->isHidden());
    dialog->scanButton()->click();
    ASSERT_EQ(scanRequests.size(), 1);
    EXPECT_EQ(scanRequests.first().first().toString(), chosen);
}

// The image is sparse, so its 8 GiB take hardly any room as a source. The qint64 is needed because
// 8 << 30 does not fit an int.
TEST(Imaging, CancelStopsTheCopyWithItsMapToGoOnFrom)
{
    QTemporaryDir dir;
    // Zeros read fast but not instantly: the cancel comes long before the end.
    const QString source = test::blankImage(dir.path(), QStringLiteral("big.img"), qint64(8) << 30);
    ASSERT_FALSE(source.isEmpty());
    auto disks = std::make_shared<test::ImageDisks>();
    disks->add(QStringLiteral("sdy"), source);
    ImagingDialog dialog(card(QStringLiteral("sdy"), qint64(8) << 30), disks);
    const QString image = dir.filePath(QStringLiteral("copy.img"));
    dialog.start(image);
    // Figures appear once blocks are being copied, so the cancel below meets a running copy rather
    // than one that has not begun.
    ASSERT_TRUE(waitFor([&] { return !dialog.figuresText().trimmed().isEmpty(); })) << "figures while copying";
    EXPECT_TRUE(dialog.figuresText().contains(QStringLiteral("1차"))) << dialog.figuresText().toStdString();
    screenshot(dialog, QStringLiteral("imaging-progress"));
    dialog.cancelButton()->click();
    // The click only asks for the stop, and the dialog waits in `stopping` until the copy has
    // ended. A cancelled copy also ends in `finished`, so the message and the hidden scan button
    // are what tell it from a complete one.
    EXPECT_EQ(dialog.state(), ImagingDialog::State::stopping);
    ASSERT_TRUE(waitFor([&] { return dialog.state() == ImagingDialog::State::finished; }, 30000));
    EXPECT_TRUE(dialog.messageText().startsWith(QStringLiteral("복사를 멈췄습니다"))) << dialog.messageText().toStdString();
    EXPECT_TRUE(dialog.scanButton()->isHidden()) << "a partial image is not offered for scanning";
    const QByteArray map = fileBytes(image + QStringLiteral(".map"));
    EXPECT_TRUE(map.contains("  ?\n")) << "the rest is left for the next run";
    QFile::remove(image);
}

} // namespace
} // namespace quorvik
