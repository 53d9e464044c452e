#pragma once

// Process-wide configuration: each value is read from the bundle information
// on first use and kept for the life of the process.
#include <chrono>
#include <optional>
#include <string>

#include "Shared/Support/BundleInfo.h"

namespace varnel {

inline constexpr char kReverseDNSStem[] = "works.tarn.varnel";

const std::string& appDisplayName();
const std::string& appGroupIdentifier();
const std::string& fileSystemShortName();
const std::string& keychainGroupSuffix();
const std::string& legacyKeychainService();
const std::string& logSubsystem();
const std::string& userAgent();

// The service's API address (HTTPS, no path) and an extra CA file to trust in
// addition to the system store (none by default).
const std::string& serviceBaseURL();
const std::optional<std::string>& extraCAFile();

// The idle timeout of the service client's requests (see HttpRequest): 60 s.
// Tests that stall the service past it set "TWTestRequestIdleTimeoutSeconds"
// (whole seconds, as text) in their own bundle information to wait less; an
// installed bundle never carries the key.
std::chrono::seconds requestIdleTimeout();

// The same rules over any bundle information, for tests and for the values
// above.
struct ConfigurationValues {
  std::string appDisplayName;
  std::string appGroupIdentifier;
  std::string fileSystemShortName;
  std::string keychainGroupSuffix;
  std::string legacyKeychainService;
  std::string logSubsystem;
  std::string serviceBaseURL;
  std::optional<std::string> extraCAFile;
  std::chrono::seconds requestIdleTimeout{kDefaultRequestIdleTimeout};

  static constexpr std::chrono::seconds kDefaultRequestIdleTimeout{60};

  static ConfigurationValues from(const BundleInfo& info);
};

std::string makeUserAgent(const BundleInfo& info);

}  // namespace varnel
