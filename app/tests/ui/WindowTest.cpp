/*
 * Checks the window's parts one at a time: colours and figures, the choice of a disk, the
 * diagnosis, progress and results screens, previews and desktop dialogs. Simple screens get
 * hand-made facts and items, while the ScannedCard fixture and several tests scan a real FAT image
 * served by ImageDisks. Work that answers later is awaited with waitFor(), which keeps the event
 * loop turning, and hooks for folders, questions and notices often stand in for the user. The
 * application's palette is shared by all tests, so a test that turns it dark sets it light again
 * at its end.
 */
#include "AboutDialog.h"
#include "Appearance.h"
#include "Desktop.h"
#include "DocumentText.h"
#include "Diagnosis.h"
#include "DiskDetailView.h"
#include "MainWindow.h"
#include "ResultsView.h"
#include "RangeFilter.h"
#include "ScanProgressView.h"
#include "TakenTimes.h"
#include "Theme.h"
#include "Thumbnails.h"

#include "../FakeUDisks.h"
#include "../TestDisks.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QHeaderView>
#include <QPainter>
#include <QTimer>
#include <QApplication>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QClipboard>
#include <QPalette>
#include <QPushButton>
#include <QStyleFactory>
#include <QTableView>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QProcess>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace quorvik {
namespace {

using test::ImageDisks;
using test::waitFor;


// The folder is made on demand, and mkpath is content when it is already there, so the tests can
// run in any order or alone.
QString screenshotPath(const QString& name)
{
    const QString folder = QStringLiteral(QV_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    return QDir(folder).filePath(name + QStringLiteral(".png"));
}

// A screen alone as a window of the window's smallest size. The size is fixed
// before the window exists: the offscreen platform cannot take a new smallest
// size from a layout afterwards.
void showAsWindow(QWidget& widget)
{
    widget.setMinimumSize(940, 600);
    widget.resize(940, 600);
    widget.show();
    // One turn of the loop lets the layout and the first paint happen before anything is measured
    // or grabbed.
    QApplication::processEvents();
}

// After the eased changes (0.4 s) have settled.
void screenshot(QWidget& widget, const QString& name)
{
    showAsWindow(widget);
    // waitFor serves as a sleep here: its condition is that 600 ms have passed, and events keep
    // running meanwhile so that the easing can advance.
    QDeadlineTimer settled(600);
    waitFor([&] { return settled.hasExpired(); }, 1000);
    EXPECT_TRUE(widget.grab().save(screenshotPath(name))) << name.toStdString();
}

// A disk that the diagnosis finds worth scanning. The name is a parameter so that several can be
// listed side by side; the partition follows it, so `sdx` gets `sdx1`.
DiskFacts usbStick(const QString& name = QStringLiteral("sdb"))
{
    DiskFacts disk = test::diskFor(name, 32'000'000'000, Connection::usb);
    disk.displayName = QStringLiteral("SanDisk Ultra");
    disk.medium = MediumKind::solidState;
    disk.volumes = {VolumeFacts{name + QStringLiteral("1"), QStringLiteral("여행 사진"), FileSystemKind::fat32, false, std::nullopt}};
    return disk;
}

// The counterpart to the stick: built in, with no volume name and a file system that is not FAT.
// DiagnosisScreens relies on the diagnosis advising against a scan of it.
DiskFacts builtInSsd()
{
    DiskFacts disk = test::diskFor(QStringLiteral("nvme0n1"), 512'000'000'000, Connection::builtIn);
    disk.displayName = QStringLiteral("Samsung SSD 980");
    disk.medium = MediumKind::solidState;
    disk.volumes = {VolumeFacts{QStringLiteral("nvme0n1p2"), std::nullopt, FileSystemKind::other, false, std::nullopt}};
    return disk;
}

// Changes the whole application. The palette is built anew from the style's standard one at each
// call, so going back to light leaves no dark colour behind.
void setDark(bool dark)
{
    // One fixed style, so that the pixels and palette roles compared below do not depend on the
    // desktop the tests run on. The application takes ownership of the style.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette palette = QApplication::style()->standardPalette();
    if (dark) {
        palette.setColor(QPalette::Window, QColor(0x1E, 0x1F, 0x26));
        palette.setColor(QPalette::WindowText, QColor(0xEE, 0xEE, 0xF2));
        palette.setColor(QPalette::Base, QColor(0x18, 0x19, 0x1F));
        palette.setColor(QPalette::AlternateBase, QColor(0x22, 0x23, 0x2B));
        palette.setColor(QPalette::Text, QColor(0xEE, 0xEE, 0xF2));
        palette.setColor(QPalette::Button, QColor(0x2A, 0x2B, 0x33));
        palette.setColor(QPalette::ButtonText, QColor(0xEE, 0xEE, 0xF2));
        palette.setColor(QPalette::PlaceholderText, QColor(0xA0, 0xA2, 0xB0));
    }
    QApplication::setPalette(palette);
}

// The brand colour is converted to a QColor at the moment it is asked for, so the same expression
// gives one value in light and another in dark.
TEST(Theme, ColoursFollowTheAppearance)
{
    setDark(false);
    EXPECT_FALSE(Brand::isDark());
    EXPECT_EQ(QColor(Brand::violet), QColor(0x7C3AED));
    setDark(true);
    EXPECT_TRUE(Brand::isDark());
    EXPECT_EQ(QColor(Brand::violet), QColor(0x9D6BFF));
    EXPECT_EQ(tileColors(builtInSsd()).first(), QColor(0x6B7385));
    setDark(false);
    EXPECT_FALSE(appIcon(64).isNull());
    EXPECT_FALSE(symbolPixmap(QStringLiteral("media-flash-symbolic"), Qt::red, 16).isNull());
}

// The widget alone, on a transparent image.
QImage rendered(QWidget& widget)
{
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds whatever was in memory, so it must be filled first. With a transparent
    // ground the alpha of a pixel is the strength of what the widget painted there.
    image.fill(Qt::transparent);
    // DrawChildren without DrawWindowBackground: a painted background would make each pixel opaque
    // and hide the alpha of shadows.
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// A symbol's own ink: the pixel that stands out most from the corner, which is background.
QColor inkOf(const QImage& image)
{
    const QColor background = image.pixelColor(0, 0);
    // Alpha counts along with the colours, so that ink on a transparent ground stands out too.
    // Violet 7C3AED against transparent black gives 124 + 58 + 237 + 255 = 674; a half-covered
    // edge pixel lies nearer and loses to a fully inked one.
    auto distance = [&](const QColor& c) {
        return std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) + std::abs(c.blue() - background.blue()) +
               std::abs(c.alpha() - background.alpha());
    };
    // Starting from the background means that an image of one colour gives back that colour.
    QColor best = background;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (distance(image.pixelColor(x, y)) > distance(best)) best = image.pixelColor(x, y);
    return best;
}

TEST(Theme, FiguresKeepTheirWidthAndCount)
{
    const QFontMetricsF metrics(Type::title3());
    // In a proportional font a 1 is often narrower than an 8. Equal widths here mean that each
    // digit is given the same room, so a running figure does not shift the text beside it.
    EXPECT_DOUBLE_EQ(Figures::width(metrics, QStringLiteral("11:11")), Figures::width(metrics, QStringLiteral("88:00")));
    EXPECT_DOUBLE_EQ(Figures::width(metrics, QStringLiteral("약 1분 남음")), Figures::width(metrics, QStringLiteral("약 8분 남음")));

    // Figures move from the old value to the new one in proportion to `progress`, and the words
    // around them stay. Halfway from 10 to 2 is 10 - 8 * 0.5 = 6, and halfway from 1.00 to 3.00 is
    // 2.00, with the decimals kept. When the words or the number of figures differ, the new text
    // is shown outright.
    struct Case {
        const char* from;
        const char* to;
        double progress;
        const char* shown;
    };
    const Case cases[] = {
        {"약 10분 남음", "약 2분 남음", 0.5, "약 6분 남음"},
        {"1.00 GB / 32.00 GB", "3.00 GB / 32.00 GB", 0.5, "2.00 GB / 32.00 GB"},
        {"약 10분 남음", "약 2분 남음", 1.0, "약 2분 남음"},
        {"약 1시간 5분 남음", "약 50분 남음", 0.5, "약 50분 남음"},  // another shape: no counting
        {"남은 시간 계산 중", "약 4분 남음", 0.5, "약 4분 남음"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        EXPECT_EQ(Figures::between(QString::fromUtf8(c.from), QString::fromUtf8(c.to), c.progress), QString::fromUtf8(c.shown));
    }

    // A counting label holds the new value at once and shows it when the count has run.
    FigureLabel label;
    label.setCounting(true);
    label.setFigures(QStringLiteral("약 40분 남음"));
    label.show();
    // The first text was shown outright, since there was nothing to count from. This second one is
    // the change that gets counted.
    label.setFigures(QStringLiteral("약 4분 남음"));
    EXPECT_EQ(label.text(), QStringLiteral("약 4분 남음"));
    // No events have run since the change, so the count is still at its start while text() has
    // already moved on.
    EXPECT_EQ(label.shownText(), QStringLiteral("약 40분 남음"));
    ASSERT_TRUE(waitFor([&] { return label.shownText() == label.text(); }, 5000));
}

TEST(Theme, ShadowsAndButtonStates)
{
    setDark(false);
    // A card's shadow is soft: strongest just under the surface, gone further down.
    Card card(12);
    // The size includes the room kept free for the shadow, so the painted surface is smaller than
    // 200 by 100.
    card.resize(200, 100);
    const QImage cardImage = rendered(card);
    // The surface ends at this height; the two samples lie one and six pixels further down, inside
    // the shadow.
    const int below = 100 - Card::shadowRoom.bottom();
    const int near = cardImage.pixelColor(100, below + 1).alpha(), far = cardImage.pixelColor(100, below + 6).alpha();
    EXPECT_GT(near, 0);
    EXPECT_LT(far, near);
    EXPECT_LT(cardImage.pixelColor(100, 2).alpha(), near);  // offset downward
    EXPECT_GT(cardImage.pixelColor(3, 50).alpha(), 0);  // the shadow spreads sideways too

    // The brand button: pressed lowers the brightness by 0.08; disabled is nearly grey at half opacity.
    BrandButton button(QStringLiteral("스캔 시작"), false);
    // The button is not in a layout, so it needs a size before body() gives a usable rectangle.
    button.resize(button.sizeHint());
    // Six pixels inside the left edge at half height, so the sample falls on the button's fill and
    // not on the glow around it.
    const QPoint sample(int(button.body().left()) + 6, int(button.body().center().y()));
    const QColor normal = rendered(button).pixelColor(sample);
    EXPECT_GT(rendered(button).pixelColor(sample.x(), int(button.body().bottom()) + 5).alpha(), 0);  // the blue glow
    // setDown changes the look without sending a click.
    button.setDown(true);
    const QColor pressed = rendered(button).pixelColor(sample);
    // 0.08 of 255 is 20.4, so each channel drops by about 20; the tolerance takes up rounding.
    EXPECT_NEAR(normal.red() - pressed.red(), 20, 3);
    EXPECT_NEAR(normal.blue() - pressed.blue(), 20, 3);
    // Released before it is disabled, so that the darker pressed look does not mix into the
    // disabled one.
    button.setDown(false);
    button.setEnabled(false);
    const QImage disabled = rendered(button);
    const QColor grey = disabled.pixelColor(sample);
    // Half of 255 is about 128. The fill itself turns translucent, which shows because the image
    // behind it is transparent.
    EXPECT_NEAR(grey.alpha(), 128, 3);
    EXPECT_LT(grey.hsvSaturationF(), normal.hsvSaturationF() * 0.5);
    EXPECT_EQ(disabled.pixelColor(sample.x(), int(button.body().bottom()) + 5).alpha(), 0);  // no shadow when disabled
}

TEST(Theme, ScreensFollowAnAppearanceChange)
{
    setDark(false);
    ScanProgressView progress(usbStick());
    DiagnosisView failed(usbStick(), diagnose(usbStick()), Phase::failed(QStringLiteral("디스크를 열지 못했습니다")));
    showAsWindow(progress);
    showAsWindow(failed);
    // Labels are found by what they say. Without a match the answer is nullptr, which the
    // assertion below catches before it is used.
    auto labelWithText = [](QWidget& screen, const QString& text) -> QLabel* {
        for (QLabel* label : screen.findChildren<QLabel*>())
            if (label->text() == text) return label;
        return nullptr;
    };
    QLabel* caption = labelWithText(progress, QStringLiteral("읽은 양"));
    QLabel* failure = labelWithText(failed, QStringLiteral("디스크를 열지 못했습니다"));
    // These pointers are kept for the whole test: the same labels are looked at after each change,
    // so a screen that only took its colours when built would fail.
    ASSERT_TRUE(caption && failure);
    const QList<SymbolLabel*> symbols = progress.findChildren<SymbolLabel*>();
    ASSERT_FALSE(symbols.isEmpty());
    SymbolLabel* readIcon = symbols.first();  // the amount tile's, in violet
    EXPECT_EQ(caption->palette().color(QPalette::WindowText), QColor(0x7C3AED));
    EXPECT_EQ(failure->palette().color(QPalette::WindowText), QColor(0xDC2626));
    EXPECT_EQ(inkOf(rendered(*readIcon)), QColor(0x7C3AED));
    // The icon is given the address of the colour instead of its present value, so a pixmap asked
    // for later can come out in the new one.
    const QIcon eye = symbolIcon(QStringLiteral("view-reveal-symbolic"), &Brand::primaryText);
    // Kept to compare with after the change. The test asks that the eye's ink differs, not for an
    // exact value.
    const QColor lightEye = inkOf(eye.pixmap(16).toImage());

    // The desktop turns dark while the screens are open: they are not rebuilt, and take the dark values.
    AppearanceFollower desktop;
    desktop.setScheme(AppearanceFollower::preferDark);
    // A palette change reaches open widgets through events, so they must run before the colours
    // are read.
    QApplication::processEvents();
    EXPECT_TRUE(Brand::isDark());
    EXPECT_EQ(caption->palette().color(QPalette::WindowText), QColor(0x9D6BFF));
    EXPECT_EQ(failure->palette().color(QPalette::WindowText), QColor(0xF87171));
    EXPECT_EQ(inkOf(rendered(*readIcon)), QColor(0x9D6BFF));
    EXPECT_NE(inkOf(eye.pixmap(16).toImage()), lightEye);

    // Going back has to restore the first values exactly, through the same open widgets.
    desktop.setScheme(AppearanceFollower::preferLight);
    QApplication::processEvents();
    EXPECT_FALSE(Brand::isDark());
    EXPECT_EQ(caption->palette().color(QPalette::WindowText), QColor(0x7C3AED));
    EXPECT_EQ(inkOf(rendered(*readIcon)), QColor(0x7C3AED));

    // A platform palette that is dark already is left as it is, and kept when the preference goes.
    setDark(true);
    // QPalette compares its colours role by role, so one replaced colour is enough to fail the two
    // comparisons that follow.
    const QPalette platform = QApplication::palette();
    desktop.setScheme(AppearanceFollower::preferDark);
    EXPECT_EQ(QApplication::palette(), platform);
    desktop.setScheme(AppearanceFollower::noPreference);
    EXPECT_EQ(QApplication::palette(), platform);
    setDark(false);
}

// The desktop portal's settings, answering the colour scheme it is given.
class FakePortal : public QDBusVirtualObject {
public:
    // The object path and, below it, the interface under which the desktop portal offers its
    // settings. A signal sent with any other would not reach a listener for that interface.
    static constexpr const char* path = "/org/freedesktop/portal/desktop";
    static constexpr const char* interface = "org.freedesktop.portal.Settings";

    FakePortal(QDBusConnection connection, uint scheme) : m_connection(std::move(connection)), m_scheme(scheme)
    {
        m_connection.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
        m_connection.registerVirtualObject(QString::fromLatin1(path), this);
    }
    // Taken off the connection first, so that no later call can reach a destroyed object.
    ~FakePortal() override { m_connection.unregisterObject(QString::fromLatin1(path)); }

    // The user picks another scheme while the program runs.
    void change(uint scheme)
    {
        // The value is stored before the signal goes out, so a listener that answers the signal
        // with a Read gets the new scheme and not the old one.
        m_scheme = scheme;
        QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(path), QString::fromLatin1(interface), QStringLiteral("SettingChanged"));
        // The arguments are the setting's group, its key and the value wrapped in a variant, in
        // the order the portal's signal carries them.
        signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme") << QVariant::fromValue(QDBusVariant(m_scheme));
        m_connection.send(signal);
    }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        // value(1) gives an invalid variant when an argument is missing, so a call that is too
        // short falls into the error reply as well.
        if (message.member() != QLatin1String("Read") || message.arguments().value(1).toString() != QLatin1String("color-scheme")) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("no such setting")));
            // True tells Qt that the message has been dealt with; false would make it send an
            // error reply of its own.
            return true;
        }
        // Wrapped twice, as older portals answer.
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(m_scheme))))));
        // One reply has gone out by now, as on the error path above; a second answer from Qt would
        // be wrong.
        return true;
    }

private:
    QDBusConnection m_connection;
    uint m_scheme;
};

TEST(Theme, FollowsTheDesktopPortal)
{
    // A bus of the test's own, so that a portal running in the user's session is neither asked nor
    // heard.
    test::PrivateBus bus;
    if (!bus.isRunning()) GTEST_SKIP() << "no dbus-daemon";
    // Light at the start, so the dark appearance awaited below can only come from the portal's
    // answer.
    setDark(false);
    {
        // Asked at start, then told of each change while running.
        FakePortal portal(bus.connect(QStringLiteral("portal")), AppearanceFollower::preferDark);
        // The portal is on the bus before the follower asks; the other way round, the first
        // question would find nobody.
        AppearanceFollower follower;
        // Follower and portal have separate connections, so question, answer and signal really
        // travel over the bus.
        follower.watchPortal(bus.connect(QStringLiteral("window")));
        ASSERT_TRUE(waitFor([] { return Brand::isDark(); }, 10000));
        EXPECT_EQ(QColor(Brand::violet), QColor(0x9D6BFF));
        portal.change(AppearanceFollower::preferLight);
        ASSERT_TRUE(waitFor([] { return !Brand::isDark(); }, 10000));
        portal.change(AppearanceFollower::preferDark);
        ASSERT_TRUE(waitFor([] { return Brand::isDark(); }, 10000));
        // No preference comes while the dark palette is on, so a follower that merely ignored it
        // would stay dark and fail.
        portal.change(AppearanceFollower::noPreference);
        ASSERT_TRUE(waitFor([] { return !Brand::isDark(); }, 10000));
    }
    // A bus without a portal leaves the palette alone.
    AppearanceFollower follower;
    follower.watchPortal(bus.connect(QStringLiteral("lonely")));
    // Nothing is supposed to happen here, and that cannot be waited for. The test leaves an answer
    // 300 ms to arrive and then looks.
    QDeadlineTimer answered(300);
    waitFor([&] { return answered.hasExpired(); }, 1000);
    EXPECT_FALSE(Brand::isDark());
    setDark(false);
}

TEST(MainWindow, NothingSelectedMeansNothingMarked)
{
    setDark(false);
    MainWindow window(std::make_shared<ImageDisks>());
    // A built-in disk alone, because an external one would be selected by itself.
    window.setDisks({builtInSsd()});
    window.resize(940, 600);
    window.show();
    // A widget gets the keyboard focus only in the active window, and the offscreen platform has
    // no window manager to activate one.
    QApplication::setActiveWindow(&window);
    auto* list = window.findChild<QListWidget*>();
    ASSERT_TRUE(list);
    list->setFocus();
    ASSERT_TRUE(waitFor([&] { return list->hasFocus(); }, 5000));
    // Receiving the focus may already have made a row current. Clearing it gives the picture of a
    // focused list with no current row.
    list->setCurrentItem(nullptr);
    QApplication::processEvents();
    const QImage plain = list->viewport()->grab().toImage();

    // Focus makes the built-in disk's row current; it is neither chosen nor marked.
    int diskRow = -1;
    // The list also has rows that cannot be selected, so the first selectable one is taken as the
    // disk's.
    for (int row = 0; row < list->count() && diskRow < 0; ++row)
        if (list->item(row)->flags() & Qt::ItemIsSelectable) diskRow = row;
    ASSERT_GE(diskRow, 0);
    // NoUpdate moves the current index and leaves the selection as it is, which is what the
    // arrival of the focus does.
    list->selectionModel()->setCurrentIndex(list->model()->index(diskRow, 0), QItemSelectionModel::NoUpdate);
    QApplication::processEvents();
    EXPECT_TRUE(list->selectedItems().isEmpty());
    EXPECT_FALSE(window.selection());
    // Comparing the whole picture also catches a frame or tint that is drawn without the row being
    // selected.
    EXPECT_EQ(list->viewport()->grab().toImage(), plain);
}

// The header's button opens the about box: this build's version, the
// licence, and that no data leaves the computer.
// The chosen disk's row keeps both its lines readable on the selection
// colour (4.5:1 or better), in the dark appearance and the light one.
TEST(MainWindow, ChosenRowStaysReadable)
{
    // Each look is a function so that it is put in place when its turn comes; the window stays the
    // same throughout.
    struct Case {
        const char* name;
        std::function<void()> appearance;
    };
    const Case cases[] = {
        {"our dark appearance", [] { QApplication::setPalette(AppearanceFollower::darkPalette()); }},
        {"a dark desktop palette", [] { setDark(true); }},
        {"light", [] { setDark(false); }},
    };
    MainWindow window(std::make_shared<ImageDisks>());
    // The first stick is selected by itself, which leaves one chosen row and one plain row that
    // the loop passes over.
    window.setDisks({usbStick(QStringLiteral("sdx")), usbStick(QStringLiteral("sdy"))});
    window.show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.appearance();
        QApplication::processEvents();
        int chosen = 0;
        for (int i = 0; i < window.diskList()->count(); ++i) {
            QListWidgetItem* item = window.diskList()->item(i);
            QWidget* row = window.diskList()->itemWidget(item);
            // Rows without a widget of their own have no lines to check.
            if (!row || !item->isSelected()) continue;
            ++chosen;
            const QColor selection = window.diskList()->palette().color(QPalette::Highlight);
            for (const char* line : {"diskName", "diskFacts"}) {
                SCOPED_TRACE(line);
                auto* label = row->findChild<SidebarLine*>(QString::fromUtf8(line));
                ASSERT_TRUE(label);
                // The ink is asked of the line itself, since the palette's text colour need not be
                // what the line is drawn in.
                const QColor ink = label->ink();
                EXPECT_GE(Brand::contrastRatio(ink, selection), Brand::readableRatio) << ink.name().toStdString() << " on " << selection.name().toStdString();
            }
        }
        // Without this count the test would pass even if no row were selected and no contrast
        // measured.
        EXPECT_EQ(chosen, 1);
    }
    setDark(false);
}

TEST(MainWindow, AboutBoxFromTheHeader)
{
    MainWindow window(std::make_shared<ImageDisks>());
    window.show();
    auto* button = window.findChild<QToolButton*>(QStringLiteral("aboutButton"));
    ASSERT_TRUE(button);
    button->click();
    // The click has returned with the box open, so the box does not hold up the test in a loop of
    // its own.
    auto* about = window.findChild<AboutDialog*>();
    ASSERT_TRUE(about);
    EXPECT_TRUE(about->isVisible());
    const QString text = about->text();
    // The literals are joined when compiling, so the first part is the word for version followed
    // by this build's number.
    for (const char* part : {"버전 " QUORVIK_TEST_VERSION, "GPL-3.0-or-later", "어디로도 보내지 않습니다"}) {
        SCOPED_TRACE(part);
        EXPECT_TRUE(text.contains(QString::fromUtf8(part))) << text.toStdString();
    }
    about->close();
}

// Each setDisks call hands over the complete list, as after plugging in or pulling out. The steps
// build on one another: what is selected before a call decides what the call may change.
TEST(MainWindow, SelectionRule)
{
    MainWindow window(std::make_shared<ImageDisks>());
    window.setDisks({builtInSsd()});
    EXPECT_FALSE(window.selection());
    EXPECT_TRUE(window.showsWelcome());
    EXPECT_TRUE(window.showsNoExternalText());
    screenshot(window, QStringLiteral("welcome"));

    // A card arrives while nothing is selected; a second one does not take over.
    window.setDisks({builtInSsd(), usbStick(QStringLiteral("sdb"))});
    EXPECT_EQ(window.selection(), QStringLiteral("sdb"));
    EXPECT_FALSE(window.showsWelcome());
    // Kept to compare with after the next list. A new pointer would mean that the screen was
    // rebuilt, and a running scan or its results would go with it.
    DiskDetailView* detail = window.detail();
    window.setDisks({builtInSsd(), usbStick(QStringLiteral("sdb")), usbStick(QStringLiteral("sdc"))});
    EXPECT_EQ(window.selection(), QStringLiteral("sdb"));
    EXPECT_EQ(window.detail(), detail);  // refreshed, not rebuilt

    // Removing the selected disk moves to the first remaining external one, then to nothing.
    window.setDisks({builtInSsd(), usbStick(QStringLiteral("sdc"))});
    EXPECT_EQ(window.selection(), QStringLiteral("sdc"));
    window.setDisks({builtInSsd()});
    EXPECT_FALSE(window.selection());
    EXPECT_TRUE(window.showsWelcome());

    // A built-in disk chosen by hand survives refreshes.
    window.setDisks({builtInSsd(), usbStick(QStringLiteral("sdc"))});
    // Without this call `sdc` would stay selected; a built-in disk is reached here only by
    // choosing it.
    window.select(QStringLiteral("nvme0n1"));
    // A new stick arrives as well, which must not take over from a disk that was chosen by hand.
    window.setDisks({builtInSsd(), usbStick(QStringLiteral("sdc")), usbStick(QStringLiteral("sdd"))});
    EXPECT_EQ(window.selection(), QStringLiteral("nvme0n1"));
    ASSERT_TRUE(window.detail());
    EXPECT_EQ(window.detail()->kernelName(), QStringLiteral("nvme0n1"));
}

TEST(DiskDetail, DiagnosisScreens)
{
    auto services = std::make_shared<ImageDisks>();
    // Checks what the screen is expected to rest on, so a changed diagnosis rule fails here and
    // not as a puzzling missing button.
    ASSERT_TRUE(diagnose(usbStick()).canScan);
    DiskDetailView good(usbStick(), services);
    ASSERT_TRUE(good.diagnosis());
    EXPECT_TRUE(good.diagnosis()->hasScanControls());
    EXPECT_TRUE(good.diagnosis()->chipTexts().contains(QStringLiteral("여행 사진 · FAT32"))) << good.diagnosis()->chipTexts().join(u'|').toStdString();
    EXPECT_TRUE(good.diagnosis()->chipTexts().contains(QStringLiteral("플래시 메모리")));
    screenshot(good, QStringLiteral("diagnosis-good"));

    ASSERT_FALSE(diagnose(builtInSsd()).canScan);
    DiskDetailView unlikely(builtInSsd(), services);
    ASSERT_TRUE(unlikely.diagnosis());
    EXPECT_FALSE(unlikely.diagnosis()->hasScanControls());
    // No brand button anywhere on the screen, so there is no other way to start the scan that the
    // diagnosis advises against.
    EXPECT_TRUE(unlikely.findChildren<BrandButton*>().isEmpty());
    screenshot(unlikely, QStringLiteral("diagnosis-unlikely"));

    // Only an unformatted partition: no volume chip, the "none recognised" chip instead.
    DiskFacts blank = usbStick();
    // `none` stands for a partition without a file system, unlike the `other` of the built-in
    // disk, which has one that is not named.
    blank.volumes = {VolumeFacts{QStringLiteral("sdb1"), std::nullopt, FileSystemKind::none, false, std::nullopt}};
    DiagnosisView none(blank, diagnose(blank), Phase::idle());
    EXPECT_TRUE(none.chipTexts().contains(QStringLiteral("인식된 볼륨 없음")));
    // filter() keeps the chips that contain the text, so 0 means that no chip still names a FAT
    // volume.
    EXPECT_EQ(none.chipTexts().filter(QStringLiteral("FAT")).size(), 0);

    // A failed scan leaves its text under the start button.
    DiagnosisView failed(usbStick(), diagnose(usbStick()), Phase::failed(QStringLiteral("디스크를 열지 못했습니다")));
    EXPECT_EQ(failed.failureText(), QStringLiteral("디스크를 열지 못했습니다"));
}

TEST(DiskDetail, FailedScanShowsItsTextUntilTheNextStart)
{
    auto services = std::make_shared<ImageDisks>();  // knows no disk: opening fails
    DiskDetailView view(usbStick(), services);
    // Started through the model, without a button. The view has to follow the model's phase on its
    // own.
    view.model().start(usbStick());
    // No events have run yet, so the progress screen must already be in place when start()
    // returns.
    ASSERT_TRUE(view.progress());
    // ImageDisks answers a name it does not hold with ENOENT, which the scan reports as its
    // failure.
    ASSERT_TRUE(waitFor([&] { return view.model().phase().kind == Phase::Kind::failed; }));
    ASSERT_TRUE(view.diagnosis());
    EXPECT_FALSE(view.diagnosis()->failureText().isEmpty());
    view.model().start(usbStick());
    EXPECT_TRUE(view.progress());
    // The second scan fails as well. It is waited out, though not checked, so that none is running
    // when the view goes.
    waitFor([&] { return !view.model().phase().isRunning(); });
}

TEST(ScanProgressView, PreparingAndScanning)
{
    ScanProgressView view(usbStick());
    EXPECT_EQ(view.titleText(), QStringLiteral("디스크를 준비하는 중…"));
    EXPECT_EQ(view.remainingText(), QStringLiteral("곧 시작합니다"));
    EXPECT_EQ(view.amountText(), QStringLiteral("—"));
    EXPECT_EQ(view.speedText(), QStringLiteral("—"));
    EXPECT_EQ(view.elapsedText(), QStringLiteral("00:00"));
    EXPECT_EQ(view.noteText(), QStringLiteral("마운트를 해제하고 읽기 전용으로 엽니다."));
    EXPECT_FALSE(view.canCancel());
    // Without a fraction the ring spins, as checked once the view is shown; from the first
    // progress on it shows a share instead.
    EXPECT_FALSE(view.ring()->fraction());
    screenshot(view, QStringLiteral("progress-preparing"));
    EXPECT_TRUE(view.ring()->isSpinning());

    // The first seconds: a percentage, no estimate and no speed yet.
    view.setProgress(ScanProgress{8'000'000'000, 32'000'000'000, 1.5, std::nullopt, std::nullopt},
                     QDateTime::currentDateTime().addSecs(-65));
    // 8 of 32 GB is a quarter, hence 0.25 on the ring. The clock reads 65 s, or 01:05, from the
    // start time handed in, not from the 1.5 inside the progress. Speed and estimate are unset and
    // become a dash and a waiting text.
    EXPECT_EQ(view.titleText(), QStringLiteral("지워진 파일을 찾는 중…"));
    EXPECT_EQ(view.remainingText(), QStringLiteral("남은 시간 계산 중"));
    EXPECT_EQ(view.speedText(), QStringLiteral("—"));
    EXPECT_EQ(view.elapsedText(), QStringLiteral("01:05"));
    EXPECT_TRUE(view.canCancel());
    EXPECT_DOUBLE_EQ(*view.ring()->fraction(), 0.25);

    view.setProgress(ScanProgress{12'800'000'000, 32'000'000'000, 40, 80'000'000.0, 240.0}, QDateTime::currentDateTime().addSecs(-40));
    // 240 s left read as 4 minutes, and 80'000'000 bytes a second as 80.0 MB: units are powers of
    // ten, so 12'800'000'000 bytes are 12.80 GB.
    EXPECT_EQ(view.remainingText(), QStringLiteral("약 4분 남음"));
    EXPECT_EQ(view.speedText(), QStringLiteral("80.0 MB/초"));
    EXPECT_EQ(view.amountText(), QStringLiteral("12.80 GB / 32.00 GB"));
    screenshot(view, QStringLiteral("progress-scanning"));

    // Done beyond total shows a full ring.
    view.setProgress(ScanProgress{40, 32, 1, std::nullopt, std::nullopt}, std::nullopt);
    // 40 of 32 would be 1.25, so the share is capped at 1.
    EXPECT_DOUBLE_EQ(*view.ring()->fraction(), 1.0);

    // Files found so far, and the pause button that becomes 계속.
    EXPECT_EQ(view.foundText(), QString());
    view.setFound(1234, {QStringLiteral("DCIM/a.jpg"), QStringLiteral("notes.txt")});
    EXPECT_EQ(view.foundText(), QStringLiteral("찾은 파일 1,234개"));
    EXPECT_EQ(view.latestText(), QStringLiteral("DCIM/a.jpg\nnotes.txt"));
    QPushButton* pause = nullptr;
    // Found by its present text, before that changes. The pointer is kept, because later the same
    // button carries another label.
    for (QPushButton* button : view.findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("일시 정지")) pause = button;
    ASSERT_NE(pause, nullptr);
    EXPECT_TRUE(view.canPause());
    int pauses = 0;
    int resumes = 0;
    QObject::connect(&view, &ScanProgressView::pauseRequested, [&] { ++pauses; });
    QObject::connect(&view, &ScanProgressView::resumeRequested, [&] { ++resumes; });
    pause->click();
    // The click only sent a request. setPaused tells the view that the scan has stopped, and from
    // then on the same button asks to go on.
    view.setPaused(true);
    EXPECT_EQ(view.pauseText(), QStringLiteral("계속"));
    EXPECT_EQ(view.titleText(), QStringLiteral("일시 정지됨"));
    pause->click();
    // One click in each state: a button that sent the same request twice would give 2 and 0.
    EXPECT_EQ(std::pair(pauses, resumes), std::pair(1, 1));
    view.setPaused(false);
    EXPECT_EQ(view.pauseText(), QStringLiteral("일시 정지"));
}

// Fills in what the tables sort, filter and show. The times stay unset, so a test that needs them
// adds them afterwards.
FoundItem item(qint64 index, const char* path, qint64 size, FoundQuality quality, FoundOrigin origin = FoundOrigin::deleted)
{
    FoundItem i;
    i.index = index;
    i.path = QString::fromUtf8(path);
    i.size = size;
    i.quality = quality;
    i.origin = origin;
    return i;
}

// Reads through the filter, so the list has the rows as they are shown, in their present order and
// without the hidden ones.
QStringList namesOf(const ResultsFilter& filter, int column = ResultsTable::nameColumn)
{
    QStringList names;
    for (int row = 0; row < filter.rowCount(); ++row) names << filter.index(row, column).data().toString();
    return names;
}

TEST(Results, FiltersAndSorting)
{
    ResultsTable table;
    table.setItems({
        item(0, "DCIM/clip10.mp4", 5000, FoundQuality::good),
        item(1, "DCIM/clip9.MOV", 300, FoundQuality::damaged, FoundOrigin::carved),
        item(2, "Trip/trip.mp4", 70, FoundQuality::uncertain, FoundOrigin::orphaned),
        item(3, "Trip/a.jpg", 10, FoundQuality::overwritten),
        item(4, "docs/.hidden", 1, FoundQuality::good),
        item(5, "docs/archive.tar.gz", 2, FoundQuality::good),
        item(6, "folder10/x.txt", 3, FoundQuality::good),
        item(7, "Folder9/y.txt", 4, FoundQuality::good),
    });
    ResultsFilter filter;
    filter.setSourceModel(&table);

    // The category comes from the ending, with case ignored, so clip9.MOV counts as a video.
    filter.setCategory(FileCategory::video);
    // No sort has been asked for yet, so the rows are in the order they were handed to the table.
    EXPECT_EQ(namesOf(filter), (QStringList{"clip10.mp4", "clip9.MOV", "trip.mp4"}));
    // The search narrows the category instead of replacing it. It looks at the folder as well as
    // the name and ignores case, so `dcim` finds both files in DCIM and drops trip.mp4.
    filter.setSearch(QStringLiteral("dcim"));
    EXPECT_EQ(namesOf(filter), (QStringList{"clip10.mp4", "clip9.MOV"}));
    filter.setSearch({});
    // Only a leading dot: no extension; several dots: the last one counts.
    filter.setCategory(FileCategory::other);
    EXPECT_EQ(namesOf(filter), (QStringList{".hidden", "archive.tar.gz"}));
    filter.setCategory(std::nullopt);

    struct Case {
        int column;
        QStringList firstNames;
    };
    // By name the characters decide: a dot comes before letters, so `.hidden` leads and `a.jpg`
    // comes before `archive`. By size the first three have 1, 2 and 3 bytes.
    const Case cases[] = {
        {ResultsTable::nameColumn, {".hidden", "a.jpg", "archive.tar.gz"}},     // plain text order
        {ResultsTable::sizeColumn, {".hidden", "archive.tar.gz", "x.txt"}},      // numeric
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        filter.sort(c.column, Qt::AscendingOrder);
        EXPECT_EQ(namesOf(filter).mid(0, 3), c.firstNames);
    }
    // Quality by rank: good, uncertain, damaged, overwritten.
    filter.sort(ResultsTable::qualityColumn, Qt::AscendingOrder);
    const QStringList qualities = namesOf(filter, ResultsTable::qualityColumn);
    // Five of the eight items are good and fill rows 0 to 4, so the other three ranks begin at row
    // 5.
    EXPECT_EQ(qualities.mid(5), (QStringList{"불확실", "손상", "덮어써짐"}));
    filter.sort(ResultsTable::qualityColumn, Qt::DescendingOrder);
    // The overwritten file has the last rank, so turning the order round brings it to the top.
    EXPECT_EQ(namesOf(filter).first(), QStringLiteral("a.jpg"));
    // Folders in natural order: case ignored, digit runs by value.
    filter.sort(ResultsTable::folderColumn, Qt::AscendingOrder);
    const QStringList folders = namesOf(filter, ResultsTable::folderColumn);
    // Compared as text, `10` would come before `9` because 1 is less than 9. Compared by value, 9
    // comes first.
    EXPECT_LT(folders.indexOf(QStringLiteral("Folder9")), folders.indexOf(QStringLiteral("folder10")));
}

// The modified date is a column of its own and sorts by time, files without
// a recorded date first.
TEST(Results, DateColumnSortsByTime)
{
    const auto dated = [](qint64 index, const char* path, std::optional<StoredTime> when) {
        FoundItem i = item(index, path, 1, FoundQuality::good);
        i.modified = when;
        return i;
    };
    ResultsTable table;
    table.setItems({
        dated(0, "b.jpg", StoredTime{2023, 5, 6, 7, 8, 10, std::nullopt}),
        dated(1, "a.jpg", StoredTime{2021, 12, 31, 23, 59, 58, std::nullopt}),
        dated(2, "c.jpg", std::nullopt),
        dated(3, "d.jpg", StoredTime{2023, 5, 6, 7, 8, 2, 540}),
    });
    ResultsFilter filter;
    filter.setSourceModel(&table);
    filter.sort(ResultsTable::modifiedColumn, Qt::AscendingOrder);
    // b.jpg and d.jpg show the same minute. Their seconds, 10 and 2, decide the order although the
    // column leaves them out.
    EXPECT_EQ(namesOf(filter), (QStringList{"c.jpg", "a.jpg", "d.jpg", "b.jpg"}));
    // The date is shown as it is stored; the 540 in d.jpg's last field does not shift the time in
    // the cell.
    EXPECT_EQ(namesOf(filter, ResultsTable::modifiedColumn), (QStringList{"", "2021-12-31 23:59", "2023-05-06 07:08", "2023-05-06 07:08"}));
    EXPECT_EQ(table.headerData(ResultsTable::modifiedColumn, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("수정한 날짜"));
}

// The date and size panel narrows the rows: the day a file was modified or
// its photo taken, sizes in the units the size column writes, ends included.
TEST(Results, DateAndSizeRanges)
{
    const auto file = [](qint64 index, const char* path, qint64 size, std::optional<StoredTime> modified) {
        FoundItem i = item(index, path, size, FoundQuality::good);
        i.modified = modified;
        return i;
    };
    // Noon on the given day. The panel's limits are whole days, so the time of day must make no
    // difference.
    const auto day = [](int year, int month, int date) { return StoredTime{year, month, date, 12, 0, 0, std::nullopt}; };
    ResultsTable table;
    table.setItems({
        file(0, "a.jpg", 500, day(2020, 1, 5)),
        file(1, "b.jpg", 1'500'000, day(2021, 6, 1)),
        file(2, "c.mp4", 2'500'000'000, std::nullopt),
        file(3, "d.txt", 20'000, day(2021, 6, 30)),
        file(4, "e.jpg", 999'999, std::nullopt),
    });
    // Keyed by an item's index, not by its row. b.jpg has a taken day far from its modified day,
    // and e.jpg has no other date at all.
    table.setTaken({{1, day(2019, 3, 3)}, {4, day(2021, 6, 15)}});
    ResultsFilter filter;
    filter.setSourceModel(&table);
    RangePanel panel;
    // Panel and filter are tied by a direct signal, so the rows are already up to date when a
    // field's setter returns.
    QObject::connect(&panel, &RangePanel::rangesChanged, &filter, [&] { filter.setRanges(panel.ranges()); });

    // One setting of the whole panel and the names that should be left. A size of 0 stands for no
    // limit, and unset dates switch the date part off.
    struct Case {
        const char* name;
        std::optional<std::pair<QDate, QDate>> dates;
        double minimum;  // 0: no limit
        RangePanel::Unit minimumUnit;
        double maximum;
        RangePanel::Unit maximumUnit;
        QStringList shown;
    };
    const auto june = std::pair(QDate(2021, 6, 1), QDate(2021, 6, 30));
    const auto mb = RangePanel::megabytes, kb = RangePanel::kilobytes, gb = RangePanel::gigabytes;
    const Case cases[] = {
        {"no limits", std::nullopt, 0, mb, 0, mb, {"a.jpg", "b.jpg", "c.mp4", "d.txt", "e.jpg"}},
        {"June, both ends in, taken days too", june, 0, mb, 0, mb, {"b.jpg", "d.txt", "e.jpg"}},
        {"a year seen only in a taken day", std::pair(QDate(2019, 1, 1), QDate(2019, 12, 31)), 0, mb, 0, mb, {"b.jpg"}},
        {"at least 1 MB", std::nullopt, 1, mb, 0, mb, {"b.jpg", "c.mp4"}},
        {"at most 1 MB", std::nullopt, 0, mb, 1, mb, {"a.jpg", "d.txt", "e.jpg"}},
        {"exactly 1.5 MB", std::nullopt, 1.5, mb, 1.5, mb, {"b.jpg"}},
        {"at least 2 GB", std::nullopt, 2, gb, 0, mb, {"c.mp4"}},
        {"at most 0.5 KB", std::nullopt, 0, mb, 0.5, kb, {"a.jpg"}},
        {"June and at most 100 KB", june, 0, mb, 100, kb, {"d.txt"}},
        {"the end before the start", std::pair(QDate(2021, 12, 31), QDate(2021, 1, 1)), 0, mb, 0, mb, {}},
    };
    // One panel serves all cases, so each case writes both sizes and both units even where it sets
    // no limit; otherwise a limit from the case before would stay.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        panel.dateSwitch()->setChecked(c.dates.has_value());
        if (c.dates) {
            panel.fromField()->setDate(c.dates->first);
            panel.toField()->setDate(c.dates->second);
        }
        panel.minUnitField()->setCurrentIndex(c.minimumUnit);
        panel.minSizeField()->setValue(c.minimum);
        panel.maxUnitField()->setCurrentIndex(c.maximumUnit);
        panel.maxSizeField()->setValue(c.maximum);
        // Ends are included and units are powers of ten. 0.5 KB is 500 bytes and lets in a.jpg
        // with exactly 500; 1 MB is 1'000'000 and keeps e.jpg, at 999'999, out of `at least` but
        // within `at most`. June takes b.jpg by its modified day and e.jpg by its taken day.
        EXPECT_EQ(namesOf(filter), c.shown);
    }
    panel.clearButton()->click();
    // Clearing resets the panel's ranges as well as the filter, so the two cannot drift apart.
    EXPECT_TRUE(panel.ranges().isEmpty());
    EXPECT_EQ(namesOf(filter).size(), 5);
}

// The taken date has its own column, sorted like the modified one: photos
// without one first, then by the camera's clock.
TEST(Results, TakenDateColumnSortsByTime)
{
    ResultsTable table;
    table.setItems({item(0, "late.jpg", 1, FoundQuality::good), item(1, "none.jpg", 1, FoundQuality::good),
                    item(2, "early.jpg", 1, FoundQuality::good), item(3, "same-day.jpg", 1, FoundQuality::good)});
    // Index 1 has no entry, which is how a photo without a recorded date looks.
    table.setTaken({{0, StoredTime{2022, 1, 2, 8, 0, 0, std::nullopt}},
                    {2, StoredTime{2019, 12, 31, 23, 59, 0, 540}},
                    {3, StoredTime{2022, 1, 2, 7, 59, 59, std::nullopt}}});
    ResultsFilter filter;
    filter.setSourceModel(&table);
    filter.sort(ResultsTable::takenColumn, Qt::AscendingOrder);
    // 07:59:59 comes one second before 08:00:00 on the same day, so the order follows the full
    // time and not just the date.
    EXPECT_EQ(namesOf(filter), (QStringList{"none.jpg", "early.jpg", "same-day.jpg", "late.jpg"}));
    EXPECT_EQ(namesOf(filter, ResultsTable::takenColumn), (QStringList{"", "2019-12-31 23:59", "2022-01-02 07:59", "2022-01-02 08:00"}));
    filter.sort(ResultsTable::takenColumn, Qt::DescendingOrder);
    // In descending order the rows without a date move to the end, and the newest photo leads.
    EXPECT_EQ(namesOf(filter).first(), QStringLiteral("late.jpg"));
    EXPECT_EQ(table.headerData(ResultsTable::takenColumn, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("찍은 날짜"));
}

TEST(Results, SaveMessageNamesOnlyThreeFailures)
{
    SaveSummary summary;
    for (int i = 0; i < 15; ++i) summary.saved << QStringLiteral("/out/f%1.jpg").arg(i);
    // constData() points into a temporary that lives until the end of the statement; item() has
    // made its own copy of the text by then.
    for (int i = 0; i < 5; ++i)
        summary.failed.append({item(i, QStringLiteral("DCIM/bad%1.jpg").arg(i).toUtf8().constData(), 1, FoundQuality::good), QStringLiteral("읽기 오류")});
    // Five failed and three are named. The count in front stands for the rest, so the box stays
    // small however many fail.
    EXPECT_EQ(saveMessage(summary), QStringLiteral("15개를 저장했습니다.\n5개는 저장하지 못했습니다: bad0.jpg (읽기 오류), bad1.jpg (읽기 오류), bad2.jpg (읽기 오류)"));
    summary.failed.clear();
    // Without failures the second line goes away completely, line break included.
    EXPECT_EQ(saveMessage(summary), QStringLiteral("15개를 저장했습니다."));
}

// A model that has scanned a card image with a photo, a PDF and a text file.
class ScannedCard : public ::testing::Test {
protected:
    // Each test gets a new image and a new scan, so saving or discarding in one does not reach the
    // next. A failed assertion or a skip in here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        const QString image = test::fatImageWithDeletedFiles(m_dir.filePath(QStringLiteral("card")));
        ASSERT_FALSE(image.isEmpty());
        // The name `sdx` ties the parts together: it finds the image here, is the disk the model
        // scans and is what placeFolder() sets folders on.
        m_disks->add(QStringLiteral("sdx"), image);
        m_disk = usbStick(QStringLiteral("sdx"));
        m_model = std::make_unique<ScanModel>(m_disks);
        m_model->start(m_disk);
        // Waits for any end, good or bad, and the next line tells them apart. Waiting for
        // `finished` alone would sit out the full time limit after a failure.
        ASSERT_TRUE(waitFor([&] { return !m_model->phase().isRunning(); }));
        ASSERT_EQ(m_model->phase().kind, Phase::Kind::finished) << m_model->phase().failure.toStdString();
        if (m_model->items().size() < 2) GTEST_SKIP() << "the engine finds " << m_model->items().size() << " files on the card";
    }
    // Members are destroyed in reverse order: the model goes first, then the disks it reads
    // through, and last the folder with the image.
    QTemporaryDir m_dir;
    std::shared_ptr<ImageDisks> m_disks = std::make_shared<ImageDisks>();
    DiskFacts m_disk;
    std::unique_ptr<ScanModel> m_model;
};

TEST_F(ScannedCard, ResultsScreen)
{
    ResultsView view(*m_model, m_disk);
    QList<Notice> notices;
    QStringList previews;
    // The hooks note what would have appeared on the screen, so that `nothing was shown` can be
    // checked too.
    view.showNotice = [&](const Notice& n) { notices << n; };
    view.showPreview = [&](const QList<FoundItem>&, int, const QString& path) { previews << path; };
    const int all = int(m_model->items().size());
    // No category stands for the chip that counts all items.
    EXPECT_EQ(view.chipCount(std::nullopt), all);
    view.setSearch(QStringLiteral("no such name"));
    EXPECT_TRUE(view.shown().isEmpty());
    EXPECT_TRUE(view.showsNoMatch()) << "a message, not an empty table";
    EXPECT_EQ(view.chipCount(std::nullopt), all);  // counts ignore the search
    view.setSearch({});
    EXPECT_FALSE(view.showsNoMatch());
    screenshot(view, QStringLiteral("results-light"));

    // Two rows chosen: no preview, and the space bar does nothing visible.
    view.table()->selectRow(0);
    // Adds the second row to the selection; another selectRow() would replace the first one.
    view.table()->selectionModel()->select(view.table()->model()->index(1, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_EQ(view.chosen().size(), 2);
    EXPECT_FALSE(view.previewButton()->isEnabled());
    // sendEvent delivers at once and does not take the event over, so the same key press is sent
    // again further down.
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QApplication::sendEvent(view.table(), &space);
    // Gives a preview that was started by mistake a chance to show itself before its absence is
    // checked.
    QApplication::processEvents();
    EXPECT_EQ(view.chosen().size(), 2);
    EXPECT_TRUE(previews.isEmpty());
    EXPECT_TRUE(notices.isEmpty());

    // Chosen items hidden by a filter stay chosen.
    view.setSearch(QStringLiteral("no such name"));
    // The choice is kept apart from the visible rows, so a search can be typed and cleared without
    // losing it.
    EXPECT_EQ(view.chosen().size(), 2);
    view.setSearch({});

    // One row: the space bar previews it.
    view.table()->selectRow(0);
    EXPECT_TRUE(view.previewButton()->isEnabled());
    QApplication::sendEvent(view.table(), &space);
    // The preview answers later, because a copy of the file has to be made first.
    ASSERT_TRUE(waitFor([&] { return !previews.isEmpty(); }));

    // Saving onto the scanned disk: the notice, and nothing written.
    const QString onCard = m_dir.filePath(QStringLiteral("on-card"));
    QDir().mkpath(onCard);
    // From here on the folder counts as lying on the scanned disk, though in truth it is an
    // ordinary temporary one.
    m_disks->placeFolder(onCard, QStringLiteral("sdx"));
    view.chooseFolder = [&] { return std::optional(onCard); };
    view.save(view.worthSaving());
    // The save has been asked for and its answer is still to come. Both buttons are off meanwhile,
    // so a second save cannot begin beside it.
    EXPECT_FALSE(view.saveChosenButton()->isEnabled());
    EXPECT_FALSE(view.saveAllButton()->isEnabled());
    ASSERT_TRUE(waitFor([&] { return !notices.isEmpty(); }));
    EXPECT_EQ(notices.last().title, QStringLiteral("저장하지 못했습니다"));
    // There is no saved folder to show, so the notice offers none to open.
    EXPECT_FALSE(notices.last().reveal);
    EXPECT_TRUE(QDir(onCard).isEmpty());
    // A refused save must hand the buttons back, or the user could not try another folder.
    EXPECT_TRUE(view.saveChosenButton()->isEnabled());

    setDark(true);
    screenshot(view, QStringLiteral("results-dark"));
    setDark(false);
}

// Results are never let go without asking: a new scan asks, and staying,
// saving first or letting go each do what they say. Saved rows are marked,
// and saving into the same folder again offers to skip what is there.
TEST_F(ScannedCard, LeavingUnsavedResultsAsksFirst)
{
    ResultsView view(*m_model, m_disk);
    QList<Notice> notices;
    view.showNotice = [&](const Notice& n) { notices << n; };
    // The answers lie ready in the order the questions will come, and each question uses up one.
    QList<LeaveChoice> answers;
    int asked = 0;
    view.askLeave = [&] {
        ++asked;
        return answers.takeFirst();
    };
    // The lambda is called on the spot to pick out the button. The cast gives both returns the
    // same type, as a plain nullptr would not.
    auto* newScan = [&] {
        for (QPushButton* button : view.findChildren<QPushButton*>())
            if (button->text() == QStringLiteral("새로 스캔")) return button;
        return static_cast<QPushButton*>(nullptr);
    }();
    ASSERT_TRUE(newScan);

    answers = {LeaveChoice::stay};
    newScan->click();
    EXPECT_EQ(asked, 1);
    // The phase is still `finished`, so the click did not drop the results before asking.
    EXPECT_EQ(m_model->phase().kind, Phase::Kind::finished);

    // Saving first: the worthwhile items are saved, the screen stays.
    const QString out = m_dir.filePath(QStringLiteral("out"));
    view.chooseFolder = [&] { return std::optional(out); };
    answers = {LeaveChoice::save};
    newScan->click();
    ASSERT_TRUE(waitFor([&] { return !notices.isEmpty(); }));
    EXPECT_EQ(notices.last().title, QStringLiteral("저장 완료"));
    EXPECT_TRUE(notices.last().message.startsWith(QStringLiteral("저장한 곳: ") + out + QLatin1Char('\n'))) << notices.last().message.toStdString();
    // Choosing to save does not go on to the new scan afterwards; the user presses the button
    // again once the files are out.
    EXPECT_EQ(m_model->phase().kind, Phase::Kind::finished);
    // Saving the worthwhile items is enough: those judged not worth saving do not hold the results
    // back.
    EXPECT_FALSE(m_model->hasUnsavedResults());
    const QModelIndex quality = view.table()->model()->index(0, ResultsTable::qualityColumn);
    const FoundItem first = view.shown().first();
    // Row 0 may hold an item that was not worth saving. Such an item was not saved and must not
    // carry the mark, so the expectation follows the item.
    EXPECT_EQ(quality.data().toString().endsWith(QStringLiteral(" · 저장함")), ScanModel::isWorthSaving(first));

    // The same items into the same folder: skipping them writes nothing more.
    const int before = int(QDir(out).entryList(QDir::Files | QDir::NoDotAndDotDot).size());
    int offered = 0;
    // Notes how many of the items were saved into this folder before, then chooses to leave them.
    view.askSaveAgain = [&](qsizetype already) {
        offered = int(already);
        return AgainChoice::skip;
    };
    notices.clear();
    view.save(view.worthSaving());
    EXPECT_EQ(offered, view.worthSaving().size());
    // With everything skipped there is nothing to write, so the notice has already come when
    // save() returns and no waiting is needed.
    ASSERT_FALSE(notices.isEmpty());
    EXPECT_EQ(int(QDir(out).entryList(QDir::Files | QDir::NoDotAndDotDot).size()), before);

    // Nothing left unsaved: a new scan goes without asking.
    newScan->click();
    // Still 2, from the two clicks above: the question depends on unsaved results, not on there
    // being results at all.
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(m_model->phase().kind, Phase::Kind::idle);
}

// The window asks before another disk is chosen, before it closes, and keeps
// a disk that went away while its results were not saved.
TEST(MainWindow, NeverLetsResultsGoSilently)
{
    QTemporaryDir dir;
    const QString image = test::fatImageWithDeletedFiles(dir.filePath(QStringLiteral("card")));
    ASSERT_FALSE(image.isEmpty());
    auto disks = std::make_shared<ImageDisks>();
    disks->add(QStringLiteral("sdx"), image);
    MainWindow window(disks);
    // Two sticks, so there is another one to move to. The first is selected by itself.
    window.setDisks({usbStick(QStringLiteral("sdx")), usbStick(QStringLiteral("sdy"))});
    window.show();
    ASSERT_EQ(window.selection(), QStringLiteral("sdx"));
    window.detail()->model().start(window.detail()->disk());
    ASSERT_TRUE(waitFor([&] { return window.detail()->model().phase().kind == Phase::Kind::finished; }));
    // The phase and the screen are waited for one after the other, because the results screen need
    // not be there at the moment the phase changes.
    ASSERT_TRUE(waitFor([&] { return window.detail()->results() != nullptr; }));
    if (!window.detail()->model().hasUnsavedResults()) GTEST_SKIP() << "nothing worth saving found";
    // The hook reads this variable each time it is asked, so changing it later changes the answer.
    LeaveChoice answer = LeaveChoice::stay;
    int asked = 0;
    // The hook sits on the results screen, so it can be set only after the scan has ended and that
    // screen exists.
    window.detail()->results()->askLeave = [&] {
        ++asked;
        return answer;
    };
    // Goes through the list, as a click does. The item carries the kernel name in the role after
    // Qt::UserRole, and the events afterwards let the window finish, or take back, the change.
    const auto chooseInList = [&](const QString& name) {
        for (int row = 0; row < window.diskList()->count(); ++row)
            if (window.diskList()->item(row)->data(Qt::UserRole + 1).toString() == name) window.diskList()->item(row)->setSelected(true);
        QApplication::processEvents();
    };

    chooseInList(QStringLiteral("sdy"));
    EXPECT_EQ(asked, 1);
    // Staying means that the window keeps the old disk even though the list had already marked the
    // other one.
    EXPECT_EQ(window.selection(), QStringLiteral("sdx"));
    EXPECT_TRUE(window.detail()->results());

    // close() returns false when the window turned the closing down.
    EXPECT_FALSE(window.close()) << "closing asks too";
    EXPECT_EQ(asked, 2);

    // The card is pulled out: its results stay on screen, marked as gone.
    window.setDisks({usbStick(QStringLiteral("sdy"))});
    // `sdx` is missing from the new list. Without unsaved results the window would have moved on
    // to `sdy`, as in SelectionRule.
    EXPECT_EQ(window.selection(), QStringLiteral("sdx"));
    ASSERT_TRUE(window.detail() && window.detail()->results());
    bool marked = false;
    // The departed disk stays in the list under a name with a suffix saying that it is
    // disconnected.
    for (const DiskFacts& disk : window.external()) marked = marked || disk.displayName.endsWith(QStringLiteral("(연결 끊김)"));
    EXPECT_TRUE(marked);

    // Letting go: the other disk is shown, and the departed one leaves the list.
    answer = LeaveChoice::discard;
    chooseInList(QStringLiteral("sdy"));
    EXPECT_EQ(window.selection(), QStringLiteral("sdy"));
    QApplication::processEvents();
    // Only `sdy` is left: the departed disk was kept for its results and has no reason to stay
    // once they are let go.
    EXPECT_EQ(window.external().size(), 1);
}

TEST(Desktop, KoreanDialogsAndAFolderMadeOnRequest)
{
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("취소")) << "Qt's own translation is loaded";
    QTemporaryDir dir;
    DestinationDialog dialog;
    // A native dialog has no Qt children, so its buttons and the instruction could not be
    // searched.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setDirectory(dir.path());
    QStringList buttons;
    for (QAbstractButton* button : dialog.findChildren<QAbstractButton*>()) buttons << button->text();
    EXPECT_TRUE(buttons.contains(QStringLiteral("취소"))) << buttons.join(',').toStdString();
    auto* instruction = dialog.findChild<QLabel*>(QStringLiteral("instruction"));
    ASSERT_TRUE(instruction) << "the instruction is inside the dialog";
    EXPECT_TRUE(instruction->text().startsWith(QStringLiteral("되찾은 파일을 저장할 폴더를 고르세요.")));

    const QString typed = dir.filePath(QStringLiteral("새 폴더"));
    QStringList offered;
    // Stands in for the question whether to make the folder. It notes the path it was asked about
    // and declines.
    dialog.askCreate = [&](const QString& folder) {
        offered << folder;
        return false;
    };
    // selectFile puts the name into the dialog as if typed, and accept() is what its button calls.
    // The folder does not exist yet, so the question must come.
    dialog.selectFile(typed);
    dialog.accept();
    EXPECT_EQ(offered, QStringList{typed});
    EXPECT_FALSE(QFileInfo::exists(typed)) << "declined: nothing made";
    dialog.askCreate = [&](const QString&) { return true; };
    // Declining has left the dialog usable, so the same name can be accepted a second time without
    // typing it again.
    dialog.accept();
    EXPECT_TRUE(QFileInfo(typed).isDir());
    // The result is the dialog's own, so it shows that the second accept went through and not just
    // that the folder was made.
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

// What the desktop cannot do is said, with the path to copy.
TEST(Desktop, NothingFailsSilently)
{
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) GTEST_SKIP() << "the offscreen platform opens nothing";
    QWidget parent;
    QTemporaryDir dir;
    revealInFileManager(dir.path(), &parent);
    QMessageBox* box = nullptr;
    // The desktop's refusal comes later. The condition keeps the box it finds, so the pointer is
    // set once the wait succeeds.
    ASSERT_TRUE(waitFor([&] { return (box = parent.findChild<QMessageBox*>()) != nullptr; }, 10000));
    EXPECT_EQ(box->text(), QStringLiteral("파일 관리자를 열 수 없습니다"));
    // The path is in the message, so the user can go there by hand.
    EXPECT_TRUE(box->informativeText().contains(dir.path()));
    QPushButton* copy = nullptr;
    for (QPushButton* button : box->findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("경로 복사")) copy = button;
    ASSERT_TRUE(copy);
    copy->click();
    // The clipboard holds the bare path, without the words around it.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), dir.path());
    EXPECT_TRUE(box->isVisible()) << "copying leaves the message open";
}

// `relative` starts with a slash. An empty one gives the data folder itself, which serves below to
// tell shipped documents from those made in a test.
QString testData(const char* relative) { return QStringLiteral(QV_TEST_DATA) + QString::fromUtf8(relative); }

// Writes `parts` (name, content) into `folder` and zips them, in order, with
// the zip tool, as an office program lays out its documents.
QString zipped(const QString& folder, const QString& archive, const QList<std::pair<QString, QByteArray>>& parts)
{
    // The order of the parts is passed on to the zip tool, so it is also their order in the
    // archive.
    QStringList names;
    for (const auto& [name, content] : parts) {
        const QString file = QDir(folder).filePath(name);
        // A part may lie in a subfolder, such as word/document.xml, which has to exist before the
        // file can be opened.
        QDir().mkpath(QFileInfo(file).path());
        QFile out(file);
        // Any failure gives an empty path, which the caller checks. The file is closed at the end
        // of each round, so the zip tool reads complete parts.
        if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size()) return {};
        names << name;
    }
    QProcess zip;
    // Run from inside the folder so that the archive holds relative names like word/document.xml,
    // by which a reader looks the parts up.
    zip.setWorkingDirectory(folder);
    // -X leaves out extra file attributes and -q keeps the tool quiet.
    zip.start(QStringLiteral("zip"), QStringList{QStringLiteral("-X"), QStringLiteral("-q"), archive} + names);
    if (!zip.waitForFinished(60000) || zip.exitCode() != 0) return {};
    return QDir(folder).filePath(archive);
}

TEST(Preview, StepsThroughTheListAndTellsEachFilesDetails)
{
    QTemporaryDir dir;
    // The file is closed when the lambda returns, so its content is complete before the dialog
    // opens it.
    const auto write = [&](const char* name, const QByteArray& content) {
        QFile file(dir.filePath(QString::fromUtf8(name)));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return file.fileName();
    };
    // A text file, a table and one file that will have no copy. The indexes 10 to 12 differ from
    // the positions 0 to 2, so mixing the two up would show.
    QList<FoundItem> items = {item(10, "/DCIM/메모.txt", 1500, FoundQuality::good),
                           item(11, "/문서/명단.csv", 40, FoundQuality::uncertain, FoundOrigin::carved),
                           item(12, "/gone.bin", 9, FoundQuality::good)};
    items[0].modified = StoredTime{2021, 3, 4, 5, 6, 7};
    // Keyed by the item's index. 12 is missing, which stands for a file whose copy could not be
    // made.
    const QMap<qint64, QString> copies{{10, write("a.txt", "첫째 줄\n")}, {11, write("b.csv", "이름,나이\n철수,9\n")}};
    // Answers come when the test says, as the model's copies come from a thread.
    QList<std::pair<qint64, ScanModel::PreviewDone>> asked;
    QList<qint64> saved;
    // The first copy is handed over, and the others are asked for through the callback, which here
    // only notes the question. Saving likewise notes the index.
    PreviewDialog dialog(items, 0, copies[10], [&](const FoundItem& i, QObject*, ScanModel::PreviewDone done) { asked.append({i.index, done}); });
    dialog.setSave([&](const FoundItem& i) { saved << i.index; });
    // Answers all open questions in the order they were asked. The list is emptied first, so a
    // question that comes up during an answer waits for the next call.
    const auto answer = [&] {
        for (auto& [index, done] : std::exchange(asked, {})) done(copies.contains(index) ? std::optional(copies[index]) : std::nullopt);
    };

    EXPECT_EQ(dialog.kind(), QStringLiteral("text"));
    EXPECT_EQ(dialog.shownText(), QStringLiteral("첫째 줄\n"));
    const QString details = dialog.detailsText();
    for (const QString& part : {fileSizeText(std::int64_t(1500)), displayFolder(items[0]), QStringLiteral("2021-03-04 05:06"),
                                label(FoundOrigin::deleted), label(FoundQuality::good), explanation(FoundQuality::good)})
        EXPECT_TRUE(details.contains(part)) << part.toStdString() << " not in " << details.toStdString();
    // The list does not wrap around: the first item has no previous one, just as the last has no
    // next.
    EXPECT_FALSE(dialog.previousButton()->isEnabled());
    dialog.saveButton()->click();
    EXPECT_EQ(saved, QList<qint64>{10});

    // Stepping twice before the first copy comes: only the last step shows.
    dialog.showNext();
    dialog.showNext();
    // The position moves at once, before any copy has come.
    EXPECT_EQ(dialog.current(), 2);
    answer();
    // Both steps were answered, first item 11 with a good copy and then item 12 with none. The
    // answer for 11 came too late for its item and must not put its text under the details of 12.
    EXPECT_EQ(dialog.kind(), QStringLiteral("unavailable")) << "no copy of the last file";
    EXPECT_TRUE(dialog.detailsText().contains(QStringLiteral("9")));
    EXPECT_FALSE(dialog.nextButton()->isEnabled());
    dialog.showNext();
    EXPECT_EQ(dialog.current(), 2) << "no step past the end";

    // The left arrow steps back like the previous button.
    QKeyEvent left(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
    QApplication::sendEvent(&dialog, &left);
    answer();
    EXPECT_EQ(dialog.current(), 1);
    EXPECT_EQ(dialog.kind(), QStringLiteral("text"));
    EXPECT_TRUE(dialog.shownText().contains(QStringLiteral("철수,9")));
    EXPECT_TRUE(dialog.detailsText().contains(explanation(FoundQuality::uncertain)));
    EXPECT_TRUE(dialog.detailsText().contains(label(FoundOrigin::carved)));
    dialog.saveButton()->click();
    // The save button follows the item on show, so the second press notes 11 and not 10 again.
    EXPECT_EQ(saved, (QList<qint64>{10, 11}));
}

TEST(Preview, OfficeDocumentsShowTheirText)
{
    QTemporaryDir dir;
    // The two runs of the first paragraph belong on one line, the space at the start of the second
    // must be kept, and w:tab becomes a tab. The field code PAGE is an instruction and not text,
    // so it must not appear.
    const QByteArray word =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<w:body><w:p><w:r><w:t>안녕하세요</w:t></w:r><w:r><w:t xml:space=\"preserve\"> 세계</w:t></w:r></w:p>"
        "<w:p><w:r><w:instrText>PAGE</w:instrText><w:t>둘째</w:t><w:tab/><w:t>문단</w:t></w:r></w:p></w:body></w:document>";
    // The word inside the style definition is not part of the document and stays out. text:s
    // stands for a space, and heading and paragraph each get a line.
    const QByteArray open =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\">"
        "<office:automatic-styles><style:style style:name=\"P1\">숨김</style:style></office:automatic-styles>"
        "<office:body><office:text><text:h>제목</text:h><text:p>본문<text:s/>글</text:p></office:text></office:body></office:document-content>";
    // A cell's text may be split into runs, which are joined again. The reading aid in rPh is left
    // out.
    const QByteArray strings =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
        "<si><t>이름</t></si><si><r><t>나</t></r><r><t>이</t></r><rPh><t>なし</t></rPh></si></sst>";
    const QString docx = zipped(dir.filePath(QStringLiteral("w")), QStringLiteral("letter.docx"),
                                {{QStringLiteral("[Content_Types].xml"), "<Types/>"}, {QStringLiteral("word/document.xml"), word}});
    const QString odt = zipped(dir.filePath(QStringLiteral("o")), QStringLiteral("note.odt"),
                               {{QStringLiteral("mimetype"), "application/vnd.oasis.opendocument.text"}, {QStringLiteral("content.xml"), open}});
    const QString xlsx = zipped(dir.filePath(QStringLiteral("x")), QStringLiteral("sheet.xlsx"),
                                {{QStringLiteral("[Content_Types].xml"), "<Types/>"}, {QStringLiteral("xl/sharedStrings.xml"), strings}});
    // An empty path means that writing or zipping failed; the cases below would then test nothing
    // useful.
    ASSERT_FALSE(docx.isEmpty() || odt.isEmpty() || xlsx.isEmpty());
    // A recovered document cut short: its directory, at the end, is gone.
    const QString cut = dir.filePath(QStringLiteral("cut.docx"));
    QFile::copy(testData("/python-docx/test.docx"), cut);
    // Half the file is kept. What is left still begins like an office document but can no longer
    // be opened as one, so the preview falls back to plain facts.
    QFile::resize(cut, QFileInfo(cut).size() / 2);

    struct Case {
        QString path;
        QString kind;
        QString text;  // the whole text, or a part of it for the real document
    };
    const Case cases[] = {
        {docx, QStringLiteral("text"), QStringLiteral("안녕하세요 세계\n둘째\t문단")},
        {odt, QStringLiteral("text"), QStringLiteral("제목\n본문 글")},
        {xlsx, QStringLiteral("text"), QStringLiteral("이름\n나이")},
        {testData("/python-docx/test.docx"), QStringLiteral("text"), QStringLiteral("python-docx was here!")},
        {testData("/excelize/Book1.xlsx"), QStringLiteral("text"), QStringLiteral("Monitor")},
        {cut, QStringLiteral("facts"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        PreviewDialog dialog(c.path);
        EXPECT_EQ(dialog.kind(), c.kind);
        // Documents built above are compared in full. Those from the test data need only contain
        // the words given.
        if (c.path.startsWith(testData(""))) EXPECT_TRUE(dialog.shownText().contains(c.text)) << dialog.shownText().toStdString();
        else EXPECT_EQ(dialog.shownText(), c.text);
    }
}

// A recovered document may be cut anywhere or carry another file's bytes:
// the reader gives text or nothing, never a crash or a read out of bounds.
TEST(Preview, DamagedDocumentsGiveTextOrNothing)
{
    QTemporaryDir dir;
    QFile in(testData("/python-docx/test.docx"));
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QByteArray original = in.readAll();
    const QString path = dir.filePath(QStringLiteral("damaged.docx"));
    // Writes the bytes and reads them as a document. The answer is thrown away, because any will
    // do as long as the reader comes back.
    const auto check = [&](const QByteArray& bytes) {
        QFile out(path);
        // Truncated each time; otherwise a short version would keep the tail of the longer one
        // before it.
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(bytes);
        // Closed before reading, so that the bytes are on disk and not still in the buffer.
        out.close();
        (void)documentText(path);
    };
    // Cut at many lengths, the directory's own bytes included.
    for (qsizetype length = 0; length < original.size(); length += 97) check(original.left(length));
    // Every byte of the directory's end and of the last entries set to all ones:
    // counts, sizes and offsets that point far past the file.
    for (qsizetype at = std::max<qsizetype>(0, original.size() - 400); at < original.size(); ++at) {
        // A new copy for each position, so exactly one byte differs from the original each time.
        QByteArray bytes = original;
        bytes[at] = char(0xff);
        check(bytes);
    }
    // The undamaged document still gives text. Without this, a reader that gave nothing for any
    // input would pass.
    EXPECT_TRUE(documentText(testData("/python-docx/test.docx")).has_value());
}

TEST(Preview, PhotosAreTurnedUpright)
{
    QTemporaryDir dir;
    struct Case {
        int orientation;  // the EXIF tag: how the camera was held
        QSize shown;
    };
    // The photo is stored 60 wide and 20 high. Values 6 and 8 are quarter turns, so the sides
    // change places; 3 is half a turn and keeps them.
    const Case cases[] = {{1, {60, 20}}, {6, {20, 60}}, {8, {20, 60}}, {3, {60, 20}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        const QString photo = dir.filePath(QString::number(c.orientation) + QStringLiteral(".jpg"));
        ASSERT_TRUE(test::runTool(QStringLiteral("convert"), {QStringLiteral("-size"), QStringLiteral("60x20"), QStringLiteral("gradient:red-blue"), photo}));
        // The # makes exiftool take the value as the raw number instead of the name of an
        // orientation.
        ASSERT_TRUE(test::runTool(QStringLiteral("exiftool"), {QStringLiteral("-q"), QStringLiteral("-overwrite_original"),
                                                                QStringLiteral("-Orientation#=") + QString::number(c.orientation), photo}));
        PreviewDialog dialog(photo);
        EXPECT_EQ(dialog.kind(), QStringLiteral("image"));
        EXPECT_EQ(dialog.imageSize(), c.shown);
        EXPECT_EQ(Thumbnails::make(photo).size(), c.shown) << "the grid's thumbnail too";
    }
}

TEST_F(ScannedCard, GridShowsTheSameFilteredItemsAndPreviewsFromThem)
{
    ResultsView view(*m_model, m_disk);
    QList<std::pair<QList<FoundItem>, int>> previews;
    view.showPreview = [&](const QList<FoundItem>& items, int current, const QString&) { previews.append({items, current}); };
    // The grid asks for thumbnails and places its cells for what is in view, so it has to be shown
    // at a real size.
    showAsWindow(view);
    EXPECT_FALSE(view.showsGrid());
    view.gridToggle()->click();
    ASSERT_TRUE(view.showsGrid());
    // Read from the grid's own model and compared with what the view says it shows, so a filter
    // that reached only the table would be noticed.
    const auto gridItems = [&] {
        QStringList names;
        for (int row = 0; row < view.grid()->model()->rowCount(); ++row) names << view.grid()->model()->index(row, 0).data().toString();
        return names;
    };
    const auto shownNames = [&] {
        QStringList names;
        for (const FoundItem& i : view.shown()) names << name(i);
        return names;
    };
    EXPECT_EQ(gridItems(), shownNames());
    view.setCategory(FileCategory::photo);
    EXPECT_EQ(gridItems(), shownNames());
    // If the scan found no photo, the message takes the place of the grid, which is right too.
    EXPECT_TRUE(view.showsGrid() || view.showsNoMatch());
    view.setCategory(std::nullopt);
    const FoundItem last = view.shown().last();
    // Searching by the last item's name leaves at least that one, so the comparison is not between
    // two empty lists.
    view.setSearch(name(last));
    EXPECT_EQ(gridItems(), shownNames());
    view.setSearch({});
    // Photos get their thumbnails, made off the window thread from the
    // photo's bytes in memory: no copy is left in the temporary folder.
    screenshot(view, QStringLiteral("results-grid-first"));
    QApplication::processEvents();
    // Thumbnails are made in the background; the count below is only meaningful when none is left
    // to do.
    EXPECT_TRUE(waitFor([&] { return !view.thumbnails()->isBusy(); }, 20000));
    QApplication::processEvents();
    screenshot(view, QStringLiteral("results-grid"));
    // Photos are the only kind counted, and one thumbnail is enough: a damaged photo may have
    // none.
    int thumbnails = 0;
    for (const FoundItem& i : view.shown())
        if (category(i) == FileCategory::photo && view.thumbnails()->get(i)) ++thumbnails;
    EXPECT_GT(thumbnails, 0);
    EXPECT_TRUE(QDir(m_model->previewRoot()).isEmpty()) << "nothing was copied out for the grid";

    // Double-click in the grid opens that one file, among those shown (a
    // user's double-click is a click, then a second press).
    const int row = int(view.shown().size()) - 1;
    const QModelIndex cell = view.grid()->model()->index(row, 0);
    view.grid()->scrollTo(cell);
    // Scrolling alone may leave the layout for later. It is done now, so that visualRect() gives
    // the place where the cell really is.
    view.grid()->doItemsLayout();
    // A press outside the viewport would hit nothing and the test would then wait in vain, so the
    // place is checked first.
    ASSERT_TRUE(view.grid()->viewport()->rect().contains(view.grid()->visualRect(cell).center()));
    const QPoint at = view.grid()->visualRect(cell).center();
    QTest::mousePress(view.grid()->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseRelease(view.grid()->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(view.grid()->viewport(), Qt::LeftButton, {}, at);
    ASSERT_TRUE(waitFor([&] { return !previews.isEmpty(); }, 20000));
    // The preview is given the whole shown list and a position in it, so the dialog can step to
    // the neighbours.
    EXPECT_EQ(previews.last().first, view.shown());
    EXPECT_EQ(previews.last().second, row);
    EXPECT_EQ(view.chosen(), QList<FoundItem>{last});

    // The choice made in the grid is the table's, and Enter previews there too.
    view.setGrid(false);
    EXPECT_FALSE(view.showsGrid());
    // Grid and table show the same rows in the same order, so the row number from the grid holds
    // here as well.
    EXPECT_TRUE(view.table()->selectionModel()->isRowSelected(row, {}));
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(view.table(), &enter);
    // The count goes from one to two, so the double-click above brought one preview and this key
    // one more.
    ASSERT_TRUE(waitFor([&] { return previews.size() == 2; }));
    EXPECT_EQ(previews.last().second, row);
}

// Nothing in range: the no-match message, and its button clears the limits.
TEST_F(ScannedCard, RangesNarrowTheListAndClearFromTheMessage)
{
    ResultsView view(*m_model, m_disk);
    const int all = int(view.shown().size());
    RangePanel* panel = view.rangePanel();
    panel->minUnitField()->setCurrentIndex(RangePanel::gigabytes);
    // 1000 GB is far more than a 64 MB card can hold, so no file is left whatever the scan found.
    panel->minSizeField()->setValue(1000);
    // The panel has not been opened, so it gets its size here before its picture is taken.
    panel->adjustSize();
    EXPECT_TRUE(panel->grab().save(screenshotPath(QStringLiteral("results-ranges"))));
    // The fields work on the list at once; no button has to confirm them.
    EXPECT_TRUE(view.shown().isEmpty());
    EXPECT_TRUE(view.showsNoMatch());
    QPushButton* clear = nullptr;
    // A button with the same text inside the panel does not count: the one in the message is
    // wanted.
    for (QPushButton* button : view.findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("조건 지우기") && !panel->isAncestorOf(button)) clear = button;
    ASSERT_TRUE(clear);
    clear->click();
    EXPECT_FALSE(view.showsNoMatch());
    EXPECT_EQ(view.shown().size(), all);
    // The message's button resets the panel too; otherwise its fields would still show a limit
    // that no longer applies.
    EXPECT_TRUE(panel->ranges().isEmpty());
}

// The discard question and the save notice, as the user meets them over the
// results.
void screenshotOver(QWidget& window, QWidget& dialog, const QString& name)
{
    // grab() takes one widget without the windows above it, so the two pictures are put together
    // by hand with a shade between them.
    QPixmap shot = window.grab();
    QPainter painter(&shot);
    painter.fillRect(shot.rect(), QColor(0, 0, 0, 70));
    const QPixmap box = dialog.grab();
    // Centred across and a third of the free height down: a box 400 wide and 150 high over 940 by
    // 600 lands at 270, 150.
    painter.drawPixmap((shot.width() - box.width()) / 2, (shot.height() - box.height()) / 3, box);
    // The painter must let go of the picture before it is saved.
    painter.end();
    EXPECT_TRUE(shot.save(screenshotPath(name))) << name.toStdString();
}

TEST_F(ScannedCard, DiscardQuestionAndSaveNoticeScreenshots)
{
    if (!m_model->hasUnsavedResults()) GTEST_SKIP() << "nothing worth saving found";
    ResultsView view(*m_model, m_disk);
    showAsWindow(view);
    // The question waits in its own event loop; it is answered from there.
    QStringList buttons;
    // confirmLeaving() below does not return until the box is answered. The timer still fires,
    // inside the box's own loop.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, &view, [&] {
        // The box may not be up at the first tick. Returning early leaves the timer running, so
        // the next tick looks again.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        // Stopped before events run again below; another tick would otherwise enter this code a
        // second time.
        answer.stop();
        QDeadlineTimer settled(300);
        while (!settled.hasExpired()) QApplication::processEvents();
        for (QAbstractButton* button : box->buttons()) buttons << button->text();
        screenshotOver(view, *box, QStringLiteral("discard-question"));
        // Rejecting is the same as choosing to cancel, so the waiting call returns false and the
        // results stay.
        box->reject();
    });
    answer.start(50);
    EXPECT_FALSE(view.confirmLeaving());
    // The order of the buttons depends on the style, so both lists are sorted and only the choices
    // are compared.
    buttons.sort();
    QStringList offered{"저장…", "버리기", "취소"};
    offered.sort();
    EXPECT_EQ(buttons, offered);
    EXPECT_EQ(m_model->phase().kind, Phase::Kind::finished);

    const QString out = m_dir.filePath(QStringLiteral("saved"));
    view.chooseFolder = [&] { return std::optional(out); };
    // The real notice box this time, where other tests only take notes, because its look is what
    // the picture is for.
    view.showNotice = [&](const Notice& notice) { showNoticeBox(&view, notice); };
    view.save(view.worthSaving());
    QMessageBox* notice = nullptr;
    // The box belongs to the view, which is how it is found once the save is done.
    ASSERT_TRUE(waitFor([&] { return (notice = view.findChild<QMessageBox*>()) != nullptr; }));
    EXPECT_EQ(notice->text(), QStringLiteral("저장 완료"));
    EXPECT_TRUE(notice->informativeText().startsWith(QStringLiteral("저장한 곳: ") + out));
    QApplication::processEvents();
    screenshotOver(view, *notice, QStringLiteral("save-notice"));
    notice->close();
}

// Photos on a card, two with the camera's date in their EXIF record: the
// dates are read through the scan's session after the listing and fill the
// taken-date column, which sorts by them.
TEST(Results, TakenDatesComeFromThePhotosOnTheCard)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("photos"));
    QDir().mkpath(folder);
    struct Photo {
        const char* name;
        const char* taken;  // as exiftool writes it; empty: no record
        const char* shown;
    };
    // Long names, kept by the deleted files' long-name records.
    const Photo photos[] = {{"Alpha trip.jpg", "2019:03:03 10:00:00", "2019-03-03 10:00"},
                            {"Bravo trip.jpg", "2021:08:01 12:30:45", "2021-08-01 12:30"},
                            {"Charlie trip.jpg", "", ""}};
    const QString image = dir.filePath(QStringLiteral("card.img"));
    // -C makes the image file itself, with a size in KiB: 65536 KiB are 64 MiB.
    ASSERT_TRUE(test::runTool(QStringLiteral("mkfs.vfat"), {QStringLiteral("-F"), QStringLiteral("32"), QStringLiteral("-C"), image, QStringLiteral("65536")}));
    for (const Photo& photo : photos) {
        const QString path = QDir(folder).filePath(QString::fromUtf8(photo.name));
        ASSERT_TRUE(test::runTool(QStringLiteral("convert"), {QStringLiteral("-size"), QStringLiteral("64x48"), QStringLiteral("plasma:"), path}));
        // Tests the first character, so an empty text leaves the photo without a date record.
        if (*photo.taken) {
            ASSERT_TRUE(test::runTool(QStringLiteral("exiftool"), {QStringLiteral("-q"), QStringLiteral("-overwrite_original"),
                                                                    QStringLiteral("-DateTimeOriginal=") + QString::fromUtf8(photo.taken), path}));
        }
        // The variable keeps mtools from rejecting the image over its geometry checks.
        ASSERT_TRUE(test::runTool(QStringLiteral("mcopy"), {QStringLiteral("-i"), image, path, QStringLiteral("::")}, "MTOOLS_SKIP_CHECK=1"));
    }
    for (const Photo& photo : photos)
        ASSERT_TRUE(test::runTool(QStringLiteral("mdel"), {QStringLiteral("-i"), image, QStringLiteral("::") + QString::fromUtf8(photo.name)}, "MTOOLS_SKIP_CHECK=1"));

    auto disks = std::make_shared<ImageDisks>();
    disks->add(QStringLiteral("sdx"), image);
    ScanModel model(disks);
    model.start(usbStick(QStringLiteral("sdx")));
    // The scan has to be finished before the view is made, since the view is built from its items.
    ASSERT_TRUE(waitFor([&] { return model.phase().kind == Phase::Kind::finished; }));
    ResultsView view(model, usbStick(QStringLiteral("sdx")));
    // The new view starts reading the dates by itself, and the column is complete only when that
    // has ended.
    ASSERT_TRUE(waitFor([&] { return !view.takenTimes()->isReading(); }));
    // Setting the indicator sorts the table as a click on the header would.
    view.table()->horizontalHeader()->setSortIndicator(ResultsTable::takenColumn, Qt::AscendingOrder);

    QList<int> rows;
    for (const Photo& photo : photos) {
        SCOPED_TRACE(photo.name);
        int row = -1;
        // Looked up by name, because sorting has moved the rows. The search ends at the first
        // match, and -1 means that the photo was not found.
        for (int r = 0; r < view.table()->model()->rowCount() && row < 0; ++r)
            if (view.table()->model()->index(r, ResultsTable::nameColumn).data().toString() == QString::fromUtf8(photo.name)) row = r;
        QStringList names;
        for (const FoundItem& i : view.shown()) names << name(i);
        ASSERT_GE(row, 0) << "found by its name among " << names.join(QStringLiteral(", ")).toStdString();
        EXPECT_EQ(view.table()->model()->index(row, ResultsTable::takenColumn).data().toString(), QString::fromUtf8(photo.shown));
        rows << row;
    }
    // `rows` follows the order of `photos`, so 2 is the photo without a date, 0 the one from 2019
    // and 1 the one from 2021.
    EXPECT_LT(rows[2], rows[0]) << "no date first";
    EXPECT_LT(rows[0], rows[1]);
    EXPECT_TRUE(QDir(model.previewRoot()).isEmpty()) << "the dates were read without copying a file out";
}

TEST_F(ScannedCard, PreviewWithDetailsScreenshot)
{
    ResultsView view(*m_model, m_disk);
    const QList<FoundItem> items = view.shown();
    // The first photo in the shown order; -1 stays if there is none.
    int photo = -1;
    for (int i = 0; i < items.size() && photo < 0; ++i)
        if (category(items[i]) == FileCategory::photo) photo = i;
    if (photo < 0) GTEST_SKIP() << "no photo found on the card";
    std::optional<QString> path;
    bool answered = false;
    // The copy for the first item is fetched before the dialog exists, because the dialog is built
    // with a path to show at once.
    view.previewCopy(items[photo], &view, [&](std::optional<QString> p) {
        path = p;
        answered = true;
    });
    ASSERT_TRUE(waitFor([&] { return answered; }));
    ASSERT_TRUE(path);
    // The callback fetches copies for later steps through the same view, so the dialog is put
    // together as in use.
    auto* dialog = new PreviewDialog(items, photo, *path, [&](const FoundItem& i, QObject* c, ScanModel::PreviewDone d) {
        view.previewCopy(i, c, std::move(d));
    }, &view);
    dialog->setSave([](const FoundItem&) {});
    EXPECT_EQ(dialog->kind(), QStringLiteral("image"));
    screenshot(*dialog, QStringLiteral("preview-details"));
    // Deleted here, while the view that its callback refers to is still alive.
    delete dialog;
}

} // namespace
} // namespace quorvik
