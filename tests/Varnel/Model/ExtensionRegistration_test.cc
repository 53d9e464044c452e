// Whether the extension counts as registered, and which other copies of its
// mount helper the PATH holds, from folders made for each case.
#include "Varnel/Model/ExtensionRegistration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Shared/Base/FileUtil.h"
#include "Varnel/Model/ExecutableSearch.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// The fixture makes small shell scripts in folders under a temporary directory and builds PATH
// strings from those folders.
class ExtensionRegistrationTest : public ::testing::Test {
 protected:
  // Writes a script that exits 0 at the given mode: 0755 unless a test passes a mode that is not
  // executable.
  fs::path tool(const std::string& folder, const std::string& name, mode_t mode = 0755) {
    fs::create_directories(dir_.path() / folder);
    const fs::path path = dir_.path() / folder / name;
    writeFileAtomically(path, "#!/bin/sh\nexit 0\n", mode);
    return path;
  }
  // Joins folders with ':' into a PATH value. An absolute name is kept as it is, and any other
  // name, even "" or ".", is taken under the temporary directory.
  std::string pathOf(std::initializer_list<const char*> folders) {
    std::string path;
    for (const char* folder : folders) {
      if (!path.empty()) path += ':';
      path += folder[0] == '/' ? std::string(folder) : (dir_.path() / folder).string();
    }
    return path;
  }

  testing_support::TempDir dir_;
};

// Only executable regular files count. The mode-0644 script and the folder named like the tool are
// skipped. The symlink in e resolves to a's file, so it is not listed twice, and results follow
// PATH order. An empty PATH finds nothing, and a name containing a slash is not looked up.
TEST_F(ExtensionRegistrationTest, ExecutablesOnThePath) {
  const fs::path first = tool("a", "mount.twstorage");
  tool("b", "mount.twstorage", 0644);                             // not executable
  fs::create_directories(dir_.path() / "c" / "mount.twstorage");  // a folder
  const fs::path second = tool("d", "mount.twstorage");
  fs::create_directories(dir_.path() / "e");
  fs::create_symlink(first, dir_.path() / "e" / "mount.twstorage");  // the same file again
  EXPECT_EQ(executablesOnPath("mount.twstorage", pathOf({"a", "", "b", "c", "relative", "d", "e"})),
            (std::vector<fs::path>{first, second}));
  EXPECT_TRUE(executablesOnPath("mount.twstorage", "").empty());
  EXPECT_TRUE(executablesOnPath("a/mount.twstorage", pathOf({"."})).empty());
}

// Each case gives the helper's path, the device path and PATH. The expected registration holds the
// three flags (helper executable, device usable, unmount tool found) and the other copies found.
TEST_F(ExtensionRegistrationTest, TheThreeChecksAndOtherCopies) {
  const fs::path helper = tool("install", "mount.twstorage");
  const fs::path onPath = tool("bin", "mount.twstorage");
  const fs::path stale = tool("old/bin", "mount.twstorage");
  tool("fuse", "fusermount3");
  fs::create_directories(dir_.path() / "ours");
  fs::create_symlink(helper, dir_.path() / "ours" / "mount.twstorage");
  const fs::path device = dir_.path() / "fuse-device";
  // An ordinary file at mode 0600, which the test user can open, stands in for the FUSE device.
  writeFileAtomically(device, "", 0600);

  struct Case {
    const char* what;
    ExtensionCheckInputs inputs;
    ExtensionRegistration expected;
  };
  const std::string everything = pathOf({"ours", "fuse", "bin", "old/bin"});
  // Other copies are helpers found on PATH that are not the configured helper. The link in "ours"
  // resolves to the helper, so it is listed only when the helper is missing from its place. A PATH
  // of "fuse" alone finds no copies even though the helper cannot be run.
  const Case cases[] = {
      {"all three in place: registered, no copies named",
       {helper, device, everything},
       {true, true, true, {}}},
      {"no helper at its place: every helper on the PATH is another copy",
       {dir_.path() / "gone" / "mount.twstorage", device, everything},
       {false, true, true, {dir_.path() / "ours" / "mount.twstorage", onPath, stale}}},
      {"a helper that cannot be executed",
       {tool("install", "mode-0644", 0644), device, pathOf({"fuse"})},
       {false, true, true, {}}},
      {"no FUSE device; a link to our own helper is no other copy",
       {helper, dir_.path() / "no-device", pathOf({"ours", "fuse", "bin"})},
       {true, false, true, {onPath}}},
      {"no fusermount3 on the PATH",
       {helper, device, pathOf({"bin", "ours"})},
       {true, true, false, {onPath}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(checkExtensionRegistration(c.inputs), c.expected);
  }
}

// Uses the real /dev/fuse with a plain system PATH; only the device flag is asserted.
TEST_F(ExtensionRegistrationTest, TheRealFuseDeviceOpens) {
  // Mounting tests need it too: root can use it on every machine that runs them.
  EXPECT_TRUE(
      checkExtensionRegistration({tool("x", "mount.twstorage"), "/dev/fuse", "/usr/bin:/bin"})
          .fuseDeviceUsable);
}

// Copies are joined with ", " in the order given, inside a fixed sentence that ends by asking the
// user to remove them.
TEST(ExtensionRegistration, OtherCopiesMessage) {
  EXPECT_EQ(otherCopiesMessage("Varnel",
                               {"/opt/varnel/mount.twstorage", "/usr/local/bin/mount.twstorage"}),
            "Another copy of Varnel is installed at /opt/varnel/mount.twstorage, "
            "/usr/local/bin/mount.twstorage, and your system may be using that one instead. "
            "Move it to the Trash, then try again.");
}

}  // namespace
}  // namespace varnel
