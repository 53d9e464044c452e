// No acknowledged byte is lost: a writer writes through the mount while the
// process that serves the mount is killed (SIGKILL) at a random point; once
// the Drive is mounted again, every write that returned success reads back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>

#include "tests/Shared/Base/TestSeed.h"
#include "tests/Varnel_Extension/Volume/VolumeIOFixture.h"

namespace varnel::volume_io_testing {
namespace {

constexpr std::int64_t kRemoteSize = 1 << 20;
constexpr std::int64_t kChunk = 32 * 1024;
constexpr int kRounds = 3;
constexpr int kMaxWrites = 600;

std::string chunkBytes(int round, int seq) {
  std::string bytes(static_cast<std::size_t>(kChunk), '\0');
  std::mt19937 gen(static_cast<unsigned>(round * 100003 + seq));
  for (char& c : bytes) c = static_cast<char>('a' + gen() % 26);
  return bytes;
}

std::shared_ptr<TarnWorksVolume> volumeWithRemoteFile() {
  auto cache = std::make_shared<VersionBytesCache>();
  cache->add("ver_nod_remote", versionBytes("ver_nod_remote", kRemoteSize));
  auto volume = makeVolume(cache);
  ReplicaStore& store = TarnWorksVolumeTestAccess(*volume).store();
  if (!store.nodes().node("nod_remote")) {
    seedCommittedNode(store, "nod_remote", "remote.bin", std::nullopt, kRemoteSize);
  }
  return volume;
}

// The child that serves the mount until it is killed.
[[noreturn]] void serveMount(const std::filesystem::path& mountPoint,
                             const std::filesystem::path& ready) {
  try {
    auto volume = volumeWithRemoteFile();
    FuseSessionOptions options;
    options.entryTimeout = 0;
    options.attrTimeout = 0;
    InProcessMount mount(volume, mountPoint.string(), options);
    // Renamed into place, so the parent never reads a half-written report.
    writeWhole(ready.string() + ".tmp", "ready");
    std::filesystem::rename(ready.string() + ".tmp", ready);
    for (;;) ::pause();
  } catch (const std::exception& e) {
    writeWhole(ready.string() + ".tmp", std::string("failed: ") + e.what());
    std::filesystem::rename(ready.string() + ".tmp", ready);
  }
  ::_exit(1);
}

// The child that writes: appends to a file it created and fills disjoint
// slots of the remote file, logging each write only once it succeeded.
[[noreturn]] void writeUntilCut(const std::filesystem::path& mountPoint,
                                const std::filesystem::path& log, int round) {
  const int logFd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  const std::string created = (mountPoint / ("created-" + std::to_string(round) + ".bin")).string();
  const std::string remote = (mountPoint / "remote.bin").string();
  const int createdFd = ::open(created.c_str(), O_WRONLY | O_CREAT, 0644);
  if (createdFd < 0 || logFd < 0) ::_exit(0);
  const std::string line = "create " + created + "\n";
  if (::write(logFd, line.data(), line.size()) < 0) ::_exit(2);
  const int remoteFd = ::open(remote.c_str(), O_WRONLY);
  // Bounded, so the files stay small enough to read back whole.
  for (int seq = 0; seq < kMaxWrites; ++seq) {
    const bool toRemote = seq % 2 == 1 && remoteFd >= 0;
    // Remote slots are disjoint across rounds and past the source's end for
    // some of them, so no write ever overwrites an acknowledged one.
    const std::int64_t offset =
        toRemote ? ((seq / 2) * kRounds + round) * kChunk + 7 : (seq / 2) * kChunk;
    const std::string bytes = chunkBytes(round, seq);
    const ssize_t n = ::pwrite(toRemote ? remoteFd : createdFd, bytes.data(), bytes.size(), offset);
    if (n != static_cast<ssize_t>(bytes.size())) ::_exit(0);
    const std::string record = std::string(toRemote ? remote : created) + " " +
                               std::to_string(offset) + " " + std::to_string(round) + " " +
                               std::to_string(seq) + "\n";
    if (::write(logFd, record.data(), record.size()) < 0) ::_exit(2);
  }
  ::_exit(0);
}

// One of several creators that make empty files in one folder at once (their
// creates commit together), logging each name once its create returned.
[[noreturn]] void createUntilCut(const std::filesystem::path& folder,
                                 const std::filesystem::path& log, int creator) {
  const int logFd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (logFd < 0) ::_exit(2);
  for (int i = 0; i < kMaxWrites; ++i) {
    const std::string path =
        (folder / ("new-" + std::to_string(creator) + "-" + std::to_string(i))).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) ::_exit(0);
    const std::string line = path + "\n";
    if (::write(logFd, line.data(), line.size()) < 0) ::_exit(2);
    ::close(fd);
  }
  ::_exit(0);
}

std::size_t lineCount(const std::filesystem::path& path) {
  std::ifstream lines(path);
  std::string line;
  std::size_t count = 0;
  while (std::getline(lines, line)) ++count;
  return count;
}

bool waitForFile(const std::filesystem::path& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits for a child, killing it when it takes longer than `limit`.
void reap(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(VolumeIOCrashTest, AcknowledgedWritesSurviveAKilledMount) {
  ContainerHome home;
  const std::filesystem::path mountPoint = home.path() / "mnt";
  const std::filesystem::path log = home.path() / "acknowledged.log";
  std::filesystem::create_directories(mountPoint);
  // A new cut moment on every run unless a seed is given.
  std::mt19937 random(testing::testSeed(std::random_device{}()));

  // No thread and no database are open in this process until the rounds
  // are over: every child is forked from a single-threaded parent.
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::filesystem::path ready = home.path() / ("ready-" + std::to_string(round));
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) serveMount(mountPoint, ready);
    const bool served = waitForFile(ready, std::chrono::seconds(30)) && readWhole(ready) == "ready";
    if (!served) {
      ::kill(server, SIGKILL);
      reap(server, std::chrono::seconds(5));
      unmountFuse(mountPoint.string(), true);
      FAIL() << "the mount did not come up: " << readWhole(ready);
    }
    // Whether a write of this round has been acknowledged ("<path> <offset>
    // <round> <seq>" lines; "create <path>" lines are not writes).
    const auto acknowledgedThisRound = [&] {
      std::ifstream records(log);
      std::string line;
      while (std::getline(records, line)) {
        std::istringstream fields(line);
        std::string kind;
        std::int64_t offset = 0;
        int recordRound = -1;
        if (fields >> kind && kind != "create" && fields >> offset >> recordRound &&
            recordRound == round) {
          return true;
        }
      }
      return false;
    };
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) writeUntilCut(mountPoint, log, round);

    // The cut lands at a random moment after the first write of the round
    // was acknowledged, however slowly a sanitizer build starts writing.
    const auto firstWriteDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!acknowledgedThisRound() && std::chrono::steady_clock::now() < firstWriteDeadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 400));
    ::kill(server, SIGKILL);
    reap(server, std::chrono::seconds(10));
    unmountFuse(mountPoint.string(), true);
    reap(writer, std::chrono::seconds(10));
  }

  auto volume = volumeWithRemoteFile();
  MountedVolume mount(volume, mountPoint);
  std::ifstream records(log);
  std::string kind;
  int checked = 0;
  std::map<std::string, std::string> contents;
  const auto contentOf = [&](const std::string& path) -> const std::string& {
    auto found = contents.find(path);
    if (found == contents.end()) found = contents.emplace(path, readWhole(path)).first;
    return found->second;
  };
  std::set<std::int64_t> remoteOffsets;
  while (records >> kind) {
    if (kind == "create") {
      std::string path;
      records >> path;
      EXPECT_TRUE(std::filesystem::exists(path)) << path;
      continue;
    }
    std::int64_t offset = 0;
    int round = 0;
    int seq = 0;
    records >> offset >> round >> seq;
    const std::string& bytes = contentOf(kind);
    ASSERT_GE(static_cast<std::int64_t>(bytes.size()), offset + kChunk) << kind << " " << offset;
    EXPECT_EQ(bytes.substr(static_cast<std::size_t>(offset), kChunk), chunkBytes(round, seq))
        << kind << " at " << offset;
    if (kind.ends_with("remote.bin")) remoteOffsets.insert(offset);
    ++checked;
  }
  EXPECT_GT(checked, 0);
  // Source bytes that no write touched still come from the source.
  const std::string source = versionBytes("ver_nod_remote", kRemoteSize);
  const std::string& remote = contentOf((mountPoint / "remote.bin").string());
  ASSERT_GE(remote.size(), static_cast<std::size_t>(kRemoteSize));
  EXPECT_EQ(remote.substr(0, 7), source.substr(0, 7));
  std::cout << "acknowledged writes checked: " << checked << "\n";
}

// Creates that commit together are each acknowledged only once the commit
// that holds them is: eight creators make files in one folder while the
// serving process is killed; after the remount every create that returned
// is there.
TEST(VolumeIOCrashTest, AcknowledgedCreatesOfConcurrentCreatorsSurviveAKilledMount) {
  ContainerHome home;
  const std::filesystem::path mountPoint = home.path() / "mnt";
  const std::filesystem::path log = home.path() / "created.log";
  const std::filesystem::path ready = home.path() / "ready";
  std::filesystem::create_directories(mountPoint);
  // A new cut moment on every run unless a seed is given.
  std::mt19937 random(testing::testSeed(std::random_device{}()));
  constexpr int kCreators = 8;

  // Forked from a single-threaded parent, as above.
  const pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) serveMount(mountPoint, ready);
  if (!(waitForFile(ready, std::chrono::seconds(30)) && readWhole(ready) == "ready")) {
    ::kill(server, SIGKILL);
    reap(server, std::chrono::seconds(5));
    unmountFuse(mountPoint.string(), true);
    FAIL() << "the mount did not come up: " << readWhole(ready);
  }
  const std::filesystem::path folder = mountPoint / "Created";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  std::vector<pid_t> creators;
  for (int creator = 0; creator < kCreators; ++creator) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) createUntilCut(folder, log, creator);
    creators.push_back(pid);
  }
  const auto firstDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (lineCount(log) < kCreators && std::chrono::steady_clock::now() < firstDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 400));
  ::kill(server, SIGKILL);
  reap(server, std::chrono::seconds(10));
  unmountFuse(mountPoint.string(), true);
  for (pid_t pid : creators) reap(pid, std::chrono::seconds(10));

  auto volume = volumeWithRemoteFile();
  MountedVolume mount(volume, mountPoint);
  std::ifstream records(log);
  std::string path;
  std::size_t checked = 0;
  while (std::getline(records, path)) {
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    ++checked;
  }
  EXPECT_GE(checked, static_cast<std::size_t>(kCreators));
  std::cout << "acknowledged creates checked: " << checked << "\n";
}

}  // namespace
}  // namespace varnel::volume_io_testing
