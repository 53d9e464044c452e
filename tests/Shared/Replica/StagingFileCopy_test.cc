/*
 * Checks that cloneStagingFile copies a sparse file with the same bytes and length while
 * allocating little disk. It also checks that each failure reports a POSIX code, leaves no
 * destination behind and keeps an existing destination's bytes.
 */
#include "Shared/Replica/StagingFileCopy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "tests/Shared/Replica/StagingTestSupport.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing_support::posixCodeOf;
using testing_support::readFile;
using testing_support::writeAt;
using testing_support::writeFile;

class StagingFileCopyTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
};

TEST_F(StagingFileCopyTest, CopyKeepsBytesLengthAndHoles) {
  const fs::path from = dir_.path() / "a.sparse";
  const fs::path to = dir_.path() / "b.whole";
  writeFile(from, "");
  // 16 << 20 is 16,777,216 bytes: a 16 MiB file whose size comes from resize_file, not from
  // written data.
  fs::resize_file(from, 16 << 20);
  writeAt(from, 5, "hello");
  // (8 << 20) + 1 is 8,388,609, so this write lands mid-file and leaves holes on both sides of it.
  writeAt(from, (8 << 20) + 1, "middle");
  cloneStagingFile(from, to);
  // The comparison covers the holes too: they read back as zeros, so equal strings mean equal
  // length and equal bytes.
  EXPECT_EQ(readFile(to), readFile(from));
  struct stat st {};
  ASSERT_EQ(::stat(to.c_str(), &st), 0);
  // A clone shares extents and a copy skips holes: far less than 16 MiB.
  EXPECT_LT(st.st_blocks * 512, 4 << 20);
}

TEST_F(StagingFileCopyTest, FailuresLeaveNothingBehindAndNeverOverwrite) {
  const fs::path existing = dir_.path() / "existing.whole";
  writeFile(existing, "keep");
  const fs::path source = dir_.path() / "source.whole";
  writeFile(source, "new");
  // A missing source gives ENOENT, and the next check shows the destination was not created.
  EXPECT_EQ(posixCodeOf([&] { cloneStagingFile(dir_.path() / "missing", dir_.path() / "x"); }),
            ENOENT);
  EXPECT_FALSE(fs::exists(dir_.path() / "x"));
  // An existing destination gives EEXIST rather than being replaced.
  EXPECT_EQ(posixCodeOf([&] { cloneStagingFile(source, existing); }), EEXIST);
  EXPECT_EQ(readFile(existing), "keep");
  fs::create_directory(dir_.path() / "folder");
  // A directory as the source only has to fail with some positive code, not a particular one.
  EXPECT_GT(posixCodeOf([&] { cloneStagingFile(dir_.path() / "folder", dir_.path() / "y"); }), 0);
  EXPECT_FALSE(fs::exists(dir_.path() / "y"));
}

}  // namespace
}  // namespace varnel
