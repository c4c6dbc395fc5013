/*
 * Shows a running disk scan: the disk's name, a progress ring, the time left, three figures, the
 * files found and the pause and cancel buttons. The owner pushes state in through setProgress()
 * and setPaused(), which store it and call refresh() to redraw the ring, texts and buttons from it
 * in one pass; setFound() writes its two labels directly. Having no progress is a state of its
 * own, the preparation phase, in which the ring spins and both buttons are disabled. The buttons
 * change nothing here: they emit requests, and the screen follows once the owner calls back. A
 * one-second timer updates the elapsed time between those calls.
 */
#include "ScanProgressView.h"

#include "Localization.h"
#include "Presentation.h"
#include "Theme.h"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <limits>

namespace quorvik {

namespace {

QLabel* label(const QString& text, const QFont& font, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setFont(font);
    return l;
}

// Builds one figure tile and hands its value label back through `value`, which must point to a
// real pointer. The label starts as a dash, and refresh() later writes the figures into it.
QWidget* statTile(const QString& symbol, BrandColor tint, const QString& title, FigureLabel** value, QWidget* parent)
{
    auto* tile = new Card(12, parent);
    auto* layout = new QVBoxLayout(tile);
    layout->setContentsMargins(tile->contentsMargins());
    auto* heading = new QHBoxLayout;
    heading->setSpacing(5);
    QFont medium = Type::caption();
    medium.setWeight(QFont::Medium);
    // The symbol takes the height of the caption's font, so the two line up in the heading. The
    // tint is captured by value because the function is kept after this call returns.
    heading->addWidget(new SymbolLabel(symbol, [tint] { return tint.color(); }, QFontMetrics(medium).height(), tile));
    auto* caption = new TintedLabel(title, [tint] { return tint.color(); }, tile);
    caption->setFont(medium);
    heading->addWidget(caption, 1);
    layout->addLayout(heading);
    QFont figures = Type::title3();
    figures.setWeight(QFont::DemiBold);
    *value = new FigureLabel(tile);
    (*value)->setFont(figures);
    (*value)->setFigures(QStringLiteral("—"));
    layout->addWidget(*value);
    return tile;
}

} // namespace

DiskHeader::DiskHeader(const DiskFacts& disk, int tile, QWidget* parent) : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    // The colour function holds its own copy of the disk, since the reference passed in may be
    // gone when the tile is painted.
    row->addWidget(new IconTile(connectionSymbol(disk.connection), [disk] { return tileColors(disk); }, tile, this));
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    auto* name = label(disk.displayName, Type::title2(), this);
    name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The qualified name picks the text for a connection kind, not the widget helper of the same
    // name above.
    auto* facts = label(fileSizeText(std::int64_t(disk.size)) + QStringLiteral(" · ") + quorvik::label(disk.connection) +
                            QStringLiteral(" · ") + disk.kernelName,
                        Type::body(), this);
    facts->setForegroundRole(QPalette::PlaceholderText);
    facts->setWordWrap(true);
    lines->addStretch();
    lines->addWidget(name);
    lines->addWidget(facts);
    lines->addStretch();
    row->addLayout(lines, 1);
}

// Two animations drive the ring: m_ease moves m_shown toward the current fraction, m_spin turns
// m_angle while there is none. Both only store a number and ask for a repaint; paintEvent()
// decides which of them is used.
ProgressRing::ProgressRing(QWidget* parent)
    : QWidget(parent), m_ease(new QVariantAnimation(this)), m_spin(new QVariantAnimation(this))
{
    setFixedSize(190, 190);
    m_ease->setDuration(Brand::easeOutMs);
    m_ease->setEasingCurve(Brand::easeOut());
    connect(m_ease, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_shown = value.toDouble();
        update();
    });
    m_spin->setDuration(1100);
    m_spin->setStartValue(0.0);
    m_spin->setEndValue(360.0);
    // A loop count of -1 repeats until stop() is called, one full turn every 1.1 seconds.
    m_spin->setLoopCount(-1);
    connect(m_spin, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_angle = value.toDouble();
        update();
    });
}

// Switches the ring between a known fraction and spinning (no value). An unchanged value returns
// early, so frequent refreshes with the same progress don't restart an ease in flight.
void ProgressRing::setFraction(std::optional<double> fraction)
{
    if (fraction == m_fraction) return;
    m_fraction = fraction;
    if (fraction) {
        m_spin->stop();
        m_ease->stop();
        // Starting from the value now on screen avoids a jump: if the ring has reached 0.45 on its
        // way to 0.50 and 0.60 arrives, it goes on from 0.45.
        m_ease->setStartValue(m_shown);
        m_ease->setEndValue(*fraction);
        m_ease->start();
    } else if (m_spinning) {
        // m_spinning means the ring has been shown at least once. Before that the spin stays
        // stopped, and showEvent() starts it.
        m_spin->start();
    }
    update();
}

void ProgressRing::showEvent(QShowEvent*)
{
    if (!m_spinning) m_spinning = true;
    if (!m_fraction && m_spin->state() != QAbstractAnimation::Running) m_spin->start();
}

void ProgressRing::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double line = 16;
    // Half the pen width plus one pixel is taken off each side, so the 16-pixel stroke isn't cut
    // at the edge. The 190-pixel widget leaves a circle 172 across.
    const QRectF circle = QRectF(rect()).adjusted(line / 2 + 1, line / 2 + 1, -line / 2 - 1, -line / 2 - 1);
    painter.setPen(QPen(Brand::withAlpha(Brand::primaryText(), 0.08), line));
    painter.drawEllipse(circle);

    // Clockwise from the top: violet, blue, cyan. A conical gradient runs the other
    // way, and its seam sits a little before the top so the start's round cap is violet too.
    const double seam = 90 + 8;
    // The round cap reaches 8 pixels back along a radius of 86, a little over 5 degrees, so the
    // 8-degree offset of the seam covers it. A thicker line would need a larger offset.
    QConicalGradient sweep(circle.center(), seam);
    sweep.setColorAt(0, Brand::cyan);
    sweep.setColorAt(0.5, Brand::blue);
    sweep.setColorAt(1, Brand::violet);
    QPen arc(QBrush(sweep), line, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(arc);
    if (m_fraction) {
        // From the top, clockwise.
        const int span = int(-std::clamp(m_shown, 0.0, 1.0) * 360 * 16);
        // drawArc() counts in sixteenths of a degree, with positive angles counterclockwise: the
        // start, 90 * 16, is the top, and a quarter done spans -1440. At zero just the pale track
        // shows.
        if (span != 0) painter.drawArc(circle, 90 * 16, span);
        // The eased value drawn here makes the percentage count toward the new one.
        QFont big = Type::title();
        big.setPixelSize(46);
        painter.setFont(big);
        painter.setPen(Brand::primaryText());
        // Rounded to the nearest whole, so 0.996 already reads 100%.
        const int percent = int(std::round(std::clamp(m_shown, 0.0, 1.0) * 100));
        const QRectF upper(circle.left(), circle.top(), circle.width(), circle.height() * 0.62);
        Figures::draw(painter, upper, Qt::AlignHCenter | Qt::AlignBottom, QLocale().toString(percent) + QLatin1Char('%'));
        painter.setFont(Type::callout());
        painter.setPen(Brand::secondaryText());
        painter.drawText(QRectF(circle.left(), upper.bottom() + 2, circle.width(), 30), Qt::AlignHCenter | Qt::AlignTop, localized("완료"));
    } else {
        // The arc turns with its gradient.
        painter.translate(circle.center());
        // Rotation works around the origin, so the centre is moved there and back. Without this
        // the arc would swing out of the widget.
        painter.rotate(m_angle);
        painter.translate(-circle.center());
        painter.drawArc(circle, 90 * 16, int(-0.22 * 360 * 16));
    }
}

ScanProgressView::ScanProgressView(const DiskFacts& disk, QWidget* parent)
    : QWidget(parent), m_ring(new ProgressRing(this)), m_clock(new QTimer(this))
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* backdrop = new Backdrop(this);
    outer->addWidget(backdrop);
    auto* centre = new QHBoxLayout(backdrop);
    auto* column = new QWidget(backdrop);
    // The column grows with the window up to this width; beyond it the stretches on both sides
    // share the rest and keep it centred.
    column->setMaximumWidth(560);
    centre->addStretch();
    centre->addWidget(column, 1);
    centre->addStretch();
    auto* layout = new QVBoxLayout(column);
    layout->setSpacing(14);
    layout->addStretch();
    layout->addWidget(new DiskHeader(disk, 44, column));
    layout->addSpacing(8);
    // The ring was created as a child of the view; adding it to this layout makes the column its
    // parent.
    layout->addWidget(m_ring, 0, Qt::AlignHCenter);
    m_title = label(QString(), Type::title3(), column);
    m_title->setAlignment(Qt::AlignHCenter);
    layout->addWidget(m_title);
    QFont remaining = Type::title2();
    remaining.setWeight(QFont::DemiBold);
    m_remaining = new FigureLabel(column);
    m_remaining->setFont(remaining);
    m_remaining->setAlignment(Qt::AlignCenter);
    m_remaining->setSymbol(QStringLiteral("preferences-system-time-symbolic"));
    m_remaining->setBrandGradient(true);
    m_remaining->setCounting(true);
    layout->addWidget(m_remaining);

    auto* stats = new QHBoxLayout;
    stats->setSpacing(10);
    stats->addWidget(statTile(QStringLiteral("document-save-symbolic"), Brand::violet, localized("읽은 양"), &m_amount, column), 1);
    stats->addWidget(statTile(QStringLiteral("power-profile-performance-symbolic"), Brand::blue, localized("속도"), &m_speed, column), 1);
    stats->addWidget(statTile(QStringLiteral("alarm-symbolic"), Brand::cyan, localized("경과 시간"), &m_elapsed, column), 1);
    layout->addLayout(stats);

    // The files found so far: metadata names arrive long before the free
    // space is read, so the user sees results within seconds.
    QFont foundFont = Type::body();
    foundFont.setWeight(QFont::DemiBold);
    m_found = label(QString(), foundFont, column);
    m_found->setAlignment(Qt::AlignHCenter);
    layout->addWidget(m_found);
    m_latest = label(QString(), Type::caption(), column);
    m_latest->setAlignment(Qt::AlignHCenter);
    m_latest->setForegroundRole(QPalette::PlaceholderText);
    // Paths come from the scanned disk and may contain characters that look like markup, so they
    // must not be read as rich text.
    m_latest->setTextFormat(Qt::PlainText);
    layout->addWidget(m_latest);

    auto* noteRow = new QHBoxLayout;
    auto* lock = new SymbolLabel(QStringLiteral("security-high-symbolic"), &Brand::secondaryText, QFontMetrics(Type::body()).height(), column);
    m_note = label(QString(), Type::body(), column);
    m_note->setForegroundRole(QPalette::PlaceholderText);
    noteRow->addStretch();
    noteRow->addWidget(lock);
    noteRow->addWidget(m_note);
    noteRow->addStretch();
    layout->addLayout(noteRow);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    m_pause = new QPushButton(localized("일시 정지"), column);
    m_pause->setFont(Type::title3());
    m_pause->setMinimumWidth(120);
    buttons->addWidget(m_pause);
    m_cancel = new QPushButton(localized("취소"), column);
    m_cancel->setFont(Type::title3());
    m_cancel->setMinimumWidth(120);
    buttons->addWidget(m_cancel);
    buttons->addStretch();
    layout->addLayout(buttons);
    layout->addStretch();
    connect(m_cancel, &QPushButton::clicked, this, &ScanProgressView::cancelRequested);
    // m_paused is left alone here. The button's text and its next request change when the owner
    // answers with setPaused().
    connect(m_pause, &QPushButton::clicked, this, [this] {
        if (m_paused) emit resumeRequested();
        else emit pauseRequested();
    });

    // The elapsed clock keeps counting even when no progress arrives.
    m_clock->setInterval(1000);
    connect(m_clock, &QTimer::timeout, this, &ScanProgressView::refreshElapsed);
    m_clock->start();
    // Must come last: refresh() writes to the labels and buttons created above, including the
    // three that statTile() fills in.
    refresh();
}

void ScanProgressView::setProgress(std::optional<ScanProgress> progress, std::optional<QDateTime> started)
{
    m_progress = progress;
    m_started = started;
    refresh();
}

// Replaces both texts on each call. A count of zero clears the first line, and an empty list
// clears the paths.
void ScanProgressView::setFound(qint64 count, const QStringList& latest)
{
    m_found->setText(count > 0 ? localized("찾은 파일 %1개").arg(QLocale().toString(count)) : QString());
    QStringList lines;
    for (const QString& path : latest) {
        // The name matters more than its folders: long paths lose their start.
        lines << m_latest->fontMetrics().elidedText(path, Qt::ElideLeft, 520);
    }
    m_latest->setText(lines.join(QLatin1Char('\n')));
}

void ScanProgressView::setPaused(bool paused)
{
    m_paused = paused;
    refresh();
}

QString ScanProgressView::foundText() const { return m_found->text(); }
// Returns the lines as displayed, so long paths come back shortened.
QString ScanProgressView::latestText() const { return m_latest->text(); }
QString ScanProgressView::pauseText() const { return m_pause->text(); }
bool ScanProgressView::canPause() const { return m_pause->isEnabled(); }

QString ScanProgressView::titleText() const { return m_title->text(); }
QString ScanProgressView::remainingText() const { return m_remaining->text(); }
QString ScanProgressView::amountText() const { return m_amount->text(); }
QString ScanProgressView::speedText() const { return m_speed->text(); }
QString ScanProgressView::elapsedText() const { return m_elapsed->text(); }
QString ScanProgressView::noteText() const { return m_note->text(); }
bool ScanProgressView::canCancel() const { return m_cancel->isEnabled(); }

// Rewrites everything that depends on m_progress, m_started and m_paused, so setters need only
// store their value and call this.
void ScanProgressView::refresh()
{
    std::optional<double> fraction;
    // A total of zero counts as 0.0 instead of dividing by it, and reading past the total is held
    // at 1.0. 50 of 200 bytes gives 0.25. Without progress the fraction stays empty, which makes
    // the ring spin.
    if (m_progress) fraction = m_progress->total == 0 ? 0.0 : std::min(1.0, double(m_progress->done) / double(m_progress->total));
    m_ring->setFraction(fraction);
    // Paused wins over the other two titles, whether or not progress has arrived.
    if (m_paused) m_title->setText(localized("일시 정지됨"));
    else m_title->setText(m_progress ? localized("지워진 파일을 찾는 중…") : localized("디스크를 준비하는 중…"));
    if (!m_progress) m_remaining->setFigures(localized("곧 시작합니다"));
    else if (!m_progress->remaining) m_remaining->setFigures(localized("남은 시간 계산 중"));
    else m_remaining->setFigures(DurationText::remaining(*m_progress->remaining));

    const QString dash = QStringLiteral("—");
    m_amount->setFigures(m_progress ? fileSizeText(m_progress->done) + QStringLiteral(" / ") + fileSizeText(m_progress->total) : dash);
    if (m_progress && m_progress->bytesPerSecond) {
        // A negative rate becomes zero, and so does one that is not a number, because std::max
        // keeps its first argument when the comparison fails.
        const double rate = std::max(0.0, *m_progress->bytesPerSecond);
        // Converting a double too large for the integer type is undefined, so big rates are capped
        // first. The limit rounds up to 2^63 as a double, hence >= and not >. Smaller rates lose
        // their fraction: 1536.7 becomes 1536.
        const std::uint64_t whole = rate >= double(std::numeric_limits<std::int64_t>::max()) ? std::uint64_t(std::numeric_limits<std::int64_t>::max())
                                                                                               : std::uint64_t(rate);
        m_speed->setFigures(localized("%1/초").arg(fileSizeText(whole)));
    } else {
        m_speed->setFigures(dash);
    }
    m_note->setText(m_progress ? localized("디스크의 내용은 바뀌지 않습니다. 디스크를 뽑지 마세요.") : localized("마운트를 해제하고 읽기 전용으로 엽니다."));
    // Unmounting, the consent dialog and the engine's start cannot be interrupted.
    m_cancel->setEnabled(m_progress.has_value());
    // Depends on progress and not on m_paused, so the same button stays usable for resuming.
    m_pause->setEnabled(m_progress.has_value());
    m_pause->setText(m_paused ? localized("계속") : localized("일시 정지"));
    // Shows a new start time at once instead of at the next tick.
    refreshElapsed();
}

void ScanProgressView::refreshElapsed()
{
    // Wall-clock time since the start, so time spent paused counts as long as m_started stays the
    // same. 1500 ms gives 1.5 seconds; without a start the clock shows zero.
    const double seconds = m_started ? m_started->msecsTo(QDateTime::currentDateTime()) / 1000.0 : 0.0;
    m_elapsed->setFigures(DurationText::clock(seconds));
}

} // namespace quorvik
