// Progress of a running scan: the engine's (done, total) reports turned into
// a rate over a sliding window and an estimate of the time left.
#pragma once

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace quorvik {

struct ScanProgress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    double elapsed = 0;                    // seconds since the first record
    std::optional<double> bytesPerSecond;  // absent until measurable
    std::optional<double> remaining;       // seconds; present exactly with the rate

    bool operator==(const ScanProgress&) const = default;
};

// One per scan. Times are seconds on a monotonic clock the caller reads.
class ProgressEstimator {
public:
    ProgressEstimator(double window, double warmUp) : m_window(window), m_warmUp(warmUp) {}

    ScanProgress record(std::uint64_t done, std::uint64_t total, double at);

private:
    struct Sample {
        double time = 0;
        std::uint64_t done = 0;
    };
    double m_window;
    double m_warmUp;
    QList<Sample> m_samples;  // oldest first, roughly the last window's worth
    std::optional<double> m_started;
};

namespace DurationText {
// An estimated time left, rounded to minutes.
QString remaining(double seconds);
// An elapsed time as mm:ss, or h:mm:ss from one hour on.
QString clock(double seconds);
} // namespace DurationText

} // namespace quorvik
