/*
 * Checks how ConfigurationValues::from and makeUserAgent read bundle info given as JSON. A text
 * value is used as it stands, and any other value type, or an input that is not an object, falls
 * back to a default. Identifiers are built from kReverseDNSStem. The tests also cover the
 * process-wide accessors and how appGroupContainerURL picks and creates its folder from
 * XDG_DATA_HOME or HOME.
 */
#include "Shared/Support/Configuration.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "Shared/Base/Error.h"
#include "Shared/Support/AppGroupContainer.h"

namespace varnel {
namespace {

TEST(Configuration, ValuesUseTextOrTheDefault) {
  // The short name is the number 7, so the default must be used for it; the display name is empty
  // text, which is kept.
  BundleInfo info(
      Json::parse(R"({"TWFileSystemShortName":7,"TWAppDisplayName":"","TWLogSubsystem":"x.y"})"));
  ConfigurationValues v = ConfigurationValues::from(info);
  EXPECT_EQ(v.fileSystemShortName, "twstorage");  // a number is not text
  EXPECT_EQ(v.appDisplayName, "");                // empty text is used as it is
  EXPECT_EQ(v.logSubsystem, "x.y");
  EXPECT_EQ(v.appGroupIdentifier, std::string("group.") + kReverseDNSStem);
  EXPECT_EQ(v.legacyKeychainService, std::string(kReverseDNSStem) + ".oauth");
  EXPECT_EQ(v.keychainGroupSuffix, std::string(kReverseDNSStem) + ".shared");
  EXPECT_EQ(v.extraCAFile, std::nullopt);

  // A JSON array instead of an object gives all defaults.
  ConfigurationValues defaults = ConfigurationValues::from(BundleInfo(Json::array()));
  EXPECT_EQ(defaults.appDisplayName, "Varnel");
}

TEST(Configuration, UserAgent) {
  struct Case {
    const char* info;
    const char* agent;
  };
  // The format is "Varnel-macOS/<short version> (<build>)", and a missing or non-text part becomes
  // "0". For example, only CFBundleVersion "12" gives "Varnel-macOS/0 (12)".
  const Case cases[] = {
      {R"({"CFBundleShortVersionString":"1.4.2","CFBundleVersion":"87"})",
       "Varnel-macOS/1.4.2 (87)"},
      {R"({"CFBundleVersion":"12"})", "Varnel-macOS/0 (12)"},
      {R"({})", "Varnel-macOS/0 (0)"},
      {R"({"CFBundleShortVersionString":1,"CFBundleVersion":null})", "Varnel-macOS/0 (0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    EXPECT_EQ(makeUserAgent(BundleInfo(Json::parse(c.info))), c.agent);
  }
}

TEST(Configuration, ProcessValuesComeFromInfoJsonBesideTheExecutable) {
  EXPECT_EQ(fileSystemShortName(), "twstorage");
  // rfind with position 0 returns 0 only when the string starts with the prefix.
  EXPECT_EQ(userAgent().rfind("Varnel-macOS/", 0), 0u);
  // The same address on both calls shows that one cached value is returned.
  EXPECT_EQ(&appDisplayName(), &appDisplayName());  // read once
}

TEST(AppGroupContainer, LivesInTheDataHomeOrFailsWithEACCES) {
  char pattern[] = "/tmp/varnel-container-XXXXXX";
  std::filesystem::path home = mkdtemp(pattern);
  // The last argument 1 overwrites any value already in the environment.
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  EXPECT_EQ(appGroupContainerURL(), home / "data" / appGroupIdentifier());
  // Looking up the URL also creates the folder.
  EXPECT_TRUE(std::filesystem::is_directory(home / "data" / appGroupIdentifier()));

  // A relative XDG_DATA_HOME is ignored, and the path falls back to HOME/.local/share.
  setenv("XDG_DATA_HOME", "relative/path", 1);
  setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(appGroupContainerURL(), home / ".local/share" / appGroupIdentifier());

  // With neither variable set, there is no base folder, and the lookup throws a PosixError
  // carrying EACCES.
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  try {
    appGroupContainerURL();
    ADD_FAILURE() << "expected EACCES";
  } catch (const PosixError& e) {
    EXPECT_EQ(e.posixCode(), EACCES);
  }
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace varnel
