#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "Shared/Base/Mutex.h"
#include "Shared/Records/ReplacementOverlay.h"
#include "Varnel_Extension/Volume/StagingFileHandle.h"

namespace varnel {

class ReplicaStore;

// What the writes to one node's staged copy keep between requests: the
// staging file open for writing and what the replica said of the copy
// (its overlay, or that it is a whole copy) when the session was made. It
// is current while the replica is unchanged since then (its change stamp),
// so a write of an unchanged replica needs no replica read and no open: a
// change by anyone (a fork, a commit, a revocation, a size change, another
// process) makes the next write build a new session.
//
// Thread-safe; the volume shares one session among the writes of a node.
class StagedWriteSession {
 public:
  // Rows this connection has changed, and the database's data version
  // (moved by commits of other connections).
  using Stamp = std::pair<std::int64_t, std::int64_t>;

  // The replica's current stamp. Takes the store's lock.
  static Stamp stampOf(ReplicaStore& store);

  // Opens `path` for writing; throws the open's PosixError. `staged` is the
  // node's latest upload as read at `stamp`.
  StagedWriteSession(const std::string& path, const std::optional<StagedUpload>& staged,
                     Stamp stamp);

  const StagingFileHandle& file() const { return file_; }
  const std::string& path() const { return path_; }

  // Whether the replica still has the stamp the session knows.
  bool isCurrent(ReplicaStore& store) const;

  struct View {
    bool whole = false;                         // the staged copy is the file's whole content
    std::optional<ReplacementOverlay> overlay;  // the copy's overlay, when known
  };
  View view() const;

  // Runs `change` (a replica write of this node's overlay) under the
  // store's lock and, when nothing else changed the replica since the
  // session's stamp, applies `local` to the kept overlay and takes the new
  // stamp, so the session stays current after the write's own change.
  void recordChange(ReplicaStore& store, const std::function<void()>& change,
                    const std::function<void(ReplacementOverlay&)>& local);

 private:
  const std::string path_;
  const StagingFileHandle file_;
  mutable Mutex mu_;
  View view_ GUARDED_BY(mu_);
  Stamp stamp_ GUARDED_BY(mu_);
};

}  // namespace varnel
