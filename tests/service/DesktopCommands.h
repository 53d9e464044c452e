#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Base/Mutex.h"
#include "tests/service/DriveTree.h"

namespace varnel::service {

// The desktop command endpoint's semantics over a DriveTree: each command
// envelope is checked against the Drive's access, the storage quota and the
// node's current state, applied to the tree (which feeds the change feed),
// and answered with the node it produced. A command whose idempotency key
// was already applied is answered exactly as the first time and changes
// nothing; refusals are not remembered, so a command refused for the quota
// or for access goes through under the same key once that changes.
//
// Conflicts (409), by kind: a create whose parent is not a live folder of
// the Drive, or whose name a live sibling already has (compared without
// regard to ASCII case); a rename, move, trash or restore of a node the
// Drive does not hold, or whose base metadata version is not the node's
// current one; a rename, move or restore onto a name a live sibling has; a
// move under a non-folder or into the node itself; a restore of a node that
// is not trashed.
//
// Thread-safe: commands apply one at a time.
class DesktopCommands {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    // How long to wait before answering (see holdAfterApply).
    std::chrono::milliseconds hold{0};
  };

  explicit DesktopCommands(DriveTree& tree) : tree_(tree) {}

  // Handles one POST of `organizationId`'s command endpoint.
  Answer handle(const std::string& organizationId, const std::string& body);

  // While on, creates and replacements of file content answer 402.
  void setQuotaExceeded(bool exceeded);
  bool quotaExceeded() const;
  // The envelopes applied so far (not replays), in order.
  std::vector<nlohmann::json> applied() const;
  // How many times a key was applied (0 or 1) and answered in all.
  int appliedCount(const std::string& idempotencyKey) const;
  int answeredCount(const std::string& idempotencyKey) const;
  // The next `count` commands applied wait `hold` before their answer goes
  // out: a client can die between the service's change and its reply.
  void holdAfterApply(int count, std::chrono::milliseconds hold);
  // Whether a live node other than `except` under the parent has the name,
  // compared without regard to ASCII case.
  bool nameTaken(const std::string& driveId, const std::optional<std::string>& parentId,
                 const std::string& name, const std::string& except) const;

 private:
  Answer apply(const std::string& organizationId, const nlohmann::json& envelope);
  Answer applyKind(const std::string& kind, const std::string& driveId, const std::string& nodeId,
                   const std::optional<std::int64_t>& baseVersion, const nlohmann::json& payload)
      REQUIRES(mu_);

  DriveTree& tree_;
  mutable Mutex mu_;
  bool quotaExceeded_ GUARDED_BY(mu_) = false;
  std::map<std::string, Answer> answers_ GUARDED_BY(mu_);
  std::map<std::string, int> answered_ GUARDED_BY(mu_);
  std::vector<nlohmann::json> applied_ GUARDED_BY(mu_);
  int holdsLeft_ GUARDED_BY(mu_) = 0;
  std::chrono::milliseconds hold_ GUARDED_BY(mu_){0};
};

}  // namespace varnel::service
