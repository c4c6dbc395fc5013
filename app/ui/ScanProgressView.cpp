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

// A label that paints its text in the brand gradient.
class GradientLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QFontMetrics metrics(font());
        const int glyph = metrics.height();
        const int textWidth = metrics.horizontalAdvance(text());
        const int x = (width() - textWidth - glyph - 8) / 2;
        const QRectF area(x, 0, textWidth + glyph + 8, height());
        painter.drawPixmap(x, (height() - glyph) / 2, glyph, glyph, symbolPixmap(QStringLiteral("clock"), Brand::violet, glyph, devicePixelRatioF()));
        QPen pen(QBrush(Brand::gradient(area)), 1);
        painter.setPen(pen);
        painter.drawText(QRectF(x + glyph + 8, 0, textWidth + 2, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    }
    QSize sizeHint() const override
    {
        const QFontMetrics metrics(font());
        return {metrics.horizontalAdvance(text()) + metrics.height() + 12, metrics.height() + 6};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }
};

QWidget* statTile(const QString& symbol, BrandColor tint, const QString& title, QLabel** value, QWidget* parent)
{
    auto* tile = new Card(12, parent);
    auto* layout = new QVBoxLayout(tile);
    layout->setContentsMargins(tile->contentsMargins());
    auto* heading = new QHBoxLayout;
    auto* icon = new QLabel(tile);
    const int size = QFontMetrics(Type::caption()).height();
    icon->setPixmap(symbolPixmap(symbol, tint, size, tile->devicePixelRatioF()));
    auto* caption = label(title, Type::caption(), tile);
    QFont medium = caption->font();
    medium.setWeight(QFont::Medium);
    caption->setFont(medium);
    QPalette tinted = caption->palette();
    tinted.setColor(QPalette::WindowText, tint);
    caption->setPalette(tinted);
    heading->addWidget(icon);
    heading->addWidget(caption, 1);
    layout->addLayout(heading);
    QFont figures = Type::title3();
    figures.setWeight(QFont::DemiBold);
    *value = label(QStringLiteral("—"), figures, tile);
    layout->addWidget(*value);
    return tile;
}

} // namespace

DiskHeader::DiskHeader(const DiskFacts& disk, int tile, QWidget* parent) : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    row->addWidget(new IconTile(connectionSymbol(disk.connection), [disk] { return tileColors(disk); }, tile, this));
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    auto* name = label(disk.displayName, Type::title2(), this);
    name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* facts = label(fileSizeText(std::int64_t(disk.size)) + QStringLiteral(" · ") + quorvik::label(disk.connection) +
                            QStringLiteral(" · ") + disk.bsdName,
                        Type::body(), this);
    facts->setForegroundRole(QPalette::PlaceholderText);
    facts->setWordWrap(true);
    lines->addStretch();
    lines->addWidget(name);
    lines->addWidget(facts);
    lines->addStretch();
    row->addLayout(lines, 1);
}

ProgressRing::ProgressRing(QWidget* parent)
    : QWidget(parent), m_ease(new QVariantAnimation(this)), m_spin(new QVariantAnimation(this))
{
    setFixedSize(190, 190);
    m_ease->setDuration(400);
    m_ease->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_ease, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_shown = value.toDouble();
        update();
    });
    m_spin->setDuration(1100);
    m_spin->setStartValue(0.0);
    m_spin->setEndValue(360.0);
    m_spin->setLoopCount(-1);
    connect(m_spin, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_angle = value.toDouble();
        update();
    });
}

void ProgressRing::setFraction(std::optional<double> fraction)
{
    if (fraction == m_fraction) return;
    m_fraction = fraction;
    if (fraction) {
        m_spin->stop();
        m_ease->stop();
        m_ease->setStartValue(m_shown);
        m_ease->setEndValue(*fraction);
        m_ease->start();
    } else if (m_spinning) {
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
    const QRectF circle = QRectF(rect()).adjusted(line / 2 + 1, line / 2 + 1, -line / 2 - 1, -line / 2 - 1);
    painter.setPen(QPen(Brand::withAlpha(Brand::primaryText(), 0.08), line));
    painter.drawEllipse(circle);

    QConicalGradient sweep(circle.center(), 90);
    sweep.setColorAt(0, Brand::cyan);
    sweep.setColorAt(0.5, Brand::blue);
    sweep.setColorAt(1, Brand::violet);
    QPen arc(QBrush(sweep), line, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(arc);
    if (m_fraction) {
        // From the top, clockwise.
        const int span = int(-std::clamp(m_shown, 0.0, 1.0) * 360 * 16);
        if (span != 0) painter.drawArc(circle, 90 * 16, span);
        QFont big = Type::title();
        big.setPointSizeF(std::max(big.pointSizeF(), 30.0));
        painter.setFont(big);
        painter.setPen(Brand::primaryText());
        const int percent = int(std::round(std::clamp(m_shown, 0.0, 1.0) * 100));
        const QRectF upper(circle.left(), circle.top(), circle.width(), circle.height() * 0.62);
        painter.drawText(upper, Qt::AlignHCenter | Qt::AlignBottom, QLocale().toString(percent) + QLatin1Char('%'));
        painter.setFont(Type::callout());
        painter.setPen(Brand::secondaryText());
        painter.drawText(QRectF(circle.left(), upper.bottom() + 2, circle.width(), 30), Qt::AlignHCenter | Qt::AlignTop, localized("완료"));
    } else {
        painter.drawArc(circle, int((90 - m_angle) * 16), int(-0.22 * 360 * 16));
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
    column->setMaximumWidth(560);
    centre->addStretch();
    centre->addWidget(column, 1);
    centre->addStretch();
    auto* layout = new QVBoxLayout(column);
    layout->setSpacing(14);
    layout->addStretch();
    layout->addWidget(new DiskHeader(disk, 44, column));
    layout->addSpacing(8);
    layout->addWidget(m_ring, 0, Qt::AlignHCenter);
    m_title = label(QString(), Type::title3(), column);
    m_title->setAlignment(Qt::AlignHCenter);
    layout->addWidget(m_title);
    QFont remaining = Type::title2();
    remaining.setWeight(QFont::DemiBold);
    m_remaining = new GradientLabel(column);
    m_remaining->setFont(remaining);
    layout->addWidget(m_remaining);

    auto* stats = new QHBoxLayout;
    stats->setSpacing(10);
    stats->addWidget(statTile(QStringLiteral("arrow.down.doc.fill"), Brand::violet, localized("읽은 양"), &m_amount, column), 1);
    stats->addWidget(statTile(QStringLiteral("speedometer"), Brand::blue, localized("속도"), &m_speed, column), 1);
    stats->addWidget(statTile(QStringLiteral("timer"), Brand::cyan, localized("경과 시간"), &m_elapsed, column), 1);
    layout->addLayout(stats);

    auto* noteRow = new QHBoxLayout;
    auto* lock = new QLabel(column);
    const int glyph = QFontMetrics(Type::body()).height();
    lock->setPixmap(symbolPixmap(QStringLiteral("lock.shield"), Brand::secondaryText(), glyph, devicePixelRatioF()));
    m_note = label(QString(), Type::body(), column);
    m_note->setForegroundRole(QPalette::PlaceholderText);
    m_note->setWordWrap(true);
    noteRow->addStretch();
    noteRow->addWidget(lock);
    noteRow->addWidget(m_note);
    noteRow->addStretch();
    layout->addLayout(noteRow);

    m_cancel = new QPushButton(localized("취소"), column);
    m_cancel->setFont(Type::title3());
    m_cancel->setMinimumWidth(120);
    layout->addWidget(m_cancel, 0, Qt::AlignHCenter);
    layout->addStretch();
    connect(m_cancel, &QPushButton::clicked, this, &ScanProgressView::cancelRequested);

    // The elapsed clock keeps counting even when no progress arrives.
    m_clock->setInterval(1000);
    connect(m_clock, &QTimer::timeout, this, &ScanProgressView::refreshElapsed);
    m_clock->start();
    refresh();
}

void ScanProgressView::setProgress(std::optional<ScanProgress> progress, std::optional<QDateTime> started)
{
    m_progress = progress;
    m_started = started;
    refresh();
}

QString ScanProgressView::titleText() const { return m_title->text(); }
QString ScanProgressView::remainingText() const { return m_remaining->text(); }
QString ScanProgressView::amountText() const { return m_amount->text(); }
QString ScanProgressView::speedText() const { return m_speed->text(); }
QString ScanProgressView::elapsedText() const { return m_elapsed->text(); }
QString ScanProgressView::noteText() const { return m_note->text(); }
bool ScanProgressView::canCancel() const { return m_cancel->isEnabled(); }

void ScanProgressView::refresh()
{
    std::optional<double> fraction;
    if (m_progress) fraction = m_progress->total == 0 ? 0.0 : std::min(1.0, double(m_progress->done) / double(m_progress->total));
    m_ring->setFraction(fraction);
    m_title->setText(m_progress ? localized("지워진 파일을 찾는 중…") : localized("디스크를 준비하는 중…"));
    if (!m_progress) m_remaining->setText(localized("곧 시작합니다"));
    else if (!m_progress->remaining) m_remaining->setText(localized("남은 시간 계산 중"));
    else m_remaining->setText(DurationText::remaining(*m_progress->remaining));
    m_remaining->updateGeometry();
    m_remaining->update();

    const QString dash = QStringLiteral("—");
    m_amount->setText(m_progress ? fileSizeText(m_progress->done) + QStringLiteral(" / ") + fileSizeText(m_progress->total) : dash);
    if (m_progress && m_progress->bytesPerSecond) {
        const double rate = std::max(0.0, *m_progress->bytesPerSecond);
        const std::uint64_t whole = rate >= double(std::numeric_limits<std::int64_t>::max()) ? std::uint64_t(std::numeric_limits<std::int64_t>::max())
                                                                                               : std::uint64_t(rate);
        m_speed->setText(localized("%@/초", fileSizeText(whole)));
    } else {
        m_speed->setText(dash);
    }
    m_note->setText(m_progress ? localized("디스크의 내용은 바뀌지 않습니다. 디스크를 뽑지 마세요.") : localized("마운트를 해제하고 읽기 전용으로 엽니다."));
    // Unmounting, the consent dialog and the engine's start cannot be interrupted.
    m_cancel->setEnabled(m_progress.has_value());
    refreshElapsed();
}

void ScanProgressView::refreshElapsed()
{
    const double seconds = m_started ? m_started->msecsTo(QDateTime::currentDateTime()) / 1000.0 : 0.0;
    m_elapsed->setText(DurationText::clock(seconds));
}

} // namespace quorvik
