// The run loop is woken by the queue itself: a file closed while the loop is
// in an hour-long idle sleep goes up once its wait after the close ends, and
// a folder created meanwhile reaches the service too, without waiting for
// the next idle pass; while every upload slot is taken, nothing but a
// task's end wakes it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "Shared/Support/SyncPoint.h"
#include "tests/Varnel_Extension/Uploads/UploadCoordinatorFixture.h"

namespace varnel::testing_support {
namespace {

class UploadWake : public UploadCoordinatorFixture {};

TEST_F(UploadWake, QueuedChangesGoOutDuringAnHourLongIdleSleep) {
  SyncEngine& engine = startedUploader(8 * kMiB, std::chrono::hours(1));
  runLoop(engine);

  // As the volume does at a close: the new file is sent a second later.
  const std::string bytes = patterned(3 * kMiB + 5, 11);
  const std::filesystem::path staged = folder_ / "woken.bin.whole";
  writeAll(staged, bytes);
  const StorageNode file = store_->nodes().createItem(kDrive, std::nullopt, "woken.bin",
                                                      StorageNodeKind::file, staged.string());
  store_->staging().markUploadReady(file.id);
  ASSERT_TRUE(waitFor([&] { return serviceFile("woken.bin").has_value(); }));
  EXPECT_EQ(serviceChecksum(*serviceFile("woken.bin")), CRC64NVME::checksum(bytes));

  store_->nodes().createItem(kDrive, std::nullopt, "Woken Folder", StorageNodeKind::folder,
                             std::nullopt);
  ASSERT_TRUE(waitFor([&] { return serviceFile("Woken Folder").has_value(); }));
  ASSERT_TRUE(waitFor([&] { return rows().empty(); }));
}

// While every upload slot is taken the loop sleeps until a task ends: files
// coming due meanwhile do not wake it, since it could claim none of them and
// each pass would take the replica from the creates being made.
TEST_F(UploadWake, FilesComingDueWhileEverySlotIsTakenDoNotWakeTheLoop) {
  // Upload tasks wait once their session is open, until the test lets them
  // go (at the latest when it ends, so that the engine can stop).
  std::promise<void> letGo;
  std::shared_future<void> released = letGo.get_future().share();
  std::atomic<int> waiting{0};
  std::atomic<int> passes{0};
  SyncPoint::instance().setCallback("UploadCoordinator::SessionOpened", [&waiting, released] {
    ++waiting;
    released.wait();
  });
  SyncPoint::instance().setCallback("SyncEngine::PassStarted", [&passes] { ++passes; });
  struct Release {
    std::promise<void>& letGo;
    bool done = false;
    void operator()() {
      if (!done) letGo.set_value();
      done = true;
    }
    ~Release() {
      (*this)();
      SyncPoint::instance().clearCallback("UploadCoordinator::SessionOpened");
      SyncPoint::instance().clearCallback("SyncEngine::PassStarted");
    }
  } release{letGo};

  SyncEngine& engine = startedUploader(8 * kMiB, std::chrono::hours(1));
  runLoop(engine);
  for (std::size_t i = 0; i < SyncEngine::kMostUploadTasks; ++i) {
    createdFile("busy-" + std::to_string(i) + ".bin", patterned(1000, static_cast<int>(i)));
  }
  ASSERT_TRUE(waitFor([&] { return waiting.load() == SyncEngine::kMostUploadTasks; }));
  // The pass after the last claim may still begin: it claims nothing.
  const int passesBefore = passes.load();

  // New files, as the volume makes them, coming due one after another.
  constexpr int kLater = 12;
  const double start = Date::now().secondsSince1970();
  for (int i = 0; i < kLater; ++i) {
    const std::string name = "later-" + std::to_string(i) + ".bin";
    writeAll(folder_ / (name + ".whole"), "x");
    const StorageNode node = store_->nodes().createItem(
        kDrive, std::nullopt, name, StorageNodeKind::file, (folder_ / (name + ".whole")).string());
    store_->staging().markUploadReady(node.id);
    sql().execute(
        "UPDATE pending_operation SET next_attempt_at = ? WHERE node_id = ?",
        {ReplicaStore::Binding::real(start + 1.1 + 0.1 * i), ReplicaStore::Binding::text(node.id)});
  }
  const double lastDue = start + 1.1 + 0.1 * (kLater - 1);
  ASSERT_TRUE(waitFor([&] { return Date::now().secondsSince1970() > lastDue + 0.5; }));
  EXPECT_LE(passes.load(), passesBefore + 1);

  release();
  ASSERT_TRUE(waitFor([&] { return rows().empty(); }, std::chrono::seconds(240)));
  EXPECT_TRUE(serviceFile("later-" + std::to_string(kLater - 1) + ".bin"));
}

}  // namespace
}  // namespace varnel::testing_support
