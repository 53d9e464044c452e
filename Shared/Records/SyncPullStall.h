/*
 * Declares the pull-failure reason with its text conversions, and a stall record that compares
 * field by field and can key unordered containers through its std::hash specialisation.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Shared/Base/Date.h"

namespace varnel {

// Its text forms are the enumerator names, and only those four read back.
enum class SyncPullFailureReason { authentication, serverError, invalidResponse, other };

std::string toText(SyncPullFailureReason reason);
std::optional<SyncPullFailureReason> syncPullFailureReasonFromText(std::string_view text);

// A Drive whose change pulls keep failing; made from the replica's
// pull-health values.
struct SyncPullStall {
  Date since;
  std::optional<Date> lastSuccessAt;
  // Counts failed attempts; zero when not set.
  std::int64_t attemptCount = 0;
  SyncPullFailureReason reason = SyncPullFailureReason::other;
  std::string detail;

  bool operator==(const SyncPullStall&) const = default;
  std::size_t hashValue() const;
};

}  // namespace varnel

template <>
struct std::hash<varnel::SyncPullStall> {
  std::size_t operator()(const varnel::SyncPullStall& s) const noexcept { return s.hashValue(); }
};
