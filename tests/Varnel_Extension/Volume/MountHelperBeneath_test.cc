// What lies beneath a Drive's folder, brought in by the mount helper
// program with the real extension against the stand-in: it comes in whole
// or not at all, whatever ends the Drive's daemon meanwhile, and what can
// never come in keeps the Drive from starting at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Support/IncomingNames.h"
#include "tests/Varnel_Extension/Volume/MountHelperLocalFiles.h"
#include "tests/Varnel_Extension/Volume/StepWatchdog.h"

extern char** environ;

namespace varnel::volume_test {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kBigSize = std::int64_t{300} << 20;

// Byte `offset` of the big file: a misplaced byte shows.
char patternByte(std::int64_t offset) {
  return static_cast<char>((offset * 31 + offset / 4096) & 0xff);
}

void writeBigFile(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  std::string chunk(1 << 20, '\0');
  for (std::int64_t at = 0; at < kBigSize; at += static_cast<std::int64_t>(chunk.size())) {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      chunk[i] = patternByte(at + static_cast<std::int64_t>(i));
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
}

bool holdsBigFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string chunk(1 << 20, '\0');
  std::int64_t at = 0;
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      if (chunk[static_cast<std::size_t>(i)] != patternByte(at + i)) return false;
    }
    at += in.gcount();
  }
  return at == kBigSize;
}

pid_t parentOf(pid_t pid) {
  const std::string stat = contents("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(") ");
  if (end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end + 2));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

bool listedAsMounted(const fs::path& mountPoint) {
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    if (line.find(" " + mountPoint.string() + " ") != std::string::npos) return true;
  }
  return false;
}

class MountHelperBeneath : public MountHelperLocalFiles {
 protected:
  // The helper started in the background, its standard error to a file.
  pid_t startHelper(const fs::path& descriptor) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {VARNEL_MOUNT_HELPER, descriptor.string(),
                                     mountPoint_.string()};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::setenv("VARNEL_BUNDLE_INFO", info_.c_str(), 1);
    pid_t pid = 0;
    const int started = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::unsetenv("VARNEL_BUNDLE_INFO");
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(started, 0) << std::strerror(started);
    return started == 0 ? pid : 0;
  }

  fs::path errorFile() const { return home_.path() / "helper-errors"; }

  // The names in the Drive's staging folder.
  std::set<std::string> staged() const {
    std::set<std::string> found;
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator(container_ / "staging" / sample_.driveId, error)) {
      found.insert(entry.path().filename().string());
    }
    return found;
  }

  // The largest file in the Drive's staging folder but those `before`: how
  // far a copy into the Drive has come.
  std::int64_t largestStaged(const std::set<std::string>& before) const {
    std::int64_t largest = 0;
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator(container_ / "staging" / sample_.driveId, error)) {
      if (before.contains(entry.path().filename().string())) continue;
      std::error_code sizeError;
      const auto size = static_cast<std::int64_t>(entry.file_size(sizeError));
      if (!sizeError) largest = std::max(largest, size);
    }
    return largest;
  }
};

// The Drive's daemon killed (SIGKILL) or ended (SIGTERM, as at a logout)
// while the helper copies a file of 300 MiB from beneath the Drive's
// folder: nothing hangs (the helper returns with the failure, the folder
// answers within seconds), the file stays whole beneath, and nothing of the
// cut-off copy ever reaches the service. The next mount brings it in whole.
TEST_F(MountHelperBeneath, ADaemonKilledOrEndedDuringABringInLeavesNoCutOffCopy) {
  startService();
  saveSignIn();
  const fs::path descriptor = writeDescriptor("Studio");
  writeBigFile(mountPoint_ / "big.bin");
  ASSERT_EQ(::chmod(mountPoint_.c_str(), 0500), 0);

  struct Case {
    const char* how;
    int signal;
  };
  const Case cases[] = {{"killed", SIGKILL}, {"ended", SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const std::set<std::string> before = staged();
    const pid_t helper = startHelper(descriptor);
    ASSERT_NE(helper, 0);
    // Until the copy is well under way.
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (largestStaged(before) < (32 << 20) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_LT(largestStaged(before), kBigSize) << "the copy was whole before the daemon ended";
    ASSERT_GE(largestStaged(before), 32 << 20) << contents(errorFile());
    pid_t daemon = 0;
    for (const pid_t pid : processesUnder(home_.path())) {
      if (parentOf(pid) == helper) daemon = pid;
    }
    ASSERT_NE(daemon, 0);
    // The copy under way shows nowhere in the Drive, under no name.
    for (const std::string& name : names(mountPoint_)) {
      EXPECT_FALSE(name == "big.bin" || IncomingNames::isIncoming(name)) << name;
    }
    ASSERT_EQ(::kill(daemon, c.signal), 0);

    StepWatchdog watchdog(mountPoint_, daemon, 30s);
    int status = -1;
    EXPECT_TRUE(watchdog.run("the helper's return", [&] {
      while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
      }
    })) << "the helper hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_TRUE(watchdog.run("a look at the folder", [&] {
      struct stat ignored {};
      (void)::stat(mountPoint_.c_str(), &ignored);
    })) << "the folder did not answer";
    // A dead mount is the host's to take away.
    if (listedAsMounted(mountPoint_)) ::umount2(mountPoint_.c_str(), MNT_DETACH);
    ASSERT_FALSE(listedAsMounted(mountPoint_));
    EXPECT_TRUE(holdsBigFile(mountPoint_ / "big.bin"));
    EXPECT_EQ(modeOf(mountPoint_), 0500u);
  }

  const Outcome mounted = run(descriptor, mountPoint_);
  ASSERT_EQ(mounted.status, 0) << mounted.output;
  MountGuard guard{mountPoint_.string()};
  EXPECT_EQ(fs::file_size(mountPoint_ / "big.bin"), static_cast<std::uintmax_t>(kBigSize));
  const auto onService = [&] {
    std::vector<StorageNode> files;
    for (const StorageNode& node : service_.model().driveTree().nodes(sample_.driveId)) {
      if (node.kind == StorageNodeKind::file && node.name.find("big") != std::string::npos) {
        files.push_back(node);
      }
    }
    return files;
  };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (onService().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  for (const StorageNode& node : service_.model().driveTree().nodes(sample_.driveId)) {
    EXPECT_FALSE(IncomingNames::isIncoming(node.name)) << node.name;
  }
  const std::vector<StorageNode> big = onService();
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big.front().name, "big.bin");
  EXPECT_EQ(big.front().sizeBytes, kBigSize);
  for (const auto& session : service_.model().uploads().sessions()) {
    EXPECT_EQ(session.declaredSizeBytes, kBigSize) << "an upload of a cut-off copy";
  }
  // No program but the helper makes an item under an incoming name.
  const std::string incoming = std::string(IncomingNames::kPrefix) + std::string(32, '0') + "-1";
  EXPECT_EQ(writeNewFile(mountPoint_ / incoming, "x"), EACCES);
  std::ofstream(mountPoint_ / "plain.txt") << "plain";
  EXPECT_NE(::rename((mountPoint_ / "plain.txt").c_str(), (mountPoint_ / incoming).c_str()), 0);
  EXPECT_EQ(errno, EACCES);
}

// A folder holding one entry the Drive can never take (a named pipe, or a
// symbolic link) keeps the Drive from starting, before the helper asks the
// service anything: the whole folder stays beneath, none of it on the
// service. Without that entry it comes in whole, under its own name.
TEST_F(MountHelperBeneath, AFolderComesInWholeOrNotAtAll) {
  startService();
  saveSignIn();
  const fs::path descriptor = writeDescriptor("Studio");
  const fs::path docs = mountPoint_ / "Docs";
  fs::create_directories(docs / "Old");
  for (int i = 0; i < 20; ++i) {
    std::ofstream(docs / ("page-" + std::to_string(i) + ".txt")) << "page " << i;
  }
  std::ofstream(docs / "Old" / "first.txt") << "first";
  ASSERT_EQ(::chmod(mountPoint_.c_str(), 0500), 0);

  struct Case {
    const char* what;
    fs::path entry;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a named pipe", docs / "pipe",
       [&] { ASSERT_EQ(::mkfifo((docs / "pipe").c_str(), 0600), 0); }},
      {"a symbolic link", docs / "Old" / "link",
       [&] { ASSERT_EQ(::symlink("first.txt", (docs / "Old" / "link").c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    service_.clearRequests();
    const Outcome refused = run(descriptor, mountPoint_);
    EXPECT_EQ(refused.status, EOPNOTSUPP) << refused.output;
    EXPECT_NE(refused.output.find("cannot bring " + c.entry.string() + " into the volume"),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(service_.requestCount(), 0u) << "the Drive started";
    EXPECT_FALSE(listedAsMounted(mountPoint_));
    EXPECT_EQ(processesUnder(home_.path()), std::vector<pid_t>{}) << "left running";
    EXPECT_EQ(modeOf(mountPoint_), 0500u);
    EXPECT_EQ(
        std::distance(fs::recursive_directory_iterator(docs), fs::recursive_directory_iterator()),
        23);
    fs::remove(c.entry);
  }
  for (const StorageNode& node : service_.model().driveTree().nodes(sample_.driveId)) {
    EXPECT_NE(node.name, "Docs");
  }

  const Outcome mounted = run(descriptor, mountPoint_);
  ASSERT_EQ(mounted.status, 0) << mounted.output;
  MountGuard guard{mountPoint_.string()};
  EXPECT_EQ(contents(mountPoint_ / "Docs" / "page-7.txt"), "page 7");
  EXPECT_EQ(contents(mountPoint_ / "Docs" / "Old" / "first.txt"), "first");
  EXPECT_EQ(std::distance(fs::directory_iterator(mountPoint_ / "Docs"), fs::directory_iterator()),
            21);
  for (const std::string& name : names(mountPoint_)) {
    EXPECT_EQ(name.find("conflicted copy"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace varnel::volume_test
