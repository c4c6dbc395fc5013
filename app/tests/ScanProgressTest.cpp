/*
 * Checks the rate and remaining time that a ProgressEstimator works out from successive reports of
 * bytes done, total and time, and the Korean texts DurationText makes from seconds. Times are
 * passed in as plain numbers, so long scans are played through without waiting. Each record() call
 * builds on the reports before it, so the order of calls within a test matters.
 */
#include "ScanProgress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvik {
namespace {

TEST(ProgressEstimator, WarmUpRateAndRemaining)
{
    // A window of 30 seconds, and 3 seconds of history before a rate is given.
    ProgressEstimator estimator(30, 3);
    const ScanProgress first = estimator.record(0, 1000, 100.0);
    EXPECT_EQ(first.elapsed, 0);
    EXPECT_FALSE(first.bytesPerSecond);
    EXPECT_FALSE(first.remaining);

    // Under three seconds of history: no rate yet.
    EXPECT_FALSE(estimator.record(200, 1000, 102.9).bytesPerSecond);

    // 300 bytes in 3 s make 100 bytes per second, so the 700 bytes left take 7 s.
    const ScanProgress warm = estimator.record(300, 1000, 103.0);
    ASSERT_TRUE(warm.bytesPerSecond);
    EXPECT_DOUBLE_EQ(*warm.bytesPerSecond, 100.0);
    ASSERT_TRUE(warm.remaining);
    EXPECT_DOUBLE_EQ(*warm.remaining, 7.0);
    EXPECT_DOUBLE_EQ(warm.elapsed, 3.0);

    // Done at or beyond total: nothing left, not unknown.
    const ScanProgress beyond = estimator.record(1200, 1000, 105.0);
    ASSERT_TRUE(beyond.remaining);
    EXPECT_EQ(*beyond.remaining, 0);
}

TEST(ProgressEstimator, NoGrowthGivesNoRate)
{
    ProgressEstimator estimator(30, 3);
    estimator.record(500, 1000, 0);
    // Ten seconds are enough history, but a rate of 0 would leave the remaining time without a
    // value.
    EXPECT_FALSE(estimator.record(500, 1000, 10).bytesPerSecond);
}

TEST(ProgressEstimator, BackwardReportRestartsHistoryButNotTheClock)
{
    ProgressEstimator estimator(30, 3);
    estimator.record(0, 1000, 0);
    ASSERT_TRUE(estimator.record(500, 1000, 5).bytesPerSecond);
    // Falling from 500 to 100 drops the old history, and a new one begins at second 6. At 8.9 it
    // spans 2.9 s, still too short; at 9 it gives (400 - 100) / 3 = 100. Elapsed still counts from
    // the first report at 0.
    const ScanProgress restarted = estimator.record(100, 1000, 6);
    EXPECT_FALSE(restarted.bytesPerSecond);
    EXPECT_DOUBLE_EQ(restarted.elapsed, 6);
    EXPECT_FALSE(estimator.record(300, 1000, 8.9).bytesPerSecond);
    const ScanProgress again = estimator.record(400, 1000, 9);
    ASSERT_TRUE(again.bytesPerSecond);
    EXPECT_DOUBLE_EQ(*again.bytesPerSecond, 100.0);

    // A clock that runs backwards restarts it as well.
    EXPECT_FALSE(estimator.record(500, 1000, 8).bytesPerSecond);
}

TEST(ProgressEstimator, RateSpansTheWindowOnly)
{
    ProgressEstimator estimator(30, 3);
    // A slow first minute, then a fast stretch: the rate follows the last 30 seconds.
    for (int t = 0; t <= 60; ++t) estimator.record(std::uint64_t(t) * 10, 1'000'000, t);
    ScanProgress progress;
    // At second 100 the count is 40,600 and at second 70 it was 10,600: 30,000 bytes in 30 s. Over
    // the whole run it would be only 406 per second.
    for (int t = 61; t <= 100; ++t) progress = estimator.record(600 + std::uint64_t(t - 60) * 1000, 1'000'000, t);
    ASSERT_TRUE(progress.bytesPerSecond);
    EXPECT_DOUBLE_EQ(*progress.bytesPerSecond, 1000.0);
    EXPECT_DOUBLE_EQ(progress.elapsed, 100);
}

TEST(DurationText, Remaining)
{
    struct Case {
        double seconds;
        const char* text;
    };
    // From one minute up, the time is rounded to the nearest minute before hours are split off:
    // 3569 s is 59.48 minutes and gives 59, 3630 s is 60.5 and gives 61, and 7170 s is 119.5 and
    // gives a plain 2 hours. Below 60 s nothing is rounded up.
    const Case cases[] = {
        {59.9, "1분 미만 남음"},
        {0, "1분 미만 남음"},
        {60, "약 1분 남음"},
        {90, "약 2분 남음"},
        {3569, "약 59분 남음"},
        {3600, "약 1시간 남음"},
        {3630, "약 1시간 1분 남음"},
        {7170, "약 2시간 남음"},
        {std::numeric_limits<double>::infinity(), "남은 시간 계산 중"},
        {std::numeric_limits<double>::quiet_NaN(), "남은 시간 계산 중"},
        {-1, "남은 시간 계산 중"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(DurationText::remaining(c.seconds), QString::fromUtf8(c.text));
    }
}

TEST(DurationText, Clock)
{
    struct Case {
        double seconds;
        const char* text;
    };
    // Fractions are cut off, not rounded, hours appear from 3600 s on, and a negative time reads
    // as zero.
    const Case cases[] = {
        {59.9, "00:59"}, {0, "00:00"}, {3599, "59:59"}, {3600, "1:00:00"}, {3661.5, "1:01:01"}, {36000, "10:00:00"}, {-5, "00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(DurationText::clock(c.seconds), QString::fromUtf8(c.text));
    }
}

} // namespace
} // namespace quorvik
