// A disk copied to an image file on another disk, resumable from its rescue
// map: the checks that keep the copy from writing where it must not, the
// copy itself, and how its progress reads. The command line's --image and
// the window's imaging screen both run it.
#pragma once

#include "DiskImager.h"
#include "DiskServices.h"
#include "Outcome.h"
#include "Headless.h"
#include "ScanProgress.h"

#include <QString>

#include <atomic>
#include <memory>
#include <optional>

namespace quorvik {

// How a copy is going: its figures, its rate, and a time left only when the
// rate means something.
struct ImagingStatus {
    DiskImager::Progress progress;
    std::optional<double> bytesPerSecond;
    std::optional<double> remaining;  // seconds
};

class ImagingRate {
public:
    ImagingStatus record(const DiskImager::Progress& p, double seconds);

private:
    ProgressEstimator m_estimator{30, 3};
};

// "1.2 GB 복사함  0 바이트 읽지 못함  1차  80 MB/s  남은 시간 약 5분"
QString imagingProgressText(const ImagingStatus& status);

class ImageJob {
public:
    struct Failure {
        QString text;
        bool sameDisk = false;  // the destination was refused for where it lies
    };

    // The same-disk rules for the image and its map (an empty map path is
    // no map), checked before anything is opened.
    static std::optional<Failure> checkDestination(DiskServices& services, const ScanSource& source, const QString& imagePath,
                                                   const QString& mapPath);

    // Checks, unmounts when asked, opens the disk read-only and the image
    // (new, or the one its map continues); nothing is copied yet. May wait
    // for a person's consent: never on the window's thread.
    static Outcome<std::unique_ptr<ImageJob>, Failure> prepare(DiskServices& services, const ScanSource& source,
                                                                const QString& image, const QString& map, bool unmount);
    ~ImageJob();

    std::uint64_t size() const;
    // Copies until done, stopped by the handler or cancelled; once only. The
    // handler runs on the calling thread.
    Outcome<DiskImager::Result, Failure> run(const DiskImager::ProgressHandler& progress);
    // From any thread: run() returns within a second, its map saved, with
    // the result marked stopped.
    void cancel();

private:
    ImageJob();
    struct Parts;
    std::unique_ptr<Parts> m_parts;
    std::atomic<bool> m_cancelled = false;
};

// A Headless exit code; the result line on the environment's out, every
// complaint on its err.
int runImageJob(Headless::Environment& env, const QString& disk, const QString& imageFile, const QString& mapFile, bool unmount);

} // namespace quorvik
