// Narrowing the results by date and by size: the ranges, and the small
// panel beside the search field that sets them.
#pragma once

#include "FoundItem.h"

#include <QDate>
#include <QWidget>

#include <optional>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QDoubleSpinBox;
class QPushButton;

namespace quorvik {

// Each end is inclusive, and an end not set does not limit.
struct ResultRanges {
    std::optional<QDate> from;
    std::optional<QDate> to;
    std::optional<qint64> minSize;  // bytes
    std::optional<qint64> maxSize;

    bool limitsDates() const { return from || to; }
    bool isEmpty() const { return !limitsDates() && !minSize && !maxSize; }
    bool admitsSize(qint64 size) const { return (!minSize || size >= *minSize) && (!maxSize || size <= *maxSize); }
    bool admitsDate(const QDate& date) const { return date.isValid() && (!from || date >= *from) && (!to || date <= *to); }
    // A file is in the date range when the day it was modified, or the day
    // its photo was taken, is; a file with neither is not.
    bool admitsTimes(const std::optional<StoredTime>& modified, const std::optional<StoredTime>& taken) const;
    bool operator==(const ResultRanges&) const = default;
};

class RangePanel : public QWidget {
    Q_OBJECT

public:
    // The size units offered, as the size column writes them (decimal).
    enum Unit { kilobytes, megabytes, gigabytes };

    explicit RangePanel(QWidget* parent = nullptr);

    ResultRanges ranges() const;
    // The dates the date fields start from when turned on: the span of the
    // results' own dates.
    void setDateSpan(const QDate& earliest, const QDate& latest);
    // Back to no limits.
    void clear();

    QCheckBox* dateSwitch() const { return m_dates; }
    QDateEdit* fromField() const { return m_from; }
    QDateEdit* toField() const { return m_to; }
    QDoubleSpinBox* minSizeField() const { return m_minSize; }
    QComboBox* minUnitField() const { return m_minUnit; }
    QDoubleSpinBox* maxSizeField() const { return m_maxSize; }
    QComboBox* maxUnitField() const { return m_maxUnit; }
    QPushButton* clearButton() const { return m_clear; }

signals:
    void rangesChanged();

private:
    void refresh();

    QCheckBox* m_dates;
    QDateEdit* m_from;
    QDateEdit* m_to;
    QDoubleSpinBox* m_minSize;
    QComboBox* m_minUnit;
    QDoubleSpinBox* m_maxSize;
    QComboBox* m_maxUnit;
    QPushButton* m_clear;
    bool m_quiet = false;
};

} // namespace quorvik
