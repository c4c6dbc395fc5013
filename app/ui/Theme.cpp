#include "Theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHash>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QStandardPaths>
#include <QStyleOptionButton>

#include <functional>

// Outside any namespace, as the resource initialiser requires.
static void initResourcesOnce() { Q_INIT_RESOURCE(ui); }

namespace quorvik {

namespace {
void initResources()
{
    static const bool done = (initResourcesOnce(), true);
    Q_UNUSED(done);
}
} // namespace

QColor BrandColor::color() const { return QColor::fromRgb(Brand::isDark() ? dark : light); }

namespace Brand {

bool isDark() { return QApplication::palette().color(QPalette::Window).lightness() < 128; }
QColor primaryText() { return QApplication::palette().color(QPalette::WindowText); }
QColor secondaryText()
{
    QColor text = primaryText();
    text.setAlphaF(0.62f);
    return text;
}
QColor hairline() { return withAlpha(primaryText(), 0.08); }
QColor withAlpha(QColor color, double opacity)
{
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}
QLinearGradient gradient(const QRectF& rect)
{
    QLinearGradient g(rect.topLeft(), rect.bottomRight());
    g.setColorAt(0, violet);
    g.setColorAt(0.5, blue);
    g.setColorAt(1, cyan);
    return g;
}

} // namespace Brand

QList<QColor> tileColors(const DiskFacts& disk)
{
    switch (disk.connection) {
    case Connection::usb: return {Brand::blue, Brand::cyan};
    case Connection::thunderbolt: return {Brand::violet, Brand::blue};
    case Connection::sdCard: return {QColor(0xFB923C), Brand::photo};
    case Connection::diskImage: return {Brand::other, Brand::cyan};
    case Connection::other: return {Brand::violet, Brand::photo};
    case Connection::builtIn: break;
    }
    return {BrandColor{0x8A93A6, 0x6B7385}, BrandColor{0x5C6578, 0x4A5162}};
}

QString connectionSymbol(Connection connection)
{
    switch (connection) {
    case Connection::sdCard: return QStringLiteral("sdcard.fill");
    case Connection::diskImage: return QStringLiteral("opticaldiscdrive.fill");
    case Connection::builtIn: return QStringLiteral("internaldrive.fill");
    default: break;
    }
    return QStringLiteral("externaldrive.fill");
}

QColor categoryColor(FileCategory category)
{
    switch (category) {
    case FileCategory::photo: return Brand::photo;
    case FileCategory::video: return Brand::video;
    case FileCategory::document: return Brand::document;
    case FileCategory::other: break;
    }
    return Brand::other;
}

QColor qualityColor(FoundQuality quality)
{
    switch (quality) {
    case FoundQuality::good: return Brand::good;
    case FoundQuality::uncertain: return Brand::caution;
    default: break;
    }
    return Brand::bad;
}

namespace {

// Our symbol names, and the desktop theme's symbolic icons that draw them.
QString themeIconName(const QString& symbol)
{
    static const QHash<QString, QString> names{
        {QStringLiteral("sdcard.fill"), QStringLiteral("media-flash-symbolic")},
        {QStringLiteral("externaldrive.fill"), QStringLiteral("drive-harddisk-usb-symbolic")},
        {QStringLiteral("internaldrive.fill"), QStringLiteral("drive-harddisk-system-symbolic")},
        {QStringLiteral("opticaldiscdrive.fill"), QStringLiteral("media-optical-symbolic")},
        {QStringLiteral("photo.fill"), QStringLiteral("image-x-generic-symbolic")},
        {QStringLiteral("film.fill"), QStringLiteral("video-x-generic-symbolic")},
        {QStringLiteral("doc.text.fill"), QStringLiteral("x-office-document-symbolic")},
        {QStringLiteral("doc.fill"), QStringLiteral("text-x-generic-symbolic")},
        {QStringLiteral("lock.shield.fill"), QStringLiteral("security-high-symbolic")},
        {QStringLiteral("lock.shield"), QStringLiteral("security-high-symbolic")},
        {QStringLiteral("wifi.slash"), QStringLiteral("network-wireless-disabled-symbolic")},
        {QStringLiteral("cable.connector"), QStringLiteral("drive-removable-media-symbolic")},
        {QStringLiteral("memorychip"), QStringLiteral("drive-harddisk-solidstate-symbolic")},
        {QStringLiteral("questionmark.folder"), QStringLiteral("dialog-question-symbolic")},
        {QStringLiteral("lock.fill"), QStringLiteral("changes-prevent-symbolic")},
        {QStringLiteral("folder.fill"), QStringLiteral("folder-symbolic")},
        {QStringLiteral("checkmark"), QStringLiteral("object-select-symbolic")},
        {QStringLiteral("exclamationmark"), QStringLiteral("dialog-warning-symbolic")},
        {QStringLiteral("xmark"), QStringLiteral("window-close-symbolic")},
        {QStringLiteral("arrow.turn.down.right"), QStringLiteral("go-next-symbolic")},
        {QStringLiteral("sparkle.magnifyingglass"), QStringLiteral("system-search-symbolic")},
        {QStringLiteral("xmark.octagon.fill"), QStringLiteral("dialog-error-symbolic")},
        {QStringLiteral("clock"), QStringLiteral("appointment-soon-symbolic")},
        {QStringLiteral("arrow.down.doc.fill"), QStringLiteral("document-save-symbolic")},
        {QStringLiteral("speedometer"), QStringLiteral("power-profile-performance-symbolic")},
        {QStringLiteral("timer"), QStringLiteral("alarm-symbolic")},
        {QStringLiteral("square.grid.2x2.fill"), QStringLiteral("view-app-grid-symbolic")},
        {QStringLiteral("doc.questionmark"), QStringLiteral("dialog-question-symbolic")},
        {QStringLiteral("eye"), QStringLiteral("view-reveal-symbolic")},
    };
    return names.value(symbol, QStringLiteral("text-x-generic-symbolic"));
}

QFont sized(double delta, int weight = QFont::Normal)
{
    QFont font = QApplication::font();
    const double base = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
    font.setPointSizeF(std::max(6.0, base + delta));
    font.setWeight(QFont::Weight(weight));
    return font;
}

} // namespace

QPixmap symbolPixmap(const QString& symbol, const QColor& color, int size, qreal devicePixelRatio)
{
    const QIcon icon = QIcon::fromTheme(themeIconName(symbol));
    QPixmap shape = icon.pixmap(QSize(size, size), devicePixelRatio);
    if (shape.isNull()) return shape;
    QPainter painter(&shape);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(shape.rect(), color);
    return shape;
}

namespace Type {
QFont body() { return sized(0); }
QFont callout() { return sized(-0.5); }
QFont caption() { return sized(-1.5); }
QFont headline() { return sized(0, QFont::DemiBold); }
QFont subheadline() { return sized(-0.5); }
QFont title() { return sized(12, QFont::Bold); }
QFont title2() { return sized(6, QFont::Bold); }
QFont title3() { return sized(3, QFont::Bold); }
} // namespace Type

void applyTheme(QApplication& app)
{
    // The icon lives in this static library's resources.
    initResources();
    // Hangul must never fall back to boxes: prefer the CJK font that covers Korean.
    const QStringList families = QFontDatabase::families();
    for (const char* family : {"Noto Sans CJK KR", "Noto Sans KR", "NanumGothic", "Noto Sans CJK JP"}) {
        if (families.contains(QString::fromLatin1(family))) {
            QFont font = app.font();
            font.setFamilies({QString::fromLatin1(family)});
            if (font.pointSizeF() < 10) font.setPointSizeF(10);
            app.setFont(font);
            break;
        }
    }
    // The desktop theme may know none of the symbolic icons; the installed fallback does.
    // Some platforms (the offscreen one among them) search no system folder for icon themes.
    QStringList searchPaths = QIcon::themeSearchPaths();
    for (const QString& folder : QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"), QStandardPaths::LocateDirectory))
        if (!searchPaths.contains(folder)) searchPaths << folder;
    QIcon::setThemeSearchPaths(searchPaths);
    QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
    if (!QIcon::hasThemeIcon(QStringLiteral("media-flash-symbolic"))) QIcon::setThemeName(QStringLiteral("Adwaita"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/quorvik/quorvik.svg")));
}

QPixmap appIcon(int size, qreal devicePixelRatio)
{
    QIcon icon(QStringLiteral(":/quorvik/quorvik.svg"));
    if (icon.isNull()) icon = QApplication::windowIcon();
    return icon.pixmap(QSize(size, size), devicePixelRatio);
}

LogoMark::LogoMark(int size, QWidget* parent) : QWidget(parent), m_size(size) { setFixedSize(size, size); }

void LogoMark::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(rect(), appIcon(m_size, devicePixelRatioF()));
}

IconTile::IconTile(QString symbol, std::function<QList<QColor>()> colors, int size, QWidget* parent)
    : QWidget(parent), m_symbol(std::move(symbol)), m_colors(std::move(colors)), m_size(size)
{
    // Room below for the shadow.
    setFixedSize(size + int(size * 0.12), size + int(size * 0.2));
}

void IconTile::setSymbol(QString symbol)
{
    m_symbol = std::move(symbol);
    update();
}

void IconTile::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QList<QColor> colors = m_colors ? m_colors() : QList<QColor>{};
    const QRectF tile((width() - m_size) / 2.0, 0, m_size, m_size);
    const double radius = 0.28 * m_size;
    // A soft shadow of the last colour, offset downward.
    QColor shadow = colors.isEmpty() ? QColor(Qt::black) : colors.last();
    for (int i = 3; i >= 1; --i) {
        shadow.setAlphaF(0.25f / 3);
        painter.setPen(Qt::NoPen);
        painter.setBrush(shadow);
        const double grow = 0.12 * m_size * i / 3;
        painter.drawRoundedRect(tile.translated(0, 0.06 * m_size).adjusted(-grow / 2, -grow / 2, grow / 2, grow / 2), radius + grow / 2,
                                radius + grow / 2);
    }
    QLinearGradient fill(tile.topLeft(), tile.bottomRight());
    for (int i = 0; i < colors.size(); ++i) fill.setColorAt(colors.size() == 1 ? 0 : double(i) / (colors.size() - 1), colors[i]);
    painter.setBrush(colors.isEmpty() ? QBrush(Qt::gray) : QBrush(fill));
    painter.drawRoundedRect(tile, radius, radius);
    const int glyph = int(0.46 * m_size);
    const QPixmap icon = symbolPixmap(m_symbol, Qt::white, glyph, devicePixelRatioF());
    painter.drawPixmap(QRectF(tile.center().x() - glyph / 2.0, tile.center().y() - glyph / 2.0, glyph, glyph), icon, icon.rect());
}

Chip::Chip(QString text, QString symbol, BrandColor tint, QWidget* parent)
    : QWidget(parent), m_text(std::move(text)), m_symbol(std::move(symbol)), m_tint(tint)
{
    setFont(Type::callout());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(m_text);
}

QSize Chip::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int icon = m_symbol.isEmpty() ? 0 : metrics.height() + 6;
    return {metrics.horizontalAdvance(m_text) + icon + 24, metrics.height() + 12};
}

void Chip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor tint = m_tint;
    painter.setPen(Qt::NoPen);
    painter.setBrush(Brand::withAlpha(tint, 0.10));
    painter.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    const QFontMetrics metrics(font());
    int x = 12;
    if (!m_symbol.isEmpty()) {
        const int size = metrics.height();
        painter.drawPixmap(x, (height() - size) / 2, size, size, symbolPixmap(m_symbol, tint, size, devicePixelRatioF()));
        x += size + 6;
    }
    painter.setPen(Brand::primaryText());
    painter.drawText(QRect(x, 0, width() - x - 10, height()), Qt::AlignVCenter | Qt::AlignLeft, m_text);
}

BrandButton::BrandButton(const QString& text, bool compact, QWidget* parent) : QPushButton(text, parent), m_compact(compact)
{
    QFont font = m_compact ? Type::body() : Type::title3();
    font.setWeight(QFont::DemiBold);
    setFont(font);
    setCursor(Qt::PointingHandCursor);
}

QSize BrandButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int iconWidth = icon().isNull() ? 0 : iconSize().width() + 8;
    const int padX = m_compact ? 14 : 22, padY = m_compact ? 6 : 11;
    const int shadow = m_compact ? 4 : 8;
    return {metrics.horizontalAdvance(text()) + iconWidth + 2 * padX + 2, metrics.height() + 2 * padY + shadow};
}

void BrandButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int shadowRoom = m_compact ? 4 : 8;
    const QRectF body = QRectF(rect()).adjusted(1, 0, -1, -shadowRoom);
    const double radius = m_compact ? 8 : 12;
    if (!isEnabled()) painter.setOpacity(0.5);
    if (isEnabled()) {
        // The blue glow below the button.
        QColor glow = Brand::blue;
        glow.setAlphaF(0.35f / 3);
        painter.setPen(Qt::NoPen);
        for (int i = 1; i <= 3; ++i) {
            painter.setBrush(glow);
            painter.drawRoundedRect(body.translated(0, (m_compact ? 2 : 4) * i / 3.0), radius, radius);
        }
    }
    QLinearGradient fill = Brand::gradient(body);
    if (!isEnabled()) {
        // Mostly grey when it cannot be pressed.
        QLinearGradient grey(body.topLeft(), body.bottomRight());
        auto desaturate = [](QColor c) { return QColor::fromHsvF(c.hsvHueF(), c.hsvSaturationF() * 0.2f, c.valueF()); };
        grey.setColorAt(0, desaturate(Brand::violet));
        grey.setColorAt(0.5, desaturate(Brand::blue));
        grey.setColorAt(1, desaturate(Brand::cyan));
        fill = grey;
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(body, radius, radius);
    if (isDown()) {
        painter.setBrush(QColor(0, 0, 0, 20));
        painter.drawRoundedRect(body, radius, radius);
    }
    if (hasFocus()) {
        painter.setPen(QPen(QColor(255, 255, 255, 160), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(body.adjusted(2, 2, -2, -2), radius - 2, radius - 2);
    }
    painter.setPen(Qt::white);
    const QFontMetrics metrics(font());
    const int textWidth = metrics.horizontalAdvance(text());
    const int iconWidth = icon().isNull() ? 0 : iconSize().width() + 8;
    double x = body.center().x() - (textWidth + iconWidth) / 2.0;
    if (!icon().isNull()) {
        const QSize size = iconSize();
        const QPixmap glyph = icon().pixmap(size, devicePixelRatioF());
        painter.drawPixmap(QRectF(x, body.center().y() - size.height() / 2.0, size.width(), size.height()), glyph, glyph.rect());
        x += iconWidth;
    }
    painter.drawText(QRectF(x, body.top(), textWidth + 2, body.height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

Card::Card(int padding, QWidget* parent) : QFrame(parent)
{
    setContentsMargins(padding + 2, padding + 2, padding + 2, padding + 4);
}

void Card::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF body = QRectF(rect()).adjusted(2, 2, -2, -4);
    painter.setPen(Qt::NoPen);
    for (int i = 1; i <= 3; ++i) {
        painter.setBrush(QColor(0, 0, 0, 4));
        painter.drawRoundedRect(body.translated(0, 2).adjusted(-i, -i + 1, i, i), 16 + i, 16 + i);
    }
    painter.setBrush(QColor(Brand::surface));
    painter.setPen(QPen(Brand::hairline(), 1));
    painter.drawRoundedRect(body, 16, 16);
}

Backdrop::Backdrop(QWidget* parent) : QWidget(parent) { setAutoFillBackground(false); }

void Backdrop::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    QLinearGradient wash(rect().topLeft(), rect().bottomRight());
    wash.setColorAt(0, Brand::withAlpha(Brand::violet, 0.10));
    wash.setColorAt(0.5, Brand::withAlpha(Brand::cyan, 0.05));
    wash.setColorAt(1, Qt::transparent);
    painter.fillRect(rect(), wash);
}

} // namespace quorvik
