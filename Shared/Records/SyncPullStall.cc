/*
 * Converts a pull-failure reason to and from its stored text, and hashes a stall over every field
 * it holds.
 */
#include "Shared/Records/SyncPullStall.h"

#include "Shared/Support/Hash.h"

namespace varnel {

std::string toText(SyncPullFailureReason reason) {
  switch (reason) {
    case SyncPullFailureReason::authentication: return "authentication";
    case SyncPullFailureReason::serverError: return "serverError";
    case SyncPullFailureReason::invalidResponse: return "invalidResponse";
    case SyncPullFailureReason::other: return "other";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an out-of-range
  // integer; it is written as "other".
  return "other";
}

// Exact, case-sensitive match on the four names; any other text, an empty one included, gives
// nothing rather than other.
std::optional<SyncPullFailureReason> syncPullFailureReasonFromText(std::string_view text) {
  if (text == "authentication") return SyncPullFailureReason::authentication;
  if (text == "serverError") return SyncPullFailureReason::serverError;
  if (text == "invalidResponse") return SyncPullFailureReason::invalidResponse;
  if (text == "other") return SyncPullFailureReason::other;
  return std::nullopt;
}

// Combines the same five fields the defaulted operator== compares, so equal stalls hash alike; the
// reason goes in as its int value.
std::size_t SyncPullStall::hashValue() const {
  return Hasher()
      .combine(since)
      .combine(lastSuccessAt)
      .combine(attemptCount)
      .combine(static_cast<int>(reason))
      .combine(detail)
      .finish();
}

}  // namespace varnel
