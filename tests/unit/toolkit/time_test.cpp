#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "toolkit/errors.hpp"
#include "toolkit/time.hpp"

namespace qzbp {
namespace {

using ::testing::MatchesRegex;

TEST(Deadlines, DeltaNeverNegativeAndNowIsNotExpired) {
    const double now = time_now_ms();
    EXPECT_EQ(expire_delta(now - 50), 0.0);
    const double ahead = expire_delta(expire_time(50));
    EXPECT_GT(ahead, 0.0);
    EXPECT_LE(ahead, 50.0);
    EXPECT_FALSE(has_expired(now + 60000));
    EXPECT_TRUE(has_expired(now - 1));
    EXPECT_NEAR(timestamp_delta(10) - time_now_s(), 10.0, 1.0);
    EXPECT_NEAR(time_now_us() / 1000.0, time_now_ms(), 1000.0);
}

TEST(Sleep, InterruptIsNotSwallowed) {
    request_interrupt();
    EXPECT_THROW(sleep_ms(0.1), Interrupted);
    clear_interrupt();
    EXPECT_NO_THROW(sleep_ms(0.1));
}

// Microseconds since the epoch of a local time of day today.
long long local_us(int h, int m, int s, long long micros) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return static_cast<long long>(std::mktime(&tm)) * 1000000 + micros;
}

TEST(TimeFormat, MicrosecondsDirective) {
    const long long us = local_us(9, 5, 3, 123456);
    std::string prefix = format_local_time(us, "%H:%M:%S.%f");
    EXPECT_EQ(prefix, "09:05:03.123456");
    prefix.resize(prefix.size() - 3);  // cut, not rounded
    EXPECT_EQ("[" + prefix + "]", "[09:05:03.123]");
    EXPECT_EQ(format_local_time(local_us(9, 5, 3, 999999), "%S.%f"), "03.999999");
    EXPECT_EQ(format_local_time(us, "%%f %f%%"), "%f 123456%");
    EXPECT_EQ(format_local_time(us, ""), "");
    // Before the epoch the fraction still counts forward within its second.
    EXPECT_EQ(format_local_time(-1, "%f"), "999999");
    EXPECT_EQ(strftimestamp(-0.5, "%f"), "500000");
    EXPECT_EQ(strftimestamp(static_cast<double>(us) / 1e6, "%H:%M:%S"), "09:05:03");
}

TEST(TimeFormat, NowHelpers) {
    EXPECT_THAT(strftime_now(), MatchesRegex("[0-9]{6}"));
    EXPECT_THAT(strftime_now("%H:%M:%S", true), MatchesRegex(R"([0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3})"));
    EXPECT_THAT(strfdate(), MatchesRegex("[0-9]{8}"));
    EXPECT_THAT(date_now_str(), MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})"));
    EXPECT_THAT(date_now_str("%H:%M:%S.%f"), MatchesRegex(R"([0-9:]{8}\.[0-9]{6})"));
}

}  // namespace
}  // namespace qzbp
