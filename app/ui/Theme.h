// The brand's colours and the small drawing components every screen shares.
// Colours are resolved when painted, so a change of the desktop's light or
// dark appearance shows at the next repaint.
#pragma once

#include "DiskFacts.h"
#include "FoundItem.h"
#include "Presentation.h"

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QFrame>
#include <QLinearGradient>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>

class QApplication;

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
// Violet, blue, cyan from the top-leading to the bottom-trailing corner of rect.
QLinearGradient gradient(const QRectF& rect);
} // namespace Brand

QList<QColor> tileColors(const DiskFacts& disk);
QString connectionSymbol(Connection connection);
QColor categoryColor(FileCategory category);
QColor qualityColor(FoundQuality quality);

// The desktop theme's icon for one of our symbol names, painted in one colour.
QPixmap symbolPixmap(const QString& symbol, const QColor& color, int size, qreal devicePixelRatio = 1.0);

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
public:
    BrandButton(const QString& text, bool compact, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
protected:
    void paintEvent(QPaintEvent*) override;
private:
    bool m_compact;
};

// A rounded surface with a hairline border and a soft shadow.
class Card : public QFrame {
public:
    explicit Card(int padding, QWidget* parent = nullptr);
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
