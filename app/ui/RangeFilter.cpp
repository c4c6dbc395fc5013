/*
 * Turns the controls of a small panel into a ResultRanges value and tests files against it. The
 * panel's fields report edits through refresh(), which emits rangesChanged() unless m_quiet is
 * set; a listener then calls ranges() to read the limits in force. Sizes cross over in bytes,
 * dates as whole days.
 */
#include "RangeFilter.h"

#include "Localization.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include <cmath>

namespace quorvik {

namespace {

// No time gives an invalid QDate, which admitsDate() turns down, so callers need no separate test
// for a missing time.
QDate dayOf(const std::optional<StoredTime>& time)
{
    return time ? QDate(time->year, time->month, time->day) : QDate();
}

// The largest figure a size field takes: a thousand terabytes in its largest unit.
constexpr double largestFigure = 999'999;

QDoubleSpinBox* sizeField(QWidget* parent)
{
    auto* field = new QDoubleSpinBox(parent);
    field->setRange(0, largestFigure);
    field->setDecimals(1);
    // The special text replaces the figure at the field's minimum, 0, the same value that
    // bytesOf() reads as no limit.
    field->setSpecialValueText(localized("제한 없음"));
    field->setAccelerated(true);
    return field;
}

QComboBox* unitField(QWidget* parent)
{
    auto* field = new QComboBox(parent);
    field->addItems({QStringLiteral("KB"), QStringLiteral("MB"), QStringLiteral("GB")});
    field->setCurrentIndex(RangePanel::megabytes);
    return field;
}

// The unit's position gives the power of 1000: 1.5 with MB (index 1) is 1.5 × 1000², or 1,500,000
// bytes. This relies on unitField() adding its entries in the order of the Unit enum.
std::optional<qint64> bytesOf(const QDoubleSpinBox* field, const QComboBox* unit)
{
    if (field->value() <= 0) return std::nullopt;
    return qint64(std::llround(field->value() * std::pow(1000.0, unit->currentIndex() + 1)));
}

QDateEdit* dateField(QWidget* parent)
{
    auto* field = new QDateEdit(parent);
    field->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    field->setDateRange(QDate(1900, 1, 1), QDate(2199, 12, 31));
    field->setEnabled(false);
    return field;
}

} // namespace

bool ResultRanges::admitsTimes(const std::optional<StoredTime>& modified, const std::optional<StoredTime>& taken) const
{
    // Without this early return a file with no time at all would be hidden even when no date limit
    // is set, as admitsDate() refuses invalid days.
    if (!limitsDates()) return true;
    return admitsDate(dayOf(modified)) || admitsDate(dayOf(taken));
}

RangePanel::RangePanel(QWidget* parent) : QWidget(parent)
{
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(12, 10, 12, 10);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(8);

    m_dates = new QCheckBox(localized("날짜"), this);
    m_dates->setToolTip(localized("수정한 날짜나 찍은 날짜가 이 기간에 드는 파일만 보입니다"));
    m_from = dateField(this);
    m_to = dateField(this);
    const QDate today = QDate::currentDate();
    m_from->setDate(today.addYears(-1));
    m_to->setDate(today);
    grid->addWidget(m_dates, 0, 0);
    grid->addWidget(m_from, 0, 1, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("~"), this), 0, 3);
    grid->addWidget(m_to, 0, 4, 1, 2);

    m_minSize = sizeField(this);
    m_minUnit = unitField(this);
    m_maxSize = sizeField(this);
    m_maxUnit = unitField(this);
    grid->addWidget(new QLabel(localized("크기"), this), 1, 0);
    grid->addWidget(m_minSize, 1, 1);
    grid->addWidget(m_minUnit, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("~"), this), 1, 3);
    grid->addWidget(m_maxSize, 1, 4);
    grid->addWidget(m_maxUnit, 1, 5);

    m_clear = new QPushButton(localized("조건 지우기"), this);
    grid->addWidget(m_clear, 2, 4, 1, 2, Qt::AlignRight);

    // Connected after the starting values are set, so building the panel emits nothing.
    connect(m_dates, &QCheckBox::toggled, this, [this](bool on) {
        m_from->setEnabled(on);
        m_to->setEnabled(on);
        refresh();
    });
    for (QDateEdit* field : {m_from, m_to}) connect(field, &QDateEdit::dateChanged, this, &RangePanel::refresh);
    for (QDoubleSpinBox* field : {m_minSize, m_maxSize}) connect(field, &QDoubleSpinBox::valueChanged, this, &RangePanel::refresh);
    for (QComboBox* field : {m_minUnit, m_maxUnit}) connect(field, &QComboBox::currentIndexChanged, this, &RangePanel::refresh);
    connect(m_clear, &QPushButton::clicked, this, &RangePanel::clear);
}

ResultRanges RangePanel::ranges() const
{
    ResultRanges ranges;
    if (m_dates->isChecked()) {
        ranges.from = m_from->date();
        ranges.to = m_to->date();
    }
    ranges.minSize = bytesOf(m_minSize, m_minUnit);
    ranges.maxSize = bytesOf(m_maxSize, m_maxUnit);
    return ranges;
}

void RangePanel::setDateSpan(const QDate& earliest, const QDate& latest)
{
    // Only while the dates are off: a range the user set is theirs.
    if (m_dates->isChecked() || !earliest.isValid() || !latest.isValid()) return;
    // Setting the dates would otherwise emit rangesChanged() for limits that are still off.
    m_quiet = true;
    m_from->setDate(earliest);
    m_to->setDate(latest);
    m_quiet = false;
}

void RangePanel::clear()
{
    // Up to five fields change here; held quiet, they lead to the one signal below rather than one
    // apiece. The dates keep their values, and unchecking the switch still disables their fields.
    m_quiet = true;
    m_dates->setChecked(false);
    m_minSize->setValue(0);
    m_maxSize->setValue(0);
    m_minUnit->setCurrentIndex(megabytes);
    m_maxUnit->setCurrentIndex(megabytes);
    m_quiet = false;
    emit rangesChanged();
}

void RangePanel::refresh()
{
    if (!m_quiet) emit rangesChanged();
}

} // namespace quorvik
