#pragma once
// Wall-clock time helpers. Times are milliseconds since the epoch as doubles;
// a deadline is such a time, a duration a number of milliseconds.
#include <string>

namespace qzbp {

double time_now_ms();
double time_now_us();
double time_now_s();

// Sleeps `ms` milliseconds (fractions allowed) in slices of at most 100 ms,
// checking for a user interrupt between slices.
void sleep_ms(double ms);

double expire_time(double ms);           // now + ms
double expire_delta(double end_ms);      // ms left, never negative
bool has_expired(double end_ms);         // end_ms < now
double timestamp_delta(double seconds);  // time_now_s() + seconds

// Local time formatted with strftime directives; "%f" gives six digits of
// microseconds.
std::string date_now_str(const std::string& format = "%Y-%m-%d %H:%M:%S");
// Local time of day; with `with_ms`, "." and three digits of milliseconds (cut).
std::string strftime_now(const std::string& format = "%H%M%S", bool with_ms = false);
std::string strfdate(const std::string& format = "%Y%m%d");
// The local time of `seconds` since the epoch, formatted.
std::string strftimestamp(double seconds, const std::string& format = "%H%M%S");
// Formats a given time (microseconds since the epoch) like date_now_str.
std::string format_local_time(long long epoch_us, const std::string& format);

}  // namespace qzbp
