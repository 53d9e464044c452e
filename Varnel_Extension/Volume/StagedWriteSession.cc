#include "Varnel_Extension/Volume/StagedWriteSession.h"

#include "Shared/Replica/ReplicaStore.h"

namespace varnel {

StagedWriteSession::Stamp StagedWriteSession::stampOf(ReplicaStore& store) {
  return store.connection().changeStamp();
}

StagedWriteSession::StagedWriteSession(const std::string& path,
                                       const std::optional<StagedUpload>& staged, Stamp stamp)
    : path_(path), file_(path, StagingFileHandle::Mode::write), stamp_(stamp) {
  // When the latest upload is no longer the file being written (a fork came
  // between), nothing is known of it: every write records its changes.
  const bool known = staged && staged->path == path;
  view_.whole = known && !staged->overlay;
  if (known && staged->overlay) view_.overlay = staged->overlay;
}

bool StagedWriteSession::isCurrent(ReplicaStore& store) const {
  const Stamp now = stampOf(store);
  MutexLock lock(mu_);
  return now == stamp_;
}

StagedWriteSession::View StagedWriteSession::view() const {
  MutexLock lock(mu_);
  return view_;
}

void StagedWriteSession::recordChange(ReplicaStore& store, const std::function<void()>& change,
                                      const std::function<void(ReplacementOverlay&)>& local) {
  // No other thread of this connection changes the replica between the two
  // stamps, so a difference of exactly this change is ours.
  const auto [before, after] = store.connection().stampedChange(change);
  MutexLock lock(mu_);
  if (before != stamp_) return;
  if (view_.overlay) local(*view_.overlay);
  stamp_ = after;
}

}  // namespace varnel
