/*
 * Checks the text shown when the extension's setup is incomplete. missingExtensionRequirements
 * lists each failed check of an ExtensionRegistration with its own help, extensionApprovalTitle
 * picks a heading, and extensionApprovalHelp joins the help into one message ending with the Check
 * Again sentence. Each test builds a registration by hand and compares all three results for the
 * same app name and helper path.
 */
#include "Varnel/Model/ExtensionApprovalHelp.h"

#include <gtest/gtest.h>

namespace varnel::extension_approval_help_test {
namespace {

using Kind = ExtensionRequirement::Kind;

// A registration where every check passes; the tests clear one flag at a time from it.
ExtensionRegistration allPresent() {
  ExtensionRegistration registration;
  registration.helperExecutable = true;
  registration.fuseDeviceUsable = true;
  registration.unmountToolFound = true;
  return registration;
}

// Each case clears one flag. Exactly that requirement is then missing, the title names its fix,
// and the help is its text plus the Check Again sentence. The help contains every one of the
// case's mentions and none of the first mention of any other case.
TEST(ExtensionApprovalHelpTest, EachMissingConditionIsNamedWithItsFix) {
  const std::string helper = "/opt/Varnel/mount.twstorage";
  struct Case {
    void (*breakIt)(ExtensionRegistration&);
    Kind kind;
    std::string title;
    std::vector<std::string> mentions;
  };
  const std::vector<Case> cases = {
      {[](ExtensionRegistration& r) { r.helperExecutable = false; },
       Kind::mountHelper,
       "Reinstall Varnel",
       {helper, "Reinstall Varnel."}},
      {[](ExtensionRegistration& r) { r.fuseDeviceUsable = false; },
       Kind::fuseDevice,
       "Make /dev/fuse usable",
       {"/dev/fuse", "Debian package fuse3"}},
      {[](ExtensionRegistration& r) { r.unmountToolFound = false; },
       Kind::unmountTool,
       "Install fuse3",
       {"fusermount3 is not on your PATH", "Debian package fuse3"}},
  };
  for (const Case& c : cases) {
    ExtensionRegistration registration = allPresent();
    c.breakIt(registration);
    const auto missing = missingExtensionRequirements(registration, "Varnel", helper);
    ASSERT_EQ(missing.size(), 1u) << c.title;
    EXPECT_EQ(missing[0].kind, c.kind);
    EXPECT_EQ(extensionApprovalTitle(registration, "Varnel", helper), c.title);
    const std::string help = extensionApprovalHelp(registration, "Varnel", helper);
    // With one requirement missing, the help holds that requirement's text with nothing else
    // before the closing sentence.
    EXPECT_EQ(help, missing[0].help + " Choose Check Again when that is done.");
    for (const std::string& mention : c.mentions) {
      EXPECT_NE(help.find(mention), std::string::npos) << c.title << ": " << help;
    }
    for (const Case& other : cases) {
      if (other.kind != c.kind) {
        EXPECT_EQ(help.find(other.mentions[0]), std::string::npos) << c.title << ": " << help;
      }
    }
  }
}

// With every flag cleared, all three requirements are missing and the title follows the first, the
// helper. The help begins with the other-copies message, then gives the three help texts in the
// order missingExtensionRequirements returns them, then the Check Again sentence.
TEST(ExtensionApprovalHelpTest, SeveralMissingAndOtherCopiesAreAllSaid) {
  ExtensionRegistration registration;  // nothing there
  registration.otherInstalledCopies = {"/usr/local/bin/mount.twstorage"};
  const auto missing = missingExtensionRequirements(registration, "Varnel", "/x/mount.twstorage");
  ASSERT_EQ(missing.size(), 3u);
  EXPECT_EQ(extensionApprovalTitle(registration, "Varnel", "/x/mount.twstorage"),
            "Reinstall Varnel");
  EXPECT_EQ(extensionApprovalHelp(registration, "Varnel", "/x/mount.twstorage"),
            otherCopiesMessage("Varnel", registration.otherInstalledCopies) + " " +
                missing[0].help + " " + missing[1].help + " " + missing[2].help +
                " Choose Check Again when that is done.");

  // When nothing is missing the help is empty, and the title falls back to the set-up heading.
  EXPECT_TRUE(missingExtensionRequirements(allPresent(), "Varnel", "/x").empty());
  EXPECT_EQ(extensionApprovalHelp(allPresent(), "Varnel", "/x"), "");
  EXPECT_EQ(extensionApprovalTitle(allPresent(), "Varnel", "/x"), "Set up Varnel");
}

}  // namespace
}  // namespace varnel::extension_approval_help_test
