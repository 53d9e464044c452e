/*
 * Reads the host's configuration from the main bundle's information once and hands out references
 * into that one copy.
 */
#include "Varnel/Model/AppConfiguration.h"

#include "Shared/Support/Configuration.h"

namespace varnel {
namespace {

const AppConfigurationValues& values() {
  // Made on the first call, which C++ initializes once even across threads. It is never deleted,
  // so the references the accessors return stay valid until the process ends.
  static const AppConfigurationValues* v =
      new AppConfigurationValues(AppConfigurationValues::from(BundleInfo::main()));
  return *v;
}

}  // namespace

AppConfigurationValues AppConfigurationValues::from(const BundleInfo& info) {
  AppConfigurationValues v;
  v.applicationSupportName = info.value("TWApplicationSupportName", "Tarn Works Storage");
  v.extensionBundleIdentifier =
      info.value("TWExtensionBundleIdentifier", std::string(kReverseDNSStem) + ".extension");
  v.mountRootName = info.value("TWMountRootName", "Varnel");
  v.oauthScheme = info.value("TWOAuthScheme", "tarn-works");
  v.oauthRedirectURI = v.oauthScheme + "://oauth/callback";
  return v;
}

const std::string& applicationSupportName() { return values().applicationSupportName; }
const std::string& extensionBundleIdentifier() { return values().extensionBundleIdentifier; }
const std::string& mountRootName() { return values().mountRootName; }
const std::string& oauthScheme() { return values().oauthScheme; }
const std::string& oauthRedirectURI() { return values().oauthRedirectURI; }

}  // namespace varnel
