// Copying a failing disk to an image file from the window: the file chosen
// on another disk, the copy with its figures and a cancel that answers at
// once, and at the end the image offered for scanning.
#pragma once

#include "DiskFacts.h"
#include "DiskServices.h"
#include "ImageJob.h"

#include <QDialog>

#include <functional>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace quorvik {

class ImagingDialog : public QDialog {
    Q_OBJECT

public:
    enum class State { choosing, copying, stopping, finished };

    ImagingDialog(const DiskFacts& disk, std::shared_ptr<DiskServices> services, QWidget* parent = nullptr);
    ~ImagingDialog() override;

    // Asks for the image file; empty when the person changed their mind.
    // Tests stand in for it.
    std::function<QString()> chooseImage;
    // Chooses the image file and starts the copy when it may be written.
    void chooseAndStart();
    void start(const QString& imagePath);
    void cancel();

    State state() const { return m_state; }
    QString imagePath() const { return m_imagePath; }
    // The words on the current page: the refusal, the figures, the outcome.
    QString messageText() const;
    QString figuresText() const;
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* scanButton() const { return m_scan; }

signals:
    // The copy ended with an image worth scanning, and the person asked for it.
    void scanImageRequested(const QString& imagePath);

private:
    struct Control;
    void showStatus(const ImagingStatus& status);
    void finish(const Outcome<DiskImager::Result, ImageJob::Failure>& outcome);
    void setState(State state);

    DiskFacts m_disk;
    std::shared_ptr<DiskServices> m_services;
    std::shared_ptr<Control> m_control;
    State m_state = State::choosing;
    QString m_imagePath;
    QStackedWidget* m_pages;
    QLabel* m_refusal;
    QProgressBar* m_bar;
    QLabel* m_rescued;
    QLabel* m_bad;
    QLabel* m_pass;
    QLabel* m_rate;
    QLabel* m_left;
    QLabel* m_outcome;
    QPushButton* m_cancel;
    QPushButton* m_scan;
};

} // namespace quorvik
