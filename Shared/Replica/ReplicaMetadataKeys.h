/*
 * Builds the key texts of the replica's metadata table. There are fixed keys for process-wide
 * flags, and for per-Drive or per-organization state a fixed prefix followed by the identifier.
 * Renaming any text here moves where values are looked up, so values already stored under the old
 * text would no longer be found.
 */
#pragma once

// The keys of the replica's metadata table. Both programs read and write
// them; their texts are part of the database format.
#include <string>
#include <string_view>

namespace varnel::metadata_keys {

inline constexpr std::string_view kConnectivityKnownOffline = "connectivityKnownOffline";
inline constexpr std::string_view kAwaitingPullAfterSignIn = "awaitingPullAfterSignIn";
inline constexpr std::string_view kUploadThroughput = "uploadThroughputBytesPerSecond";

// Plain concatenation with nothing between the parts: joined("permission:", "d1") gives
// "permission:d1".
inline std::string joined(std::string_view prefix, std::string_view id) {
  std::string key(prefix);
  key += id;
  return key;
}

inline std::string permission(std::string_view driveId) { return joined("permission:", driveId); }
inline std::string revoked(std::string_view driveId) { return joined("revoked:", driveId); }
inline std::string storageUsedBytes(std::string_view organizationId) {
  return joined("storageUsedBytes:", organizationId);
}
inline std::string storageLimitBytes(std::string_view organizationId) {
  return joined("storageLimitBytes:", organizationId);
}
// The organization and Drive identifiers are joined with ':', so changeCursor("o1", "d1") gives
// "changeCursor:o1:d1" and each pair has its own cursor. bootstrap builds its key the same way.
inline std::string changeCursor(std::string_view organizationId, std::string_view driveId) {
  return joined("changeCursor:", organizationId) + ":" + std::string(driveId);
}
inline std::string bootstrap(std::string_view organizationId, std::string_view driveId) {
  return joined("bootstrap:", organizationId) + ":" + std::string(driveId);
}
// The success time and the four pullFailure keys below are written and cleared by the pull health
// code, which removes the four failure keys together.
inline std::string lastSuccessfulPullAt(std::string_view driveId) {
  return joined("lastSuccessfulPullAt:", driveId);
}
inline std::string pullFailureSince(std::string_view driveId) {
  return joined("pullFailureSince:", driveId);
}
inline std::string pullFailureCount(std::string_view driveId) {
  return joined("pullFailureCount:", driveId);
}
inline std::string pullFailureReason(std::string_view driveId) {
  return joined("pullFailureReason:", driveId);
}
inline std::string pullFailureDetail(std::string_view driveId) {
  return joined("pullFailureDetail:", driveId);
}

}  // namespace varnel::metadata_keys
