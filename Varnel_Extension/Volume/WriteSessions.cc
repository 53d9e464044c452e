#include "Varnel_Extension/Volume/WriteSessions.h"

#include <utility>

namespace varnel {

std::shared_ptr<StagedWriteSession> WriteSessions::current(const std::string& nodeId,
                                                           ReplicaStore& store) {
  std::shared_ptr<StagedWriteSession> session;
  {
    MutexLock lock(mu_);
    auto found = sessions_.find(nodeId);
    if (found == sessions_.end()) return nullptr;
    session = found->second;
  }
  // Asked outside the lock: it reads the replica.
  if (session->isCurrent(store)) return session;
  end(nodeId, session.get());
  return nullptr;
}

void WriteSessions::add(const std::string& nodeId, std::shared_ptr<StagedWriteSession> session) {
  MutexLock lock(mu_);
  sessions_[nodeId] = std::move(session);
}

void WriteSessions::end(const std::string& nodeId, const StagedWriteSession* only) {
  std::shared_ptr<StagedWriteSession> ended;
  MutexLock lock(mu_);
  auto found = sessions_.find(nodeId);
  if (found == sessions_.end()) return;
  if (only != nullptr && found->second.get() != only) return;
  // Closed once the lock is released (`ended` goes after `lock`), or by the
  // last write that still uses it.
  ended = std::move(found->second);
  sessions_.erase(found);
}

}  // namespace varnel
