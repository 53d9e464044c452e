/*
 * Checks makeAppGroupContainerPrivate. It clears group and other permission bits on everything
 * inside the container and leaves a symlink's target outside the container untouched. When the
 * container sits on a read-only mount, it throws a PosixError whose description says the container
 * is not writable.
 */
#include "Shared/Support/AppGroupContainer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "Shared/Base/Error.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// lstat reads a symlink's own mode, not its target's. The mask keeps the permission bits and the
// setuid, setgid and sticky bits, and a failed lstat gives 0.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(AppGroupContainer, AContainerOpenToOthersIsMadePrivateWithoutFollowingLinks) {
  char pattern[] = "/tmp/varnel-container-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, which is why the pattern is a writable char array.
  const fs::path dir = ::mkdtemp(pattern);
  const fs::path container = dir / "group.test";
  fs::create_directories(container / "staging" / "drv_a");
  fs::create_directories(container / "blocks");
  std::ofstream(dir / "outside.txt") << "not the container's";
  // The link inside the container points outside it; outside.txt must keep its mode, so the chmod
  // must not go through the link.
  fs::create_symlink(dir / "outside.txt", container / "link");

  struct Entry {
    fs::path path;
    mode_t before;
    mode_t after;
  };
  // Owner bits stay and group and other bits are cleared: 0755 becomes 0700, 0644 becomes 0600 and
  // 0444 becomes 0400. Entries already private stay as they are.
  const Entry entries[] = {
      {container, 0755, 0700},
      {container / "staging", 0775, 0700},
      {container / "staging" / "drv_a", 0777, 0700},
      {container / "blocks", 0700, 0700},
      {container / "replica.sqlite", 0644, 0600},
      {container / "staging" / "drv_a" / "staged", 0444, 0400},
      {container / "auth.json", 0600, 0600},
      {dir / "outside.txt", 0644, 0644},
  };
  for (const Entry& e : entries) {
    // Entries that do not exist yet, such as replica.sqlite, staged and auth.json, are created as
    // small files before their starting mode is set.
    if (!fs::exists(e.path)) std::ofstream(e.path) << "x";
    ASSERT_EQ(::chmod(e.path.c_str(), e.before), 0);
  }

  makeAppGroupContainerPrivate(container);
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.path.string());
    EXPECT_EQ(modeOf(e.path), e.after);
  }
  fs::remove_all(dir);
}

TEST(AppGroupContainer, AContainerThatCannotBeWrittenIsRefusedWithWhatIsWrong) {
  char pattern[] = "/tmp/varnel-container-XXXXXX";
  const fs::path container = ::mkdtemp(pattern);
  // Mounting a read-only tmpfs over the folder needs root, and without it the test stops here.
  ASSERT_EQ(::mount("tmpfs", container.c_str(), "tmpfs", MS_RDONLY, "mode=0700,size=64k"), 0)
      << "needs root";
  // The guard detaches the mount and removes the folder, even when an expectation below fails.
  struct Unmount {
    const fs::path& path;
    ~Unmount() {
      ::umount2(path.c_str(), MNT_DETACH);
      fs::remove(path);
    }
  } unmount{container};
  // Returning without an exception counts as a failure; only a PosixError with the expected
  // wording passes.
  try {
    makeAppGroupContainerPrivate(container);
    ADD_FAILURE() << "a container that is not writable was accepted";
  } catch (const PosixError& e) {
    EXPECT_NE(e.description().find("the app-group container is not writable"), std::string::npos)
        << e.description();
  }
}

}  // namespace
}  // namespace varnel
