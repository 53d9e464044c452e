/*
 * Keeps every hook in one process-wide map under a mutex, and keeps armed_ in step with whether
 * that map is empty. process() looks a name up and runs its hook.
 */
#include "Shared/Support/SyncPoint.h"

#include <map>
#include <memory>

#include "Shared/Base/Mutex.h"

namespace varnel {
namespace {

struct Registry {
  Mutex mu;
  std::map<std::string, std::shared_ptr<std::function<void()>>, std::less<>> hooks GUARDED_BY(mu);
};

Registry& registry() {
  // The registry is allocated and never freed, so it outlives every static destructor that might
  // still reach a point.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

SyncPoint& SyncPoint::instance() {
  static SyncPoint point;
  return point;
}

void SyncPoint::setCallback(const std::string& name, std::function<void()> hook) {
  Registry& r = registry();
  MutexLock lock(r.mu);
  // Hooks are held by shared_ptr, so a hook replaced or cleared while process() is running it
  // stays alive until that call returns.
  r.hooks[name] = std::make_shared<std::function<void()>>(std::move(hook));
  // Relaxed stores are enough: armed_ is only a hint, and the registry lock orders the map itself.
  armed_.store(true, std::memory_order_relaxed);
}

void SyncPoint::clearCallback(const std::string& name) {
  Registry& r = registry();
  MutexLock lock(r.mu);
  r.hooks.erase(name);
  armed_.store(!r.hooks.empty(), std::memory_order_relaxed);
}

void SyncPoint::clearAll() {
  Registry& r = registry();
  MutexLock lock(r.mu);
  r.hooks.clear();
  armed_.store(false, std::memory_order_relaxed);
}

void SyncPoint::process(std::string_view name) {
  std::shared_ptr<std::function<void()>> hook;
  {
    Registry& r = registry();
    MutexLock lock(r.mu);
    auto it = r.hooks.find(name);
    if (it == r.hooks.end()) return;
    hook = it->second;
  }
  // Outside the registry lock: a hook may block until the test releases it.
  (*hook)();
}

}  // namespace varnel
