// What the window asks of the desktop: message boxes, showing a folder in
// the file manager, and the preview dialog.
#pragma once

#include "Questions.h"
#include "ResultsView.h"

#include <QDialog>
#include <QFileDialog>

#include <functional>
#include <optional>

class QWidget;

namespace quorvik {

// Shows the folder selected in the file manager, or opens it when no file
// manager answers on the session bus; when nothing can, tells the user where
// it is (over `parent`). Never waits on the bus.
void revealInFileManager(const QString& folder, QWidget* parent);

void showNoticeBox(QWidget* parent, const Notice& notice);

LeaveChoice askToLeaveResults(QWidget* parent, qsizetype unsaved, bool running);

AgainChoice askToSaveAgain(QWidget* parent, qsizetype already);

// A folder the user typed that does not exist: whether to make it.
bool askToCreateFolder(QWidget* parent, const QString& folder);

// Something the desktop could not do for a file: says so with its path, and
// offers to copy the path.
void showPathFailure(QWidget* parent, const QString& title, const QString& path);

// Qt's own texts (dialog buttons, the folder dialog) in Korean, like ours;
// false when the translation is not installed.
bool loadQtTranslations();

// The folder dialog for saving: the instruction inside the dialog, a typed
// folder that does not exist offered to be made.
class DestinationDialog : public QFileDialog {
public:
    explicit DestinationDialog(QWidget* parent = nullptr);
    // Asked before a missing folder is made; tests stand in for it.
    std::function<bool(const QString& folder)> askCreate;
    void accept() override;
};

// Asks for the folder to save into, starting where the last save went, and
// remembers the answer (per user, in the standard settings file).
std::optional<QString> chooseDestination(QWidget* parent);

// Shows one file by its content: images, PDF, video and audio, text, and for
// anything else its facts and first bytes.
class PreviewDialog : public QDialog {
public:
    explicit PreviewDialog(const QString& path, QWidget* parent = nullptr);
    // What the dialog chose to show the file with: image, pdf, media, text or facts.
    QString kind() const { return m_kind; }

private:
    QString m_kind;
};

} // namespace quorvik
