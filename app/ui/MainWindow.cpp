/*
 * Turns disk snapshots, opened images and clicks in the sidebar into one selected disk and the
 * screen that belongs to it. setDisks(), openImage() and select() settle m_selection first, then
 * rebuildList() redraws the sidebar around it, and showSelection() keeps, replaces or removes the
 * detail view; that order matters, as both later steps read m_selection. A click takes a shorter
 * path through the selection handler in the constructor, which may refuse to leave the current
 * disk. Disks are matched by kernelName, so a refreshed snapshot finds the same row and screen
 * again.
 */
#include "MainWindow.h"

#include "AboutDialog.h"
#include "Diagnosis.h"
#include "DiskDetailView.h"
#include "Localization.h"
#include "Presentation.h"
#include "Theme.h"


#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <fcntl.h>
#include <unistd.h>

namespace quorvik {

namespace {

// Empty on headings and on the row that says no disk is connected, which is how the selection
// handler tells them from disks.
constexpr int kernelNameRole = Qt::UserRole + 1;
constexpr int secondaryRole = Qt::UserRole + 2;

class SidebarDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem row = option;
        // Only the chosen disk is marked. Keyboard focus makes a row current
        // without choosing it, and that row must look like any other.
        if (!(row.state & QStyle::State_Selected)) row.state &= ~QStyle::State_HasFocus;
        // Resolved here rather than stored in the item, so it follows a change of appearance.
        if (index.data(secondaryRole).toBool()) row.palette.setColor(QPalette::Text, Brand::secondaryText());
        QStyledItemDelegate::paint(painter, row, index);
    }
};

QColor verdictColor(VerdictLevel level)
{
    switch (level) {
    case VerdictLevel::good: return Brand::good;
    case VerdictLevel::partial: return Brand::caution;
    case VerdictLevel::unlikely: break;
    }
    return Brand::bad;
}

class StatusDot : public QWidget {
public:
    StatusDot(VerdictLevel level, QWidget* parent) : QWidget(parent), m_level(level) { setFixedSize(8, 8); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(verdictColor(m_level));
        painter.drawEllipse(rect());
    }

private:
    VerdictLevel m_level;
};

QWidget* diskRow(const DiskFacts& disk, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(2, 3, 10, 3);
    layout->setSpacing(8);
    // The closure holds its own copy of the facts, since the row outlives the reference passed in.
    layout->addWidget(new IconTile(connectionSymbol(disk.connection), [disk] { return tileColors(disk); }, 30, row));
    auto* lines = new QVBoxLayout;
    lines->setSpacing(0);
    // Created empty because the text is cut to fit 170 pixels using the metrics of the font set
    // just below; the tooltip keeps the whole name.
    auto* name = new SidebarLine(QString(), false, row);
    name->setObjectName(QStringLiteral("diskName"));
    name->setFont(Type::body());
    name->setText(QFontMetrics(name->font()).elidedText(disk.displayName, Qt::ElideRight, 170));
    name->setToolTip(disk.displayName);
    auto* facts = new SidebarLine(fileSizeText(std::int64_t(disk.size)) + QStringLiteral(" · ") + label(disk.connection), true, row);
    facts->setObjectName(QStringLiteral("diskFacts"));
    facts->setFont(Type::caption());
    lines->addWidget(name);
    lines->addWidget(facts);
    layout->addLayout(lines, 1);
    const Verdict verdict = diagnose(disk);
    auto* dot = new StatusDot(verdict.level, row);
    dot->setToolTip(verdict.headline);
    layout->addWidget(dot);
    return row;
}

QWidget* promise(const QString& symbol, const QString& text, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* icon = new SymbolLabel(symbol, &Brand::secondaryText, QFontMetrics(Type::caption()).height(), row);
    auto* label = new QLabel(text, row);
    label->setFont(Type::caption());
    label->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(icon);
    layout->addWidget(label, 1);
    return row;
}

QWidget* welcomePanel(QWidget* parent)
{
    auto* backdrop = new Backdrop(parent);
    auto* layout = new QVBoxLayout(backdrop);
    layout->setSpacing(14);
    layout->addStretch();
    layout->addWidget(new LogoMark(112, backdrop), 0, Qt::AlignHCenter);
    auto* title = new QLabel(localized("디스크를 연결하세요"), backdrop);
    title->setFont(Type::title());
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto* hint = new QLabel(localized("SD 카드나 USB 메모리를 연결하면 왼쪽 목록에 나타납니다."), backdrop);
    hint->setForegroundRole(QPalette::PlaceholderText);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    layout->addWidget(hint);
    auto* chips = new QHBoxLayout;
    chips->setSpacing(8);
    chips->addStretch();
    chips->addWidget(new Chip(localized("SD 카드"), QStringLiteral("media-flash-symbolic"), Brand::photo, backdrop));
    chips->addWidget(new Chip(localized("USB 메모리"), QStringLiteral("drive-harddisk-usb-symbolic"), Brand::blue, backdrop));
    chips->addWidget(new Chip(localized("외장 디스크"), QStringLiteral("drive-harddisk-usb-symbolic"), Brand::violet, backdrop));
    chips->addStretch();
    layout->addLayout(chips);
    layout->addStretch();
    return backdrop;
}

} // namespace

MainWindow::MainWindow(std::shared_ptr<DiskServices> services, QWidget* parent)
    : QMainWindow(parent), m_services(std::move(services))
{
    setWindowTitle(QStringLiteral("Quorvik"));
    resize(1040, 660);
    setMinimumSize(940, 600);

    auto* splitter = new QSplitter(this);
    splitter->setChildrenCollapsible(false);
    auto* sidebar = new QWidget(splitter);
    sidebar->setMinimumWidth(250);
    auto* side = new QVBoxLayout(sidebar);
    side->setContentsMargins(12, 14, 12, 12);
    side->setSpacing(10);

    auto* brand = new QHBoxLayout;
    brand->setSpacing(10);
    brand->addWidget(new LogoMark(34, sidebar));
    auto* brandLines = new QVBoxLayout;
    brandLines->setSpacing(0);
    auto* product = new QLabel(QStringLiteral("Quorvik"), sidebar);
    product->setFont(Type::headline());
    auto* tagline = new QLabel(localized("지워진 파일 되찾기"), sidebar);
    tagline->setFont(Type::caption());
    tagline->setForegroundRole(QPalette::PlaceholderText);
    brandLines->addWidget(product);
    brandLines->addWidget(tagline);
    brand->addLayout(brandLines, 1);
    auto* about = new QToolButton(sidebar);
    about->setObjectName(QStringLiteral("aboutButton"));
    about->setIcon(QIcon::fromTheme(QStringLiteral("help-about-symbolic")));
    about->setAutoRaise(true);
    about->setToolTip(localized("Quorvik 정보"));
    connect(about, &QToolButton::clicked, this, [this] {
        // open() returns at once, so the dialog lives on the heap and deletes itself when closed.
        auto* dialog = new AboutDialog(this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->open();
    });
    brand->addWidget(about, 0, Qt::AlignTop);
    side->addLayout(brand);

    m_list = new QListWidget(sidebar);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setItemDelegate(new SidebarDelegate(m_list));
    side->addWidget(m_list, 1);

    auto* openImage = new QPushButton(localized("디스크 이미지 열기…"), sidebar);
    side->addWidget(openImage);
    side->addWidget(promise(QStringLiteral("security-high-symbolic"), localized("디스크는 읽기만 합니다"), sidebar));
    side->addWidget(promise(QStringLiteral("network-wireless-disabled-symbolic"), localized("인터넷을 쓰지 않습니다"), sidebar));

    m_detailArea = new QStackedWidget(splitter);
    m_welcome = welcomePanel(m_detailArea);
    m_detailArea->addWidget(m_welcome);
    splitter->addWidget(sidebar);
    splitter->addWidget(m_detailArea);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({290, 750});
    setCentralWidget(splitter);

    // Selection, not the current item: the list makes an item current by
    // itself when it gains focus, which must not choose a disk.
    connect(m_list, &QListWidget::itemSelectionChanged, this, &MainWindow::inkRows);
    // Runs after inkRows(), which was connected first, so the row is already coloured when the
    // user is asked about leaving.
    connect(m_list, &QListWidget::itemSelectionChanged, this, [this] {
        const QList<QListWidgetItem*> selected = m_list->selectedItems();
        // rebuildList() clears and reselects rows, and those signals must not be taken for a
        // click.
        if (m_rebuilding || selected.isEmpty()) return;
        QListWidgetItem* item = selected.first();
        const QString name = item->data(kernelNameRole).toString();
        if (name.isEmpty()) return;
        // m_selection still names the old disk here, so returning early and rebuilding is enough
        // to undo the click.
        if (m_detail && m_detail->kernelName() != name && !m_detail->confirmLeaving()) {
            // Staying: the list marks the disk still shown again, once this
            // signal is over (the list is not to be rebuilt inside it).
            QTimer::singleShot(0, this, [this] { rebuildList(); });
            return;
        }
        m_selection = name;
        // Choosing another disk drops the departed one from the list. m_selection already names
        // the new disk, so the later rebuild marks that one.
        if (m_departed && m_departed->kernelName != name) {
            m_departed.reset();
            QTimer::singleShot(0, this, [this] { rebuildList(); });
        }
        showSelection();
    });
    chooseImage = [this] {
        return QFileDialog::getOpenFileName(this, localized("디스크 이미지 열기…"), QString(),
                                            localized("디스크 이미지") + QStringLiteral(" (*.img *.dd *.bin *.iso *.raw);;") + localized("모든 파일") +
                                                QStringLiteral(" (*)"));
    };
    connect(openImage, &QPushButton::clicked, this, [this] {
        const QString path = chooseImage ? chooseImage() : QString();
        // this-> is needed because the local button pointer has the same name as the method.
        if (!path.isEmpty()) this->openImage(path);
    });
    // Fills the list and shows the welcome panel before the first snapshot comes. It runs last
    // because it uses the list, the detail area and the welcome panel made above.
    setDisks({});
}

// The order counts: selectFirstExternal() takes the first entry, so a connected disk comes before
// a departed one, and opened images come last. The departed disk is listed here even if it was a
// built-in one.
QList<DiskFacts> MainWindow::external() const
{
    QList<DiskFacts> disks;
    for (const DiskFacts& disk : m_disks)
        if (!disk.isInternal) disks << disk;
    if (m_departed) disks << *m_departed;
    return disks + m_images;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (m_detail && !m_detail->confirmLeaving()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

QList<DiskFacts> MainWindow::builtIn() const
{
    QList<DiskFacts> disks;
    for (const DiskFacts& disk : m_disks)
        if (disk.isInternal) disks << disk;
    return disks;
}

bool MainWindow::showsWelcome() const { return m_detailArea->currentWidget() == m_welcome; }
bool MainWindow::showsNoExternalText() const { return m_noExternalText; }

// Takes a whole snapshot, not a change: a disk missing from it is gone. A departed disk that has
// come back is cleared first, so that the live entry and the departed one aren't both listed.
void MainWindow::setDisks(const QList<DiskFacts>& disks)
{
    const auto present = [&](const QString& name) {
        return std::any_of(disks.begin(), disks.end(), [&](const DiskFacts& d) { return d.kernelName == name; });
    };
    if (m_departed && present(m_departed->kernelName)) m_departed.reset();
    // The disk on screen went away with results not yet saved: its screen
    // stays, never switched away without a word.
    const bool isImage = m_detail && std::any_of(m_images.begin(), m_images.end(), [&](const DiskFacts& d) { return d.kernelName == m_detail->kernelName(); });
    // An image isn't expected in a snapshot, so without isImage one with unsaved results would be
    // taken for a disconnected disk.
    if (m_detail && !isImage && !present(m_detail->kernelName()) && m_detail->model().hasUnsavedResults()) {
        DiskFacts gone = m_detail->disk();
        // The suffix is added to the name the screen holds. showSelection() doesn't pass the
        // renamed facts to that screen, so a second snapshot without the disk gives one suffix,
        // not two.
        gone.displayName = localized("%1 (연결 끊김)").arg(m_detail->disk().displayName);
        m_departed = gone;
    }
    m_disks = disks;
    selectFirstExternal();
    rebuildList();
    showSelection();
}

void MainWindow::openImage(const QString& path)
{
    const DiskFacts disk = imageDiskFacts(path);
    // Opening an image again selects the entry already listed instead of adding a second.
    if (std::none_of(m_images.begin(), m_images.end(), [&](const DiskFacts& d) { return d.kernelName == disk.kernelName; })) m_images << disk;
    m_selection = disk.kernelName;
    rebuildList();
    showSelection();
}

void MainWindow::select(const QString& kernelName)
{
    // A name that isn't listed doesn't stay: selectFirstExternal() replaces it with the first
    // external entry, or with nothing.
    m_selection = kernelName;
    selectFirstExternal();
    rebuildList();
    showSelection();
}

// Keeps a selection that still exists, built-in or not, and otherwise falls back to the first
// external entry. With one built-in disk, nothing else and no earlier choice, the result is empty,
// and showSelection() then shows the welcome panel.
void MainWindow::selectFirstExternal()
{
    const QList<DiskFacts> all = external() + builtIn();
    if (m_selection && std::any_of(all.begin(), all.end(), [&](const DiskFacts& d) { return d.kernelName == *m_selection; })) return;
    const QList<DiskFacts> candidates = external();
    // A built-in disk is never chosen automatically.
    m_selection = candidates.isEmpty() ? std::nullopt : std::optional(candidates.first().kernelName);
}

// Builds the rows afresh from external() and builtIn(); m_rebuilding stays set meanwhile so the
// selection handler ignores signals caused here. Item pointers from before the call are invalid
// after it, which is why the handler defers it with a zero timer.
void MainWindow::rebuildList()
{
    m_rebuilding = true;
    m_list->clear();
    auto section = [this](const QString& title) {
        auto* item = new QListWidgetItem(title, m_list);
        item->setFlags(Qt::NoItemFlags);
        QFont font = Type::caption();
        font.setWeight(QFont::DemiBold);
        item->setFont(font);
        item->setSizeHint(QSize(0, 28));
    };
    auto addDisk = [this](const DiskFacts& disk) {
        auto* item = new QListWidgetItem(m_list);
        item->setData(kernelNameRole, disk.kernelName);
        item->setSizeHint(QSize(0, 48));
        // The item carries just the key and the height; what the user sees is the widget laid over
        // it, so inkRows() has to colour its labels separately.
        m_list->setItemWidget(item, diskRow(disk, m_list));
        // Comparing an empty optional with a name gives false, so without a selection no row is
        // marked.
        if (m_selection == disk.kernelName) {
            m_list->setCurrentItem(item);
            item->setSelected(true);
        }
    };
    section(localized("외장 디스크"));
    const QList<DiskFacts> outside = external();
    m_noExternalText = outside.isEmpty();
    if (outside.isEmpty()) {
        auto* none = new QListWidgetItem(localized("연결된 외장 디스크가 없습니다"), m_list);
        none->setFlags(Qt::NoItemFlags);
        none->setData(secondaryRole, true);
        none->setFont(Type::callout());
    }
    for (const DiskFacts& disk : outside) addDisk(disk);
    section(localized("내장 디스크"));
    for (const DiskFacts& disk : builtIn()) addDisk(disk);
    m_rebuilding = false;
    inkRows();
}

void MainWindow::inkRows()
{
    for (int i = 0; i < m_list->count(); ++i) {
        QListWidgetItem* item = m_list->item(i);
        QWidget* row = m_list->itemWidget(item);
        // Headings and the row for no disks have no widget.
        if (!row) continue;
        for (SidebarLine* line : row->findChildren<SidebarLine*>()) line->setChosen(item->isSelected());
    }
}

SidebarLine::SidebarLine(const QString& text, bool secondary, QWidget* parent) : QLabel(text, parent), m_secondary(secondary)
{
    if (secondary) setForegroundRole(QPalette::PlaceholderText);
}

void SidebarLine::setChosen(bool chosen)
{
    if (m_chosen == chosen) return;
    m_chosen = chosen;
    update();
}

QColor SidebarLine::ink() const
{
    const QPalette& colours = palette();
    if (!m_chosen) return colours.color(foregroundRole());
    // A chosen line ignores its own role and starts from the palette's highlight pair; m_secondary
    // tells readableInk() which of the two lines it is.
    return Brand::readableInk(colours.color(QPalette::HighlightedText), colours.color(QPalette::Highlight), m_secondary);
}

// Takes over QLabel's painting, which would use the role colour whether or not the row is chosen.
// The text is drawn as plain text.
void SidebarLine::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(ink());
    painter.drawText(contentsRect(), int(alignment()), text());
}

// Has three outcomes: no match removes the view and shows the welcome panel, a match with the view
// on screen keeps it, and another disk gets a new view. The iterator found points into the local
// list, so that list has to live to the end.
void MainWindow::showSelection()
{
    const QList<DiskFacts> all = external() + builtIn();
    const auto found = std::find_if(all.begin(), all.end(), [&](const DiskFacts& d) { return m_selection && d.kernelName == *m_selection; });
    if (found == all.end()) {
        if (m_detail) {
            m_detailArea->removeWidget(m_detail);
            m_detail->deleteLater();
            // Cleared so that detail() and the next call don't use a view about to be deleted.
            m_detail = nullptr;
        }
        m_detailArea->setCurrentWidget(m_welcome);
        return;
    }
    if (m_detail && m_detail->kernelName() == found->kernelName) {
        // The same disk refreshed: its screen and scan model stay (a
        // departed disk keeps the facts it had).
        if (!m_departed || m_departed->kernelName != found->kernelName) m_detail->setDisk(*found);
        m_detailArea->setCurrentWidget(m_detail);
        return;
    }
    if (m_detail) {
        m_detailArea->removeWidget(m_detail);
        // The call may come from this view's own openImageRequested signal, so it is deleted
        // later, not while it is still emitting. removeWidget() by itself doesn't delete it.
        m_detail->deleteLater();
    }
    m_detail = new DiskDetailView(*found, m_services, m_detailArea);
    connect(m_detail, &DiskDetailView::openImageRequested, this, &MainWindow::openImage);
    m_detailArea->addWidget(m_detail);
    m_detailArea->setCurrentWidget(m_detail);
}

} // namespace quorvik
