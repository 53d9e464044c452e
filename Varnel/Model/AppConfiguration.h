#pragma once

// The bundle information keys that only the host reads, each read once on
// first use and kept for the life of the process. A missing key, or one
// whose value is not text, takes the default; text is used as it stands,
// empty text included.
#include <string>

#include "Shared/Support/BundleInfo.h"

namespace varnel {

const std::string& applicationSupportName();     // "TWApplicationSupportName"
const std::string& extensionBundleIdentifier();  // "TWExtensionBundleIdentifier"
const std::string& mountRootName();              // "TWMountRootName"
const std::string& oauthScheme();                // "TWOAuthScheme"
// oauthScheme() + "://oauth/callback".
const std::string& oauthRedirectURI();

// The same rules over any bundle information, for tests and for the values
// above.
struct AppConfigurationValues {
  std::string applicationSupportName;
  std::string extensionBundleIdentifier;
  std::string mountRootName;
  std::string oauthScheme;
  std::string oauthRedirectURI;

  static AppConfigurationValues from(const BundleInfo& info);
};

}  // namespace varnel
