/*
 * Builds the production services a Drive volume runs on. The cache maker wraps the Drive's
 * BlockCache behind VolumeContentCache and signs reads through fetchReadURL with the volume's
 * client, which it borrows without owning it. The engine maker wires the volume's store, client
 * and cache into an upload coordinator on one process-wide HTTP session, then into a sync engine
 * driver.
 */
#include "Varnel_Extension/Volume/VolumeServices.h"

#include <memory>
#include <vector>

#include "Shared/Client/APIClient.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Shared/Support/Configuration.h"
#include "Varnel_Extension/BlockCache/BlockCache.h"
#include "Varnel_Extension/BlockCache/BlockFiles.h"
#include "Varnel_Extension/BlockCache/DownloadScheduler.h"
#include "Varnel_Extension/BlockCache/NetworkReadActivity.h"
#include "Varnel_Extension/Uploads/UploadCoordinator.h"
#include "Varnel_Extension/Volume/SyncEngineDriver.h"

namespace varnel {

namespace {

// The Drive's block cache, as the volume reads it.
class BlockCacheContent final : public VolumeContentCache {
 public:
  BlockCacheContent(std::shared_ptr<BlockCache> cache, std::filesystem::path root,
                    std::string driveId)
      : cache_(std::move(cache)), root_(std::move(root)), driveId_(std::move(driveId)) {}

  using VolumeContentCache::read;
  // The plain reads pass their arguments to the block cache unchanged; referIfStored and
  // readStored below do their own work.
  std::string read(const std::string& versionId, std::int64_t fileSize, std::int64_t offset,
                   std::int64_t length, bool viewer) override {
    return cache_->read(versionId, fileSize, offset, length, viewer);
  }
  std::string read(const std::string& versionId, std::int64_t fileSize, std::int64_t offset,
                   std::int64_t length, bool viewer, std::stop_token stop) override {
    return cache_->read(versionId, fileSize, offset, length, viewer, stop);
  }
  std::int64_t readInto(const std::string& versionId, std::int64_t fileSize, std::int64_t offset,
                        std::int64_t length, bool viewer, std::stop_token stop,
                        char* destination) override {
    return cache_->readInto(versionId, fileSize, offset, length, viewer, stop, destination);
  }
  std::optional<std::int64_t> readIfStored(const std::string& versionId, std::int64_t fileSize,
                                           std::int64_t offset, std::int64_t length, bool viewer,
                                           char* destination) override {
    return cache_->readIfStored(versionId, fileSize, offset, length, viewer, destination);
  }
  std::optional<std::int64_t> referIfStored(const std::string& versionId, std::int64_t fileSize,
                                            std::int64_t offset, std::int64_t length, bool viewer,
                                            FSMutableFileDataBuffer& buffer) override {
    // nullopt means some byte of the range is not on disk, and nothing is written into the buffer.
    std::optional<std::vector<BlockCache::StoredSpan>> spans =
        cache_->storedSpans(versionId, fileSize, offset, length, viewer);
    if (!spans) return std::nullopt;
    // position is the offset in the reply buffer, and each span lands right after the previous
    // one: spans of 4096 and 1000 bytes land at 0 and 4096, and the method returns 5096.
    std::size_t position = 0;
    for (BlockCache::StoredSpan& span : *spans) {
      const int fd = span.file->fd();
      const auto count = static_cast<std::size_t>(span.length);
      // The span keeps its block file open and pinned until the reply is out.
      buffer.referToFile({position, fd, span.offset, count,
                          std::make_shared<const BlockCache::StoredSpan>(std::move(span))});
      position += count;
    }
    return static_cast<std::int64_t>(position);
  }
  std::string readStored(const std::string& versionId, std::int64_t offset,
                         std::int64_t length) override {
    // Reads the block files on disk directly, never through the network, using the cache's own
    // block size to find each block's file.
    return BlockFiles::readStored(root_, driveId_, versionId, offset, length,
                                  BlockCache::kBlockSize);
  }

 private:
  std::shared_ptr<BlockCache> cache_;
  const std::filesystem::path root_;
  const std::string driveId_;
};

// The one HTTP session of every Drive's part uploads, made on first use (in
// the daemon, after the mount helper's fork) and kept for the process's life.
std::shared_ptr<HttpSession> sharedUploadSession() {
  // A function-local static: initialised once, even with concurrent first callers, and kept until
  // static destruction.
  static const std::shared_ptr<HttpSession> session = std::make_shared<HttpSession>();
  return session;
}

}  // namespace

VolumeServices VolumeServices::production() {
  VolumeServices services;
  services.makeContentCache =
      [](const VolumeCacheInputs& in) -> std::shared_ptr<VolumeContentCache> {
    // The volume owns its client and outlives its cache: share it without
    // taking ownership.
    std::shared_ptr<APIClient> api(std::shared_ptr<void>(), in.api);
    // The aliasing constructor with an empty owner points at in.api without ever deleting it. The
    // signer captures that pointer by value and ignores its second argument.
    auto sign = [api, organizationId = in.organizationId, driveId = in.driveId](
                    const std::string& versionId, const std::optional<std::string>&) {
      return BlockCache::fetchReadURL(*api, organizationId, driveId, versionId);
    };
    // The cache shares the process-wide read activity tracker and download scheduler.
    return std::make_shared<BlockCacheContent>(
        BlockCache::create(in.root, api, std::move(sign), NetworkReadActivity::shared(),
                           DownloadScheduler::shared(), in.driveId, in.cacheLimit),
        in.root, in.driveId);
  };
  services.makeSyncEngine = [](const VolumeEngineInputs& in) -> std::shared_ptr<VolumeSyncEngine> {
    SyncEngine::Options options;
    UploadCoordinator::Options uploads;
    // A part upload's timeout is the configured request idle timeout.
    uploads.partTimeout = requestIdleTimeout();
    options.uploads = std::make_shared<UploadCoordinator>(
        *in.api, *in.store, in.organizationId, in.contentReader, NetworkReadActivity::shared(),
        sharedUploadSession(), std::move(uploads));
    // The driver gets the coordinator through its options, along with the volume's remap callback.
    return std::make_shared<SyncEngineDriver>(*in.store, *in.api, in.organizationId, in.driveId,
                                              in.onNodeRemapped, std::move(options));
  };
  return services;
}

// Returning nullopt tells the mount helper that nothing is missing.
std::optional<std::string> VolumeServices::productionShortfall() { return std::nullopt; }

}  // namespace varnel
