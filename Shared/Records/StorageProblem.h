#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "Shared/Base/Date.h"
#include "Shared/Records/PendingOperation.h"

namespace varnel {

// One queued local change that needs the user's attention: paused because the
// account's storage is full, or failed and not being worked on right now.
// Identified by `id`; equal when every field is.
struct StorageProblem {
  // Why it needs attention; a problem takes the first that applies.
  enum class Cause { storageFull, noWriteAccess, offline, temporary };

  std::string id;  // the pending operation
  std::string driveId;
  std::string name;  // "Removed item" when the node is gone
  PendingOperationKind kind = PendingOperationKind::createFile;
  std::int64_t attemptCount = 0;
  std::string message;  // empty when the operation has no error text
  Date nextAttemptAt;
  Cause cause = Cause::temporary;

  bool operator==(const StorageProblem&) const = default;
  std::size_t hashValue() const;
};

}  // namespace varnel

template <>
struct std::hash<varnel::StorageProblem> {
  std::size_t operator()(const varnel::StorageProblem& p) const noexcept { return p.hashValue(); }
};
