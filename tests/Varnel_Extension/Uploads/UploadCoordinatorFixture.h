#pragma once

// A started engine over the stand-in whose upload coordinator is the real
// one: part PUTs over HTTPS to the stand-in's signed URLs, source reads
// through a real block cache, and the engine's replica.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "Varnel_Extension/BlockCache/BlockCache.h"
#include "Varnel_Extension/BlockCache/DownloadScheduler.h"
#include "Varnel_Extension/Checksum/CRC64NVME.h"
#include "Varnel_Extension/Uploads/UploadCoordinator.h"
#include "tests/Varnel_Extension/SyncEngine/SyncEnginePushFixture.h"

namespace varnel::testing_support {

class UploadCoordinatorFixture : public SyncEnginePushFixture {
 protected:
  static constexpr std::int64_t kMiB = 1048576;

  void TearDown() override {
    // The loop and the engine first: its upload tasks use the coordinator
    // and the cache.
    if (engine_) engine_->stop();
    if (loop_.joinable()) loop_.join();
    engine_.reset();
    coordinator_.reset();
    cache_.reset();
    SyncEnginePushFixture::TearDown();
  }

  // The engine with a coordinator whose new sessions use `partSize`.
  SyncEngine& startedUploader(std::int64_t partSize,
                              std::chrono::milliseconds idleSleep = std::chrono::milliseconds(50)) {
    std::shared_ptr<APIClient> api(std::shared_ptr<void>(), client_.get());
    cache_ = BlockCache::create(
        folder_ / "blocks", api,
        [this](const std::string& versionId, const std::optional<std::string>&) {
          return BlockCache::fetchReadURL(*client_, kOrg, kDrive, versionId);
        },
        activity_, DownloadScheduler::shared(), kDrive, [] { return std::int64_t{1} << 40; });
    SessionConfiguration configuration;
    configuration.extraCAFile = service_.caFile();
    UploadCoordinator::Options options;
    options.fixedPartSize = partSize;
    coordinator_ =
        std::make_shared<UploadCoordinator>(*transport_, *store_, kOrg, cache_, activity_,
                                            std::make_shared<HttpSession>(configuration), options);
    SyncEngine::Options engineOptions;
    engineOptions.uploads = coordinator_;
    engineOptions.clock = realClock();
    return startedEngineRecordingRemaps(std::move(engineOptions), idleSleep);
  }

  // Runs the engine's loop on its own thread until the test ends; returns
  // once the loop sleeps for the first time.
  void runLoop(SyncEngine& engine) {
    PointReached sleeping("SyncEngine::IdleSleepStarted");
    loop_ = std::jthread([&engine](std::stop_token stop) { engine.run(stop); });
    ASSERT_TRUE(sleeping.wait());
  }

  service::UploadSessions& sessions() { return service_.model().uploads(); }

  // Bytes whose value depends on the offset, so a misplaced byte shows.
  static std::string patterned(std::int64_t size, std::int64_t seed = 0) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    for (std::int64_t i = 0; i < size; ++i) {
      bytes[static_cast<std::size_t>(i)] = static_cast<char>((i * 131 + i / 4093 + seed) & 0xFF);
    }
    return bytes;
  }

  // A file created locally with `bytes`, closed and due.
  StorageNode createdFile(const std::string& name, const std::string& bytes) {
    const std::filesystem::path staged = folder_ / (name + ".whole");
    writeAll(staged, bytes);
    StorageNode node = store_->nodes().createItem(kDrive, std::nullopt, name, StorageNodeKind::file,
                                                  staged.string());
    store_->staging().markUploadReady(node.id);
    makeDue();
    return node;
  }

  static void writeAll(const std::filesystem::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }

  // Claims the next operation and waits for its upload task to end.
  void pushOnce(SyncEngine& engine) {
    ASSERT_TRUE(engine.claimNextOperation({}));
    ASSERT_TRUE(
        waitFor([&] { return engine.uploadTasksRunning() == 0; }, std::chrono::seconds(240)));
  }

  // The live service node named `name` at the Drive's root.
  std::optional<StorageNode> serviceFile(const std::string& name) {
    for (const StorageNode& n : tree().nodes(kDrive)) {
      if (!n.deleted && !n.parentId && n.name == name) return n;
    }
    return std::nullopt;
  }

  std::uint64_t serviceChecksum(const StorageNode& node) {
    return service_.model().contentView(*node.contentVersionId)->checksum();
  }

  NetworkReadActivity activity_;
  std::shared_ptr<BlockCache> cache_;
  std::shared_ptr<UploadCoordinator> coordinator_;
  std::jthread loop_;
};

}  // namespace varnel::testing_support
