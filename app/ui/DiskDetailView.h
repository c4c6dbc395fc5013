// The selected disk: its diagnosis and scan controls before a scan, the
// progress screen during one, the results after it. Owns the disk's scan model.
#pragma once

#include "Diagnosis.h"
#include "DiskFacts.h"
#include "ScanModel.h"

#include <QWidget>

#include <functional>

class QStackedWidget;

namespace quorvik {

class ResultsView;
class ScanProgressView;

class DiagnosisView : public QWidget {
    Q_OBJECT

public:
    // Scan controls appear only when the verdict allows a scan.
    DiagnosisView(const DiskFacts& disk, const Verdict& verdict, const Phase& phase, QWidget* parent = nullptr);
    bool hasScanControls() const { return m_start != nullptr; }
    QStringList chipTexts() const;
    QString failureText() const;

signals:
    void startRequested();

private:
    QWidget* m_start = nullptr;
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

private:
    void showPhase();

    DiskFacts m_disk;
    ScanModel* m_model;
    QStackedWidget* m_stack;
    Phase::Kind m_shownKind = Phase::Kind::idle;
    QString m_shownFailure;
    bool m_built = false;
};

} // namespace quorvik
