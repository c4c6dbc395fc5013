/*
 * Builds the widgets for one selected disk and swaps them as its scan moves on. The model's phase
 * maps to one of three screens: diagnosis (idle or failed), progress (preparing or scanning) and
 * results (finished). showPhase() is the one place that builds and replaces a screen; phase
 * changes and fresh disk facts lead there, while user actions go to the model, whose next phase
 * brings the next screen. m_shownKind, m_shownFailure and m_built record what is on show, so that
 * a refresh can be told from a rebuild. The painted helpers in the unnamed namespace serve the
 * diagnosis.
 */
#include "DiskDetailView.h"

#include "Desktop.h"
#include "ImagingDialog.h"
#include "Localization.h"
#include "ResultsView.h"
#include "ScanProgressView.h"
#include "SystemDiskServices.h"
#include "Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace quorvik {

namespace {

// With no default label, a compiler that checks enum switches can point out a level added later.
// The unlikely level, and a value outside the enum, end at the pessimistic colour.
QColor levelColor(VerdictLevel level)
{
    switch (level) {
    case VerdictLevel::good: return Brand::good;
    case VerdictLevel::partial: return Brand::caution;
    case VerdictLevel::unlikely: break;
    }
    return Brand::bad;
}

// Keep the cases in step with levelColor(): VerdictCard draws this symbol inside a circle of that
// colour.
QString levelSymbol(VerdictLevel level)
{
    switch (level) {
    case VerdictLevel::good: return QStringLiteral("object-select-symbolic");
    case VerdictLevel::partial: return QStringLiteral("dialog-warning-symbolic");
    case VerdictLevel::unlikely: break;
    }
    return QStringLiteral("window-close-symbolic");
}

QLabel* text(const QString& content, const QFont& font, QWidget* parent, bool secondary = false)
{
    auto* label = new QLabel(content, parent);
    label->setFont(font);
    label->setWordWrap(true);
    // QLabel guesses the format unless told, so a reason or detail that looks like HTML would be
    // rendered as rich text instead of shown as written.
    label->setTextFormat(Qt::PlainText);
    if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QWidget* glyph(const QString& symbol, std::function<QColor()> color, int size, QWidget* parent)
{
    return new SymbolLabel(symbol, std::move(color), size, parent);
}

// The verdict, tinted by its level.
class VerdictCard : public QFrame {
public:
    VerdictCard(const Verdict& verdict, QWidget* parent) : QFrame(parent), m_level(verdict.level)
    {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(18, 18, 18, 18);
        layout->setSpacing(14);
        // An empty label that holds a 40 by 40 place in the layout. It draws nothing itself;
        // paintEvent() reads its geometry and paints the circle and symbol there, so they follow
        // the layout.
        auto* badge = new QLabel(this);
        badge->setFixedSize(40, 40);
        m_badge = badge;
        layout->addWidget(badge, 0, Qt::AlignTop);
        auto* column = new QVBoxLayout;
        column->setSpacing(6);
        column->addWidget(text(verdict.headline, Type::title3(), this));
        for (const QString& reason : verdict.reasons) column->addWidget(text(reason, Type::body(), this));
        if (!verdict.alternatives.isEmpty()) {
            column->addSpacing(6);
            column->addWidget(text(localized("대신 해볼 수 있는 방법"), Type::headline(), this));
            for (const QString& alternative : verdict.alternatives) {
                auto* row = new QHBoxLayout;
                row->addWidget(glyph(QStringLiteral("go-next-symbolic"), &Brand::secondaryText, 14, this), 0, Qt::AlignTop);
                row->addWidget(text(alternative, Type::body(), this), 1);
                column->addLayout(row);
            }
        }
        layout->addLayout(column, 1);
    }

protected:
    // Replaces QFrame's own painting, so no frame style is drawn. Children paint after their
    // parent, which puts the text on top of this background.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor level = levelColor(m_level);
        // A 1-wide pen is centred on its path, so the half-unit inset keeps the outline inside the
        // widget, where the outer half would otherwise be clipped.
        const QRectF body = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(Brand::withAlpha(level, 0.35), 1));
        painter.setBrush(QColor(Brand::surface));
        painter.drawRoundedRect(body, 16, 16);
        // The tint is translucent, so it goes over the surface fill of the first pass; without
        // that pass the backdrop would show through. The pen is still set, so the outline is drawn
        // twice as well.
        painter.setBrush(Brand::withAlpha(level, 0.10));
        painter.drawRoundedRect(body, 16, 16);
        // The level's circle with its mark.
        const QRect badge = m_badge->geometry();
        painter.setPen(Qt::NoPen);
        painter.setBrush(level);
        painter.drawEllipse(badge);
        const int size = 20;
        // QRect::center() rounds down for even sizes, hence the + 1. A badge at x 18, 40 wide, has
        // its centre at 37; 37 - 10 + 1 = 28 leaves 10 on both sides of the 20-wide symbol. The
        // device pixel ratio lets the pixmap match high-density screens.
        painter.drawPixmap(QRect(badge.center().x() - size / 2 + 1, badge.center().y() - size / 2 + 1, size, size),
                           symbolPixmap(levelSymbol(m_level), Qt::white, size, devicePixelRatioF()));
    }

private:
    VerdictLevel m_level;
    QLabel* m_badge = nullptr;
};

// A numbered step of the scan, in its tint.
class Step : public QWidget {
public:
    Step(int number, BrandColor tint, const QString& title, const QString& detail, QWidget* parent) : QWidget(parent), m_tint(tint)
    {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(10);
        m_number = new QLabel(QString::number(number), this);
        m_number->setFont(Type::headline());
        m_number->setAlignment(Qt::AlignCenter);
        m_number->setFixedSize(28, 28);
        // Starts from the label's own palette and changes one role, so its other colours stay as
        // they were. The number needs white because paintEvent() puts the tinted circle behind it.
        QPalette white = m_number->palette();
        white.setColor(QPalette::WindowText, Qt::white);
        m_number->setPalette(white);
        layout->addWidget(m_number, 0, Qt::AlignTop);
        auto* column = new QVBoxLayout;
        column->setSpacing(2);
        column->addWidget(text(title, Type::headline(), this));
        column->addWidget(text(detail, Type::caption(), this, true));
        layout->addLayout(column, 1);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(m_tint));
        // The label's fixed 28 by 28 size makes this a circle. It is painted by the parent, and
        // therefore lies under the number.
        painter.drawEllipse(m_number->geometry());
    }

private:
    BrandColor m_tint;
    QLabel* m_number;
};

// Fact chips in a row when they fit, otherwise one below the other.
class ChipFlow : public QWidget {
public:
    ChipFlow(QList<Chip*> chips, QWidget* parent) : QWidget(parent), m_chips(std::move(chips))
    {
        // The chips arrive without a parent; this makes them children, so Qt deletes them with
        // this widget. m_chips holds plain pointers for the layout work.
        for (Chip* chip : m_chips) chip->setParent(this);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(width, false); }
    // At exactly rowWidth() the row fits, so the preferred size is one line of chips.
    QSize sizeHint() const override { return {rowWidth(), arrange(rowWidth(), false)}; }
    // Width 0 lets the widget become narrower than its row. With chips present, arrange(0) takes
    // the stacked branch and gives the height of the whole stack.
    QSize minimumSizeHint() const override { return {0, arrange(0, false)}; }

protected:
    // Geometry is set here alone; the size queries above call arrange() with place false and must
    // not move anything, since a layout may ask about widths it does not go on to use.
    void resizeEvent(QResizeEvent*) override { arrange(width(), true); }

private:
    // Counts a gap after the last chip too: chips 100 and 60 wide need 100 + 8 + 60 + 8 = 176.
    // sizeHint() and arrange() share this sum, so they agree on when a row fits.
    int rowWidth() const
    {
        int w = 0;
        for (Chip* chip : m_chips) w += chip->sizeHint().width() + 8;
        return w;
    }
    // Measures, and with place set also positions, in the same pass, so the height reported for a
    // width is the height the chips take up there.
    int arrange(int width, bool place) const
    {
        const bool inRow = rowWidth() <= width;
        int x = 0, y = 0, rowHeight = 0;
        for (Chip* chip : m_chips) {
            const QSize size = chip->sizeHint();
            // A chip wider than the widget is cut to the available width, and the lower bound of 1
            // avoids an empty or negative width.
            if (place) chip->setGeometry(x, y, std::min(size.width(), std::max(width, 1)), size.height());
            if (inRow) {
                x += size.width() + 8;
                rowHeight = std::max(rowHeight, size.height());
            } else {
                y += size.height() + 6;
            }
        }
        // Drops the gap after the last stacked chip: two chips 24 high bring y to 60, and the
        // result is 54. Without chips the sum is 0, which counts as a row of height 0; the max
        // covers a negative width.
        return inRow ? rowHeight : std::max(0, y - 6);
    }
    QList<Chip*> m_chips;
};

} // namespace

// Everything is built once from the arguments, and there is no way to update it afterwards. New
// facts or a new failure need a new view, which DiskDetailView::showPhase() creates.
DiagnosisView::DiagnosisView(const DiskFacts& disk, const Verdict& verdict, const Phase& phase, QWidget* parent, bool metReadErrors)
    : QWidget(parent)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* backdrop = new Backdrop(scroll);
    scroll->setWidget(backdrop);
    outer->addWidget(scroll);
    auto* centre = new QHBoxLayout(backdrop);
    auto* column = new QWidget(backdrop);
    column->setMaximumWidth(720);
    centre->addStretch(0);
    centre->addWidget(column, 1);
    centre->addStretch(0);
    auto* layout = new QVBoxLayout(column);
    // The card's surface sits inside room for its shadow, and the start button's
    // inside more: both line up with the verdict and the steps, which have none.
    const int edge = 16;
    layout->setContentsMargins(edge - Card::shadowRoom.left(), 20, edge - Card::shadowRoom.right(), 20);
    layout->setSpacing(16);

    // The disk and its facts.
    auto* card = new Card(18, column);
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(card->contentsMargins());
    cardLayout->setSpacing(14);
    cardLayout->addWidget(new DiskHeader(disk, 56, card));
    QList<Chip*> chips;
    chips << new Chip(label(disk.connection), QStringLiteral("drive-removable-media-symbolic"), Brand::blue);
    if (disk.medium == MediumKind::solidState) chips << new Chip(localized("플래시 메모리"), QStringLiteral("drive-harddisk-solidstate-symbolic"), Brand::violet);
    if (disk.medium == MediumKind::rotational) chips << new Chip(localized("하드 디스크"), QStringLiteral("drive-harddisk-symbolic"), Brand::violet);
    // An empty volume list and a list with only unrecognised volumes both give false, and so the
    // same "none" chip. Once one volume is recognised, the loop below passes over the others
    // without a word.
    const bool anyVolume = std::any_of(disk.volumes.begin(), disk.volumes.end(), [](const VolumeFacts& v) { return v.kind != FileSystemKind::none; });
    if (!anyVolume) chips << new Chip(localized("인식된 볼륨 없음"), QStringLiteral("dialog-question-symbolic"), Brand::caution);
    for (const VolumeFacts& volume : disk.volumes) {
        if (volume.kind == FileSystemKind::none) continue;
        QStringList parts;
        // The name is optional and may be present but empty; either way the chip then starts with
        // the file system, with no stray separator.
        if (volume.name && !volume.name->isEmpty()) parts << *volume.name;
        parts << label(volume.kind);
        if (volume.isEncrypted) parts << localized("암호화됨");
        chips << new Chip(parts.join(QStringLiteral(" · ")), volume.isEncrypted ? QStringLiteral("changes-prevent-symbolic") : QStringLiteral("folder-symbolic"), Brand::cyan);
    }
    // Read back from the chips themselves, so chipTexts() reports the displayed wording in
    // displayed order.
    for (Chip* chip : chips) m_chips << chip->text();
    cardLayout->addWidget(new ChipFlow(chips, card));
    layout->addWidget(card);
    auto* outerLayout = layout;
    layout = new QVBoxLayout;
    // Gives back the shadow room taken off the outer margin, so these rows start where the card's
    // surface does. With a room of 10, the outer margin is 6 and this adds 10, which makes 16
    // again.
    layout->setContentsMargins(Card::shadowRoom.left(), 0, Card::shadowRoom.right(), 0);
    layout->setSpacing(16);
    outerLayout->addLayout(layout);

    layout->addWidget(new VerdictCard(verdict, column));

    // An image is already a copy; a disk that failed reads is best copied
    // before anything else reads it again.
    const bool offerImage = verdict.canScan && !isDiskImageName(disk.kernelName);
    if (offerImage && metReadErrors) {
        // Setting m_image in this branch also keeps the quieter offer further down from being
        // added, so there is one imaging button at most.
        m_imagingProminent = true;
        auto* warning = new QHBoxLayout;
        warning->setSpacing(10);
        warning->addWidget(glyph(QStringLiteral("dialog-warning-symbolic"), [] { return Brand::caution.color(); }, 20, column), 0,
                           Qt::AlignTop);
        warning->addWidget(text(localized("지난 스캔에서 이 디스크의 일부를 읽지 못했습니다. 고장 나고 있는 디스크는 읽을수록 더 상할 수 "
                                          "있으니, 먼저 이미지로 옮긴 뒤 그 이미지를 스캔하세요."),
                                Type::body(), column),
                           1);
        layout->addLayout(warning);
        auto* image = new BrandButton(localized("먼저 디스크 이미지 만들기"), false, column);
        image->setIcon(symbolIcon(QStringLiteral("drive-harddisk-usb-symbolic"), [] { return QColor(Qt::white); }));
        image->setIconSize(QSize(20, 20));
        m_image = image;
        auto* row = new QHBoxLayout;
        // A negative margin shifts the button left by the space between its widget edge and its
        // painted body, so the body lines up with the text above. The start button's row does the
        // same.
        row->setContentsMargins(-int(image->body().left()), 0, 0, 0);
        row->addWidget(image, 0, Qt::AlignLeft);
        layout->addLayout(row);
    }
    // Without a scannable verdict the view ends at the verdict card: m_start and m_image stay
    // null, which hasScanControls() relies on, and a failure is neither shown nor kept for
    // failureText().
    if (verdict.canScan) {
        layout->addSpacing(4);
        layout->addWidget(text(localized("이렇게 진행됩니다"), Type::headline(), column));
        auto* steps = new QHBoxLayout;
        steps->setSpacing(16);
        steps->addWidget(new Step(1, Brand::violet, localized("스캔"), localized("디스크를 읽기 전용으로 살펴봅니다."), column), 1);
        steps->addWidget(new Step(2, Brand::blue, localized("미리보기"), localized("찾은 파일을 열어 확인합니다."), column), 1);
        steps->addWidget(new Step(3, Brand::cyan, localized("저장"), localized("다른 디스크에 안전하게 저장합니다."), column), 1);
        layout->addLayout(steps);

        auto* startRow = new QHBoxLayout;
        startRow->setSpacing(16);
        auto* start = new BrandButton(localized("스캔 시작"), false, column);
        start->setIcon(symbolIcon(QStringLiteral("system-search-symbolic"), [] { return QColor(Qt::white); }));
        start->setIconSize(QSize(20, 20));
        connect(start, &QPushButton::clicked, this, &DiagnosisView::startRequested);
        startRow->setContentsMargins(-int(start->body().left()), 0, 0, 0);
        m_start = start;
        startRow->addWidget(start, 0, Qt::AlignVCenter);
        startRow->addWidget(
            text(isDiskImageName(disk.kernelName)
                     ? localized("이미지 파일은 읽기만 합니다. 마운트를 해제하거나 관리자 암호를 묻지 않습니다.")
                     : localized("스캔하는 동안 이 디스크는 파일 관리자에서 사라집니다(마운트 해제). 필요하면 시스템이 관리자 암호를 묻습니다."),
                 Type::callout(), column),
            1);
        layout->addLayout(startRow);
        if (offerImage && !m_image) {
            auto* row = new QHBoxLayout;
            row->addWidget(text(localized("디스크가 고장 나고 있다면(읽기가 아주 느리거나 오류가 나면) 스캔하기 전에 이미지로 옮겨 두세요."),
                                Type::callout(), column, true),
                           1);
            m_image = new QPushButton(localized("먼저 디스크 이미지 만들기"), column);
            row->addWidget(m_image, 0, Qt::AlignVCenter);
            layout->addLayout(row);
        }
        // One connection serves whichever imaging button was made. For a disk image there is none,
        // and m_image is null.
        if (m_image) connect(m_image, &QPushButton::clicked, this, &DiagnosisView::imageRequested);

        if (phase.kind == Phase::Kind::failed) {
            m_failure = phase.failure;
            auto* row = new QHBoxLayout;
            row->addWidget(glyph(QStringLiteral("dialog-error-symbolic"), [] { return Brand::bad.color(); }, 16, column), 0, Qt::AlignTop);
            auto* failure = new TintedLabel(phase.failure, [] { return Brand::bad.color(); }, column);
            failure->setFont(Type::body());
            failure->setWordWrap(true);
            failure->setTextFormat(Qt::PlainText);
            row->addWidget(failure, 1);
            layout->addLayout(row);
        }
    }
    outerLayout->addStretch();
}

QStringList DiagnosisView::chipTexts() const { return m_chips; }
QString DiagnosisView::failureText() const { return m_failure; }

// The model is given the constructor's argument rather than m_services, because m_services is
// declared last and is not yet initialised at that point.
DiskDetailView::DiskDetailView(const DiskFacts& disk, std::shared_ptr<DiskServices> services, QWidget* parent)
    : QWidget(parent), m_disk(disk), m_model(new ScanModel(services, this)), m_stack(new QStackedWidget(this)), m_services(services)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_stack);
    connect(m_model, &ScanModel::phaseChanged, this, &DiskDetailView::showPhase);
    connect(m_model, &ScanModel::startedChanged, this, &DiskDetailView::showPhase);
    // These updates matter to the progress screen alone; progress() is null on the others, and the
    // values are read again when a new progress screen is built.
    connect(m_model, &ScanModel::foundChanged, this, [this] {
        if (auto* view = progress()) view->setFound(m_model->foundSoFar(), m_model->latestNames());
    });
    connect(m_model, &ScanModel::pausedChanged, this, [this] {
        if (auto* view = progress()) view->setPaused(m_model->isPaused());
    });
    // A default that a caller can replace. Any answer other than discard keeps the scan running.
    askStopScan = [this] { return askToLeaveResults(this, 0, true) == LeaveChoice::discard; };
    showPhase();
}

// hasUnsavedResults() decides first, for a running scan too: when it is false, nothing is asked.
// An empty askStopScan counts as a refusal. After a yes, cancelling is only requested, and this
// returns without waiting for the scan to end.
bool DiskDetailView::confirmLeaving()
{
    if (!m_model->hasUnsavedResults()) return true;
    if (m_model->phase().isRunning()) {
        if (!askStopScan || !askStopScan()) return false;
        m_model->requestCancel();
        return true;
    }
    if (ResultsView* view = results()) return view->confirmLeaving();
    return true;
}

void DiskDetailView::setDisk(const DiskFacts& disk)
{
    if (disk == m_disk) return;
    m_disk = disk;
    // The diagnosis follows the fresh facts; a running scan or its results stay.
    if (m_shownKind == Phase::Kind::idle || m_shownKind == Phase::Kind::failed) m_built = false;
    showPhase();
}

void DiskDetailView::offerImaging()
{
    auto* dialog = new ImagingDialog(m_disk, m_services, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &ImagingDialog::scanImageRequested, this, &DiskDetailView::openImageRequested);
    // open() returns at once, so the dialog must live on the heap; WA_DeleteOnClose frees it once
    // it is closed.
    dialog->open();
}

QWidget* DiskDetailView::current() const { return m_stack->currentWidget(); }
// The three typed accessors give null when another screen is on show, which callers use as the
// test for the current screen.
DiagnosisView* DiskDetailView::diagnosis() const { return qobject_cast<DiagnosisView*>(current()); }
ScanProgressView* DiskDetailView::progress() const { return qobject_cast<ScanProgressView*>(current()); }
ResultsView* DiskDetailView::results() const { return qobject_cast<ResultsView*>(current()); }

void DiskDetailView::showPhase()
{
    const Phase& phase = m_model->phase();
    const auto screenOf = [](Phase::Kind kind) {
        switch (kind) {
        case Phase::Kind::idle:
        case Phase::Kind::failed: return 0;
        case Phase::Kind::preparing:
        case Phase::Kind::scanning: return 1;
        case Phase::Kind::finished: break;
        }
        return 2;
    };
    // Preparing to scanning keeps the progress screen. The diagnosis has its failure text built
    // in, so idle to failed, or one failure to a different one, needs a new view even though the
    // screen number stays 0.
    const bool sameScreen = m_built && screenOf(phase.kind) == screenOf(m_shownKind) &&
                            (screenOf(phase.kind) != 0 || (phase.kind == m_shownKind && phase.failure == m_shownFailure));
    if (sameScreen) {
        if (auto* view = progress()) {
            // While preparing there is no progress to report, so the view gets an empty optional
            // instead of a stale number.
            view->setProgress(phase.kind == Phase::Kind::scanning ? std::optional(phase.progress) : std::nullopt, m_model->started());
        }
        return;
    }
    QWidget* old = m_stack->currentWidget();
    QWidget* next = nullptr;
    switch (screenOf(phase.kind)) {
    case 0: {
        auto* view = new DiagnosisView(m_disk, diagnose(m_disk), phase, m_stack, m_metReadErrors);
        connect(view, &DiagnosisView::startRequested, this, [this] { m_model->start(m_disk); });
        connect(view, &DiagnosisView::imageRequested, this, &DiskDetailView::offerImaging);
        next = view;
        break;
    }
    case 1: {
        auto* view = new ScanProgressView(m_disk, m_stack);
        // The signals report changes only, so a new view has to be given the current state here or
        // it would stay blank until the next one.
        view->setProgress(phase.kind == Phase::Kind::scanning ? std::optional(phase.progress) : std::nullopt, m_model->started());
        view->setFound(m_model->foundSoFar(), m_model->latestNames());
        view->setPaused(m_model->isPaused());
        connect(view, &ScanProgressView::cancelRequested, m_model, &ScanModel::requestCancel);
        connect(view, &ScanProgressView::pauseRequested, m_model, &ScanModel::pause);
        connect(view, &ScanProgressView::resumeRequested, m_model, &ScanModel::resume);
        next = view;
        break;
    }
    default: {
        // Stays set for the life of this widget. When the disk later returns to the diagnosis,
        // that view puts imaging first.
        if (m_model->unreadableBytes() > 0) m_metReadErrors = true;
        auto* view = new ResultsView(*m_model, m_disk, m_stack);
        // These callbacks are stored in the view they capture, and the preview dialog is its
        // child, so the captured pointer does not outlive the view through them.
        view->showNotice = [view](const Notice& notice) { showNoticeBox(view, notice); };
        view->showPreview = [view](const QList<FoundItem>& items, int current, const QString& path) {
            auto* dialog = new PreviewDialog(items, current, path, [view](const FoundItem& item, QObject* context, ScanModel::PreviewDone done) {
                view->previewCopy(item, context, std::move(done));
            }, view);
            dialog->setSave([view](const FoundItem& item) { view->save({item}); });
            dialog->open();
        };
        next = view;
        break;
    }
    }
    // The new screen is made current before the old one leaves, so the stack is not left empty or
    // showing some other page in between.
    m_stack->addWidget(next);
    m_stack->setCurrentWidget(next);
    if (old) {
        m_stack->removeWidget(old);
        // This may run inside a signal from the old view, as when its start button leads to a
        // phase change. Deleting it directly would destroy the sender while its handler is still
        // on the call stack.
        old->deleteLater();
    }
    // Recorded after the swap, since the comparison at the top needs the phase that the visible
    // screen was built for.
    m_shownKind = phase.kind;
    m_shownFailure = phase.failure;
    m_built = true;
}

} // namespace quorvik
