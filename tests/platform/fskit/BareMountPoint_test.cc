#include "platform/fskit/BareMountPoint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileDescriptor.h"
#include "platform/fskit/BringIn.h"
#include "tests/platform/fskit/MountFixture.h"

namespace varnel::testing {
namespace {

namespace fs = std::filesystem;

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Lowers the soft file-size limit while it lives, so a write past it fails
// with EFBIG, as a volume that refuses a file's contents answers.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previousSignal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousSignal_);
  }

 private:
  rlimit previous_{};
  void (*previousSignal_)(int) = SIG_DFL;
};

// A file that cannot be copied whole stays beneath, and no cut-off copy of
// it is left in the volume: the next attempt brings the whole file in under
// its own name, not beside a part of it.
TEST(BareMountPoint, AFileThatCannotBeCopiedWholeLeavesNoPartOfItInTheVolume) {
  TempDir top;
  const fs::path bare = fs::path(top.path()) / "bare";
  const fs::path volume = fs::path(top.path()) / "volume";
  fs::create_directories(bare);
  fs::create_directories(volume);
  const std::string saved(64 * 1024, 'x');
  std::ofstream(bare / "report.txt", std::ios::binary) << saved;
  ASSERT_EQ(::chmod(bare.c_str(), 0500), 0);
  BareMountPoint mountPoint(bare.string());
  BringIn bringIn(mountPoint, volume.string(), IncomingNames::fresh(), {});
  const FileDescriptor root(::open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

  {
    FileSizeLimit limit(4096);
    try {
      bringIn.run(root.get());
      ADD_FAILURE() << "a copy cut off at 4 KiB was taken as whole";
    } catch (const PosixError& e) {
      EXPECT_EQ(e.posixCode(), EFBIG) << e.what();
    }
  }
  EXPECT_TRUE(fs::is_empty(volume));
  EXPECT_EQ(contentsOf(bare / "report.txt"), saved);
  struct stat status {};
  ASSERT_EQ(::stat(bare.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0500u);

  EXPECT_EQ(bringIn.run(root.get()).broughtIn, 1u);
  EXPECT_EQ(contentsOf(volume / "report.txt"), saved);
  EXPECT_TRUE(fs::is_empty(bare));
}

}  // namespace
}  // namespace varnel::testing
