// The one window: the disk list in the sidebar, the selected disk's screen
// (or the welcome panel) beside it.
#pragma once

#include "DiskFacts.h"
#include "DiskServices.h"
#include "EngineProbe.h"

#include <QLabel>
#include <QMainWindow>

#include <functional>
#include <memory>

class QListWidget;
class QStackedWidget;

namespace quorvik {

class DiskDetailView;

// A line of text in a disk's row of the sidebar. A chosen row lies on the
// selection colour: its lines take the selection's text colour there, kept
// readable, the second line faded only as far as that allows. The colours
// are worked out at each paint, so they follow a change of appearance.
class SidebarLine : public QLabel {
public:
    SidebarLine(const QString& text, bool secondary, QWidget* parent);
    void setChosen(bool chosen);
    QColor ink() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_secondary;
    bool m_chosen = false;
};

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(std::shared_ptr<DiskServices> services, QWidget* parent = nullptr);

    // The watcher's latest snapshot. Opened images stay listed beside it.
    void setDisks(const QList<DiskFacts>& disks);
    void select(const QString& kernelName);
    void openImage(const QString& path);

    // Chooses an image file; tests stand in for it.
    std::function<QString()> chooseImage;

    std::optional<QString> selection() const { return m_selection; }
    QList<DiskFacts> external() const;
    QList<DiskFacts> builtIn() const;
    DiskDetailView* detail() const { return m_detail; }
    bool showsWelcome() const;
    bool showsNoExternalText() const;
    QListWidget* diskList() const { return m_list; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void selectFirstExternal();
    void rebuildList();
    void showSelection();
    void inkRows();

    std::shared_ptr<DiskServices> m_services;
    QList<DiskFacts> m_disks;
    QList<DiskFacts> m_images;
    // A disk that went away while its screen held results not yet saved: it
    // stays listed, results and all, until the user leaves it.
    std::optional<DiskFacts> m_departed;
    std::optional<QString> m_selection;
    QListWidget* m_list;
    QStackedWidget* m_detailArea;
    QWidget* m_welcome;
    DiskDetailView* m_detail = nullptr;
    bool m_rebuilding = false;
    bool m_noExternalText = false;
};

} // namespace quorvik
