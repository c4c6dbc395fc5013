// What the program is: its version, its licence, and where the user's data
// goes (nowhere but the folder they choose).
#pragma once

#include <QDialog>

namespace quorvik {

class AboutDialog : public QDialog {
    Q_OBJECT

public:
    explicit AboutDialog(QWidget* parent = nullptr);

    // The dialog's text, one paragraph per line, for tests and screen readers.
    QString text() const;
};

} // namespace quorvik
