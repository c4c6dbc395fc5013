#include "ScanProgress.h"

#include "Localization.h"

#include <cmath>

namespace quorvik {

ScanProgress ProgressEstimator::record(std::uint64_t done, std::uint64_t total, double at)
{
    if (!m_started) m_started = at;
    // A report that runs backwards (in time or in bytes) means the engine
    // started over somewhere: old samples would make the rate meaningless.
    if (!m_samples.isEmpty() && (at < m_samples.last().time || done < m_samples.last().done)) m_samples.clear();
    m_samples.append({at, done});
    // Keep the newest sample that is at least a window old, so the rate always
    // spans a full window once there is one.
    while (m_samples.size() > 2 && at - m_samples[1].time >= m_window) m_samples.removeFirst();

    ScanProgress progress{done, total, at - *m_started, std::nullopt, std::nullopt};
    const Sample& oldest = m_samples.first();
    const double span = at - oldest.time;
    if (span >= m_warmUp && done > oldest.done) {
        const double rate = double(done - oldest.done) / span;
        progress.bytesPerSecond = rate;
        progress.remaining = done < total ? double(total - done) / rate : 0.0;
    }
    return progress;
}

namespace DurationText {

QString remaining(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0) return localized("남은 시간 계산 중");
    if (seconds < 60) return localized("1분 미만 남음");
    const auto minutes = static_cast<long long>(std::round(seconds / 60));  // halves away from zero
    if (minutes <= 59) return localized("약 %1분 남음").arg(QString::number(minutes));
    const long long hours = minutes / 60;
    const long long rest = minutes % 60;
    if (rest == 0) return localized("약 %1시간 남음").arg(QString::number(hours));
    return localized("약 %1시간 %2분 남음").arg(QString::number(hours), QString::number(rest));
}

QString clock(double seconds)
{
    long long whole = std::isfinite(seconds) ? static_cast<long long>(std::trunc(seconds)) : 0;
    if (whole < 0) whole = 0;
    const long long h = whole / 3600, m = (whole / 60) % 60, s = whole % 60;
    if (whole < 3600) return QString::asprintf("%02lld:%02lld", m, s);
    return QString::asprintf("%lld:%02lld:%02lld", h, m, s);
}

} // namespace DurationText

} // namespace quorvik
