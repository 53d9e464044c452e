#include "Varnel/Model/MountLiveness.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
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

}  // namespace

std::vector<std::string> disconnectedMountPoints(const std::vector<std::string>& mountPoints,
                                                 std::chrono::milliseconds wait) {
  auto probes = std::make_shared<Probes>();
  for (const std::string& point : mountPoints) {
    std::thread([probes, point] {
      struct stat status {};
      const bool gone = ::stat(point.c_str(), &status) != 0 && errno == ENOTCONN;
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
