/*
 * Checks that an atomic write replaces the whole contents with the given mode, leaves no temporary
 * file behind, and throws a PosixError carrying ENOENT when the parent folder is missing.
 */
#include "Shared/Base/FileUtil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "Shared/Base/Error.h"

namespace varnel {
namespace {

TEST(FileUtil, AtomicWriteReplacesWholeWithModeAndNoLeftovers) {
  char pattern[] = "/tmp/varnel-file-XXXXXX";
  std::filesystem::path dir = mkdtemp(pattern);
  std::filesystem::path file = dir / "auth.json";
  writeFileAtomically(file, "one", 0600);
  writeFileAtomically(file, "two", 0600);
  EXPECT_EQ(readWholeFile(file), "two");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A single entry in the folder shows neither write left a temporary file beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

  try {
    writeFileAtomically(dir / "missing" / "x", "y");
    ADD_FAILURE();
  } catch (const PosixError& e) {
    EXPECT_EQ(e.posixCode(), ENOENT);
  }
  // Reading a path that does not exist gives nullopt instead of throwing.
  EXPECT_EQ(readWholeFile(dir / "missing"), std::nullopt);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnel
