#include "Shared/Support/Configuration.h"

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
  v.appGroupIdentifier = info.value("TWAppGroupIdentifier", "group." + stem);
  v.fileSystemShortName = info.value("TWFileSystemShortName", "twstorage");
  v.keychainGroupSuffix = info.value("TWKeychainGroupSuffix", stem + ".shared");
  v.legacyKeychainService = info.value("TWLegacyKeychainService", stem + ".oauth");
  v.logSubsystem = info.value("TWLogSubsystem", stem);
  v.serviceBaseURL = info.value("TWServiceBaseURL", "https://api.tarn.works");
  std::optional<std::string> ca = info.text("TWExtraCAFile");
  if (ca && !ca->empty()) v.extraCAFile = ca;
  return v;
}

std::string makeUserAgent(const BundleInfo& info) {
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

const std::string& userAgent() {
  static const std::string* agent = new std::string(makeUserAgent(BundleInfo::main()));
  return *agent;
}

}  // namespace varnel
