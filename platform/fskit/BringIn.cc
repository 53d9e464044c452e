#include "platform/fskit/BringIn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <utility>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileDescriptor.h"
#include "Shared/Base/Logger.h"
#include "Shared/Support/SyncPoint.h"
#include "platform/fskit/MountServer.h"

namespace varnel {

namespace {

// A program that keeps writing beneath, closing the file between writes,
// never lets a pass come out empty: after this many, what is still there
// waits for a later look.
constexpr int kMostPasses = 16;

}  // namespace

BringIn::BringIn(BareMountPoint& bare, std::string mountPoint, IncomingNames names,
                 EntryMover::Policy policy)
    : bare_(bare),
      mountPoint_(std::move(mountPoint)),
      names_(std::move(names)),
      policy_(std::move(policy)) {}

BringIn::Result BringIn::run(int volumeRoot) {
  Result result;
  EntryMover mover(bare_, volumeRoot, names_, serial_, policy_);
  for (int pass = 0; pass < kMostPasses; ++pass) {
    result.waiting.clear();
    bool broughtAny = false;
    for (const std::string& name : bare_.names()) {
      switch (mover.move(name)) {
        case EntryMover::Outcome::broughtIn:
          ++result.broughtIn;
          broughtAny = true;
          break;
        case EntryMover::Outcome::waiting:
          TEST_SYNC_POINT("BringIn::Waiting");
          result.waiting.push_back(name);
          break;
        case EntryMover::Outcome::putBack:
          // What it held is in sight again, for the next pass.
          broughtAny = true;
          break;
        case EntryMover::Outcome::gone: break;
      }
    }
    if (!broughtAny) return result;
  }
  result.waiting = bare_.names();
  return result;
}

void BringIn::bringInWhenClosed(pid_t daemon, dev_t mountDevice) {
  using namespace std::chrono_literals;
  constexpr auto kLook = 250ms;
  constexpr auto kFirstRetry = 1s;
  constexpr auto kLatestRetry = 30s;
  std::chrono::milliseconds pause = kLook;
  for (;;) {
    std::this_thread::sleep_for(pause);
    if (::kill(daemon, 0) != 0 && errno == ESRCH) return;
    // Opened for each look only: a descriptor of the mount kept meanwhile
    // would make the user's unmount fail as busy.
    const FileDescriptor root(::open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (root.get() < 0 || ::fstat(root.get(), &status) != 0 || status.st_dev != mountDevice) {
      return;
    }
    try {
      const Result result = run(root.get());
      if (result.broughtIn > 0) {
        MountServer::logger().notice(
            "mount_helper_brought_in",
            {LogField::num("count", static_cast<std::int64_t>(result.broughtIn))});
      }
      if (result.waiting.empty()) return;
      pause = kLook;
    } catch (...) {
      MountServer::logger().error("mount_helper_bring_in_failed",
                                  {LogField::num("errno", errnoFor(std::current_exception()))});
      pause = std::clamp<std::chrono::milliseconds>(pause * 2, kFirstRetry, kLatestRetry);
    }
  }
}

}  // namespace varnel
