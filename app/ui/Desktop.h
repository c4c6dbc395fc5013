// What the window asks of the desktop: message boxes, showing a folder in
// the file manager, and the preview dialog.
#pragma once

#include "ResultsView.h"

#include <QDialog>

class QWidget;

namespace quorvik {

// Shows the folder selected in the file manager, or opens it when no file
// manager answers on the session bus. Never waits on the bus.
void revealInFileManager(const QString& folder);

void showNoticeBox(QWidget* parent, const Notice& notice);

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
