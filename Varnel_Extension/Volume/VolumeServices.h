#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Shared/Records/MountDescriptor.h"
#include "Varnel_Extension/Volume/VolumeContentCache.h"
#include "Varnel_Extension/Volume/VolumeSyncEngine.h"

namespace varnel {

class APIClient;
class FSVolume;
class ReplicaStore;

// What a Drive volume hands the maker of its block cache.
struct VolumeCacheInputs {
  // The shared "blocks" folder of the app-group container; the cache keeps
  // the Drive's blocks in its subfolder named by `driveId`.
  std::filesystem::path root;
  // The volume's own client; it outlives the cache.
  APIClient* api = nullptr;
  std::string organizationId;
  std::string driveId;
  // The cache's size limit in bytes, read anew on every call.
  std::function<std::int64_t()> cacheLimit;
};

// What a Drive volume hands the maker of its sync engine (and the engine's
// upload coordinator).
struct VolumeEngineInputs {
  // The volume's own replica connection and client; both outlive the engine
  // only while the volume lives, so an engine must not outlive its volume's
  // last run task.
  ReplicaStore* store = nullptr;
  APIClient* api = nullptr;
  std::string organizationId;
  std::string driveId;
  // The volume's cache, as the upload coordinator's source reader.
  std::shared_ptr<VolumeContentCache> contentReader;
  // Called after a commit replaced an optimistic node identifier by the
  // service's (old, new). Holds the volume weakly: safe after it is gone.
  std::function<void(const std::string& oldId, const std::string& newId)> onNodeRemapped;
};

// Makes the services a Drive volume is written against. The production
// factory makes the real ones; tests pass doubles.
struct VolumeServices {
  // Called once, while the volume is built. Throwing fails the build.
  std::function<std::shared_ptr<VolumeContentCache>(const VolumeCacheInputs&)> makeContentCache;
  // Called on the engine's first use (the first mount or stop). Throwing
  // fails that mount (or leaves the stop with nothing to stop).
  std::function<std::shared_ptr<VolumeSyncEngine>(const VolumeEngineInputs&)> makeSyncEngine;
  // Builds the volume of a "proxies" descriptor (it lives in a library of
  // its own, above this one). Absent: such descriptors are refused.
  std::function<std::shared_ptr<FSVolume>(const MountDescriptor&)> makeProxyVolume;

  // The services this build ships: the Drive's block cache and sync engine.
  static VolumeServices production();
  // Why the production services cannot serve a Drive in this build (a
  // subsystem is missing), or nullopt when they can. The mount helper
  // refuses with this text before it mounts anything.
  static std::optional<std::string> productionShortfall();
};

}  // namespace varnel
