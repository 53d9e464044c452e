#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace varnel {

// A point in time: seconds since 1970-01-01T00:00:00Z with a fractional part,
// as the replica stores it.
class Date {
 public:
  constexpr Date() = default;
  static constexpr Date fromSecondsSince1970(double seconds) { return Date(seconds); }
  static constexpr Date fromMillisecondsSince1970(double ms) { return Date(ms / 1000.0); }
  // Seconds since 2001-01-01T00:00:00Z, the default date form of the legacy
  // keychain item's JSON.
  static constexpr Date fromReferenceSeconds(double seconds) {
    return Date(seconds + kReferenceOffset);
  }
  static Date now();

  constexpr double secondsSince1970() const { return seconds_; }
  constexpr double referenceSeconds() const { return seconds_ - kReferenceOffset; }
  constexpr Date adding(double seconds) const { return Date(seconds_ + seconds); }
  constexpr double secondsSince(Date other) const { return seconds_ - other.seconds_; }

  // ISO-8601 internet date-time with zone, whole seconds: 2024-05-01T12:30:00Z.
  std::string iso8601() const;
  // Accepts the internet form with "Z" or a numeric offset, with or without
  // fractional seconds. Anything else gives nothing.
  static std::optional<Date> parseISO8601(std::string_view text);

  // Year-month-day of this date in the current time zone, e.g. 2024-05-01.
  std::string localDay() const;

  constexpr auto operator<=>(const Date&) const = default;

  static constexpr double kReferenceOffset = 978307200.0;

 private:
  constexpr explicit Date(double seconds) : seconds_(seconds) {}
  double seconds_ = 0;
};

}  // namespace varnel

template <>
struct std::hash<varnel::Date> {
  std::size_t operator()(const varnel::Date& d) const noexcept {
    return std::hash<double>{}(d.secondsSince1970());
  }
};
