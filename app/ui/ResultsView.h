// The found files of a finished scan: a summary, category chips, a search,
// a sortable table with multiple selection, preview and saving.
#pragma once

#include "DiskFacts.h"
#include "FoundItem.h"
#include "Presentation.h"
#include "Questions.h"
#include "RangeFilter.h"
#include "ScanModel.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QSet>
#include <QSortFilterProxyModel>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QAbstractButton;
class QLineEdit;
class QListView;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTableView;
class QToolButton;

namespace quorvik {

class BrandButton;
class FigureLabel;
class FilterChip;
class TakenTimes;
class Thumbnails;

// A message for the user, with a folder to show in the file manager when there is one.
struct Notice {
    QString title;
    QString message;
    std::optional<QString> reveal;
};

// The message after a save: the count saved, and the first three failures by name.
QString saveMessage(const SaveSummary& summary);

// The modified time as recorded on the disk (the wall clock of whoever
// wrote the file), to the minute; empty when the disk kept none.
QString modifiedText(const FoundItem& item);
// A recorded time as the table writes it: to the minute, empty for none.
QString timeText(const std::optional<StoredTime>& time);

class ResultsTable : public QAbstractTableModel {
public:
    enum Column { nameColumn, folderColumn, sizeColumn, modifiedColumn, takenColumn, qualityColumn, originColumn, columnTotal };
    static constexpr int indexRole = Qt::UserRole + 1;
    static constexpr int qualityRole = Qt::UserRole + 2;

    explicit ResultsTable(QObject* parent = nullptr) : QAbstractTableModel(parent) {}
    void setItems(QList<FoundItem> items);
    // Items already saved, marked in their row.
    void setSaved(QSet<qint64> saved);
    // When photos were taken, by item index, as far as they are read.
    void setTaken(QHash<qint64, StoredTime> taken);
    std::optional<StoredTime> taken(const FoundItem& item) const;
    const QList<FoundItem>& items() const { return m_items; }

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(m_items.size()); }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : columnTotal; }
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QList<FoundItem> m_items;
    QSet<qint64> m_saved;
    QHash<qint64, StoredTime> m_taken;
};

// Category and search filters, and each column's own order.
class ResultsFilter : public QSortFilterProxyModel {
public:
    explicit ResultsFilter(QObject* parent = nullptr);
    void setCategory(std::optional<FileCategory> category);
    void setSearch(const QString& search);
    void setRanges(const ResultRanges& ranges);

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    std::optional<FileCategory> m_category;
    QString m_search;
    ResultRanges m_ranges;
};

class ResultsView : public QWidget {
    Q_OBJECT

public:
    ResultsView(ScanModel& model, const DiskFacts& disk, QWidget* parent = nullptr);

    // What the screen asks of the desktop; tests stand in for them.
    std::function<std::optional<QString>()> chooseFolder;
    std::function<void(const Notice&)> showNotice;
    // Opens the preview on `items[current]`, whose copy is at `path`; the
    // items are those shown, in their order, to step through.
    std::function<void(const QList<FoundItem>& items, int current, const QString& path)> showPreview;
    std::function<LeaveChoice()> askLeave;
    std::function<AgainChoice(qsizetype already)> askSaveAgain;

    // Whether the results may be let go (new scan, another disk, closing):
    // asks when some are not saved. Choosing to save starts the save and
    // answers false.
    bool confirmLeaving();

    // The screen's state, for its tests.
    QList<FoundItem> shown() const;
    QList<FoundItem> chosen() const;
    QList<FoundItem> worthSaving() const;
    void setCategory(std::optional<FileCategory> category);
    void setSearch(const QString& text);
    // The date and size panel beside the search field.
    RangePanel* rangePanel() const { return m_ranges; }
    // The photos' taken times, read in the background after the listing.
    TakenTimes* takenTimes() const { return m_taken; }
    int chipCount(std::optional<FileCategory> category) const;
    QTableView* table() const { return m_table; }
    QPushButton* previewButton() const { return m_preview; }
    QPushButton* saveChosenButton() const { return m_saveChosen; }
    QPushButton* saveAllButton() const;
    QString summaryText() const;
    // Nothing matches the category and search: a message shows instead of an empty table.
    bool showsNoMatch() const;

    void preview();
    void save(const QList<FoundItem>& items);
    // The preview copy of an item, for the preview's next and previous.
    void previewCopy(const FoundItem& item, QObject* context, ScanModel::PreviewDone done);

    // Photos as a grid of thumbnails instead of the table, over the same
    // filtered and sorted rows and the same selection.
    void setGrid(bool grid);
    bool showsGrid() const;
    QListView* grid() const { return m_grid; }
    Thumbnails* thumbnails() const { return m_thumbnails; }
    QAbstractButton* gridToggle() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    qsizetype unsavedCount() const;
    void refreshItems();
    void refreshFooter();
    void refreshChips();
    void syncSelectionToTable();
    void refreshEmpty();
    void applyRanges();

    ScanModel& m_model;
    DiskFacts m_disk;
    QSet<qint64> m_selection;
    std::optional<FileCategory> m_category;
    bool m_syncing = false;

    ResultsTable* m_items;
    ResultsFilter* m_filter;
    QLabel* m_headline;
    QLabel* m_counts;
    QList<FilterChip*> m_chips;  // all, then each category
    QLineEdit* m_search;
    QToolButton* m_rangeButton;
    RangePanel* m_ranges;
    TakenTimes* m_taken;
    QStackedWidget* m_listOrEmpty;  // the table, nothing found, nothing matching
    QTableView* m_table;
    QListView* m_grid;
    Thumbnails* m_thumbnails;
    QPushButton* m_tableButton;
    QPushButton* m_gridButton;
    QPushButton* m_newScan;
    QPushButton* m_preview;
    QProgressBar* m_saveBar;
    FigureLabel* m_saveText;
    QPushButton* m_saveChosen;
    BrandButton* m_saveAll;
};

} // namespace quorvik
