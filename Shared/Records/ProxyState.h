/*
 * Declares the proxy status enum with its text conversions, an in-progress test, and the
 * per-version ProxyState. A std::hash specialization forwards to hashValue so the state can key
 * unordered containers.
 */
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varnel {

enum class ProxyStatus { queued, processing, ready, failed };

std::string toText(ProxyStatus status);
std::optional<ProxyStatus> proxyStatusFromText(std::string_view text);
// Queued and processing count as in progress; ready and failed do not.
inline bool isInProgress(ProxyStatus s) {
  return s == ProxyStatus::queued || s == ProxyStatus::processing;
}

// What is known of the video proxy of one content version.
struct ProxyState {
  std::string versionId;
  ProxyStatus status = ProxyStatus::queued;
  std::optional<std::string> failureCode;

  bool operator==(const ProxyState&) const = default;
  std::size_t hashValue() const;
};

}  // namespace varnel

template <>
struct std::hash<varnel::ProxyState> {
  std::size_t operator()(const varnel::ProxyState& p) const noexcept { return p.hashValue(); }
};
