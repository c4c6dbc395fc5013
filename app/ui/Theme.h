// The brand's colours and the small drawing components every screen shares.
// Colours are resolved when painted, so a change of the desktop's light or
// dark appearance shows at the next repaint; the few widgets that hold a colour
// (tinted labels) take the new one when the palette changes.
#pragma once

#include "DiskFacts.h"
#include "FoundItem.h"
#include "Presentation.h"

#include <QAbstractButton>
#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QLinearGradient>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>

#include <functional>

class QApplication;
class QPainter;
class QVariantAnimation;

namespace quorvik {

// A colour with a value for each appearance.
struct BrandColor {
    QRgb light;
    QRgb dark;
    QColor color() const;
    operator QColor() const { return color(); }
};

namespace Brand {
inline constexpr BrandColor violet{0x7C3AED, 0x9D6BFF};
inline constexpr BrandColor blue{0x4F6BFF, 0x6F8BFF};
inline constexpr BrandColor cyan{0x06B6D4, 0x22D3EE};
inline constexpr BrandColor photo{0xF43F5E, 0xFB7185};
inline constexpr BrandColor video{0x8B5CF6, 0xA78BFA};
inline constexpr BrandColor document{0x2F7BF6, 0x60A5FA};
inline constexpr BrandColor other{0x0D9488, 0x2DD4BF};
inline constexpr BrandColor good{0x16A34A, 0x4ADE80};
inline constexpr BrandColor caution{0xD97706, 0xFBBF24};
inline constexpr BrandColor bad{0xDC2626, 0xF87171};
inline constexpr BrandColor surface{0xFFFFFF, 0x24262F};

bool isDark();
QColor primaryText();
QColor secondaryText();
QColor hairline();
QColor withAlpha(QColor color, double opacity);
// The contrast ratio of two opaque colours, from 1 (equal) to 21 (black on
// white), as the web's accessibility guidelines define it.
double contrastRatio(const QColor& a, const QColor& b);
// The least ratio text must keep against its background to stay readable.
inline constexpr double readableRatio = 4.5;
// Ink for text on `background`: `text` when it is readable there, else
// black or white, whichever reads better. A secondary line is faded toward
// the background, as far as it stays readable.
QColor readableInk(const QColor& text, const QColor& background, bool secondary);
// Violet, blue, cyan from the top-leading to the bottom-trailing corner of rect.
QLinearGradient gradient(const QRectF& rect);
// brightness is added to each component (negative darkens); saturation 1 keeps the
// colour, 0 leaves its grey of equal luminance.
QColor filtered(QColor color, double brightness, double saturation = 1.0);
// A blurred copy of a rounded rectangle behind shape: radius is the blur's standard
// deviation, dy moves it down. It reaches about 1.5 x radius beyond the shape.
void paintShadow(QPainter& painter, const QRectF& shape, qreal corner, const QColor& color, qreal radius, qreal dy);

// Figures that change ease out over 0.4 seconds.
inline constexpr int easeOutMs = 400;
QEasingCurve easeOut();
} // namespace Brand

// Text whose digits each take the width of the widest digit, so a figure that
// changes does not make the text around it jitter. The application's fonts have
// proportional digits and Qt 6.4 cannot ask a font for its tabular ones.
namespace Figures {
qreal width(const QFontMetricsF& metrics, const QString& text);
// In the painter's font and pen.
void draw(QPainter& painter, const QRectF& rect, Qt::Alignment alignment, const QString& text);
// On the way from one text to another of the same shape (the same words around
// the same count of numbers), each number at progress of its way; otherwise `to`.
QString between(const QString& from, const QString& to, qreal progress);
} // namespace Figures

QList<QColor> tileColors(const DiskFacts& disk);
QString connectionSymbol(Connection connection);
QColor categoryColor(FileCategory category);
QColor qualityColor(FoundQuality quality);

// The desktop theme's icon for one of our symbol names, painted in one colour.
QPixmap symbolPixmap(const QString& symbol, const QColor& color, int size, qreal devicePixelRatio = 1.0);
// The same as an icon for buttons and fields, in the colour color() gives at the
// time it is drawn, so it follows a change of appearance. Faded when disabled.
QIcon symbolIcon(const QString& symbol, std::function<QColor()> color);

// The text styles, mapped onto the application font.
namespace Type {
QFont body();
QFont callout();
QFont caption();
QFont headline();
QFont subheadline();
QFont title();   // large title
QFont title2();
QFont title3();
} // namespace Type

// Korean text needs a CJK font; the application icon; the desktop's palette.
void applyTheme(QApplication& app);
QPixmap appIcon(int size, qreal devicePixelRatio = 1.0);

// A symbol in a colour resolved at each paint.
class SymbolLabel : public QWidget {
    Q_OBJECT

public:
    SymbolLabel(QString symbol, std::function<QColor()> color, int size, QWidget* parent = nullptr);
    QColor color() const { return m_color(); }
protected:
    void paintEvent(QPaintEvent*) override;
private:
    QString m_symbol;
    std::function<QColor()> m_color;
    int m_size;
};

// A label in a brand colour that follows a change of appearance.
class TintedLabel : public QLabel {
    Q_OBJECT

public:
    TintedLabel(const QString& text, std::function<QColor()> tint, QWidget* parent = nullptr);
protected:
    bool event(QEvent* event) override;
private:
    void applyTint();
    std::function<QColor()> m_tint;
};

// A text with figures: digits of equal width and, when counting, numbers that
// run from their old values to the new ones. text() is always the newest value.
class FigureLabel : public QLabel {
    Q_OBJECT

public:
    explicit FigureLabel(QWidget* parent = nullptr);
    void setFigures(const QString& text);
    void setCounting(bool counting) { m_counting = counting; }
    // Painted before the text, in the text's colour.
    void setSymbol(const QString& symbol) { m_symbol = symbol; }
    // Text and symbol in the brand gradient instead of the palette's colour.
    void setBrandGradient(bool on) { m_gradient = on; }
    QString shownText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
protected:
    void paintEvent(QPaintEvent*) override;
private:
    qreal contentWidth(const QString& text) const;
    QVariantAnimation* m_count;
    QString m_from;
    qreal m_progress = 1;
    bool m_counting = false;
    bool m_gradient = false;
    QString m_symbol;
};

class LogoMark : public QWidget {
public:
    explicit LogoMark(int size, QWidget* parent = nullptr);
protected:
    void paintEvent(QPaintEvent*) override;
private:
    int m_size;
};

class IconTile : public QWidget {
public:
    IconTile(QString symbol, std::function<QList<QColor>()> colors, int size, QWidget* parent = nullptr);
    void setSymbol(QString symbol);
protected:
    void paintEvent(QPaintEvent*) override;
private:
    QString m_symbol;
    std::function<QList<QColor>()> m_colors;
    int m_size;
};

// An icon and a text on a tinted capsule.
class Chip : public QWidget {
public:
    Chip(QString text, QString symbol, BrandColor tint, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QString text() const { return m_text; }
protected:
    void paintEvent(QPaintEvent*) override;
private:
    QString m_text;
    QString m_symbol;
    BrandColor m_tint;
};

// The gradient button: regular for the scan start, compact in the results footer.
class BrandButton : public QPushButton {
    Q_OBJECT

public:
    BrandButton(const QString& text, bool compact, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // The gradient rectangle; around it lies room for the shadow.
    QRectF body() const;
protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override { return body().contains(pos); }
private:
    QMargins shadowRoom() const;
    bool m_compact;
};

// A rounded surface with a hairline border and a soft shadow.
class Card : public QFrame {
public:
    explicit Card(int padding, QWidget* parent = nullptr);
    // Around the rounded surface, room for its shadow.
    static constexpr QMargins shadowRoom{6, 4, 6, 8};
protected:
    void paintEvent(QPaintEvent*) override;
};

// The window background with the brand's faint violet-to-cyan wash.
class Backdrop : public QWidget {
public:
    explicit Backdrop(QWidget* parent = nullptr);
protected:
    void paintEvent(QPaintEvent*) override;
};

} // namespace quorvik
