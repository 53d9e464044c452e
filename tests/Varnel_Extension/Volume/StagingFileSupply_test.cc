/*
 * These tests cover StagingFileSupply, which hands out empty staging files from a folder. Once
 * started, a worker pre-makes up to a set number of files and syncs the folder through a
 * GroupSync, and a take of one of those is reported durable. Before start, after stop, or when
 * none is ready, a take makes its own file and reports it not durable. Before each refill the
 * worker asks a callback for permission; the fixture records when each ask happened so backoff
 * gaps can be measured. The tests also check that stop and destruction remove only the files not
 * handed out, and that a refusal or a failing folder makes the worker back off without spinning.
 */
#include "Varnel_Extension/Volume/StagingFileSupply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "Shared/Base/Error.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Support/GroupSync.h"
#include "Varnel_Extension/Volume/StagingFileHandle.h"
#include "tests/Shared/Base/Eventually.h"
#include "tests/platform/fskit/MountFixture.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::eventually;

std::set<fs::path> filesIn(const fs::path& folder) {
  std::set<fs::path> found;
  std::error_code error;
  // The error_code overload gives an empty set for a missing folder instead of throwing.
  for (const auto& entry : fs::directory_iterator(folder, error)) found.insert(entry.path());
  return found;
}

// Empty, private, and named as a new file's whole staging file.
void expectFreshWholeFile(const fs::path& path) {
  SCOPED_TRACE(path.string());
  // An uppercase hexadecimal UUID form followed by the ".whole" suffix.
  static const std::regex kName(
      "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.whole");
  EXPECT_TRUE(std::regex_match(path.filename().string(), kName));
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits, so 0600 means owner read
  // and write only, with nothing else set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

class StagingFileSupplyTest : public ::testing::Test {
 protected:
  // With capacity 6, half is 3: three takes leave three files, and the take after that triggers a
  // refill.
  static constexpr std::size_t kSmall = 6;

  StagingFileSupplyTest() { fs::create_directories(folder_); }

  std::unique_ptr<StagingFileSupply> makeSupply(std::size_t capacity = kSmall) {
    // The permission callback logs the time of each ask and answers with allowed_, so a test can
    // refuse refills and measure the gap between asks.
    return std::make_unique<StagingFileSupply>(
        folder_, *sync_,
        [this] {
          {
            MutexLock lock(askedLock_);
            asked_.push_back(Clock::now());
          }
          return allowed_.load();
        },
        capacity);
  }
  std::vector<Clock::time_point> asked() {
    MutexLock lock(askedLock_);
    return asked_;
  }
  std::size_t fileCount() { return filesIn(folder_).size(); }

  varnel::testing::TempDir dir_;
  const fs::path folder_ = fs::path(dir_.path()) / "staging";
  // The same GroupSync object is handed to the supply, so its syncCount counts the folder syncs
  // the worker did.
  const std::unique_ptr<GroupSync> sync_ = StagingFileHandle::folderSync(folder_);
  std::atomic<bool> allowed_{true};
  Mutex askedLock_;
  std::vector<Clock::time_point> asked_ GUARDED_BY(askedLock_);
};

TEST_F(StagingFileSupplyTest, BeforeItStartsEveryTakeMakesItsOwnFileAndNothingMore) {
  auto supply = makeSupply();
  for (int i = 0; i < 3; ++i) {
    const StagingFileSupply::Taken taken = supply->take();
    EXPECT_FALSE(taken.durable) << "no sync of the folder covers it";
    EXPECT_EQ(taken.path.parent_path(), folder_);
    expectFreshWholeFile(taken.path);
  }
  EXPECT_EQ(fileCount(), 3u);
  EXPECT_EQ(supply->available(), 0u);
  EXPECT_TRUE(asked().empty());
  EXPECT_EQ(sync_->syncCount(), 0u);
}

TEST_F(StagingFileSupplyTest, ATakeHandsOutASyncedFileAndTheSupplyRefills) {
  auto supply = makeSupply();
  supply->start();
  // Nothing is made before a create asks.
  EXPECT_EQ(fileCount(), 0u);
  const StagingFileSupply::Taken first = supply->take();
  // The worker fills only after the first take asks, so that take has to make its own file.
  EXPECT_FALSE(first.durable) << "an empty supply falls back to a file made at once";
  expectFreshWholeFile(first.path);
  ASSERT_TRUE(eventually([&] { return supply->available() == kSmall; }));
  EXPECT_GE(sync_->syncCount(), 1u);
  std::set<fs::path> supplied = filesIn(folder_);
  supplied.erase(first.path);
  ASSERT_EQ(supplied.size(), kSmall);
  for (const fs::path& path : supplied) expectFreshWholeFile(path);

  // Takes down to half leave the rest; the one after that asks for a refill.
  std::set<fs::path> taken;
  const std::uint64_t syncsBefore = sync_->syncCount();
  for (std::size_t i = 0; i < kSmall / 2; ++i) {
    const StagingFileSupply::Taken next = supply->take();
    EXPECT_TRUE(next.durable);
    EXPECT_TRUE(supplied.contains(next.path)) << next.path;
    EXPECT_TRUE(taken.insert(next.path).second) << "handed out twice: " << next.path;
  }
  EXPECT_EQ(sync_->syncCount(), syncsBefore) << "a take itself syncs nothing";
  ASSERT_TRUE(eventually([&] { return supply->available() == kSmall; }));
  // 1 fallback file + 6 in the supply + 3 handed out = 10 files in the folder.
  EXPECT_EQ(fileCount(), 1 + kSmall + taken.size());
}

TEST_F(StagingFileSupplyTest, StopRemovesOnlyTheFilesNotHandedOut) {
  auto supply = makeSupply();
  supply->start();
  const fs::path made = supply->take().path;
  ASSERT_TRUE(eventually([&] { return supply->available() == kSmall; }));
  const fs::path supplied = supply->take().path;
  supply->stop();
  // The two handed-out files survive; the 5 still in the supply are removed.
  EXPECT_EQ(filesIn(folder_), (std::set<fs::path>{made, supplied}));
  EXPECT_EQ(supply->available(), 0u);
  // Stopped, it makes each file itself again; started again, it refills.
  EXPECT_FALSE(supply->take().durable);
  supply->start();
  supply->take();
  EXPECT_TRUE(eventually([&] { return supply->available() == kSmall; }));
  supply.reset();
  // 4 files remain: made, supplied, the non-durable take while stopped, and the take after
  // restart; the refilled supply is removed on destruction.
  EXPECT_EQ(fileCount(), 4u) << "destruction removes the unused files too";
}

TEST_F(StagingFileSupplyTest, ARefusedRefillMakesNothingAndDoesNotSpin) {
  allowed_ = false;
  auto supply = makeSupply();
  supply->start();
  const fs::path made = supply->take().path;
  ASSERT_TRUE(eventually([&] { return asked().size() == 1; }));
  // A refusal waits for another take, and even then not at once.
  supply->take();
  ASSERT_TRUE(eventually([&] { return asked().size() == 2; }));
  const std::vector<Clock::time_point> times = asked();
  // The second ask comes only after another take, and no sooner than the first backoff after the
  // refusal.
  EXPECT_GE(times[1] - times[0], StagingFileSupply::kFirstBackoff);
  EXPECT_EQ(fileCount(), 2u) << "only the two files made by the takes";
  EXPECT_EQ(supply->available(), 0u);

  allowed_ = true;
  supply->take();
  EXPECT_TRUE(eventually([&] { return supply->available() == kSmall; }));
}

TEST_F(StagingFileSupplyTest, AFailingFolderBacksOffAndTheSupplyRecovers) {
  auto supply = makeSupply();
  supply->start();
  fs::remove_all(folder_);
  // With the folder gone, the fallback cannot create a file either, so the take throws instead of
  // returning a path.
  EXPECT_THROW(supply->take(), PosixError);
  // The worker tries again by itself, after a pause.
  ASSERT_TRUE(eventually([&] { return asked().size() >= 2; }));
  const std::vector<Clock::time_point> times = asked();
  EXPECT_GE(times[1] - times[0], StagingFileSupply::kFirstBackoff);
  EXPECT_EQ(supply->available(), 0u);

  fs::create_directories(folder_);
  EXPECT_TRUE(eventually([&] { return supply->available() == kSmall; }));
  // Exactly kSmall files: the throwing take left none, and the folder was recreated empty.
  EXPECT_EQ(fileCount(), kSmall);
}

TEST_F(StagingFileSupplyTest, DestructionEndsTheWorkerInTheMiddleOfARefill) {
  // A capacity this large keeps the refill running when destruction begins.
  auto supply = makeSupply(1'000'000);
  supply->start();
  const fs::path made = supply->take().path;
  // More than 50 files shows the worker is partway through the refill.
  ASSERT_TRUE(eventually([&] { return fileCount() > 50; }));
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  std::thread destroying([&supply, &ended] {
    supply.reset();
    ended.set_value();
  });
  // A 60-second bound lets the test report a worker that never ends instead of hanging in join.
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    destroying.detach();
    FAIL() << "the worker did not end";
  }
  destroying.join();
  // Only the file handed out survives; everything the interrupted refill made is removed.
  EXPECT_EQ(filesIn(folder_), (std::set<fs::path>{made}));
}

}  // namespace
}  // namespace varnel
