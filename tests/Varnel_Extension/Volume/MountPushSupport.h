#pragma once

// What the tests of changes pushed through a real mount share: polling with
// a limit, the service's node at a path, the sample Drive mounted, and the
// daemon serving a mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/Shared/Base/Eventually.h"
#include "tests/Varnel_Extension/Volume/StandInDrive.h"

namespace varnel::volume_test {

inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
  return varnel::testing::eventually(done, limit, std::chrono::milliseconds(50));
}

// How long a soak keeps its workload going beyond its fixed amount of work:
// VARNEL_SOAK_SECONDS (whole seconds) for a long run by hand, nothing by
// default. A value that is none fails the test.
inline std::chrono::seconds soakDuration() {
  const char* text = std::getenv("VARNEL_SOAK_SECONDS");
  if (text == nullptr || *text == '\0') return std::chrono::seconds(0);
  char* end = nullptr;
  const long long seconds = std::strtoll(text, &end, 10);
  if (*end != '\0' || seconds < 0) {
    ADD_FAILURE() << "VARNEL_SOAK_SECONDS=\"" << text << "\" is not a whole number of seconds";
    return std::chrono::seconds(0);
  }
  return std::chrono::seconds(seconds);
}

// The live node at `path` (names from the Drive's root) on the service.
inline std::optional<StorageNode> serviceNode(service::DriveTree& tree, const std::string& driveId,
                                              const std::vector<std::string>& path) {
  std::optional<std::string> parent;
  std::optional<StorageNode> found;
  for (const std::string& name : path) {
    found.reset();
    for (const StorageNode& n : tree.nodes(driveId)) {
      if (!n.deleted && n.parentId == parent && n.name == name) found = n;
    }
    if (!found) return std::nullopt;
    parent = found->id;
  }
  return found;
}

// `bytes` with `edit` written over them at `offset`.
inline std::string applied(std::string bytes, std::size_t offset, const std::string& edit) {
  if (bytes.size() < offset + edit.size()) bytes.resize(offset + edit.size());
  bytes.replace(offset, edit.size(), edit);
  return bytes;
}

// The rest of what `fd` reads, appended to `bytes`; false when a read failed.
inline bool readToEnd(int fd, std::string& bytes) {
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    bytes.append(buffer, static_cast<std::size_t>(n));
  return n == 0;
}

// An edit as an editor makes it, on one read-write handle: the whole file
// read into `read`, `edit` written at `offset`, synced and closed. True
// when every step succeeded: the edit is acknowledged.
inline bool readModifyWrite(const fs::path& file, std::size_t offset, const std::string& edit,
                            std::string& read) {
  read.clear();
  const int fd = ::open(file.c_str(), O_RDWR);
  if (fd < 0) return false;
  const bool done = readToEnd(fd, read) &&
                    ::pwrite(fd, edit.data(), edit.size(), static_cast<off_t>(offset)) ==
                        static_cast<ssize_t>(edit.size()) &&
                    ::fsync(fd) == 0;
  return ::close(fd) == 0 && done;
}

// The sample Drive mounted by the real mount helper against the stand-in, on
// the GoogleTest fixture `Base`; no mount is left behind.
template <typename Base = ::testing::Test>
class MountedDrive : public Base {
 protected:
  void SetUp() override {
    int status = -1;
    const std::string output = drive.mount(mountPoint, status);
    ASSERT_EQ(status, 0) << output;
  }

  service::DriveTree& tree() { return drive.service.model().driveTree(); }
  const std::string& driveId() const { return drive.sample.driveId; }

  StandInDrive drive;
  const fs::path mountPoint = drive.home.path() / "Studio";
  MountGuard guard{mountPoint.string()};
};

// The daemon serving `mountPoint`, found by its command line.
inline pid_t daemonServing(const fs::path& mountPoint) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = contents(entry.path() / "cmdline");
    if (cmdline.find("mount.twstorage") != std::string::npos &&
        cmdline.find(mountPoint.string()) != std::string::npos) {
      return static_cast<pid_t>(std::stol(pid));
    }
  }
  return -1;
}

}  // namespace varnel::volume_test
