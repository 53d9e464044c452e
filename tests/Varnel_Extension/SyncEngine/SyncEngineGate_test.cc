// The publication gate: catch-ups and upload publications never overlap,
// waiting catch-ups hold back new publications, and a failed catch-up opens
// the gate. Threads meet at named sync points, never after sleeps.
#include "Shared/Records/StorageClientError.h"
#include "tests/Varnel_Extension/SyncEngine/SyncEngineFixture.h"

namespace varnel::testing_support {
namespace {

class SyncEngineGateTest : public SyncEngineFixture {
 protected:
  void SetUp() override {
    SyncEngineFixture::SetUp();
    seedNodes(kDrive, 10);
    makeEngine().startUp();
  }

  void record(const std::string& event) {
    MutexLock lock(orderMu_);
    order_.push_back(event);
  }
  std::vector<std::string> order() {
    MutexLock lock(orderMu_);
    return order_;
  }

  Mutex orderMu_;
  std::vector<std::string> order_ GUARDED_BY(orderMu_);
};

TEST_F(SyncEngineGateTest, CatchUpWaitsForTwoPublicationsAndHoldsBackANewOne) {
  SyncEngine& engine = *engine_;
  engine.beginPublishing("op_1");
  engine.beginPublishing("op_2");

  std::atomic<std::size_t> publishingDuringCatchUp{99};
  SyncPoint::instance().setCallback("SyncEngine::CatchUpHoldsGate", [&] {
    publishingDuringCatchUp = engine.publishingCount();
    record("catch-up");
  });
  PointReached catchUpWaiting("SyncEngine::CatchUpWaiting");
  auto catchUp = std::async(std::launch::async, [&] { engine.catchUp(); });
  ASSERT_TRUE(catchUpWaiting.wait());

  PointReached publicationWaiting("SyncEngine::PublicationWaiting");
  auto third = std::async(std::launch::async, [&] {
    engine.beginPublishing("op_3");
    record("op_3 admitted");
  });
  ASSERT_TRUE(publicationWaiting.wait());

  engine.endPublishing("op_1");
  EXPECT_FALSE(engine.catchingUp());
  EXPECT_EQ(engine.catchUpsWaiting(), 1);
  engine.endPublishing("unknown");  // resumes nobody and changes nothing
  engine.endPublishing("op_2");

  ASSERT_EQ(catchUp.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  catchUp.get();
  ASSERT_EQ(third.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(publishingDuringCatchUp.load(), 0u);
  EXPECT_EQ(order(), (std::vector<std::string>{"catch-up", "op_3 admitted"}));
  EXPECT_EQ(engine.publishingCount(), 1u);
  engine.endPublishing("op_3");
}

TEST_F(SyncEngineGateTest, FailedCatchUpReleasesTheGateForAWaitingPublication) {
  SyncEngine& engine = *engine_;
  service_.faults().failNext(1, 500, "", changesPrefix());
  std::future<void> publication;
  PointReached publicationWaiting("SyncEngine::PublicationWaiting");
  SyncPoint::instance().setCallback("SyncEngine::CatchUpHoldsGate", [&] {
    publication = std::async(std::launch::async, [&] { engine.beginPublishing("op_1"); });
    ASSERT_TRUE(publicationWaiting.wait());
  });

  EXPECT_THROW(engine.catchUp(), StorageClientError);
  EXPECT_FALSE(engine.catchingUp());
  ASSERT_TRUE(publication.valid());
  ASSERT_EQ(publication.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(engine.publishingCount(), 1u);
  engine.endPublishing("op_1");

  // The next catch-up ignores the failure of the one before.
  SyncPoint::instance().clearAll();
  engine.catchUp();
}

TEST_F(SyncEngineGateTest, CatchUpsRunOneAfterAnotherInCallOrder) {
  SyncEngine& engine = *engine_;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  SyncPoint::instance().setCallback("SyncEngine::CatchUpHoldsGate", [&] {
    const int now = ++inside;
    most = std::max(most.load(), now);
  });
  SyncPoint::instance().setCallback("SyncEngine::ChangePageApplied", [&] { --inside; });
  std::vector<std::future<void>> runs;
  for (int i = 0; i < 4; ++i) {
    runs.push_back(std::async(std::launch::async, [&] { engine.catchUp(); }));
  }
  for (auto& run : runs) {
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    run.get();
  }
  EXPECT_EQ(most.load(), 1);
}

// A run-loop pull that keeps paging lets a publication waiting for the gate
// in at its next page, and reads no page while that publication runs: it
// waits at the gate until the publication ends, then pages on.
TEST_F(SyncEngineGateTest, ALongPullAdmitsAWaitingPublicationAndPagesOnOnlyAfterIt) {
  SyncEngine& engine = *engine_;
  std::atomic<int> pagesWhilePublishing{0};
  SyncPoint::instance().setCallback("SyncEngine::ChangePageApplied", [&] {
    if (engine.publishingCount() > 0) ++pagesWhilePublishing;
  });
  service_.faults().setChangeFeedCreeping(true, service::EndlessPageItems::freshNode);
  service_.clearRequests();
  const auto pages = [&] { return service_.requestCount(changesPrefix()); };
  std::future<void> publication;
  // Stopped before the publication is awaited: a pull that never lets it
  // in ends with the loop, and the publication with it.
  RunningLoop loop(engine);
  ASSERT_TRUE(waitFor([&] { return pages() >= 5; }));

  publication = std::async(std::launch::async, [&] { engine.beginPublishing("op_1"); });
  ASSERT_EQ(publication.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the pull never let the publication in";
  ASSERT_TRUE(waitFor([&] { return engine.catchUpsWaiting() == 1; }));
  EXPECT_FALSE(engine.catchingUp());
  const std::size_t pagesWhileWaiting = pages();
  engine.endPublishing("op_1");

  EXPECT_TRUE(waitFor([&] { return pages() >= pagesWhileWaiting + 5; }));
  EXPECT_EQ(pagesWhilePublishing.load(), 0);
  EXPECT_FALSE(store_->health().pullHealth(kDrive).has_value());
}

}  // namespace
}  // namespace varnel::testing_support
