/*
 * Gives the interface its colours, fonts, symbols, shadows and self-painted widgets. Colours are
 * worked out from the application palette when asked for, and widgets take functions or brand
 * colours rather than fixed values, so a repaint picks up a switch between light and dark.
 * applyTheme prepares resources, font and icon search; symbolPixmap then turns a theme icon into a
 * tinted glyph for the icon engine and the widgets. Shadows come blurred from one shared cache,
 * and widgets that cast one reserve room for it around their body. Number labels draw digits in
 * equal cells and count from the old text to the new.
 */
#include "Theme.h"

#include "Appearance.h"

#include <QApplication>
#include <QCache>
#include <QEvent>
#include <QFontDatabase>
#include <QIcon>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStyleOptionButton>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

// Outside any namespace, as the resource initialiser requires.
static void initResourcesOnce() { Q_INIT_RESOURCE(ui); }

namespace quorvik {

namespace {
// A function-local static runs its initialiser once, so repeated calls register the resources a
// single time; the comma expression only supplies a value to store.
void initResources()
{
    static const bool done = (initResourcesOnce(), true);
    Q_UNUSED(done);
}
} // namespace

// Chosen at the moment of the call. A QColor kept from here stays at its light or dark value after
// the appearance changes, so ask again when painting.
QColor BrandColor::color() const { return QColor::fromRgb(Brand::isDark() ? dark : light); }

namespace Brand {

// Judges by the window background, not by a system setting: a lightness below 128 of 255 counts as
// dark.
bool isDark() { return QApplication::palette().color(QPalette::Window).lightness() < 128; }
QColor primaryText() { return QApplication::palette().color(QPalette::WindowText); }
QColor secondaryText()
{
    QColor text = primaryText();
    text.setAlphaF(0.62f);
    return text;
}
QColor hairline() { return withAlpha(primaryText(), 0.08); }
// Multiplies the alpha already there instead of replacing it: a colour at 0.5 given 0.4 ends at
// 0.2.
QColor withAlpha(QColor color, double opacity)
{
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}
namespace {

// The sRGB curve is undone for each channel before weighting, because the weights apply to linear
// light. Alpha is ignored, so callers should pass solid colours.
double relativeLuminance(const QColor& color)
{
    const auto channel = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    const QColor rgb = color.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
}

// A straight blend of the encoded channels: 0 gives the first colour, 1 the second. The result is
// opaque whatever the inputs' alpha.
QColor mixed(const QColor& from, const QColor& to, double toward)
{
    const QColor a = from.toRgb(), b = to.toRgb();
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * toward), float(a.greenF() + (b.greenF() - a.greenF()) * toward),
                            float(a.blueF() + (b.blueF() - a.blueF()) * toward));
}

} // namespace

// Runs from 1 for equal luminance to 21 for black on white, (1 + 0.05) / (0 + 0.05). The order of
// the arguments does not matter.
double contrastRatio(const QColor& a, const QColor& b)
{
    const double la = relativeLuminance(a), lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Returns a solid ink for the given background. The wanted colour stays if it reaches
// readableRatio; otherwise black or white is taken, whichever contrasts more. A secondary ink is
// then faded toward the background as far as the ratio allows.
QColor readableInk(const QColor& text, const QColor& background, bool secondary)
{
    QColor ink = text;
    // Made solid first, since the contrast calculation would overlook any transparency.
    ink.setAlphaF(1);
    if (contrastRatio(ink, background) < readableRatio)
        ink = contrastRatio(Qt::black, background) >= contrastRatio(Qt::white, background) ? QColor(Qt::black) : QColor(Qt::white);
    if (!secondary) return ink;
    // As faded as the usual second line, but never past readable.
    constexpr double mostFaded = 0.35, step = 0.05;
    // Tries the strongest fade first, 0.35, then 0.30, 0.25 and so on, so the first candidate that
    // passes is the most faded readable one. If none passes, the unfaded ink is returned.
    for (double toward = mostFaded; toward > 0; toward -= step) {
        const QColor faded = mixed(ink, background, toward);
        if (contrastRatio(faded, background) >= readableRatio) return faded;
    }
    return ink;
}

// Runs corner to corner of the given rectangle in absolute coordinates, so the rectangle must be
// in the coordinates of the painter that uses it.
QLinearGradient gradient(const QRectF& rect)
{
    QLinearGradient g(rect.topLeft(), rect.bottomRight());
    g.setColorAt(0, violet);
    g.setColorAt(0.5, blue);
    g.setColorAt(1, cyan);
    return g;
}

// Saturation scales a channel's distance from the colour's own grey, and brightness is then added.
// At saturation 0.2 a fifth of the colour remains; white at brightness -0.08 becomes 0.92 in each
// channel. Clamping keeps fromRgbF within its range, and alpha passes through.
QColor filtered(QColor color, double brightness, double saturation)
{
    const double r = color.redF(), g = color.greenF(), b = color.blueF();
    const double luminance = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    auto channel = [&](double c) { return float(std::clamp(luminance + saturation * (c - luminance) + brightness, 0.0, 1.0)); };
    return QColor::fromRgbF(channel(r), channel(g), channel(b), color.alphaF());
}

namespace {

// Three box blurs of the same width in a row come close to a Gaussian: each adds
// (width² - 1) / 12 to the variance.
void boxBlur(uchar* line, int count, qsizetype stride, int half, std::vector<int>& scratch)
{
    // The line is overwritten as it is averaged, so the sums must read from this untouched copy.
    // The vector is shared between calls to avoid allocating for each row and column.
    scratch.assign(std::size_t(count), 0);
    for (int i = 0; i < count; ++i) scratch[std::size_t(i)] = line[i * stride];
    const int width = 2 * half + 1;
    int sum = 0;
    // A running sum of the window. It starts with the first half pixels, and the first step of the
    // loop adds the pixel at index half, so pixel 0 sees indices 0 to half.
    for (int i = 0; i < std::min(half, count); ++i) sum += scratch[std::size_t(i)];
    for (int i = 0; i < count; ++i) {
        // One pixel enters on the right and one leaves on the left. Those beyond the ends count as
        // zero while the divisor stays the full width, so the mask fades out at its edges.
        if (i + half < count) sum += scratch[std::size_t(i + half)];
        if (i - half - 1 >= 0) sum -= scratch[std::size_t(i - half - 1)];
        // Adding half the width rounds to nearest: with width 5, a sum of 13 gives 3 rather than
        // 2.
        line[i * stride] = uchar((sum + width / 2) / width);
    }
}

// Builds the shadow in device pixels: size, half and margin are already scaled, while corner is in
// logical units and is scaled here. The shape's coverage is blurred first as a single channel and
// coloured afterwards, which leaves one channel to blur instead of four.
QImage blurredRoundedRect(QSize size, qreal corner, qreal dpr, int half, int margin, QColor color)
{
    QImage mask(size + QSize(2 * margin, 2 * margin), QImage::Format_Alpha8);
    mask.fill(0);
    {
        // The inner scope ends the painter before the blur touches the mask's memory directly.
        QPainter painter(&mask);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        painter.drawRoundedRect(QRectF(QPointF(margin, margin), QSizeF(size)), corner * dpr, corner * dpr);
    }
    std::vector<int> scratch;
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < mask.height(); ++y) boxBlur(mask.scanLine(y), mask.width(), 1, half, scratch);
        // Columns step by bytesPerLine, not by the width, because image rows are padded. Blurring
        // rows and then columns gives the two-dimensional box.
        for (int x = 0; x < mask.width(); ++x) boxBlur(mask.bits() + x, mask.height(), mask.bytesPerLine(), half, scratch);
    }
    QImage shadow(mask.size(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < mask.height(); ++y) {
        const uchar* in = mask.constScanLine(y);
        auto* out = reinterpret_cast<QRgb*>(shadow.scanLine(y));
        for (int x = 0; x < mask.width(); ++x)
            out[x] = qPremultiply(qRgba(color.red(), color.green(), color.blue(), in[x] * color.alpha() / 255));
    }
    // With the ratio set, drawing the image at a logical position shows it at its intended size.
    shadow.setDevicePixelRatio(dpr);
    return shadow;
}

} // namespace

// Draws only the shadow; the caller paints the shape on top afterwards. The radius is the standard
// deviation in logical units, and dy moves the shadow down.
void paintShadow(QPainter& painter, const QRectF& shape, qreal corner, const QColor& color, qreal radius, qreal dy)
{
    if (shape.isEmpty() || color.alpha() == 0) return;
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const qreal sigma = std::max(0.5, radius * dpr);
    // Three passes of width w give a variance of (w² - 1) / 4, so w = sqrt(4 * sigma² + 1) and
    // half is (w - 1) / 2. For sigma 8 that is w = 16.03, half = 7.5, rounded to 8. At least 1
    // keeps some blur.
    const int half = std::max(1, int(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2)));
    // Each of the three passes spreads the shape by half pixels, so 3 * half holds the whole blur,
    // with one pixel to spare. For half 8 that is 25.
    const int margin = 3 * half + 1;
    const QSize size = (shape.size() * dpr).toSize();
    // Everything that changes the pixels must be in the key. The radius enters through half, its
    // only effect on the image; position and dy are left out, as they matter only when drawing.
    const QString key = QStringLiteral("%1x%2 %3 %4 %5 %6").arg(size.width()).arg(size.height()).arg(corner).arg(dpr).arg(half).arg(color.rgba(), 0, 16);
    // Painting happens on the main thread only, and the same few shapes come back at every repaint.
    static QCache<QString, QImage> cache(48);
    QImage* image = cache.object(key);
    if (!image) {
        image = new QImage(blurredRoundedRect(size, corner, dpr, half, margin, color));
        // The cache owns the image from here and may delete it at a later insert. At the default
        // cost of 1, this one is not dropped by its own insertion, so the pointer holds for the
        // drawing below.
        cache.insert(key, image);
    }
    // The margin is in device pixels and is divided back to logical units, so that the shape
    // inside the image lands on the given rectangle, moved down by dy.
    painter.drawImage(QPointF(shape.left() - margin / dpr, shape.top() + dy - margin / dpr), *image);
}

QEasingCurve easeOut()
{
    // The usual ease-out: fast at first, settling gently.
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return curve;
}

} // namespace Brand

namespace Figures {

namespace {
// The widest of the ten digits becomes the cell for all of them, so a changing number does not
// make its neighbours jump in a proportional font.
qreal digitCell(const QFontMetricsF& metrics)
{
    qreal widest = 0;
    for (char16_t digit = u'0'; digit <= u'9'; ++digit) widest = std::max(widest, metrics.horizontalAdvance(QChar(digit)));
    return widest;
}

// Runs of digits and runs of anything else, in order.
QStringList runs(const QString& text)
{
    // "12.5 GB" gives "12", ".", "5" and " GB". A run holds at least one character, so the callers
    // may look at its first one; empty text gives an empty list.
    QStringList parts;
    for (qsizetype i = 0; i < text.size();) {
        const bool digits = text[i].isDigit();
        qsizetype end = i;
        while (end < text.size() && text[end].isDigit() == digits) ++end;
        parts << text.mid(i, end - i);
        i = end;
    }
    return parts;
}
} // namespace

// Must measure just as draw() advances, cells for digits and natural width for the rest, or
// centred and right-aligned text would be off.
qreal width(const QFontMetricsF& metrics, const QString& text)
{
    const qreal cell = digitCell(metrics);
    qreal total = 0;
    for (const QString& run : runs(text)) total += run[0].isDigit() ? cell * run.size() : metrics.horizontalAdvance(run);
    return total;
}

void draw(QPainter& painter, const QRectF& rect, Qt::Alignment alignment, const QString& text)
{
    const QFontMetricsF metrics(painter.font());
    const qreal cell = digitCell(metrics);
    const qreal total = width(metrics, text);
    qreal x = rect.left();
    // Left and top are the defaults when the alignment names nothing else. The rectangle only
    // places the text; it neither clips nor wraps it.
    if (alignment & Qt::AlignHCenter) x = rect.center().x() - total / 2;
    else if (alignment & Qt::AlignRight) x = rect.right() - total;
    qreal top = rect.top();
    if (alignment & Qt::AlignVCenter) top = rect.center().y() - metrics.height() / 2;
    else if (alignment & Qt::AlignBottom) top = rect.bottom() - metrics.height();
    const qreal baseline = top + metrics.ascent();
    for (const QString& run : runs(text)) {
        if (!run[0].isDigit()) {
            painter.drawText(QPointF(x, baseline), run);
            x += metrics.horizontalAdvance(run);
            continue;
        }
        for (const QChar digit : run) {
            // A digit narrower than the cell is centred in it. The step to the next is the full
            // cell, not the digit's own width.
            painter.drawText(QPointF(x + (cell - metrics.horizontalAdvance(digit)) / 2, baseline), QString(digit));
            x += cell;
        }
    }
}

// Blends the numbers of two texts whose words agree: "9.8 GB" to "10.4 GB" at 0.5 gives "10.1 GB".
// When the words differ or there is no number, the new text is returned at once.
QString between(const QString& from, const QString& to, qreal progress)
{
    if (progress >= 1 || from == to) return to;
    static const QRegularExpression number(QStringLiteral(R"(\d+(?:\.\d+)?)"));
    struct Shape {
        QString words;
        QStringList numbers;
    };
    auto shapeOf = [](const QString& text) {
        Shape shape;
        qsizetype last = 0;
        for (auto it = number.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            // A null character marks where a number stood, so the comparison also checks that the
            // numbers sit in the same places. "3 of 10" becomes a mark, " of " and a mark.
            shape.words += text.mid(last, match.capturedStart() - last) + QChar(0);
            shape.numbers << match.captured();
            last = match.capturedEnd();
        }
        shape.words += text.mid(last);
        return shape;
    };
    const Shape a = shapeOf(from), b = shapeOf(to);
    if (a.words != b.words || a.numbers.isEmpty()) return to;
    QString text;
    // Splitting at the marks gives one piece more than there are numbers; the last piece is the
    // tail added after the loop. Equal words mean equally many numbers in both texts, so indexing
    // a.numbers is in range.
    const QStringList words = b.words.split(QChar(0));
    for (qsizetype i = 0; i < b.numbers.size(); ++i) {
        const QString& target = b.numbers[i];
        const qsizetype point = target.indexOf(QLatin1Char('.'));
        // Decimals follow the new text, so the number of places does not change at the end of the
        // count.
        const int decimals = point < 0 ? 0 : int(target.size() - point - 1);
        const double value = a.numbers[i].toDouble() + (target.toDouble() - a.numbers[i].toDouble()) * std::clamp(progress, 0.0, 1.0);
        text += words[i] + QString::number(value, 'f', decimals);
    }
    return text + words.last();
}

} // namespace Figures

// An IconTile given this list runs its gradient from the first colour to the last and tints its
// shadow with the last. The built-in disk falls through to the greys below.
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
    case Connection::sdCard: return QStringLiteral("media-flash-symbolic");
    case Connection::diskImage: return QStringLiteral("media-optical-symbolic");
    case Connection::builtIn: return QStringLiteral("drive-harddisk-system-symbolic");
    // USB, Thunderbolt and other connections share the USB drive symbol.
    default: break;
    }
    return QStringLiteral("drive-harddisk-usb-symbolic");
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
    // A quality other than good or uncertain is shown in the bad colour.
    default: break;
    }
    return Brand::bad;
}

namespace {

// Symbols are the desktop theme's symbolic icons, named as the theme names
// them; one the theme lacks is drawn as a plain document.
QIcon themeIcon(const QString& name)
{
    return QIcon::hasThemeIcon(name) ? QIcon::fromTheme(name) : QIcon::fromTheme(QStringLiteral("text-x-generic-symbolic"));
}

QFont sized(double delta, int weight = QFont::Normal)
{
    QFont font = QApplication::font();
    // A font sized in pixels reports a point size of -1; 10 stands in for it. Sizes are offsets
    // from this base, so at 10 a title has 22 points and a caption 8.5, and no result goes below
    // 6.
    const double base = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
    font.setPointSizeF(std::max(6.0, base + delta));
    font.setWeight(QFont::Weight(weight));
    return font;
}

} // namespace

// Uses only the icon's alpha as a stencil, so the original colours are lost and one solid colour
// remains. May return a null pixmap when the icon yields none.
QPixmap symbolPixmap(const QString& symbol, const QColor& color, int size, qreal devicePixelRatio)
{
    const QIcon icon = themeIcon(symbol);
    QPixmap shape = icon.pixmap(QSize(size, size), devicePixelRatio);
    // A null pixmap cannot be painted on, so it goes back to the caller as it is.
    if (shape.isNull()) return shape;
    QPainter painter(&shape);
    // SourceIn keeps the fill only where the glyph already has coverage, including its soft edges.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(shape.rect(), color);
    return shape;
}

namespace {

// Renders the symbol anew for each request and asks the colour function each time, so an icon set
// once on a button follows the appearance without being replaced.
class SymbolIconEngine : public QIconEngine {
public:
    SymbolIconEngine(QString symbol, std::function<QColor()> color) : m_symbol(std::move(symbol)), m_color(std::move(color)) {}
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const int size = std::min(rect.width(), rect.height());
        const QPixmap glyph = symbolPixmap(m_symbol, colorFor(mode), size, dpr);
        // The largest square that fits is centred: in 30 by 20 the glyph is 20 wide and starts 5
        // from the left. The source rectangle is in device pixels, the target in logical ones.
        painter->drawPixmap(QRectF(rect.x() + (rect.width() - size) / 2.0, rect.y() + (rect.height() - size) / 2.0, size, size), glyph,
                            QRectF(glyph.rect()));
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override
    {
        const QPixmap glyph = symbolPixmap(m_symbol, colorFor(mode), std::min(size.width(), size.height()));
        return glyph.isNull() ? QPixmap() : glyph;
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override
    {
        return symbolPixmap(m_symbol, colorFor(mode), std::min(size.width(), size.height()), scale);
    }
    QIconEngine* clone() const override { return new SymbolIconEngine(m_symbol, m_color); }
    QString key() const override { return QStringLiteral("quorvik-symbol"); }

private:
    QColor colorFor(QIcon::Mode mode) const
    {
        // An empty colour function is allowed and means the primary text colour. Only the disabled
        // mode differs, at 0.4 of the alpha.
        QColor color = m_color ? m_color() : Brand::primaryText();
        if (mode == QIcon::Disabled) color = Brand::withAlpha(color, 0.4);
        return color;
    }
    QString m_symbol;
    std::function<QColor()> m_color;
};

} // namespace

// QIcon takes ownership of the engine.
QIcon symbolIcon(const QString& symbol, std::function<QColor()> color) { return QIcon(new SymbolIconEngine(symbol, std::move(color))); }

namespace Type {
// These read the application font at the time of the call. A widget that stored one before
// applyTheme() ran keeps the size derived from the earlier font.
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
    // The order is the preference: the first installed family wins and the loop ends. If none is
    // installed, the application font is left alone.
    for (const char* family : {"Noto Sans CJK KR", "Noto Sans KR", "NanumGothic", "Noto Sans CJK JP"}) {
        if (families.contains(QString::fromLatin1(family))) {
            QFont font = app.font();
            font.setFamilies({QString::fromLatin1(family)});
            // Also catches a font sized in pixels, whose point size of -1 is below 10.
            if (font.pointSizeF() < 10) font.setPointSizeF(10);
            app.setFont(font);
            break;
        }
    }
    // The desktop theme may know none of the symbolic icons; the installed fallback does.
    // Some platforms (the offscreen one among them) search no system folder for icon themes.
    QStringList searchPaths = QIcon::themeSearchPaths();
    // Found folders go behind those already known, so existing paths keep their precedence, and
    // duplicates are skipped.
    for (const QString& folder : QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"), QStandardPaths::LocateDirectory))
        if (!searchPaths.contains(folder)) searchPaths << folder;
    QIcon::setThemeSearchPaths(searchPaths);
    QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
    // One symbol stands as a probe for the set. It is tested after the paths and the fallback are
    // in place, because the lookup depends on both; if it is still not found, the whole icon theme
    // is switched.
    if (!QIcon::hasThemeIcon(QStringLiteral("media-flash-symbolic"))) QIcon::setThemeName(QStringLiteral("Adwaita"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/quorvik/quorvik.svg")));
    (new AppearanceFollower(&app))->watchPortal();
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
    // The icon is rendered for the present pixel ratio at each paint, so it stays sharp when the
    // window moves to a screen with another scale.
    painter.drawPixmap(rect(), appIcon(m_size, devicePixelRatioF()));
}

namespace {
// Room around an icon tile for its shadow, which reaches 1.5 standard deviations
// out, the deviation being 0.12 of the tile and the offset 0.06 downward.
QMargins tileShadowRoom(int size)
{
    // For a tile of 64 the spread is 12 and the drop 4, giving 12, 8, 12 and 16 for left, top,
    // right and bottom. What the drop takes from the top it adds below, so the widget stays square
    // at 88.
    const int spread = int(std::ceil(0.18 * size));
    const int drop = int(std::ceil(0.06 * size));
    return {spread, std::max(0, spread - drop), spread, spread + drop};
}
} // namespace

IconTile::IconTile(QString symbol, std::function<QList<QColor>()> colors, int size, QWidget* parent)
    : QWidget(parent), m_symbol(std::move(symbol)), m_colors(std::move(colors)), m_size(size)
{
    const QMargins room = tileShadowRoom(size);
    // The widget is larger than the size asked for; layouts must reckon with the shadow's room as
    // well.
    setFixedSize(size + room.left() + room.right(), size + room.top() + room.bottom());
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
    const QMargins room = tileShadowRoom(m_size);
    const QRectF tile(room.left(), room.top(), m_size, m_size);
    const double radius = 0.28 * m_size;
    // The shadow takes the tile's last colour, the one at its lower right corner. Without colours
    // the tile is plain grey with a black shadow.
    const QColor shadow = colors.isEmpty() ? QColor(Qt::black) : colors.last();
    Brand::paintShadow(painter, tile, radius, Brand::withAlpha(shadow, 0.25), 0.12 * m_size, 0.06 * m_size);
    QLinearGradient fill(tile.topLeft(), tile.bottomRight());
    // Stops are spread evenly, three colours at 0, 0.5 and 1. A single colour is handled apart, as
    // the division would be by zero.
    for (int i = 0; i < colors.size(); ++i) fill.setColorAt(colors.size() == 1 ? 0 : double(i) / (colors.size() - 1), colors[i]);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors.isEmpty() ? QBrush(Qt::gray) : QBrush(fill));
    painter.drawRoundedRect(tile, radius, radius);
    const int glyph = int(0.46 * m_size);
    const QPixmap icon = symbolPixmap(m_symbol, Qt::white, glyph, devicePixelRatioF());
    painter.drawPixmap(QRectF(tile.center().x() - glyph / 2.0, tile.center().y() - glyph / 2.0, glyph, glyph), icon, icon.rect());
}

SymbolLabel::SymbolLabel(QString symbol, std::function<QColor()> color, int size, QWidget* parent)
    : QWidget(parent), m_symbol(std::move(symbol)), m_color(std::move(color)), m_size(size)
{
    setFixedSize(size, size);
}

void SymbolLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The colour function is called unchecked here, so it must be set; an empty std::function
    // throws.
    painter.drawPixmap(QRect(0, 0, m_size, m_size), symbolPixmap(m_symbol, m_color(), m_size, devicePixelRatioF()));
}

TintedLabel::TintedLabel(const QString& text, std::function<QColor()> tint, QWidget* parent) : QLabel(text, parent), m_tint(std::move(tint))
{
    // The tint function is called already during construction, so whatever it refers to must be
    // ready by then and must outlive the label.
    applyTint();
}

bool TintedLabel::event(QEvent* event)
{
    const bool handled = QLabel::event(event);
    // The brand colour's value for the new appearance; setting it sends one more
    // palette change, which then finds the colour in place.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) applyTint();
    return handled;
}

// Changes only WindowText, the role the label's text is drawn in, and leaves the rest of its
// palette as it is. Brand colours are unaffected, since they read the application's palette and
// not the label's.
void TintedLabel::applyTint()
{
    const QColor tint = m_tint();
    if (palette().color(QPalette::WindowText) == tint) return;
    QPalette tinted = palette();
    tinted.setColor(QPalette::WindowText, tint);
    setPalette(tinted);
}

FigureLabel::FigureLabel(QWidget* parent) : QLabel(parent), m_count(new QVariantAnimation(this))
{
    // The animation carries only progress from 0 to 1. The numbers are worked out from it at paint
    // time, so one animation serves any text.
    m_count->setStartValue(0.0);
    m_count->setEndValue(1.0);
    m_count->setDuration(Brand::easeOutMs);
    m_count->setEasingCurve(Brand::easeOut());
    connect(m_count, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_progress = value.toDouble();
        update();
    });
}

void FigureLabel::setFigures(const QString& text)
{
    if (text == this->text()) return;
    // Must be read before setText(), as it depends on the current text and progress. A count
    // interrupted halfway thus goes on from the number on screen rather than jumping to its old
    // target.
    const QString from = shownText();
    setText(text);
    // The old count is stopped and progress set to 1 first, so the new text shows in full unless a
    // count begins below.
    m_count->stop();
    m_progress = 1;
    // The halfway text tells whether there is anything to count: it equals the target when the
    // words differ, and also when the middle already rounds to it, as 9.5 does between 9 and 10. A
    // hidden label takes the new text directly.
    if (m_counting && isVisible() && Figures::between(from, text, 0.5) != text) {
        m_from = from;
        m_progress = 0;
        m_count->start();
    }
    // sizeHint() reads m_from and m_progress, which were not yet set when setText() ran, so the
    // layout has to be told again.
    updateGeometry();
    update();
}

QString FigureLabel::shownText() const { return Figures::between(m_from, text(), m_progress); }

qreal FigureLabel::contentWidth(const QString& content) const
{
    const QFontMetricsF metrics(font());
    // The symbol is a square as high as the text line, followed by a gap of 8. paintEvent() steps
    // by the same amounts.
    const qreal symbol = m_symbol.isEmpty() ? 0 : metrics.height() + 8;
    return symbol + Figures::width(metrics, content);
}

QSize FigureLabel::sizeHint() const
{
    const QFontMetricsF metrics(font());
    qreal widest = contentWidth(text());
    // While counting, room is kept for the starting text too, so that going from a long number to
    // a short one does not cut off the early steps.
    if (m_progress < 1) widest = std::max(widest, contentWidth(m_from));
    const QMargins margins = contentsMargins();
    // The 4 extra pixels are the 2 on either side that paintEvent() leaves when aligning left or
    // right.
    return {int(std::ceil(widest)) + 4 + margins.left() + margins.right(), int(std::ceil(metrics.height())) + 4 + margins.top() + margins.bottom()};
}

void FigureLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setFont(font());
    const QString shown = shownText();
    const QFontMetricsF metrics(font());
    const QRectF area = contentsRect();
    const qreal total = contentWidth(shown);
    qreal x = area.left() + 2;
    if (alignment() & Qt::AlignHCenter) x = area.center().x() - total / 2;
    else if (alignment() & Qt::AlignRight) x = area.right() - 2 - total;
    // The gradient spans symbol and text together, not the label, so a short figure in a wide
    // label still shows the full range of colours.
    const QRectF drawn(x, area.top(), total, area.height());
    const QBrush ink = m_gradient ? QBrush(Brand::gradient(drawn)) : QBrush(palette().color(foregroundRole()));
    if (!m_symbol.isEmpty()) {
        const int size = int(metrics.height());
        QPixmap glyph = symbolPixmap(m_symbol, Qt::white, size, devicePixelRatioF());
        if (!glyph.isNull()) {
            // The symbol takes the same ink as the text, gradient included.
            QPainter tint(&glyph);
            tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
            // Moves the glyph's painter into the label's coordinates. The ink's gradient is laid
            // out there, so the symbol gets the part of it that lies under its own place and the
            // text continues it.
            tint.translate(-x, -(area.center().y() - size / 2.0));
            tint.fillRect(QRectF(x, area.center().y() - size / 2.0, size, size), ink);
        }
        painter.drawPixmap(QRectF(x, area.center().y() - size / 2.0, size, size), glyph, QRectF(glyph.rect()));
        x += size + 8;
    }
    painter.setPen(QPen(ink, 1));
    // x already holds the horizontal alignment, so the text is drawn from the left and only the
    // vertical part of the alignment is passed on.
    Figures::draw(painter, QRectF(x, area.top(), area.right() - x, area.height()), Qt::AlignLeft | (alignment() & Qt::AlignVertical_Mask), shown);
}

Chip::Chip(QString text, QString symbol, BrandColor tint, QWidget* parent)
    : QWidget(parent), m_text(std::move(text)), m_symbol(std::move(symbol)), m_tint(tint)
{
    setFont(Type::callout());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The text is painted by hand, so assistive tools would find none without this name.
    setAccessibleName(m_text);
}

QSize Chip::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int icon = m_symbol.isEmpty() ? 0 : metrics.height() + 6;
    // The 24 is 12 on each side. paintEvent() leaves only 10 on the right, which gives the text 2
    // spare pixels against rounding.
    return {metrics.horizontalAdvance(m_text) + icon + 24, metrics.height() + 12};
}

void Chip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Converted at each paint, so the chip follows the appearance.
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

// The blue shadow reaches 1.5 standard deviations around the button, moved down.
QMargins BrandButton::shadowRoom() const
{
    // The spread is 1.5 times the shadow radius that paintEvent() uses, 4 when compact and 10
    // otherwise, and the drop is its offset. Change both places together, or the shadow is cut off
    // or the room is too wide.
    const int spread = m_compact ? 6 : 15;
    const int drop = m_compact ? 2 : 4;
    return {spread, spread - drop, spread, spread + drop};
}

// The visible button inside the widget. Painting is laid out on this rectangle, not on rect().
QRectF BrandButton::body() const { return QRectF(rect()).marginsRemoved(QMarginsF(shadowRoom())); }

QSize BrandButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int iconWidth = icon().isNull() ? 0 : iconSize().width() + 8;
    const int padX = m_compact ? 14 : 22, padY = m_compact ? 6 : 11;
    const QMargins room = shadowRoom();
    // The 2 beyond the padding matches the 2 spare pixels paintEvent() gives the text.
    return {metrics.horizontalAdvance(text()) + iconWidth + 2 * padX + 2 + room.left() + room.right(),
            metrics.height() + 2 * padY + room.top() + room.bottom()};
}

void BrandButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF body = this->body();
    const double radius = m_compact ? 8 : 12;
    // Pressed: a little darker. Disabled: nearly grey and half transparent, without a shadow.
    const double brightness = isDown() ? -0.08 : 0.0;
    const double saturation = isEnabled() ? 1.0 : 0.2;
    auto ink = [&](const QColor& color) { return Brand::filtered(color, brightness, saturation); };
    // The shadow goes first so that the body covers its middle. For a disabled button the opacity
    // stays in force for all that follows, text and icon included.
    if (isEnabled()) Brand::paintShadow(painter, body, radius, Brand::withAlpha(Brand::blue, 0.35), m_compact ? 4 : 10, m_compact ? 2 : 4);
    else painter.setOpacity(0.5);
    QLinearGradient fill(body.topLeft(), body.bottomRight());
    fill.setColorAt(0, ink(Brand::violet));
    fill.setColorAt(0.5, ink(Brand::blue));
    fill.setColorAt(1, ink(Brand::cyan));
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(body, radius, radius);
    const QColor white = ink(Qt::white);
    if (hasFocus()) {
        painter.setPen(QPen(Brand::withAlpha(white, 0.65), 1.5));
        painter.setBrush(Qt::NoBrush);
        // The focus ring lies 2 inside the body, and its corner radius is smaller by the same 2,
        // so the two curves run parallel.
        painter.drawRoundedRect(body.adjusted(2, 2, -2, -2), radius - 2, radius - 2);
    }
    painter.setPen(white);
    const QFontMetrics metrics(font());
    const int textWidth = metrics.horizontalAdvance(text());
    const int iconWidth = icon().isNull() ? 0 : iconSize().width() + 8;
    // Icon, gap and text are centred as one block.
    double x = body.center().x() - (textWidth + iconWidth) / 2.0;
    if (!icon().isNull()) {
        const QSize size = iconSize();
        QPixmap glyph = icon().pixmap(size, devicePixelRatioF());
        // When pressed, the icon is recoloured to the same dimmed white as the text. This fills
        // its whole shape, so an icon of another colour turns white while held down; otherwise it
        // is drawn as supplied.
        if (brightness != 0) {
            QPainter dim(&glyph);
            dim.setCompositionMode(QPainter::CompositionMode_SourceIn);
            dim.fillRect(glyph.rect(), white);
        }
        painter.drawPixmap(QRectF(x, body.center().y() - size.height() / 2.0, size.width(), size.height()), glyph, glyph.rect());
        x += iconWidth;
    }
    painter.drawText(QRectF(x, body.top(), textWidth + 2, body.height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

Card::Card(int padding, QWidget* parent) : QFrame(parent)
{
    // The margins hold the padding and the shadow's room together, so a layout inside the card
    // starts at the padded body and does not run into the shadow.
    setContentsMargins(QMargins(padding, padding, padding, padding) + shadowRoom);
}

void Card::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF body = QRectF(rect()).marginsRemoved(QMarginsF(shadowRoom));
    Brand::paintShadow(painter, body, 16, Brand::withAlpha(Qt::black, 0.05), 8, 2);
    painter.setBrush(QColor(Brand::surface));
    painter.setPen(QPen(Brand::hairline(), 1));
    // The half pixel puts the 1 wide outline on whole pixels; on the edge itself it would blur
    // over two.
    painter.drawRoundedRect(body.adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
}

// paintEvent() covers the whole area itself, so Qt need not fill the background beforehand.
Backdrop::Backdrop(QWidget* parent) : QWidget(parent) { setAutoFillBackground(false); }

void Backdrop::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The wash is translucent, so it needs this solid base. It fades to nothing at the lower
    // right, where the plain window colour remains.
    painter.fillRect(rect(), palette().color(QPalette::Window));
    QLinearGradient wash(rect().topLeft(), rect().bottomRight());
    wash.setColorAt(0, Brand::withAlpha(Brand::violet, 0.10));
    wash.setColorAt(0.5, Brand::withAlpha(Brand::cyan, 0.05));
    wash.setColorAt(1, Qt::transparent);
    painter.fillRect(rect(), wash);
}

} // namespace quorvik
