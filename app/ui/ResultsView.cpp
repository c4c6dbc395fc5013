/*
 * Shows the found files as a table or a photo grid and lets the user narrow, choose, preview and
 * save them. ScanModel supplies the items, ResultsTable presents them as rows, and ResultsFilter
 * hides and sorts those rows for both views. The chosen files live in m_selection by item index,
 * apart from the views' selection, so they outlast filtering. Code that changes the filter must
 * set m_syncing first and end with syncSelectionToTable(), which restores the visible selection
 * and refreshes the page and footer.
 */
#include "ResultsView.h"

#include "Desktop.h"

#include "Localization.h"
#include "TakenTimes.h"
#include "Theme.h"
#include "Thumbnails.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QListView>
#include <QMenu>
#include <QToolButton>
#include <QWidgetAction>
#include <QFileDialog>

#include <tuple>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

#include <cmath>

namespace quorvik {

// A checkable pill with a symbol, a label and a count. It paints itself entirely, so sizeHint()
// and paintEvent() must agree on the spacing between the parts.
class FilterChip : public QAbstractButton {
public:
    FilterChip(QString text, QString symbol, BrandColor tint, QWidget* parent)
        : QAbstractButton(parent), m_label(std::move(text)), m_symbol(std::move(symbol)), m_tint(tint)
    {
        setFont(Type::callout());
        setCursor(Qt::PointingHandCursor);
        setCheckable(true);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        refreshText();
    }
    // The size policy is fixed, so the layout has to be told when a longer count needs more room:
    // going from 99 to 100 widens the chip.
    void setCount(int count)
    {
        m_count = count;
        refreshText();
        updateGeometry();
        update();
    }
    int count() const { return m_count; }
    QSize sizeHint() const override
    {
        // Measured in the bolder face of the checked state, so checking a chip doesn't change its
        // width and shift its neighbours.
        QFont bold = font();
        bold.setWeight(QFont::DemiBold);
        const QFontMetrics metrics(bold);
        const qreal count = Figures::width(QFontMetricsF(bold), QString::number(m_count));
        // The 36 covers the gaps in paintEvent(): 12 before the symbol, 6 after it and 6 after the
        // label, less the 2 by which the symbol is smaller than the text height. That leaves 14 at
        // the right end.
        return {metrics.horizontalAdvance(m_label) + int(std::ceil(count)) + metrics.height() + 36, metrics.height() + 12};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor tint = m_tint;
        const bool on = isChecked();
        painter.setPen(Qt::NoPen);
        // Pressed: a little darker, as the brand button.
        if (isDown()) tint = Brand::filtered(tint, -0.08);
        // A checked chip is filled with its tint and written in white; an unchecked one has a
        // faint wash and tinted writing.
        painter.setBrush(on ? tint : Brand::withAlpha(tint, 0.12));
        painter.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        QFont face = font();
        face.setWeight(on ? QFont::DemiBold : QFont::Normal);
        painter.setFont(face);
        const QFontMetrics metrics(face);
        const QColor ink = on ? QColor(Qt::white) : tint;
        int x = 12;
        const int glyph = metrics.height() - 2;
        painter.drawPixmap(x, (height() - glyph) / 2, glyph, glyph, symbolPixmap(m_symbol, ink, glyph, devicePixelRatioF()));
        x += glyph + 6;
        painter.setPen(ink);
        painter.drawText(QRect(x, 0, width(), height()), Qt::AlignVCenter | Qt::AlignLeft, m_label);
        x += metrics.horizontalAdvance(m_label) + 6;
        QColor faded = ink;
        faded.setAlphaF(0.7f);
        painter.setPen(faded);
        Figures::draw(painter, QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, QString::number(m_count));
    }

private:
    // The painting uses m_label and m_count directly; the button's own text joins them so that it
    // carries the count too, as in "label 12".
    void refreshText() { setText(m_label + QLatin1Char(' ') + QString::number(m_count)); }
    QString m_label;
    QString m_symbol;
    BrandColor m_tint;
    int m_count = 0;
};

namespace {

QPixmap categoryTile(FileCategory category, qreal dpr)
{
    const int size = 22;
    // Allocated in device pixels but drawn in logical ones: at a ratio of 2 the pixmap is 44
    // pixels wide and still measures 22 to the painter. The ratio must be set before the painter
    // is opened.
    QPixmap tile(QSize(size, size) * dpr);
    tile.setDevicePixelRatio(dpr);
    tile.fill(Qt::transparent);
    QPainter painter(&tile);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor tint = categoryColor(category);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Brand::withAlpha(tint, 0.14));
    painter.drawRoundedRect(QRectF(0, 0, size, size), 6, 6);
    const int glyph = 13;
    // The source rectangle is in the symbol's device pixels, hence 13 × dpr, while the target is
    // in logical units.
    painter.drawPixmap(QRectF((size - glyph) / 2.0, (size - glyph) / 2.0, glyph, glyph), symbolPixmap(symbol(category), tint, glyph, dpr),
                       QRectF(0, 0, glyph * dpr, glyph * dpr));
    return tile;
}

// Paints the quality as a tinted capsule.
class QualityBadge : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem plain = option;
        initStyleOption(&plain, index);
        // With its text removed, the style draws just the cell's background and selection; the
        // capsule then goes on top without the plain text showing through.
        plain.text.clear();
        QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &plain, painter, option.widget);
        const auto quality = FoundQuality(index.data(ResultsTable::qualityRole).toInt());
        const QColor tint = qualityColor(quality);
        QFont font = Type::caption();
        font.setWeight(QFont::Medium);
        const QFontMetrics metrics(font);
        const QString text = index.data(Qt::DisplayRole).toString();
        // Placed from the cell's left edge and sized to the text: 8 of padding on each side and 2
        // above and below, centred vertically.
        const QRectF capsule(option.rect.left() + 6, option.rect.center().y() - metrics.height() / 2.0 - 2,
                             metrics.horizontalAdvance(text) + 16, metrics.height() + 4);
        // The painter is shared with the other cells of the view, so the pen, brush, font and
        // hints set here have to be restored.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(Brand::withAlpha(tint, 0.15));
        painter->drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
        painter->setFont(font);
        painter->setPen(tint);
        painter->drawText(capsule, Qt::AlignCenter, text);
        painter->restore();
    }
};

// Sizes with digits of equal width, so the column's figures line up.
class FiguresDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem plain = option;
        initStyleOption(&plain, index);
        const QString text = plain.text;
        // The text is kept aside and the style draws the rest of the cell, so the figures can be
        // painted by Figures::draw() in its place.
        plain.text.clear();
        QStyle* style = option.widget ? option.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &plain, painter, option.widget);
        // The style is asked where it would have put the text, which keeps the figures clear of
        // the cell's edges, with a little more room on the right.
        const QRect area = style->subElementRect(QStyle::SE_ItemViewItemText, &plain, option.widget).adjusted(2, 0, -6, 0);
        painter->save();
        painter->setFont(plain.font);
        const bool selected = plain.state & QStyle::State_Selected;
        painter->setPen(plain.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        Figures::draw(*painter, area, plain.displayAlignment, text);
        painter->restore();
    }
    // The width comes from the equal-width figures as they are painted, plus 12 for margins; the
    // height stays that of the standard delegate.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setWidth(int(std::ceil(Figures::width(QFontMetricsF(option.font), index.data().toString()))) + 12);
        return size;
    }
};

// A grid cell: the photo's thumbnail (or the category's tile while it is
// made, and for other kinds), the name below.
class ThumbnailCell : public QStyledItemDelegate {
public:
    // Keeps a reference to the thumbnails, which must outlive the delegate, and a function that
    // finds the item behind an index, so that it needs no knowledge of the filter between view and
    // table.
    ThumbnailCell(Thumbnails& thumbnails, std::function<const FoundItem*(const QModelIndex&)> itemAt, QObject* parent)
        : QStyledItemDelegate(parent), m_thumbnails(thumbnails), m_itemAt(std::move(itemAt))
    {
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        // The same for each cell whatever its content, as the grid is told that its items are of
        // uniform size.
        return {Thumbnails::side + 24, Thumbnails::side + QFontMetrics(option.font).height() + 24};
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const FoundItem* item = m_itemAt(index);
        // An index that leads to no item leaves the cell blank.
        if (!item) return;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect cell = option.rect.adjusted(4, 4, -4, -4);
        const bool selected = option.state & QStyle::State_Selected;
        if (selected) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(Brand::withAlpha(option.palette.color(QPalette::Highlight), 0.25));
            painter->drawRoundedRect(QRectF(cell), 8, 8);
        }
        const QRect picture(cell.left() + (cell.width() - Thumbnails::side) / 2, cell.top() + 6, Thumbnails::side, Thumbnails::side);
        const FileCategory kind = category(*item);
        std::optional<QPixmap> thumbnail;
        // Thumbnails are asked for photos alone. An empty answer falls through to the category
        // tile below, and the grid repaints when Thumbnails emits ready().
        if (kind == FileCategory::photo) thumbnail = m_thumbnails.get(*item);
        if (thumbnail) {
            // Fitted inside the square with its proportions kept: a 4:3 picture fills the width
            // and three quarters of the height, then is centred.
            const QSize fit = thumbnail->size().scaled(picture.size(), Qt::KeepAspectRatio);
            painter->drawPixmap(QRect(picture.center() - QPoint(fit.width() / 2, fit.height() / 2), fit), *thumbnail);
        } else {
            const QColor tint = categoryColor(kind);
            painter->setPen(Qt::NoPen);
            painter->setBrush(Brand::withAlpha(tint, 0.10));
            painter->drawRoundedRect(QRectF(picture), 10, 10);
            const int glyph = Thumbnails::side / 3;
            const qreal dpr = painter->device()->devicePixelRatioF();
            painter->drawPixmap(QRect(picture.center() - QPoint(glyph / 2, glyph / 2), QSize(glyph, glyph)), symbolPixmap(symbol(kind), tint, glyph, dpr));
        }
        painter->setPen(option.palette.color(QPalette::Text));
        const QRect line(cell.left() + 4, picture.bottom() + 4, cell.width() - 8, option.fontMetrics.height());
        // Shortened in the middle, so both the start of a long name and its extension stay
        // readable.
        painter->drawText(line, Qt::AlignCenter, option.fontMetrics.elidedText(name(*item), Qt::ElideMiddle, line.width()));
        painter->restore();
    }

private:
    Thumbnails& m_thumbnails;
    std::function<const FoundItem*(const QModelIndex&)> m_itemAt;
};

// Gives "b" for "a/b" and also for "a/b/", since empty parts are skipped. A path with no parts,
// such as "/", comes back unchanged.
QString lastComponent(const QString& path)
{
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return parts.isEmpty() ? path : parts.last();
}

// File-browser order: case ignored, runs of digits compared by their value.
int naturalCompare(const QString& a, const QString& b)
{
    // Both positions move forward together by one character or one whole run of digits. The runs
    // may differ in length, as with "007" and "7", which is why two positions are needed.
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype ei = i, ej = j;
            while (ei < a.size() && a[ei].isDigit()) ++ei;
            while (ej < b.size() && b[ej].isDigit()) ++ej;
            // Compare by value without overflow: strip leading zeros, then length, then digits.
            QStringView da = QStringView(a).mid(i, ei - i), db = QStringView(b).mid(j, ej - j);
            while (da.size() > 1 && da.front() == u'0') da = da.mid(1);
            while (db.size() > 1 && db.front() == u'0') db = db.mid(1);
            // Without leading zeros the longer run is the larger number: in "img9" and "img10" the
            // runs have lengths 1 and 2, so "img9" comes first. Runs of equal length are ordered
            // by their digits.
            if (da.size() != db.size()) return da.size() < db.size() ? -1 : 1;
            if (const int c = da.compare(db); c != 0) return c;
            i = ei;
            j = ej;
            continue;
        }
        // A digit against a letter also lands here and is compared as a plain character.
        const int c = QStringView(a).mid(i, 1).compare(QStringView(b).mid(j, 1), Qt::CaseInsensitive);
        if (c != 0) return c;
        ++i;
        ++j;
    }
    // One text is the beginning of the other, up to leading zeros and case, and the shorter one
    // goes first.
    if (i < a.size() || j < b.size()) return i < a.size() ? 1 : -1;
    // Reached when the texts match by value, such as "a01" and "a1". The plain comparison still
    // gives these a fixed order; names that differ in case alone count as equal.
    return QString::compare(a, b, Qt::CaseInsensitive);
}

} // namespace

// Puts a finished save into words: the count saved, then either the full disk or the files that
// failed. A full disk takes precedence, and its count adds the failed files to those not tried: 2
// failed and 30 not tried are reported as 32.
QString saveMessage(const SaveSummary& summary)
{
    QString message = localized("%1개를 저장했습니다.").arg(QString::number(summary.saved.size()));
    if (summary.destinationFull) {
        // Every later file would fail the same way: say so once, plainly.
        return localized("저장할 디스크가 가득 차서 저장을 멈췄습니다.") + QLatin1Char(' ') + message + QLatin1Char('\n')
               + localized("%1개는 저장하지 못했습니다. 공간이 넉넉한 다른 디스크를 골라 다시 저장하세요.").arg(QString::number(summary.failed.size() + summary.notTried));
    }
    if (!summary.failed.isEmpty()) {
        QStringList names;
        // At most three failures are named with their reasons to keep the message short; the count
        // in front of them covers the whole list.
        for (const auto& [item, reason] : summary.failed.mid(0, 3)) names << lastComponent(item.path) + QStringLiteral(" (") + reason + QLatin1Char(')');
        message += QLatin1Char('\n') + localized("%1개는 저장하지 못했습니다: ").arg(QString::number(summary.failed.size())) +
                   names.join(QStringLiteral(", "));
    }
    return message;
}

// Fields are padded with zeros to a fixed width: year 2024, month 3, day 7, 9 hours and 5 minutes
// give "2024-03-07 09:05". Seconds are left out, and no time gives an empty text. The time is
// written as stored, with no zone conversion.
QString timeText(const std::optional<StoredTime>& time)
{
    if (!time) return {};
    return QStringLiteral("%1-%2-%3 %4:%5")
        .arg(time->year, 4, 10, QLatin1Char('0'))
        .arg(time->month, 2, 10, QLatin1Char('0'))
        .arg(time->day, 2, 10, QLatin1Char('0'))
        .arg(time->hour, 2, 10, QLatin1Char('0'))
        .arg(time->minute, 2, 10, QLatin1Char('0'));
}

QString modifiedText(const FoundItem& item) { return timeText(item.modified); }

// The reset makes attached views and the filter drop their indexes and read everything again. Item
// references taken from the old list are invalid afterwards.
void ResultsTable::setItems(QList<FoundItem> items)
{
    beginResetModel();
    m_items = std::move(items);
    endResetModel();
}

// The times are keyed by the item's own index, not by row, so they hold however the rows are
// ordered.
void ResultsTable::setTaken(QHash<qint64, StoredTime> taken)
{
    m_taken = std::move(taken);
    // The filter listens to this change and tests the rows again, so a date limit can let files in
    // or out here. An empty table has no last row to name, hence the guard.
    if (!m_items.isEmpty()) emit dataChanged(index(0, takenColumn), index(int(m_items.size()) - 1, takenColumn));
}

// No entry means that no taken time is known for this item, which callers treat like a file
// without one.
std::optional<StoredTime> ResultsTable::taken(const FoundItem& item) const
{
    const auto found = m_taken.constFind(item.index);
    if (found == m_taken.constEnd()) return std::nullopt;
    return *found;
}

void ResultsTable::setSaved(QSet<qint64> saved)
{
    m_saved = std::move(saved);
    // The saved mark is part of the quality column's text, so that column is the one announced as
    // changed.
    if (!m_items.isEmpty()) emit dataChanged(index(0, qualityColumn), index(int(m_items.size()) - 1, qualityColumn));
}

QVariant ResultsTable::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_items.size()) return {};
    const FoundItem& item = m_items[index.row()];
    // These two roles are answered before the column is looked at, so the selection code and the
    // delegates can ask for them from whichever cell they hold.
    if (role == indexRole) return item.index;
    if (role == qualityRole) return int(item.quality);
    switch (index.column()) {
    case nameColumn:
        if (role == Qt::DisplayRole) {
            const QString badge = guessedNameBadge(item);
            // The badge is joined to the displayed text alone; sorting and the grid take the bare
            // name from the item.
            return badge.isEmpty() ? name(item) : name(item) + QStringLiteral("  ·  ") + badge;
        }
        if (role == Qt::DecorationRole) return categoryTile(category(item), qApp->devicePixelRatio());
        if (role == Qt::ToolTipRole) {
            const QString guessed = guessedNameExplanation(item);
            return guessed.isEmpty() ? item.path : item.path + QLatin1Char('\n') + guessed;
        }
        break;
    case folderColumn:
        if (role == Qt::DisplayRole) return displayFolder(item);
        break;
    case sizeColumn:
        if (role == Qt::DisplayRole) return fileSizeText(std::int64_t(item.size));
        if (role == Qt::TextAlignmentRole) return int(Qt::AlignRight | Qt::AlignVCenter);
        break;
    case modifiedColumn:
        // As recorded on the disk: the wall clock of whoever wrote the file.
        if (role == Qt::DisplayRole && item.modified) return modifiedText(item);
        break;
    case takenColumn:
        // As the camera's clock read it.
        if (role == Qt::DisplayRole) return timeText(taken(item));
        break;
    case qualityColumn:
        if (role == Qt::DisplayRole)
            return m_saved.contains(item.index) ? label(item.quality) + QStringLiteral(" · ") + localized("저장함") : label(item.quality);
        if (role == Qt::ToolTipRole) return explanation(item.quality);
        break;
    case originColumn:
        if (role == Qt::DisplayRole) return originLabel(item);
        if (role == Qt::ToolTipRole) return originExplanation(item);
        break;
    default: break;
    }
    // Roles and columns not handled above end here with an empty value, which leaves the view to
    // its defaults.
    return {};
}

QVariant ResultsTable::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case nameColumn: return localized("이름");
    case folderColumn: return localized("원래 위치");
    case sizeColumn: return localized("크기");
    case modifiedColumn: return localized("수정한 날짜");
    case takenColumn: return localized("찍은 날짜");
    case qualityColumn: return localized("상태");
    case originColumn: return localized("찾은 방법");
    default: return {};
    }
}

// Dynamic, so a change announced by the table filters and sorts the affected rows again without a
// call from the view.
ResultsFilter::ResultsFilter(QObject* parent) : QSortFilterProxyModel(parent) { setDynamicSortFilter(true); }

// An empty category lets files of each kind through. Filtering can drop hidden rows from the
// views' selection, which is why ResultsView raises m_syncing before calling this.
void ResultsFilter::setCategory(std::optional<FileCategory> category)
{
    m_category = category;
    invalidateFilter();
}

void ResultsFilter::setSearch(const QString& search)
{
    m_search = search;
    invalidateFilter();
}

void ResultsFilter::setRanges(const ResultRanges& ranges)
{
    // Panel edits need not alter the limits: switching a unit from MB to GB beside a size of 0
    // gives no limit both times, and the rows needn't be tested again.
    if (m_ranges == ranges) return;
    m_ranges = ranges;
    invalidateFilter();
}

// A row must pass the category, the ranges and the search together. The cast holds as long as the
// source model is a ResultsTable, which the ResultsView constructor sets.
bool ResultsFilter::filterAcceptsRow(int row, const QModelIndex&) const
{
    const auto* table = static_cast<const ResultsTable*>(sourceModel());
    const FoundItem& item = table->items()[row];
    if (m_category && category(item) != *m_category) return false;
    if (!m_ranges.admitsSize(item.size) || !m_ranges.admitsTimes(item.modified, table->taken(item))) return false;
    return matchesSearch(item, m_search);
}

namespace {

// Files without a time come first, then in the order of the wall clock that
// wrote them.
auto timeKey(const std::optional<StoredTime>& t)
{
    // The first figure parts the files with a time from those without, so the zeros that follow
    // are never weighed against a real date. In descending order the files without a time go last.
    return t ? std::tuple(1, t->year, t->month, t->day, t->hour, t->minute, t->second) : std::tuple(0, 0, 0, 0, 0, 0, 0);
}

} // namespace

// Compares the items themselves rather than the displayed texts: as text, "900 KB" would sort
// after "1 MB", while by bytes it comes before. The indexes belong to the source table, so their
// rows can be used on its list directly.
bool ResultsFilter::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    const auto* table = static_cast<const ResultsTable*>(sourceModel());
    const FoundItem& a = table->items()[left.row()];
    const FoundItem& b = table->items()[right.row()];
    switch (left.column()) {
    case ResultsTable::nameColumn: return name(a) < name(b);
    case ResultsTable::folderColumn: return naturalCompare(displayFolder(a), displayFolder(b)) < 0;
    case ResultsTable::sizeColumn: return a.size < b.size;
    case ResultsTable::modifiedColumn: return timeKey(a.modified) < timeKey(b.modified);
    case ResultsTable::takenColumn: return timeKey(table->taken(a)) < timeKey(table->taken(b));
    // Quality goes by rank() and not by its label, so the order doesn't depend on the language
    // shown.
    case ResultsTable::qualityColumn: return rank(a.quality) < rank(b.quality);
    case ResultsTable::originColumn: return naturalCompare(originLabel(a), originLabel(b)) < 0;
    default: return a.path < b.path;
    }
}

// Builds the widgets from top to bottom, then connects them, sets the default questions and fills
// in the results. Several positions are fixed here and relied on elsewhere: the order of the chips
// and the order of the pages in m_listOrEmpty.
ResultsView::ResultsView(ScanModel& model, const DiskFacts& disk, QWidget* parent)
    : QWidget(parent), m_model(model), m_disk(disk), m_items(new ResultsTable(this)), m_filter(new ResultsFilter(this))
{
    m_filter->setSourceModel(m_items);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Summary
    auto* summary = new QWidget(this);
    auto* summaryLayout = new QVBoxLayout(summary);
    summaryLayout->setContentsMargins(20, 16, 20, 12);
    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    // The function captures its own copy of disk, so it can be called later without depending on
    // the constructor's argument.
    top->addWidget(new IconTile(connectionSymbol(disk.connection), [disk] { return tileColors(disk); }, 38, summary));
    auto* lines = new QVBoxLayout;
    m_headline = new QLabel(summary);
    m_headline->setFont(Type::headline());
    m_headline->setWordWrap(true);
    m_counts = new QLabel(summary);
    m_counts->setFont(Type::subheadline());
    m_counts->setForegroundRole(QPalette::PlaceholderText);
    lines->addWidget(m_headline);
    lines->addWidget(m_counts);
    top->addLayout(lines, 1);
    m_search = new QLineEdit(summary);
    m_search->setPlaceholderText(localized("이름이나 폴더로 찾기"));
    m_search->setClearButtonEnabled(true);
    m_search->setMinimumWidth(200);
    m_search->setMaximumWidth(260);
    m_search->addAction(symbolIcon(QStringLiteral("system-search-symbolic"), &Brand::secondaryText), QLineEdit::LeadingPosition);
    top->addWidget(m_search, 0, Qt::AlignTop);
    // Dates and sizes in a panel that drops down from beside the search.
    m_rangeButton = new QToolButton(summary);
    m_rangeButton->setText(localized("기간·크기"));
    m_rangeButton->setToolTip(localized("날짜와 크기로 좁혀 보기"));
    m_rangeButton->setPopupMode(QToolButton::InstantPopup);
    m_rangeButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    auto* rangeMenu = new QMenu(m_rangeButton);
    m_ranges = new RangePanel(rangeMenu);
    // A menu holds actions, so the panel is wrapped in one; the menu then shows the live widget,
    // and the button opens it at once.
    auto* rangeAction = new QWidgetAction(rangeMenu);
    rangeAction->setDefaultWidget(m_ranges);
    rangeMenu->addAction(rangeAction);
    m_rangeButton->setMenu(rangeMenu);
    top->addWidget(m_rangeButton, 0, Qt::AlignTop);
    m_tableButton = new QPushButton(localized("목록"), summary);
    m_tableButton->setToolTip(localized("목록으로 보기"));
    m_gridButton = new QPushButton(symbolIcon(QStringLiteral("view-app-grid-symbolic"), &Brand::primaryText), localized("사진"), summary);
    m_gridButton->setToolTip(localized("사진 격자로 보기"));
    // A button group is exclusive by default, so checking either the table or the grid button
    // unchecks the other.
    auto* views = new QButtonGroup(summary);
    for (QPushButton* button : {m_tableButton, m_gridButton}) {
        button->setCheckable(true);
        views->addButton(button);
        top->addWidget(button, 0, Qt::AlignTop);
    }
    m_tableButton->setChecked(true);
    summaryLayout->addLayout(top);

    auto* chips = new QHBoxLayout;
    chips->setSpacing(8);
    // Adds chips in the order that refreshChips() and chipCount() expect: the one for everything
    // at 0, then each category at its number plus 1.
    auto addChip = [&](std::optional<FileCategory> category, const QString& text, const QString& symbol, BrandColor tint) {
        auto* chip = new FilterChip(text, symbol, tint, summary);
        chips->addWidget(chip);
        m_chips << chip;
        // A click toggles the chip by itself, but setCategory() then sets the checked state of
        // each one, so clicking the active chip leaves it on.
        connect(chip, &QAbstractButton::clicked, this, [this, category] { setCategory(category); });
    };
    addChip(std::nullopt, localized("전체"), QStringLiteral("view-app-grid-symbolic"), Brand::blue);
    // Read by the category's number, so the order has to follow the FileCategory values.
    const BrandColor tints[] = {Brand::photo, Brand::video, Brand::document, Brand::other};
    for (FileCategory category : allCategories()) addChip(category, label(category), symbol(category), tints[int(category)]);
    chips->addStretch();
    summaryLayout->addLayout(chips);
    layout->addWidget(summary);

    auto divider = [this] {
        auto* line = new QFrame(this);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Plain);
        line->setForegroundRole(QPalette::Mid);
        return line;
    };
    layout->addWidget(divider());

    // List or empty state
    m_listOrEmpty = new QStackedWidget(this);
    m_table = new QTableView(m_listOrEmpty);
    m_table->setModel(m_filter);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setSortingEnabled(true);
    m_table->sortByColumn(-1, Qt::AscendingOrder);  // the listing's own order: by path
    m_table->setShowGrid(false);
    m_table->setAlternatingRowColors(true);
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setDefaultSectionSize(30);
    m_table->setIconSize(QSize(22, 22));
    m_table->setWordWrap(false);
    m_table->setItemDelegateForColumn(ResultsTable::qualityColumn, new QualityBadge(m_table));
    m_table->setItemDelegateForColumn(ResultsTable::sizeColumn, new FiguresDelegate(m_table));
    QHeaderView* header = m_table->horizontalHeader();
    header->setSortIndicatorShown(true);
    header->setSectionResizeMode(ResultsTable::nameColumn, QHeaderView::Stretch);
    header->setSectionResizeMode(ResultsTable::folderColumn, QHeaderView::Interactive);
    header->resizeSection(ResultsTable::folderColumn, 180);
    header->resizeSection(ResultsTable::sizeColumn, 70);
    header->resizeSection(ResultsTable::modifiedColumn, 118);
    header->resizeSection(ResultsTable::takenColumn, 118);
    header->resizeSection(ResultsTable::qualityColumn, 96);
    header->resizeSection(ResultsTable::originColumn, 116);
    header->setMinimumSectionSize(70);
    // Lets eventFilter() see the keys before the table acts on them; the grid gets the same below.
    m_table->installEventFilter(this);
    m_listOrEmpty->addWidget(m_table);

    auto* empty = new QWidget(m_listOrEmpty);
    auto* emptyLayout = new QVBoxLayout(empty);
    emptyLayout->addStretch();
    auto* emptyIcon = new SymbolLabel(QStringLiteral("dialog-question-symbolic"), &Brand::secondaryText, 48, empty);
    auto* emptyTitle = new QLabel(localized("찾은 파일이 없습니다"), empty);
    emptyTitle->setFont(Type::title3());
    emptyTitle->setAlignment(Qt::AlignCenter);
    auto* emptyText = new QLabel(localized("지워진 파일의 흔적이 남아 있지 않거나, 이미 다른 데이터로 덮였습니다."), empty);
    emptyText->setForegroundRole(QPalette::PlaceholderText);
    emptyText->setAlignment(Qt::AlignCenter);
    emptyText->setWordWrap(true);
    emptyLayout->addWidget(emptyIcon, 0, Qt::AlignHCenter);
    emptyLayout->addWidget(emptyTitle);
    emptyLayout->addWidget(emptyText);
    emptyLayout->addStretch();
    m_listOrEmpty->addWidget(empty);

    auto* noMatch = new QWidget(m_listOrEmpty);
    auto* noMatchLayout = new QVBoxLayout(noMatch);
    noMatchLayout->addStretch();
    auto* noMatchTitle = new QLabel(localized("조건에 맞는 파일이 없습니다"), noMatch);
    noMatchTitle->setFont(Type::title3());
    noMatchTitle->setAlignment(Qt::AlignCenter);
    auto* noMatchText = new QLabel(localized("검색어나 기간·크기 조건을 지우거나 다른 분류를 골라 보세요."), noMatch);
    noMatchText->setForegroundRole(QPalette::PlaceholderText);
    noMatchText->setAlignment(Qt::AlignCenter);
    auto* clearAll = new QPushButton(localized("조건 지우기"), noMatch);
    connect(clearAll, &QPushButton::clicked, this, [this] {
        // Emptying the search and the panel leaves the category as it is. The panel's clear()
        // emits rangesChanged(), which brings applyRanges() into play.
        setSearch({});
        m_ranges->clear();
    });
    noMatchLayout->addWidget(new SymbolLabel(QStringLiteral("magnifyingglass"), &Brand::secondaryText, 48, noMatch), 0, Qt::AlignHCenter);
    noMatchLayout->addWidget(noMatchTitle);
    noMatchLayout->addWidget(noMatchText);
    noMatchLayout->addWidget(clearAll, 0, Qt::AlignHCenter);
    noMatchLayout->addStretch();
    m_listOrEmpty->addWidget(noMatch);

    m_thumbnails = new Thumbnails(this);
    m_grid = new QListView(m_listOrEmpty);
    m_grid->setViewMode(QListView::IconMode);
    m_grid->setResizeMode(QListView::Adjust);
    m_grid->setMovement(QListView::Static);
    m_grid->setUniformItemSizes(true);
    m_grid->setSpacing(4);
    // Setting a model gives the view a selection model of its own, so this has to come before the
    // shared one is put in place.
    m_grid->setModel(m_filter);
    m_grid->setModelColumn(ResultsTable::nameColumn);
    // One selection for both views: what is chosen in one is chosen in the other.
    QItemSelectionModel* own = m_grid->selectionModel();
    m_grid->setSelectionModel(m_table->selectionModel());
    // A view doesn't delete the selection model it is relieved of, so the replaced one is deleted
    // here.
    delete own;
    m_grid->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The grid's index belongs to the filter and is mapped back to the table's row. The pointer
    // refers into the table's list and holds until the items are replaced, so the cell uses it
    // while painting and doesn't keep it.
    m_grid->setItemDelegate(new ThumbnailCell(*m_thumbnails, [this](const QModelIndex& index) -> const FoundItem* {
        const int row = m_filter->mapToSource(index).row();
        return row >= 0 && row < m_items->items().size() ? &m_items->items()[row] : nullptr;
    }, m_grid));
    // Repaints the grid when a thumbnail arrives; ThumbnailCell then asks for it again and finds
    // it.
    connect(m_thumbnails, &Thumbnails::ready, m_grid->viewport(), qOverload<>(&QWidget::update));
    m_grid->installEventFilter(this);
    m_listOrEmpty->addWidget(m_grid);
    layout->addWidget(m_listOrEmpty, 1);
    layout->addWidget(divider());

    // Footer
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(16, 10, 16, 10);
    footer->setSpacing(8);
    m_newScan = new QPushButton(localized("새로 스캔"), this);
    m_preview = new QPushButton(symbolIcon(QStringLiteral("view-reveal-symbolic"), &Brand::primaryText), localized("미리보기"), this);
    m_preview->setToolTip(localized("파일 하나를 고르고 스페이스바를 눌러도 됩니다"));
    m_saveBar = new QProgressBar(this);
    m_saveBar->setFixedWidth(120);
    m_saveBar->setTextVisible(false);
    m_saveText = new FigureLabel(this);
    m_saveText->setFont(Type::body());
    m_saveChosen = new QPushButton(this);
    m_saveAll = new BrandButton(QString(), true, this);
    m_saveAll->setToolTip(localized("상태가 양호하거나 불확실한 파일을 모두 저장합니다"));
    footer->addWidget(m_newScan);
    footer->addWidget(m_preview);
    footer->addStretch();
    footer->addWidget(m_saveBar);
    footer->addWidget(m_saveText);
    footer->addWidget(m_saveChosen);
    footer->addWidget(m_saveAll);
    layout->addLayout(footer);

    connect(m_search, &QLineEdit::textChanged, this, &ResultsView::setSearch);
    connect(m_ranges, &RangePanel::rangesChanged, this, &ResultsView::applyRanges);
    m_taken = new TakenTimes(this);
    connect(m_taken, &TakenTimes::changed, this, [this] {
        m_syncing = true;  // rows the dates let in or out keep the chosen set as it is
        m_items->setTaken(m_taken->all());
        syncSelectionToTable();
    });
    // Carries the user's own selecting and deselecting over to m_selection. While m_syncing is set
    // the change comes from filtering or restoring, and following it would lose chosen files that
    // are merely hidden.
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected, const QItemSelection& deselected) {
                if (m_syncing) return;
                // A selected table row yields an index for each of its cells; taking column 0
                // handles the row once.
                for (const QModelIndex& index : deselected.indexes())
                    if (index.column() == 0) m_selection.remove(index.data(ResultsTable::indexRole).toLongLong());
                for (const QModelIndex& index : selected.indexes())
                    if (index.column() == 0) m_selection.insert(index.data(ResultsTable::indexRole).toLongLong());
                refreshFooter();
            });
    connect(m_newScan, &QPushButton::clicked, this, [this] {
        // Starting over waits for an answer that allows it. If the user chooses to save first,
        // confirmLeaving() starts the save and returns false, and the results stay.
        if (confirmLeaving()) m_model.startOver();
    });
    connect(&m_model, &ScanModel::savedChanged, this, [this] { m_items->setSaved(m_model.savedItems()); });
    connect(m_preview, &QPushButton::clicked, this, &ResultsView::preview);
    connect(m_tableButton, &QPushButton::clicked, this, [this] { setGrid(false); });
    connect(m_gridButton, &QPushButton::clicked, this, [this] { setGrid(true); });
    // Double-click opens the one file clicked, whatever else was chosen.
    for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(m_table), static_cast<QAbstractItemView*>(m_grid)})
        connect(view, &QAbstractItemView::doubleClicked, this, [this, view](const QModelIndex& index) {
            // The selection signal runs at once and updates m_selection, so preview() already
            // finds exactly this file chosen.
            view->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            preview();
        });
    connect(m_saveChosen, &QPushButton::clicked, this, [this] { save(chosen()); });
    // Takes the files worth saving from the whole result, whatever the filter shows and whatever
    // is selected.
    connect(m_saveAll, &QPushButton::clicked, this, [this] { save(worthSaving()); });
    connect(&m_model, &ScanModel::itemsChanged, this, &ResultsView::refreshItems);
    connect(&m_model, &ScanModel::savingChanged, this, &ResultsView::refreshFooter);
    connect(&m_model, &ScanModel::phaseChanged, this, &ResultsView::refreshFooter);

    // The questions are held as replaceable functions, so the flows below don't depend on a
    // particular dialog. The defaults set here open the real ones; showPreview and showNotice
    // aren't set here and are tested before use.
    chooseFolder = [this] { return chooseDestination(this); };
    askLeave = [this] { return askToLeaveResults(this, unsavedCount(), false); };
    askSaveAgain = [this](qsizetype already) { return askToSaveAgain(this, already); };
    // Comes last because it writes to the labels, chips, filter and footer built above.
    refreshItems();
}

QPushButton* ResultsView::saveAllButton() const { return m_saveAll; }

QString ResultsView::summaryText() const { return m_headline->text() + QLatin1Char('\n') + m_counts->text(); }

// Rebuilds the view from the model's current items. The previous choice is dropped, as the chosen
// indexes refer to the list being replaced.
void ResultsView::refreshItems()
{
    const QList<FoundItem>& items = m_model.items();
    m_thumbnails->setSource(m_model.session());
    // Old times go before the new items arrive, or a new item that shares an index with an old one
    // would show that one's time.
    m_items->setTaken({});
    m_items->setItems(items);
    // Before a session exists (results streamed in during the scan) there is nothing to read from.
    m_taken->start(m_model.session(), items);
    // Finds the earliest and latest valid modification day. With none, both stay invalid and
    // setDateSpan() leaves the fields as they are.
    QDate earliest, latest;
    for (const FoundItem& item : items) {
        if (!item.modified) continue;
        const QDate day(item.modified->year, item.modified->month, item.modified->day);
        if (!day.isValid()) continue;
        if (!earliest.isValid() || day < earliest) earliest = day;
        if (!latest.isValid() || day > latest) latest = day;
    }
    m_ranges->setDateSpan(earliest, latest);
    // A model reset clears the views' selection without a selectionChanged signal, so the set must
    // be emptied here explicitly.
    m_selection.clear();
    refreshEmpty();
    // Both values go in through one arg() call, so a "%2" inside the disk's name is not taken for
    // a placeholder.
    m_headline->setText(localized("%1에서 파일 %2개를 찾았습니다").arg(m_disk.displayName, QString::number(items.size())));
    const auto good = std::count_if(items.begin(), items.end(), [](const FoundItem& i) { return i.quality == FoundQuality::good; });
    // What isn't good counts as needing a look: 10 files with 7 good give 7 and 3.
    QString counts = localized("양호 %1개 · 확인이 필요한 파일 %2개").arg(QString::number(good), QString::number(items.size() - good));
    if (m_model.degradedVolumes() > 0) counts += QLatin1Char('\n') + degradedNote(m_model.degradedVolumes());
    if (m_model.unreadableBytes() > 0) counts += QLatin1Char('\n') + unreadableNote(m_model.unreadableBytes());
    m_counts->setText(counts);
    refreshChips();
    refreshFooter();
}

void ResultsView::refreshChips()
{
    const QList<FoundItem>& items = m_model.items();
    // Counted over all items: the search does not change them.
    m_chips[0]->setCount(int(items.size()));
    m_chips[0]->setChecked(!m_category);
    for (FileCategory c : allCategories()) {
        // One past the category's number, because the chip for everything sits at 0.
        FilterChip* chip = m_chips[int(c) + 1];
        chip->setCount(int(std::count_if(items.begin(), items.end(), [c](const FoundItem& i) { return category(i) == c; })));
        chip->setChecked(m_category == c);
    }
}

// Brings the footer in line with the choice and the save in progress. It has to run after a change
// to either, since the buttons keep no state of their own.
void ResultsView::refreshFooter()
{
    const bool saving = m_model.saving().has_value();
    m_saveBar->setVisible(saving);
    m_saveText->setVisible(saving);
    if (saving) {
        // A range from 0 to 0 would turn the bar into a busy indicator, so the upper end is at
        // least 1.
        m_saveBar->setRange(0, std::max(1, m_model.saving()->total));
        m_saveBar->setValue(m_model.saving()->done);
        m_saveText->setFigures(localized("%1 / %2 저장 중").arg(QString::number(m_model.saving()->done), QString::number(m_model.saving()->total)));
    }
    // Counts chosen files the filter hides as well, since the save button would save them too.
    const qsizetype chosenCount = chosen().size();
    const qsizetype worth = worthSaving().size();
    // Preview stays available during a save; the two save buttons don't, as one save runs at a
    // time.
    m_preview->setEnabled(chosenCount == 1);
    m_saveChosen->setText(localized("선택 저장 (%1)…").arg(QString::number(chosenCount)));
    m_saveChosen->setEnabled(chosenCount > 0 && !saving);
    m_saveAll->setText(localized("모두 저장 (%1)…").arg(QString::number(worth)));
    m_saveAll->setEnabled(worth > 0 && !saving);
    m_saveAll->updateGeometry();
}

// The chips are refreshed for their checked state; their counts cover the whole result and come
// out the same.
void ResultsView::setCategory(std::optional<FileCategory> category)
{
    m_category = category;
    m_syncing = true;  // the rows the filter hides leave the table's selection, not the chosen set
    m_filter->setCategory(category);
    refreshChips();
    syncSelectionToTable();
}

void ResultsView::setSearch(const QString& text)
{
    // Serves both the field and callers in code. Setting the text calls this method again through
    // textChanged, and the comparison keeps that inner call from setting it once more.
    if (m_search->text() != text) m_search->setText(text);
    // Raised again after setText(), because the inner call ends by lowering it.
    m_syncing = true;
    m_filter->setSearch(text);
    syncSelectionToTable();
}

// Runs on each signal from the panel and reads the limits afresh, so the panel remains the one
// place where they are edited.
void ResultsView::applyRanges()
{
    const ResultRanges ranges = m_ranges->ranges();
    QFont font = m_rangeButton->font();
    font.setBold(!ranges.isEmpty());  // a limit in force is seen without opening the panel
    m_rangeButton->setFont(font);
    m_syncing = true;
    m_filter->setRanges(ranges);
    syncSelectionToTable();
}

// Filtering drops hidden rows from the table's selection; the chosen items
// stay chosen, so the table is made to show them again.
void ResultsView::syncSelectionToTable()
{
    // With three files chosen and two hidden by a search, the table selects one while m_selection
    // still holds three. Clearing the search runs this again, and all three are selected.
    m_syncing = true;
    QItemSelection selection;
    for (int row = 0; row < m_filter->rowCount(); ++row) {
        const QModelIndex index = m_filter->index(row, 0);
        if (m_selection.contains(index.data(ResultsTable::indexRole).toLongLong()))
            selection.select(index, m_filter->index(row, ResultsTable::columnTotal - 1));
    }
    // Replaces whatever was selected in one step. The flag is still up, so the resulting signal
    // doesn't alter m_selection.
    m_table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    m_syncing = false;
    // The filter may have removed the last row or brought rows back, so the page is chosen anew.
    refreshEmpty();
    refreshFooter();
}

// Having no results at all outranks having no match, so the advice to clear the conditions appears
// just where there are files to bring back.
void ResultsView::refreshEmpty()
{
    if (m_model.items().isEmpty()) m_listOrEmpty->setCurrentIndex(1);
    else m_listOrEmpty->setCurrentIndex(m_filter->rowCount() == 0 ? 2 : m_gridButton->isChecked() ? 3 : 0);
}

void ResultsView::setGrid(bool grid)
{
    (grid ? m_gridButton : m_tableButton)->setChecked(true);
    // The grid selects cells; the table shows whole rows chosen.
    if (!grid) syncSelectionToTable();
    // Checking the button doesn't switch pages by itself; the page is picked from the button's
    // state here.
    refreshEmpty();
}

// Tells what is on screen: with an empty or unmatched list this is false even while the grid
// button is checked.
bool ResultsView::showsGrid() const { return m_listOrEmpty->currentWidget() == m_grid; }

QAbstractButton* ResultsView::gridToggle() const { return m_gridButton; }

bool ResultsView::showsNoMatch() const { return m_listOrEmpty->currentIndex() == 2; }

int ResultsView::chipCount(std::optional<FileCategory> category) const
{
    return m_chips[category ? int(*category) + 1 : 0]->count();
}

// Follows the rows as filtered and sorted, reading each item from the table through the filter's
// mapping.
QList<FoundItem> ResultsView::shown() const
{
    QList<FoundItem> items;
    for (int row = 0; row < m_filter->rowCount(); ++row) items << m_items->items()[m_filter->mapToSource(m_filter->index(row, 0)).row()];
    return items;
}

// Comes in the model's order and includes chosen files that the filter hides, unlike shown().
QList<FoundItem> ResultsView::chosen() const
{
    QList<FoundItem> items;
    for (const FoundItem& item : m_model.items())
        if (m_selection.contains(item.index)) items << item;
    return items;
}

// Looks at the model's whole list, so neither the filter nor the choice affects what is saved by
// the button for everything.
QList<FoundItem> ResultsView::worthSaving() const
{
    QList<FoundItem> items;
    for (const FoundItem& item : m_model.items())
        if (ScanModel::isWorthSaving(item)) items << item;
    return items;
}

bool ResultsView::eventFilter(QObject* watched, QEvent* event)
{
    if ((watched == m_table || watched == m_grid) && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
            // The keys open a preview for exactly one chosen file; with none or several they do
            // nothing.
            if (chosen().size() == 1) preview();
            return true;  // consumed either way: the space bar never toggles rows
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Previews the single chosen file. The button is disabled otherwise, but this is also reached from
// the keys and a double-click, so the count is checked here too.
void ResultsView::preview()
{
    const QList<FoundItem> items = chosen();
    if (items.size() != 1) return;
    // Next and previous go through the rows as shown; a chosen item the
    // filter now hides is previewed alone.
    QList<FoundItem> around = shown();
    int current = int(around.indexOf(items.first()));
    if (current < 0) {
        around = items;
        current = 0;
    }
    // The result comes back through a callback, so the neighbouring files and the position are
    // captured by value: sorting or filtering meanwhile doesn't change what next and previous step
    // through.
    m_model.previewURL(items.first(), this, [this, around, current](std::optional<QString> path) {
        if (path) {
            if (showPreview) showPreview(around, current, *path);
        } else if (showNotice) {
            showNotice({localized("미리 볼 수 없습니다"), localized("파일을 읽지 못했거나 미리 보기에는 너무 큽니다."), std::nullopt});
        }
    });
}

// Hands the request straight to the model, leaving the choice and the notices alone; the caller
// gets the outcome through done.
void ResultsView::previewCopy(const FoundItem& item, QObject* context, ScanModel::PreviewDone done)
{
    m_model.previewURL(item, context, std::move(done));
}

// Counts the files worth saving that the model doesn't list as saved. Others don't add to the
// number, even when they are unsaved.
qsizetype ResultsView::unsavedCount() const
{
    return std::count_if(m_model.items().begin(), m_model.items().end(), [this](const FoundItem& item) {
        return ScanModel::isWorthSaving(item) && !m_model.savedItems().contains(item.index);
    });
}

// True means the caller may leave now. Saving returns false as well as staying: the save has just
// been started or its folder dialog cancelled, and the results are still needed.
bool ResultsView::confirmLeaving()
{
    if (!m_model.hasUnsavedResults()) return true;
    // With no question set, the results are let go without asking.
    switch (askLeave ? askLeave() : LeaveChoice::discard) {
    case LeaveChoice::discard: return true;
    case LeaveChoice::save: {
        QList<FoundItem> unsaved;
        for (const FoundItem& item : worthSaving())
            if (!m_model.savedItems().contains(item.index)) unsaved << item;
        // Files not yet saved are preferred. If none of those worth saving is left unsaved, the
        // full set is offered instead of handing save() an empty list for that reason.
        save(unsaved.isEmpty() ? worthSaving() : unsaved);
        return false;
    }
    case LeaveChoice::stay: break;
    }
    return false;
}

// The route for each save in this view: pick a folder, settle what is already there, then pass the
// rest to the model. Cancelling either question ends it with nothing saved.
void ResultsView::save(const QList<FoundItem>& chosenItems)
{
    // Refuses a second save while one runs; confirmLeaving() can get here without passing through
    // the disabled buttons.
    if (chosenItems.isEmpty() || m_model.saving()) return;
    const std::optional<QString> folder = chooseFolder ? chooseFolder() : std::nullopt;
    if (!folder) return;
    QList<FoundItem> items = chosenItems;
    // Asks about this folder in particular: a file saved earlier to another folder doesn't lead to
    // the question.
    const QList<FoundItem> already = m_model.savedInto(items, *folder);
    if (!already.isEmpty()) {
        switch (askSaveAgain ? askSaveAgain(already.size()) : AgainChoice::saveAgain) {
        case AgainChoice::cancel: return;
        case AgainChoice::skip:
            // Items are matched by index. With 5 picked and 2 already in the folder, skipping
            // leaves 3 to save.
            items.removeIf([&](const FoundItem& item) {
                return std::any_of(already.begin(), already.end(), [&](const FoundItem& a) { return a.index == item.index; });
            });
            break;
        case AgainChoice::saveAgain: break;
        }
        // Skipping can leave nothing to do. The user is told so, and the model isn't asked to save
        // an empty list.
        if (items.isEmpty()) {
            if (showNotice) showNotice({localized("저장 완료"), localized("고른 파일은 모두 이 폴더에 이미 저장했습니다."), folder});
            return;
        }
    }
    // The folder is captured by value because the save reports back later, when this call's
    // variables may be gone.
    m_model.save(items, *folder, this, [this, folder](Outcome<SaveSummary, ScanSession::Failure> outcome) {
        if (!showNotice) return;
        // A save that ran its course counts as an outcome even if some files failed; saveMessage()
        // lists those. The other branch is for a save that failed as a whole.
        if (outcome.has_value())
            showNotice({localized("저장 완료"), localized("저장한 곳: %1").arg(*folder) + QLatin1Char('\n') + saveMessage(*outcome), folder});
        else showNotice({localized("저장하지 못했습니다"), outcome.error().errorDescription(), std::nullopt});
    });
    // Updates the progress display and the buttons straight after the request, without waiting for
    // the model's next signal.
    refreshFooter();
}

} // namespace quorvik
