// Per Drive: when the last change pull succeeded and, while pulls keep
// failing, since when, how often, why and with which error. The sync engine
// writes these; the host application shows them.
#include "Shared/Replica/ReplicaDriveHealth.h"
#include "Shared/Replica/ReplicaMetadataKeys.h"
#include "Shared/Replica/ReplicaValues.h"

namespace varnel {

namespace {
// Bound passed to prefixCharacters when the failure detail is stored, so an arbitrarily long error
// text is cut before it reaches the metadata table.
constexpr std::size_t kDetailCharacters = 512;

// Turns a stored seconds-since-1970 text back into a Date. An absent key, or a text parseDouble
// rejects, gives nullopt, so a damaged value reads the same as one never written.
std::optional<Date> dateFrom(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto seconds = replica_values::parseDouble(*text);
  if (!seconds) return std::nullopt;
  return Date::fromSecondsSince1970(*seconds);
}
}  // namespace

void ReplicaDriveHealth::recordPullSuccess(std::string_view driveId, Date at) {
  // Every idle poll records one; a sync each time was most of what an idle
  // mounted Drive cost.
  connection_.transactionWithoutSync([&] {
    // The success time, the cleared streak and the removed sign-in flag are all written inside the
    // one transactionWithoutSync block, so a reader never sees a new success time beside an old
    // failure streak.
    connection_.setMetadataValue(metadata_keys::lastSuccessfulPullAt(driveId),
                                 replica_values::formatDouble(at.secondsSince1970()));
    // A success ends the streak: the next failure writes a fresh since time and a count of 1.
    clearPullFailure(driveId);
    connection_.removeMetadataValue(metadata_keys::kAwaitingPullAfterSignIn);
  });
}

// Removes all four streak keys together. pullHealth treats a missing pullFailureSince as no stall,
// so this alone is enough for it to report none.
void ReplicaDriveHealth::clearPullFailure(std::string_view driveId) {
  connection_.removeMetadataValue(metadata_keys::pullFailureSince(driveId));
  connection_.removeMetadataValue(metadata_keys::pullFailureCount(driveId));
  connection_.removeMetadataValue(metadata_keys::pullFailureReason(driveId));
  connection_.removeMetadataValue(metadata_keys::pullFailureDetail(driveId));
}

std::int64_t ReplicaDriveHealth::recordPullFailure(std::string_view driveId, Date at,
                                                   SyncPullFailureReason reason,
                                                   std::string_view detail) {
  return connection_.transaction([&] {
    std::optional<std::string> stored =
        connection_.metadataValue(metadata_keys::pullFailureCount(driveId));
    // An absent count, or one parseInt64 rejects, counts as 0, so the first failure stores 1. For
    // example, a stored "3" becomes 4.
    std::int64_t previous = stored ? replica_values::parseInt64(*stored).value_or(0) : 0;
    // A count at the top of the range stays there instead of wrapping.
    std::int64_t count = previous == INT64_MAX ? previous : previous + 1;
    // Since is written only while absent, so it keeps the time of the first failure of the streak.
    // Failures at 10 and 20 leave since at 10 until a success clears it.
    if (!connection_.metadataValue(metadata_keys::pullFailureSince(driveId))) {
      connection_.setMetadataValue(metadata_keys::pullFailureSince(driveId),
                                   replica_values::formatDouble(at.secondsSince1970()));
    }
    connection_.setMetadataValue(metadata_keys::pullFailureCount(driveId), std::to_string(count));
    connection_.setMetadataValue(metadata_keys::pullFailureReason(driveId), toText(reason));
    connection_.setMetadataValue(metadata_keys::pullFailureDetail(driveId),
                                 replica_values::prefixCharacters(detail, kDetailCharacters));
    // Returns the new count as written in this same transaction, so the caller sees the length of
    // the streak including this failure.
    return count;
  });
}

// Any throw from the read or the parse becomes nullopt, the same answer as for a Drive that never
// had a successful pull.
std::optional<Date> ReplicaDriveHealth::lastSuccessfulPull(std::string_view driveId) noexcept {
  try {
    return dateFrom(
        connection_.metadataValueOrAbsent(metadata_keys::lastSuccessfulPullAt(driveId)));
  } catch (...) {
    return std::nullopt;
  }
}

// Reports a stall only while pullFailureSince holds a parseable time. Any other key that is
// missing or unreadable falls back to a count of 0, reason other and empty detail, rather than
// hiding the stall.
std::optional<SyncPullStall> ReplicaDriveHealth::pullHealth(std::string_view driveId) noexcept {
  try {
    std::optional<Date> since =
        dateFrom(connection_.metadataValueOrAbsent(metadata_keys::pullFailureSince(driveId)));
    if (!since) return std::nullopt;
    SyncPullStall stall;
    stall.since = *since;
    stall.lastSuccessAt = lastSuccessfulPull(driveId);
    if (auto count = connection_.metadataValueOrAbsent(metadata_keys::pullFailureCount(driveId))) {
      stall.attemptCount = replica_values::parseInt64(*count).value_or(0);
    }
    if (auto reason =
            connection_.metadataValueOrAbsent(metadata_keys::pullFailureReason(driveId))) {
      stall.reason = syncPullFailureReasonFromText(*reason).value_or(SyncPullFailureReason::other);
    }
    stall.detail =
        connection_.metadataValueOrAbsent(metadata_keys::pullFailureDetail(driveId)).value_or("");
    return stall;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace varnel
