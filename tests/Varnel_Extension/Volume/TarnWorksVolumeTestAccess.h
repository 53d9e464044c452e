#pragma once

// The inside of a Drive volume, for tests only: its replica, root, staging
// folder and its supply of new files, item map, the engine's remap
// callback and the run task. Shipped
// code has no way to reach any of it.
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Shared/Base/Mutex.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Varnel_Extension/Volume/StagingFileSupply.h"
#include "Varnel_Extension/Volume/TarnWorksVolume.h"

namespace varnel {

class TarnWorksVolumeTestAccess {
 public:
  explicit TarnWorksVolumeTestAccess(TarnWorksVolume& volume) : volume_(volume) {}

  ReplicaStore& store() const { return *volume_.store_; }
  const std::shared_ptr<VolumeItem>& rootItem() const { return volume_.rootItem_; }
  const timespec& rootTimestamp() const { return volume_.rootTimestamp_; }
  const std::filesystem::path& stagingRoot() const { return volume_.stagingRoot_; }
  FSItemAttributes rootAttributes() const { return volume_.rootAttributes(); }
  std::optional<std::string> currentNodeId(const VolumeItem& item) const {
    return volume_.currentNodeId(item);
  }

  // What the sync engine calls when the service gives a node another
  // identifier.
  void rekeyItem(const std::string& from, const std::string& to) { volume_.rekeyItem(from, to); }

  Mutex& itemLock() const RETURN_CAPABILITY(volume_.items_.lock()) { return volume_.items_.lock(); }
  // The node's item as a lookup makes it.
  std::shared_ptr<VolumeItem> item(const std::string& nodeId) REQUIRES(volume_.items_.lock()) {
    return volume_.items_.item(nodeId);
  }
  // The item registered under `nodeId`, or nullptr.
  std::shared_ptr<VolumeItem> registeredItem(const std::string& nodeId) const {
    MutexLock lock(volume_.items_.lock());
    return volume_.items_.registered(nodeId);
  }

  // The new files' staging files made ahead of their creates.
  StagingFileSupply& stagingSupply() const { return *volume_.stagingSupply_; }
  bool mayStageAhead() const { return volume_.mayStageAhead(); }

  // Whether a run task is held.
  bool hasSyncTask() const {
    MutexLock lock(volume_.syncTaskLock_);
    return volume_.syncTask_ != nullptr;
  }

 private:
  TarnWorksVolume& volume_;
};

}  // namespace varnel
