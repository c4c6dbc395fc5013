// The screen of a running scan: a ring with the share read, the time left,
// three figures, the files found so far with the latest names, a
// reassurance note, and the pause and cancel buttons. It only shows what it
// is handed.
#pragma once

#include "DiskFacts.h"
#include "ScanProgress.h"

#include <QDateTime>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;
class QTimer;
class QVariantAnimation;

namespace quorvik {

class FigureLabel;

// The disk's tile, its name and a line of its facts.
class DiskHeader : public QWidget {
public:
    DiskHeader(const DiskFacts& disk, int tile, QWidget* parent = nullptr);
};

class ProgressRing : public QWidget {
public:
    explicit ProgressRing(QWidget* parent = nullptr);
    // Absent: the spinning arc.
    void setFraction(std::optional<double> fraction);
    std::optional<double> fraction() const { return m_fraction; }
    bool isSpinning() const { return m_spinning; }
    QSize sizeHint() const override { return {190, 190}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;

private:
    std::optional<double> m_fraction;
    double m_shown = 0;  // the animated value drawn
    double m_angle = 0;
    bool m_spinning = false;
    QVariantAnimation* m_ease;
    QVariantAnimation* m_spin;
};

class ScanProgressView : public QWidget {
    Q_OBJECT

public:
    explicit ScanProgressView(const DiskFacts& disk, QWidget* parent = nullptr);
    void setProgress(std::optional<ScanProgress> progress, std::optional<QDateTime> started);
    // How many files the scan found so far, and the latest names, newest last.
    void setFound(qint64 count, const QStringList& latest);
    void setPaused(bool paused);

    // The texts the screen shows, exposed for its tests.
    QString titleText() const;
    QString remainingText() const;
    QString amountText() const;
    QString speedText() const;
    QString elapsedText() const;
    QString noteText() const;
    bool canCancel() const;
    QString foundText() const;
    QString latestText() const;
    QString pauseText() const;
    bool canPause() const;
    const ProgressRing* ring() const { return m_ring; }

signals:
    void cancelRequested();
    void pauseRequested();
    void resumeRequested();

private:
    void refresh();
    void refreshElapsed();

    std::optional<ScanProgress> m_progress;
    std::optional<QDateTime> m_started;
    bool m_paused = false;
    ProgressRing* m_ring;
    QLabel* m_title;
    FigureLabel* m_remaining;
    FigureLabel* m_amount;
    FigureLabel* m_speed;
    FigureLabel* m_elapsed;
    QLabel* m_note;
    QLabel* m_found;
    QLabel* m_latest;
    QPushButton* m_pause;
    QPushButton* m_cancel;
    QTimer* m_clock;
};

} // namespace quorvik
