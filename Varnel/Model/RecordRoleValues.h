#pragma once

// How the record list models give a record's fields to Qt: text as
// QString, counts as qlonglong, dates as UTC QDateTime, and an absent
// optional field as an invalid QVariant (not as an empty value).
#include <QDateTime>
#include <QString>
#include <QVariant>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Shared/Base/Date.h"

namespace varnel {

inline QVariant roleText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline QVariant roleText(const std::string& text) { return roleText(std::string_view(text)); }
inline QVariant roleText(const std::optional<std::string>& text) {
  return text ? roleText(*text) : QVariant();
}
inline QVariant roleNumber(const std::optional<std::int64_t>& number) {
  return number ? QVariant(qlonglong{*number}) : QVariant();
}
inline QVariant roleDate(const Date& date) {
  return QDateTime::fromMSecsSinceEpoch(std::llround(date.secondsSince1970() * 1000), Qt::UTC);
}

}  // namespace varnel
