// Drive identifier checks, the per-kind mount names, folder names under the
// mount root, the host's configuration keys and diagnostic codes.
#include "Varnel/Model/MountNames.h"

#include <gtest/gtest.h>

#include <system_error>

#include "Shared/Credentials/CredentialFileError.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Replica/SQLiteError.h"
#include "Shared/Support/CancellationError.h"
#include "Varnel/Model/AppConfiguration.h"
#include "Varnel/Model/DiagnosticCode.h"

namespace varnel {
namespace {

using Kind = MountDescriptor::Kind;

// Each row is checked against the "drv" prefix. A valid identifier is the prefix, an underscore
// and exactly 26 characters, so body25 plus one more character is the accepted length, and
// dropping or adding one gives the rejected 25 and 27.
TEST(MountNames, PrefixedIdentifiers) {
  // body25 starts with "7", the highest first character the table accepts, and holds only digits
  // and lower-case letters other than i, l, o and u.
  const std::string body25 = "7abcdefghjkmnpqrstvwxyz01";
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"drv_" + body25 + "2", true},
      {"drv_0" + body25.substr(1) + "z", true},
      {"drv_8" + body25.substr(1) + "2", false},  // first character past "7"
      {"drv_" + body25, false},                   // 25 characters
      {"drv_" + body25 + "23", false},            // 27 characters
      {"drv_" + body25 + "A", false},             // upper case
      {"DRV_" + body25 + "2", false},             // prefix in upper case
      {"drv_" + body25 + "i", false},             // i, l, o, u are not in the alphabet
      {"drv_" + body25 + "l", false},
      {"drv_" + body25 + "o", false},
      {"drv_" + body25 + "u", false},
      {"org_" + body25 + "2", false},
      {"drv" + body25 + "22", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE adds the identifier to any failure message, so a failing row can be told from
    // the others.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isValidPrefixedIdentifier(c.text, "drv"), c.valid);
  }
}

// The drive kind leaves the identifier, display name and descriptor file name bare. The proxies
// kind adds "#proxies", " (Proxies)", or ".proxies" before ".twdrive".
TEST(MountNames, PerKindNames) {
  EXPECT_EQ(mountIdentifier("drv_x", Kind::drive), "drv_x");
  EXPECT_EQ(mountIdentifier("drv_x", Kind::proxies), "drv_x#proxies");
  EXPECT_EQ(mountDisplayName("Media", Kind::drive), "Media");
  EXPECT_EQ(mountDisplayName("Media", Kind::proxies), "Media (Proxies)");
  EXPECT_EQ(descriptorFileName("drv_x", Kind::drive), "drv_x.twdrive");
  EXPECT_EQ(descriptorFileName("drv_x", Kind::proxies), "drv_x.proxies.twdrive");
}

// Both name fields of the Drive get the same name, and the permission is edit. The organization
// identifier is what mountFolderNames looks up in its organization map.
Drive drive(std::string id, std::string org, std::string name) {
  return Drive{std::move(id), std::move(org), name, name, DrivePermission::edit};
}

// The table pins down the naming rule. A name used once stays bare. A repeated name gets its
// organization's name in parentheses, or the organization identifier when that name is missing or
// shared by two organizations. A name that still collides gets the Drive identifier appended as
// well. The result is keyed by Drive identifier.
TEST(MountNames, FolderNames) {
  struct Case {
    const char* what;
    std::vector<Drive> drives;
    std::map<std::string, std::string> organizations;
    std::map<std::string, std::string> expected;
  };
  // In the last row, d3's plain name "Media (Acme)" is unique among plain names but equals d1's
  // labelled name. Both therefore take their Drive identifiers, while d2 keeps "Media (Beta)".
  const Case cases[] = {
      {"a single Drive keeps its name",
       {drive("d1", "o1", "Media")},
       {{"o1", "Acme"}},
       {{"d1", "Media"}}},
      {"same name in two organizations",
       {drive("d1", "o1", "Media"), drive("d2", "o2", "Beta"), drive("d3", "o2", "Media")},
       {{"o1", "Acme"}, {"o2", "Beta"}},
       {{"d1", "Media (Acme)"}, {"d2", "Beta"}, {"d3", "Media (Beta)"}}},
      {"two organizations of one name are told apart by identifier",
       {drive("d1", "o1", "Media"), drive("d2", "o2", "Media")},
       {{"o1", "Acme"}, {"o2", "Acme"}},
       {{"d1", "Media (o1)"}, {"d2", "Media (o2)"}}},
      {"an organization without a name is labelled by identifier",
       {drive("d1", "o1", "Media"), drive("d2", "o2", "Media")},
       {{"o1", "Acme"}},
       {{"d1", "Media (Acme)"}, {"d2", "Media (o2)"}}},
      // Two Drives of one name in one organization would share a folder.
      {"a pair that still repeats gets the Drive identifier",
       {drive("d1", "o1", "Media"), drive("d2", "o1", "Media")},
       {{"o1", "Acme"}},
       {{"d1", "Media (Acme) (d1)"}, {"d2", "Media (Acme) (d2)"}}},
      {"a plain name equal to a labelled one",
       {drive("d1", "o1", "Media"), drive("d2", "o2", "Media"), drive("d3", "o3", "Media (Acme)")},
       {{"o1", "Acme"}, {"o2", "Beta"}},
       {{"d1", "Media (Acme) (d1)"}, {"d2", "Media (Beta)"}, {"d3", "Media (Acme) (d3)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing whole maps also requires one entry per Drive and no extra keys.
    EXPECT_EQ(mountFolderNames(c.drives, c.organizations), c.expected);
  }
}

// An empty bundle dictionary yields the built-in defaults. The redirect URI is the scheme followed
// by "://oauth/callback", as the "x-test" row below confirms.
TEST(AppConfiguration, KeysAndDefaults) {
  AppConfigurationValues defaults = AppConfigurationValues::from(BundleInfo(Json::object()));
  EXPECT_EQ(defaults.applicationSupportName, "Tarn Works Storage");
  EXPECT_EQ(defaults.mountRootName, "Varnel");
  EXPECT_EQ(defaults.oauthScheme, "tarn-works");
  EXPECT_EQ(defaults.oauthRedirectURI, "tarn-works://oauth/callback");
  EXPECT_TRUE(defaults.extensionBundleIdentifier.ends_with(".extension"));

  // A key of the wrong type falls back to its default. An empty string counts as a present value
  // and is kept.
  AppConfigurationValues set = AppConfigurationValues::from(BundleInfo(Json{
      {"TWMountRootName", 42}, {"TWOAuthScheme", "x-test"}, {"TWApplicationSupportName", ""}}));
  EXPECT_EQ(set.mountRootName, "Varnel");  // a number is not a name
  EXPECT_EQ(set.oauthRedirectURI, "x-test://oauth/callback");
  EXPECT_EQ(set.applicationSupportName, "");
}

// An error of some domain wrapping another.
class WrappingError : public Error {
 public:
  // diagnosticCode follows underlying(), so the inner error's code appears in parentheses after
  // "Outer:4".
  WrappingError(std::int64_t code, std::exception_ptr inner) : code_(code), inner_(inner) {}
  std::string errorDomain() const override { return "Outer"; }
  std::int64_t errorCode() const override { return code_; }
  std::string description() const override { return "outer"; }
  std::exception_ptr underlying() const override { return inner_; }

 private:
  std::int64_t code_;
  std::exception_ptr inner_;
};

// Storage client errors map to a fixed word, and only the server kind appends its status number;
// message text never shows. Credential file errors that wrap another error show that error's code
// in parentheses. Other errors fall back to "domain:code". A std::system_error for
// permission_denied is expected to give the same code as PosixError(13).
TEST(DiagnosticCode, Table) {
  // p wraps a value in an exception_ptr, the form diagnosticCode takes and the form the wrapping
  // errors keep as their cause.
  auto p = [](auto e) { return std::make_exception_ptr(e); };
  struct Case {
    std::exception_ptr error;
    std::string code;
  };
  const Case cases[] = {
      {p(StorageClientError::authentication("whatever text")), "authentication"},
      {p(StorageClientError::server(503, "x")), "server_503"},
      {p(StorageClientError::offline()), "offline"},
      {p(StorageClientError::invalidResponse()), "invalid_response"},
      {p(CredentialFileError::lockTimedOut()), "credential_file_locked"},
      {p(CredentialFileError::unusable(p(SQLiteError(5, "busy")))), "credential_file(SQLite:5)"},
      {p(CredentialFileError::unusable(p(StorageClientError::unauthorized()))),
       "credential_file(unauthorized)"},
      {p(DecodingError("x")), "decoding"},
      {p(WrappingError(4, p(PosixError(2)))), "Outer:4(NSPOSIXErrorDomain:2)"},
      {p(PosixError(13)), "NSPOSIXErrorDomain:13"},
      {p(CancellationError()), "CancellationError:1"},
      {p(std::system_error(std::make_error_code(std::errc::permission_denied))),
       "NSPOSIXErrorDomain:13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(diagnosticCode(c.error), c.code);
  }
}

}  // namespace
}  // namespace varnel
