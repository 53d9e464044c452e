#include "Varnel/Model/MountLiveness.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "Shared/Base/Mutex.h"

namespace varnel {
namespace {

// Shared with the probes, which may outlive the call.
struct Probes {
  Mutex mu;
  CondVar answered;
  std::map<std::string, bool> disconnected GUARDED_BY(mu);
};

// The folders whose probe has not returned yet, in this process. The host
// probes on every two-second pass: a hung daemon would otherwise gather one
// stuck thread per pass.
struct Unanswered {
  Mutex mu;
  std::set<std::string> points GUARDED_BY(mu);
};

Unanswered& unanswered() {
  static Unanswered* const registry = new Unanswered;  // outlives detached probes
  return *registry;
}

}  // namespace

std::vector<std::string> disconnectedMountPoints(const std::vector<std::string>& mountPoints,
                                                 std::chrono::milliseconds wait) {
  auto probes = std::make_shared<Probes>();
  for (const std::string& point : mountPoints) {
    {
      Unanswered& registry = unanswered();
      MutexLock lock(registry.mu);
      // Still waiting for an earlier probe: alive, only slow.
      if (!registry.points.insert(point).second) {
        MutexLock answered(probes->mu);
        probes->disconnected[point] = false;
        continue;
      }
    }
    std::thread([probes, point] {
      struct stat status {};
      const bool gone = ::stat(point.c_str(), &status) != 0 && errno == ENOTCONN;
      {
        Unanswered& registry = unanswered();
        MutexLock lock(registry.mu);
        registry.points.erase(point);
      }
      MutexLock lock(probes->mu);
      probes->disconnected[point] = gone;
      probes->answered.notifyAll();
    }).detach();
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<std::string> found;
  MutexLock lock(probes->mu);
  while (probes->disconnected.size() < mountPoints.size() &&
         std::chrono::steady_clock::now() < deadline) {
    probes->answered.waitUntil(probes->mu, deadline);
  }
  for (const std::string& point : mountPoints) {
    const auto it = probes->disconnected.find(point);
    if (it != probes->disconnected.end() && it->second) found.push_back(point);
  }
  return found;
}

}  // namespace varnel
