// The selected disk: its diagnosis and scan controls before a scan, the
// progress screen during one, the results after it. Owns the disk's scan model.
#pragma once

#include "Diagnosis.h"
#include "DiskFacts.h"
#include "ScanModel.h"

#include <QWidget>

#include <functional>

class QPushButton;
class QStackedWidget;

namespace quorvik {

class ResultsView;
class ScanProgressView;

class DiagnosisView : public QWidget {
    Q_OBJECT

public:
    // Scan controls appear only when the verdict allows a scan; imaging
    // first is offered beside them for a disk, first of all when an earlier
    // scan met read errors.
    DiagnosisView(const DiskFacts& disk, const Verdict& verdict, const Phase& phase, QWidget* parent = nullptr,
                  bool metReadErrors = false);
    bool hasScanControls() const { return m_start != nullptr; }
    QPushButton* imageButton() const { return m_image; }
    bool imagingProminent() const { return m_imagingProminent; }
    QStringList chipTexts() const;
    QString failureText() const;

signals:
    void startRequested();
    void imageRequested();

private:
    QWidget* m_start = nullptr;
    QPushButton* m_image = nullptr;
    bool m_imagingProminent = false;
    QStringList m_chips;
    QString m_failure;
};

class DiskDetailView : public QWidget {
    Q_OBJECT

public:
    DiskDetailView(const DiskFacts& disk, std::shared_ptr<DiskServices> services, QWidget* parent = nullptr);
    const QString& kernelName() const { return m_disk.kernelName; }
    const DiskFacts& disk() const { return m_disk; }
    // Whether the screen may go (another disk, closing): asks when results
    // are not saved or a scan runs, and cancels a running scan when told to.
    bool confirmLeaving();
    // Asked whether to stop a running scan; tests stand in for it.
    std::function<bool()> askStopScan;
    // The same disk with fresh facts: the screen and its model stay.
    void setDisk(const DiskFacts& disk);
    ScanModel& model() { return *m_model; }
    QWidget* current() const;
    DiagnosisView* diagnosis() const;
    ScanProgressView* progress() const;
    ResultsView* results() const;
    // Opens the imaging dialog for this disk.
    void offerImaging();

signals:
    // An image made from this disk is to be scanned.
    void openImageRequested(const QString& imagePath);

private:
    void showPhase();

    DiskFacts m_disk;
    ScanModel* m_model;
    QStackedWidget* m_stack;
    Phase::Kind m_shownKind = Phase::Kind::idle;
    QString m_shownFailure;
    bool m_built = false;
    bool m_metReadErrors = false;
    std::shared_ptr<DiskServices> m_services;
};

} // namespace quorvik
