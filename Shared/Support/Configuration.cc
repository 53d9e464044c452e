/*
 * Turns the bundle information into ConfigurationValues, with a fixed or stem-based default for
 * each text key. Each accessor reads one process-wide instance, built from BundleInfo::main on the
 * first call. The user agent is built separately, also once.
 */
#include "Shared/Support/Configuration.h"

#include <cstdlib>

namespace varnel {
namespace {

const ConfigurationValues& values() {
  static const ConfigurationValues* v =
      new ConfigurationValues(ConfigurationValues::from(BundleInfo::main()));
  return *v;
}

}  // namespace

ConfigurationValues ConfigurationValues::from(const BundleInfo& info) {
  const std::string stem = kReverseDNSStem;
  ConfigurationValues v;
  v.appDisplayName = info.value("TWAppDisplayName", "Varnel");
  // Defaults that are not fixed are built from kReverseDNSStem.
  v.appGroupIdentifier = info.value("TWAppGroupIdentifier", "group." + stem);
  v.fileSystemShortName = info.value("TWFileSystemShortName", "twstorage");
  v.keychainGroupSuffix = info.value("TWKeychainGroupSuffix", stem + ".shared");
  v.legacyKeychainService = info.value("TWLegacyKeychainService", stem + ".oauth");
  v.logSubsystem = info.value("TWLogSubsystem", stem);
  v.serviceBaseURL = info.value("TWServiceBaseURL", "https://api.tarn.works");
  std::optional<std::string> ca = info.text("TWExtraCAFile");
  // An empty text counts as no extra CA file.
  if (ca && !ca->empty()) v.extraCAFile = ca;
  if (const std::optional<std::string> test = info.text("TWTestRequestIdleTimeoutSeconds")) {
    char* end = nullptr;
    // For example, "30" gives 30 s. "30s" leaves end at 's', "" leaves end at the start, and "0"
    // or "120" fall outside 1 to 60, so each of those keeps the default.
    const long long seconds = std::strtoll(test->c_str(), &end, 10);
    // Anything but a whole number of seconds within the default is ignored.
    if (end != test->c_str() && *end == '\0' && seconds > 0 &&
        seconds <= kDefaultRequestIdleTimeout.count()) {
      v.requestIdleTimeout = std::chrono::seconds(seconds);
    }
  }
  return v;
}

std::string makeUserAgent(const BundleInfo& info) {
  // Gives the version and build in the form "/<version> (<build>)" after the fixed prefix, with
  // "0" for a missing key.
  return "Varnel-macOS/" + info.value("CFBundleShortVersionString", "0") + " (" +
         info.value("CFBundleVersion", "0") + ")";
}

const std::string& appDisplayName() { return values().appDisplayName; }
const std::string& appGroupIdentifier() { return values().appGroupIdentifier; }
const std::string& fileSystemShortName() { return values().fileSystemShortName; }
const std::string& keychainGroupSuffix() { return values().keychainGroupSuffix; }
const std::string& legacyKeychainService() { return values().legacyKeychainService; }
const std::string& logSubsystem() { return values().logSubsystem; }
const std::string& serviceBaseURL() { return values().serviceBaseURL; }
const std::optional<std::string>& extraCAFile() { return values().extraCAFile; }
std::chrono::seconds requestIdleTimeout() { return values().requestIdleTimeout; }

const std::string& userAgent() {
  // Built once from the main bundle information and never deleted.
  static const std::string* agent = new std::string(makeUserAgent(BundleInfo::main()));
  return *agent;
}

}  // namespace varnel
