/*
 * Names the four proxy statuses for storage and hashes a ProxyState from all three of its fields.
 * This matches the defaulted equality, so equal states hash alike.
 */
#include "Shared/Records/ProxyState.h"

#include "Shared/Support/Hash.h"

namespace varnel {

std::string toText(ProxyStatus status) {
  switch (status) {
    case ProxyStatus::queued: return "queued";
    case ProxyStatus::processing: return "processing";
    case ProxyStatus::ready: return "ready";
    case ProxyStatus::failed: return "failed";
  }
  // Reached only for a value outside the four enumerators, which falls back to "queued".
  return "queued";
}

std::optional<ProxyStatus> proxyStatusFromText(std::string_view text) {
  if (text == "queued") return ProxyStatus::queued;
  if (text == "processing") return ProxyStatus::processing;
  if (text == "ready") return ProxyStatus::ready;
  if (text == "failed") return ProxyStatus::failed;
  return std::nullopt;
}

std::size_t ProxyState::hashValue() const {
  // The status is combined as its integer value, so reordering the enum changes every hash.
  return Hasher()
      .combine(versionId)
      .combine(static_cast<int>(status))
      .combine(failureCode)
      .finish();
}

}  // namespace varnel
