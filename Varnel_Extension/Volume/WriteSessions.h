#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "Shared/Base/Mutex.h"
#include "Shared/Base/ThreadAnnotations.h"
#include "Varnel_Extension/Volume/StagedWriteSession.h"

namespace varnel {

class ReplicaStore;

// The open write sessions of a volume, one per node being written: a run
// of writes reuses its session (the staging file open, the checks done)
// for as long as the replica has not changed since the session was made.
//
// Thread-safe: `mu_` guards the map; a session is closed outside it, by the
// last write that still holds it.
class WriteSessions {
 public:
  WriteSessions() = default;
  WriteSessions(const WriteSessions&) = delete;
  WriteSessions& operator=(const WriteSessions&) = delete;

  // The node's session when `store` is unchanged since it was made; a stale
  // one is ended.
  std::shared_ptr<StagedWriteSession> current(const std::string& nodeId, ReplicaStore& store)
      EXCLUDES(mu_);
  // Makes `session` the node's, in place of any other.
  void add(const std::string& nodeId, std::shared_ptr<StagedWriteSession> session) EXCLUDES(mu_);
  // Ends the node's session (only `only`, when given): the next write reads
  // the replica and opens the staging file again.
  void end(const std::string& nodeId, const StagedWriteSession* only = nullptr) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<StagedWriteSession>> sessions_ GUARDED_BY(mu_);
};

}  // namespace varnel
