/*
 * Builds a one-column dialog: a logo, the program's name, its version, licence and data
 * statements, and a close button at the bottom. The constructor does all the building, and Qt's
 * parent chain owns the widgets. text() keeps no copy of the wording but reads it back from the
 * labels, so a paragraph added in the constructor turns up there without further work.
 */
#include "AboutDialog.h"

#include "Localization.h"
#include "Theme.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

namespace quorvik {
namespace {

QLabel* paragraph(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(localized("Quorvik 정보"));
    setObjectName(QStringLiteral("about"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 24, 28, 18);
    layout->setSpacing(10);
    layout->addWidget(new LogoMark(72, this), 0, Qt::AlignHCenter);
    auto* name = new QLabel(QStringLiteral("Quorvik"), this);
    name->setFont(Type::title());
    name->setAlignment(Qt::AlignCenter);
    layout->addWidget(name);
    layout->addWidget(paragraph(localized("버전 %1").arg(QStringLiteral(QUORVIK_VERSION)), this));
    layout->addWidget(paragraph(localized("GNU 일반 공중 사용 허가서 3판 또는 그 이후 판(GPL-3.0-or-later)에 따라 자유롭게 쓰고 "
                                          "고치고 나눌 수 있습니다. 보증은 없습니다."),
                                this));
    layout->addWidget(paragraph(localized("데이터는 어디로도 보내지 않습니다. 스캔하는 디스크는 읽기만 하고, 되찾은 파일은 "
                                          "직접 고른 폴더에만 저장합니다. 인터넷을 쓰지 않으며 기록도 남기지 않습니다."),
                                this));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // Close carries the reject role, so the box emits rejected and not accepted; without this
    // connection a click would leave the dialog open.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    setMinimumWidth(420);
}

QString AboutDialog::text() const
{
    QStringList lines;
    for (const QLabel* label : findChildren<QLabel*>())
        if (!label->text().isEmpty()) lines << label->text();
    return lines.join(u'\n');
}

} // namespace quorvik
