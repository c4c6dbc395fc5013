// What the window asks of the desktop: message boxes, showing a folder in
// the file manager, and the preview dialog.
#pragma once

#include "Questions.h"
#include "ResultsView.h"

#include <QDialog>
#include <QFileDialog>

#include <functional>
#include <optional>

class QKeyEvent;
class QLabel;
class QPushButton;
class QVBoxLayout;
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

// Shows found files by their content: images turned upright, PDF, video
// and audio with their controls, text and office documents as text, and
// for anything else its facts and first bytes. Given the list the file came
// from, it also steps through it and tells each file's details.
class PreviewDialog : public QDialog {
public:
    // Asks for the preview copy of an item; answers with its path or nothing.
    using Fetch = std::function<void(const FoundItem& item, QObject* context, ScanModel::PreviewDone done)>;

    // One file on its own.
    explicit PreviewDialog(const QString& path, QWidget* parent = nullptr);
    // `items[current]` whose copy is at `path`; the others fetched on the way.
    PreviewDialog(QList<FoundItem> items, int current, const QString& path, Fetch fetch, QWidget* parent = nullptr);

    // Saving the file shown; without it the dialog has no save button.
    void setSave(std::function<void(const FoundItem& item)> save);

    // What the dialog chose to show the file with: image, pdf, media, text,
    // facts, or unavailable when no copy could be made.
    QString kind() const { return m_kind; }
    int current() const { return m_current; }
    QString detailsText() const;
    // The text shown for a text or document file.
    QString shownText() const;
    // The picture as shown (turned upright), before scaling to the window.
    QSize imageSize() const { return m_imageSize; }
    QPushButton* nextButton() const { return m_next; }
    QPushButton* previousButton() const { return m_previous; }
    QPushButton* saveButton() const { return m_save; }

    void showNext() { step(+1); }
    void showPrevious() { step(-1); }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void build();
    void step(int by);
    void showFile(const QString& path);
    void showUnavailable();
    void refreshDetails();
    void clearBody();

    QList<FoundItem> m_items;
    int m_current = -1;
    Fetch m_fetch;
    std::function<void(const FoundItem&)> m_saveItem;
    quint64 m_asked = 0;  // answers to earlier steps are dropped
    QString m_kind;
    QSize m_imageSize;

    QVBoxLayout* m_bodyLayout = nullptr;
    QWidget* m_body = nullptr;
    QLabel* m_details = nullptr;
    QPushButton* m_previous = nullptr;
    QPushButton* m_next = nullptr;
    QPushButton* m_save = nullptr;
};

} // namespace quorvik
