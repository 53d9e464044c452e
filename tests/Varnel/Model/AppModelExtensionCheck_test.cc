// The readiness check as the model runs it: the real check on folders made
// for each case, its result published before refreshExtension() returns,
// and the step's title and help naming what is missing.
#include <gtest/gtest.h>

#include "AppModelFixture.h"
#include "Shared/Base/FileUtil.h"
#include "Varnel/Model/ExtensionApprovalHelp.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// Points the model's check at the real registration check with inputs_ that each case sets, and
// counts every call so a test can tell how many checks one refresh ran.
class AppModelExtensionCheckTest : public testing_support::AppModelFixture {
 protected:
  // Makes folder under the test's own directory and an executable script in it that exits 0, then
  // returns the script's path, so the inputs can name a tool that exists.
  fs::path tool(const std::string& folder, const std::string& name) {
    fs::create_directories(dir_.path() / folder);
    const fs::path path = dir_.path() / folder / name;
    writeFileAtomically(path, "#!/bin/sh\nexit 0\n", 0755);
    return path;
  }

  AppModel& makeCheckedModel() {
    AppModel::Environment e = environment();
    // The lambda reads inputs_ when the check runs, not when the model is made, so one model
    // serves every case.
    e.checkExtension = [this] {
      checks_ += 1;
      return checkExtensionRegistration(inputs_);
    };
    return makeModel(std::move(e));
  }

  ExtensionCheckInputs inputs_;
  std::atomic<int> checks_{0};
};

TEST_F(AppModelExtensionCheckTest, EachMissingConditionIsPublishedAndNamed) {
  const fs::path helper = tool("install", "mount.twstorage");
  const fs::path other = tool("old", "mount.twstorage");
  tool("fuse", "fusermount3");
  const fs::path device = dir_.path() / "fuse-device";
  writeFileAtomically(device, "", 0600);
  // PATH-style lists: withTool holds only the fusermount3 folder, and withOther adds old, whose
  // second mount.twstorage the cases expect among the other installed copies.
  const std::string withTool = (dir_.path() / "fuse").string();
  const std::string withOther = withTool + ":" + (dir_.path() / "old").string();

  struct Case {
    const char* what;
    ExtensionCheckInputs inputs;
    bool registered;
    std::string title;
    std::string named;  // in the help text
    std::vector<fs::path> copies;
  };
  // The copies run {other}, {other}, none, {other}, {other}. A new list is logged only at the
  // first and fourth case, which gives the count of 2 checked at the end. The last case repeats
  // the fourth to show that an unchanged list is not told again.
  const std::vector<Case> cases = {
      {"everything there", {helper, device, withOther}, true, "Set up Varnel", "", {}},
      {"no mount helper",
       {dir_.path() / "gone/mount.twstorage", device, withOther},
       false,
       "Reinstall Varnel",
       (dir_.path() / "gone/mount.twstorage").string(),
       {other}},
      {"no FUSE device",
       {helper, dir_.path() / "no-device", withTool},
       false,
       "Make /dev/fuse usable",
       "cannot open /dev/fuse",
       {}},
      {"no fusermount3",
       {helper, device, (dir_.path() / "old").string()},
       false,
       "Install fuse3",
       "fusermount3 is not on your PATH",
       {other}},
      {"the same again",
       {helper, device, (dir_.path() / "old").string()},
       false,
       "Install fuse3",
       "fusermount3 is not on your PATH",
       {other}},
  };
  AppModel& m = makeCheckedModel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    inputs_ = c.inputs;
    const int before = checks_.load();
    // run starts the task and pumps events until it ends, and fails the test once the watchdog
    // expires.
    run(m.refreshExtension());
    // Published by the time the check returns, by exactly one run.
    EXPECT_EQ(checks_.load(), before + 1);
    EXPECT_EQ(m.extensionRegistered(), c.registered);
    EXPECT_EQ(m.otherInstalledCopies(), c.copies);
    EXPECT_EQ(m.extensionCheck().registered(), c.registered);
    EXPECT_EQ(m.extensionCheck().otherInstalledCopies, c.copies);
    EXPECT_EQ(extensionApprovalTitle(m.extensionCheck(), "Varnel", c.inputs.mountHelper), c.title);
    const std::string help =
        extensionApprovalHelp(m.extensionCheck(), "Varnel", c.inputs.mountHelper);
    EXPECT_NE(help.find(c.named), std::string::npos) << help;
    // rfind at position 0 tests that the help text begins with the other-copies message.
    if (!c.copies.empty()) {
      EXPECT_EQ(help.rfind(m.otherCopiesMessage(), 0), 0u) << help;
      EXPECT_NE(m.otherCopiesMessage().find(other.string()), std::string::npos);
    }
  }
  // Told once per change of the list: not again for the same copies.
  EXPECT_EQ(logged("extension_other_copies_registered count=1"), 2u);
}

TEST_F(AppModelExtensionCheckTest, ACheckThatThrowsCountsAsNotRegistered) {
  AppModel::Environment e = environment();
  e.checkExtension = []() -> ExtensionRegistration { throw std::runtime_error("no /proc"); };
  AppModel& m = makeModel(std::move(e));
  // Starts from true so the test shows that a throwing check clears an earlier positive result.
  m.setExtensionRegistered(true);
  run(m.refreshExtension());
  EXPECT_FALSE(m.extensionRegistered());
  EXPECT_EQ(logged("extension_check_failed"), 1u);
}

}  // namespace
}  // namespace varnel
