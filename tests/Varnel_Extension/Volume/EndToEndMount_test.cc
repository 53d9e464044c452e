// The whole extension against the local service over HTTPS: the mount helper
// signs in with the stored grant, bootstraps the sample Drive before it
// reports ready, lists it through the kernel, streams file contents through
// the block cache, and follows the change feed while mounted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "Shared/Base/FileUtil.h"
#include "Shared/Base/JsonFields.h"
#include "Shared/Credentials/TarnWorksCredentialFile.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Shared/Support/Configuration.h"
#include "Varnel_Extension/BlockCache/BlockCache.h"
#include "Varnel_Extension/BlockCache/BlockFiles.h"
#include "Varnel_Extension/Volume/StagingFileSupply.h"
#include "tests/Shared/Base/Eventually.h"
#include "tests/Shared/Replica/ReplicaStoreTestAccess.h"
#include "tests/Varnel_Extension/Volume/MountPushSupport.h"
#include "tests/Varnel_Extension/Volume/StandInDrive.h"
#include "tests/Varnel_Extension/Volume/VolumeTestSupport.h"
#include "tests/platform/fskit/MountFixture.h"
#include "tests/platform/fskit/MountNamespaceCopy.h"
#include "tests/service/LocalService.h"
#include "tests/service/SampleOrganization.h"

namespace varnel::volume_test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> namesIfAny(const fs::path& folder) {
  std::error_code ignored;
  if (!fs::is_directory(folder, ignored)) return {};
  return names(folder);
}

TEST(EndToEndMount, TheSampleDriveMountsListsStreamsAndFollowsTheService) {
  StandInDrive drive;
  service::LocalService& service = drive.service;
  const fs::path mountPoint = drive.home.path() / "Studio";
  MountGuard guard{mountPoint.string()};
  int status = -1;
  const std::string output = drive.mount(mountPoint, status);
  ASSERT_EQ(status, 0) << output;

  // The mount reply waited for the bootstrap: the tree is there at once.
  EXPECT_EQ(names(mountPoint), (std::set<std::string>{"Notes", "Projects", "Welcome.txt"}));
  EXPECT_EQ(names(mountPoint / "Notes"), (std::set<std::string>{"Meeting notes.md"}));
  EXPECT_EQ(contents(mountPoint / "Welcome.txt"),
            *service.model().contentVersion("ver_sample_welcome"));
  // More than one block, every byte checked.
  const fs::path frame = mountPoint / "Projects" / "Renders" / "frame-0001.raw";
  EXPECT_EQ(fs::file_size(frame), 3u * 1024 * 1024 + 123);
  EXPECT_EQ(contents(frame), *service.model().contentVersion("ver_sample_frame"));

  // A change on the service reaches the mounted folder through the feed.
  service.model().putContentVersion("ver_late", "arrived later\n");
  const StorageNode late = service.model().driveTree().addFile(drive.sample.driveId, std::nullopt,
                                                               "Late.txt", "ver_late", 14);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(mountPoint / "Late.txt") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(fs::exists(mountPoint / "Late.txt"));
  EXPECT_EQ(contents(mountPoint / "Late.txt"), "arrived later\n");

  // A new version of a file the kernel has cached, of the same length,
  // replaces what the kernel kept, whether the file is open or not.
  std::ifstream open(mountPoint / "Late.txt", std::ios::binary);
  ASSERT_TRUE(open.is_open());
  const std::string revised = "revised later\n";
  service.model().putContentVersion("ver_late_2", revised);
  service.model().driveTree().replaceContent(late.id, "ver_late_2",
                                             static_cast<std::int64_t>(revised.size()));
  const auto openContents = [&] {
    // Asks the kernel for fresh attributes.
    [[maybe_unused]] const auto size = fs::file_size(mountPoint / "Late.txt");
    open.clear();
    open.seekg(0);
    std::stringstream bytes;
    bytes << open.rdbuf();
    return bytes.str();
  };
  const auto revisedBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (contents(mountPoint / "Late.txt") != revised &&
         std::chrono::steady_clock::now() < revisedBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(contents(mountPoint / "Late.txt"), revised);
  while (openContents() != revised && std::chrono::steady_clock::now() < revisedBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(openContents(), revised) << "a file open before the change";
  open.close();

  EXPECT_EQ(runCommand("fusermount3 -u '" + mountPoint.string() + "'", &status), "");
  EXPECT_EQ(status, 0);
}

// Drops what the kernel keeps of a mounted file, so the next read reaches
// the daemon.
void dropPageCache(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file;
  EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  ::close(fd);
}

// The sample Drive mounted, its file of several blocks read once, so its
// block files are on disk.
class EndToEndMountedFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string output = drive.mount(mountPoint, status);
    ASSERT_EQ(status, 0) << output;
    ASSERT_EQ(contents(frame), expected);
  }

  StandInDrive drive;
  const fs::path mountPoint = drive.home.path() / "Studio";
  MountGuard guard{mountPoint.string()};
  int status = -1;
  const fs::path frame = mountPoint / "Projects" / "Renders" / "frame-0001.raw";
  const std::string expected = *drive.service.model().contentVersion("ver_sample_frame");
  const fs::path blocks = drive.container / "blocks";
};

// The host empties the block cache (as signing out does) while a Drive is
// mounted and being read: reads go on, fetching blocks again.
TEST_F(EndToEndMountedFrame, ReadsGoOnWhileTheHostDeletesTheBlocksFolder) {
  ASSERT_TRUE(fs::exists(blocks / drive.sample.driveId / "ver_sample_frame" / "0.block"));

  fs::remove_all(blocks);
  dropPageCache(frame);
  EXPECT_EQ(contents(frame), expected);
  EXPECT_TRUE(fs::exists(blocks / drive.sample.driveId / "ver_sample_frame" / "0.block"));

  // Again and again, while reads run.
  std::atomic<bool> reading{true};
  std::thread host([&] {
    while (reading) {
      std::error_code ignored;
      fs::remove_all(blocks, ignored);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (int round = 0; round < 10; ++round) {
    dropPageCache(frame);
    EXPECT_EQ(contents(frame), expected) << "round " << round;
  }
  reading = false;
  host.join();
  EXPECT_EQ(names(mountPoint), (std::set<std::string>{"Notes", "Projects", "Welcome.txt"}));
  EXPECT_EQ(runCommand("fusermount3 -u '" + mountPoint.string() + "'", &status), "");
  EXPECT_EQ(status, 0);
}

// Warm reads reach the kernel straight from the block files (spliced, the
// file held open until the reply is out): a block evicted or replaced
// between reads, or while they run, never changes the bytes a reader gets.
TEST_F(EndToEndMountedFrame, ReadsStayExactWhileBlockFilesAreEvictedAndReplaced) {
  struct stat mounted {};
  ASSERT_EQ(::stat(mountPoint.c_str(), &mounted), 0);
  testing::MountWatchdog watchdog(mountPoint.string(), mounted.st_dev, std::chrono::seconds(120));
  const fs::path version = blocks / drive.sample.driveId / "ver_sample_frame";
  constexpr std::size_t kBlock = BlockCache::kBlockSize;
  const std::size_t blockCount = (expected.size() + kBlock - 1) / kBlock;
  const auto blockBytes = [&](std::size_t index) {
    return expected.substr(index * kBlock, kBlock);
  };
  const auto replace = [&](std::size_t index) {
    // As a fetch stores a block: a new file renamed over the old one.
    BlockFiles::store(version / (std::to_string(index) + ".block"), blockBytes(index));
  };
  for (std::size_t index = 0; index < blockCount; ++index) {
    ASSERT_TRUE(fs::exists(version / (std::to_string(index) + ".block"))) << index;
  }

  // Between reads: every block evicted (fetched again), then each replaced.
  EXPECT_GT(BlockCache::evict(blocks, 1).evicted, 0u);
  dropPageCache(frame);
  EXPECT_TRUE(contents(frame) == expected) << "after eviction";
  for (std::size_t index = 0; index < blockCount; ++index) replace(index);
  dropPageCache(frame);
  EXPECT_TRUE(contents(frame) == expected) << "after replacement";

  // While reads run: the blocks are evicted and replaced over and over.
  std::atomic<bool> reading{true};
  std::thread cache([&] {
    for (std::size_t turn = 0; reading; ++turn) {
      if (turn % 3 == 0) {
        BlockCache::evict(blocks, 1);
      } else {
        try {
          replace(turn % blockCount);
        } catch (const std::exception&) {
          // The folder may be gone for a moment after an eviction.
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int round = 0; round < 20; ++round) {
    dropPageCache(frame);
    EXPECT_TRUE(contents(frame) == expected) << "round " << round;
  }
  reading = false;
  cache.join();
  EXPECT_EQ(runCommand("fusermount3 -u '" + mountPoint.string() + "'", &status), "");
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(watchdog.fired());
}

// One daemon per Drive: a second mount of the same descriptor, at another
// mount point or stacked on the first, fails with the text the host looks
// for and leaves the first daemon's staging files alone.
TEST(EndToEndMount, ASecondMountOfTheSameDriveIsRefusedAndChangesNothing) {
  StandInDrive drive;
  const fs::path first = drive.home.path() / "Studio";
  const fs::path second = drive.home.path() / "Studio again";
  MountGuard firstGuard{first.string()};
  MountGuard secondGuard{second.string()};
  int status = -1;
  std::string output = drive.mount(first, status);
  ASSERT_EQ(status, 0) << output;

  // A file being written through the first mount, and a staging file the
  // first daemon has just made but not yet recorded (its start-up cleanup
  // would take either for an orphan of a daemon that died).
  const fs::path written = first / "Draft.txt";
  std::ofstream open(written, std::ios::binary);
  ASSERT_TRUE(open.is_open());
  open << "first half ";
  open.flush();
  const fs::path staging = drive.container / "staging" / drive.sample.driveId;
  const fs::path unrecorded = staging / "5E3F0C4A-1111-4222-8333-944455556666.sparse";
  std::ofstream(unrecorded) << "being made";
  // The create has the first daemon make new files' staging files ahead;
  // they are all there before the folder is compared.
  const std::size_t settled = 2 + StagingFileSupply::kCapacity;
  const auto madeBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (namesIfAny(staging).size() < settled && std::chrono::steady_clock::now() < madeBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::set<std::string> before = namesIfAny(staging);
  ASSERT_EQ(before.size(), settled);

  // Another folder: the Drive's lock refuses it, naming the daemon that
  // holds it. The first's own folder: something is mounted on it, in the
  // system mount tool's words, which the host shows as a Drive another
  // copy of the app mounted.
  const pid_t daemon = daemonServing(first);
  ASSERT_GT(daemon, 0);
  struct Case {
    fs::path target;
    std::vector<std::string> said;
    std::string notSaid;
  };
  const Case cases[] = {
      {second,
       {"the Drive is still served by an earlier mount",
        "process " + std::to_string(daemon) + " (mount.twstorage)"},
       "Final mount step"},
      {first, {"Final mount step ended with error", "File exists"}, "still served"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.string());
    output = drive.mount(c.target, status);
    EXPECT_EQ(status, EEXIST) << output;
    for (const std::string& words : c.said) {
      EXPECT_NE(output.find(words), std::string::npos) << output;
    }
    EXPECT_EQ(output.find(c.notSaid), std::string::npos) << output;
    EXPECT_EQ(namesIfAny(staging), before);
  }
  EXPECT_TRUE(fs::is_empty(second)) << "nothing is mounted there";

  open << "second half";
  open.close();
  EXPECT_EQ(contents(written), "first half second half");
  EXPECT_EQ(contents(unrecorded), "being made");
  EXPECT_EQ(runCommand("fusermount3 -u '" + first.string() + "'", &status), "");
  EXPECT_EQ(status, 0);
}

// The staging files a daemon made ahead of creates are referenced by
// nothing: a clean unmount removes them, and those of a killed daemon go at
// the next mount.
TEST(EndToEndMount, StagingFilesMadeAheadOfCreatesDoNotOutliveTheirDaemon) {
  StandInDrive drive;
  const fs::path mountPoint = drive.home.path() / "Studio";
  const fs::path staging = drive.container / "staging" / drive.sample.driveId;
  MountGuard guard{mountPoint.string()};
  const auto daemonGone = [&] { return processesUnder(drive.home.path()).empty(); };
  const auto suppliedAfter = [&](const std::string& created) {
    std::ofstream(mountPoint / created) << "";
    // The first create makes its own file and has the rest made ahead.
    EXPECT_TRUE(testing::eventually([&] {
      return namesIfAny(staging).size() >= StagingFileSupply::kCapacity;
    })) << namesIfAny(staging).size();
    return namesIfAny(staging);
  };
  int status = -1;

  std::string output = drive.mount(mountPoint, status);
  ASSERT_EQ(status, 0) << output;
  std::set<std::string> made = suppliedAfter("First.txt");
  EXPECT_EQ(runCommand("fusermount3 -u '" + mountPoint.string() + "'", &status), "");
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(testing::eventually(daemonGone));
  // At most the new file's own (its upload may have sent and removed it).
  EXPECT_LE(namesIfAny(staging).size(), 1u) << made.size();

  output = drive.mount(mountPoint, status);
  ASSERT_EQ(status, 0) << output;
  made = suppliedAfter("Second.txt");
  for (const pid_t pid : processesUnder(drive.home.path())) ::kill(pid, SIGKILL);
  ASSERT_TRUE(testing::eventually(daemonGone));
  unmountFuse(mountPoint.string(), true);
  ASSERT_GE(namesIfAny(staging).size(), StagingFileSupply::kCapacity) << "left by the kill";

  output = drive.mount(mountPoint, status);
  ASSERT_EQ(status, 0) << output;
  // The mount's start-up took the unreferenced ones; the two new files and
  // at most their staging files are left.
  EXPECT_LE(namesIfAny(staging).size(), 2u);
  EXPECT_TRUE(fs::exists(mountPoint / "First.txt"));
  EXPECT_TRUE(fs::exists(mountPoint / "Second.txt"));
  EXPECT_EQ(runCommand("fusermount3 -u '" + mountPoint.string() + "'", &status), "");
  EXPECT_EQ(status, 0);
}

// A copy of the mount in another mount namespace (a container started while
// the Drive was on) keeps neither the daemon nor the Drive's lock: once the
// Drive's folder is unmounted here the daemon ends, the copy answers
// ENOTCONN, and the Drive mounts again at once. A file written through the
// copy and fsynced before stays queued in the replica while nothing is
// mounted (the service refuses uploads until then) and reaches the service
// after the next mount.
TEST(EndToEndMount, ACopyInAnotherMountNamespaceKeepsNeitherTheDaemonNorTheDrive) {
  StandInDrive drive;
  const fs::path mountPoint = drive.home.path() / "Studio";
  MountGuard guard{mountPoint.string()};
  int status = -1;
  std::string output = drive.mount(mountPoint, status);
  ASSERT_EQ(status, 0) << output;
  const pid_t daemon = daemonServing(mountPoint);
  ASSERT_GT(daemon, 0);
  const testing::MountNamespaceCopy copy;
  ASSERT_TRUE(copy.ready()) << "no namespace could be made";

  drive.service.faults().failNext(
      1'000'000, 503, "", "/api/organizations/" + drive.sample.organizationId + "/storage/uploads");
  const std::string kept = "written through the copy\n";
  const int fd = ::open(copy.inside(mountPoint / "Kept.txt").c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::write(fd, kept.data(), kept.size()), static_cast<ssize_t>(kept.size()));
  EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
  EXPECT_EQ(::close(fd), 0) << std::strerror(errno);

  const auto unmounted = std::chrono::steady_clock::now();
  EXPECT_EQ(runCommand("fusermount3 -u '" + mountPoint.string() + "'", &status), "");
  ASSERT_EQ(status, 0);
  // Gone, or a zombie nobody reaped yet: either way it serves nothing.
  const auto serving = [&] {
    const std::string stat = contents("/proc/" + std::to_string(daemon) + "/stat");
    const std::size_t end = stat.rfind(") ");
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
  };
  ASSERT_TRUE(waitFor([&] { return !serving(); }, std::chrono::seconds(60)))
      << "the daemon serves the copy on";
  std::printf("from fusermount3 -u to the daemon's exit: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - unmounted)
                                         .count()));
  EXPECT_TRUE(waitFor([&] { return copy.statInside(mountPoint) == ENOTCONN; }))
      << std::strerror(copy.statInside(mountPoint));
  {
    ReplicaStore replica(drive.container / "replica.sqlite");
    EXPECT_GE(ReplicaStoreTestAccess(replica).queryInt("SELECT COUNT(*) FROM pending_operation"),
              1);
  }
  const auto onService = [&] {
    const std::optional<StorageNode> node =
        serviceNode(drive.service.model().driveTree(), drive.sample.driveId, {"Kept.txt"});
    return node && node->contentVersionId &&
           drive.service.model().contentVersion(*node->contentVersionId) == kept;
  };
  EXPECT_FALSE(onService());

  drive.service.faults().reset();
  output = drive.mount(mountPoint, status);
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(contents(mountPoint / "Kept.txt"), kept);
  EXPECT_TRUE(waitFor(onService, std::chrono::seconds(120)));
  EXPECT_EQ(runCommand("fusermount3 -u '" + mountPoint.string() + "'", &status), "");
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace varnel::volume_test
