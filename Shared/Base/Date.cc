/*
 * Converts a Date's seconds to and from text. iso8601 formats whole seconds in UTC and localDay
 * gives the calendar day in the process's time zone. parseISO8601 checks the fixed-width layout
 * with digits(), reads an optional fraction and a required zone, then converts through timegm and
 * subtracts the offset.
 */
#include "Shared/Base/Date.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace varnel {
namespace {

// Reads exactly `count` decimal digits at `pos`. It gives false when the text is too short or any
// character is not a digit, and then leaves `out` untouched.
bool digits(std::string_view s, size_t pos, size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Date Date::now() {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return Date(static_cast<double>(us) / 1e6);
}

std::string Date::iso8601() const {
  // Flooring moves the fraction toward the past, so -0.5 prints as one second before the epoch,
  // not as the epoch itself.
  std::time_t t = static_cast<std::time_t>(std::floor(seconds_));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<Date> Date::parseISO8601(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The year digits are read first because digits() checks its own bounds; the length test then
  // guards the single-character separators up to index 18.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  size_t pos = 19;
  double fraction = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    double scale = 0.1;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Each further digit weighs a tenth of the one before: ".25" adds 0.2, then 0.05.
      fraction += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;  // the zone designator is required
  int offsetSeconds = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // E.g. "+02:00" gives 7200, so 12:30+02:00 becomes 10:30Z once subtracted below.
    offsetSeconds = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::time_t t = timegm(&tm);
  // timegm normalizes 31 February into March; such a date is not valid text.
  std::tm check{};
  gmtime_r(&t, &check);
  // A second of 60 rolls into the next minute, and at 23:59:60 into the next day, so the day check
  // is skipped for it.
  if (check.tm_mday != day && second != 60) return std::nullopt;
  return Date(static_cast<double>(t - offsetSeconds) + fraction);
}

std::string Date::localDay() const {
  std::time_t t = static_cast<std::time_t>(std::floor(seconds_));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

}  // namespace varnel
