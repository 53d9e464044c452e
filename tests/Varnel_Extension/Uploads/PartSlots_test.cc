// Part slots and the throughput measure: how many parts and bytes one Drive
// holds, how a viewer read narrows it, and which sending periods count.
#include "Varnel_Extension/Uploads/PartSlots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Shared/Replica/ReplicaStore.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"
#include "tests/Varnel_Extension/BlockCache/FakeMonotonicClock.h"

namespace varnel {
namespace {

constexpr std::int64_t kMiB = 1048576;

// A part asking for a slot on a thread of its own; it gives the slot back
// when the asker is destroyed (after the test freed what it waited for).
class Asker {
 public:
  Asker(PartSlots& slots, std::int64_t bytes) : slots_(slots), bytes_(bytes) {
    thread_ = std::thread([this] {
      slots_.acquire(bytes_);
      granted_ = true;
    });
  }
  ~Asker() {
    thread_.join();
    slots_.release(bytes_);
  }
  // True when the slot came without waiting, false once the part waits.
  bool grantedAtOnce() {
    while (!granted_ && slots_.waiters() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return granted_;
  }

 private:
  PartSlots& slots_;
  const std::int64_t bytes_;
  std::atomic<bool> granted_{false};
  std::thread thread_;
};

class PartSlotsTest : public testing_support::ReplicaFixture {
 protected:
  void SetUp() override {
    ReplicaFixture::SetUp();
    owned_ = std::make_unique<PartSlots>(activity_, store(), clock_.function());
  }

  testing::FakeMonotonicClock clock_;
  NetworkReadActivity activity_{clock_.function()};
  std::unique_ptr<PartSlots> owned_;
  PartSlots& slots() { return *owned_; }
};

TEST_F(PartSlotsTest, HoldsAtMostFourPartsAndOneHundredTwentyEightMiB) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> held;
    std::int64_t asking;
    bool granted;
  };
  const std::vector<Case> cases = {
      {"four parts of 32 MiB fill the slots", {32 * kMiB, 32 * kMiB, 32 * kMiB}, 32 * kMiB, true},
      {"a fifth part of any size waits", {32 * kMiB, 32 * kMiB, 32 * kMiB, 32 * kMiB}, 1, false},
      {"129 MiB would be held", {32 * kMiB, 32 * kMiB, 32 * kMiB}, 33 * kMiB, false},
      {"a large part alone is granted", {}, 200 * kMiB, true},
      {"nothing joins a large part", {200 * kMiB}, 1, false},
      {"an empty part joins three", {8 * kMiB, 8 * kMiB, 8 * kMiB}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::int64_t bytes : c.held) slots().acquire(bytes);
    {
      Asker asker(slots(), c.asking);
      EXPECT_EQ(asker.grantedAtOnce(), c.granted);
      for (std::int64_t bytes : c.held) slots().release(bytes);
    }
    EXPECT_EQ(slots().partsHeld(), 0);
    EXPECT_EQ(slots().bytesHeld(), 0);
  }
}

TEST_F(PartSlotsTest, ARecentViewerReadAllowsOnePartAndTenSecondsOldDoesNot) {
  activity_.stamp();
  clock_.advanceSeconds(9.9);
  slots().acquire(kMiB);
  {
    Asker second(slots(), kMiB);
    EXPECT_FALSE(second.grantedAtOnce());
    slots().release(kMiB);
  }
  clock_.advanceSeconds(0.1);  // exactly 10 s: no longer recent
  slots().acquire(kMiB);
  {
    Asker second(slots(), kMiB);
    EXPECT_TRUE(second.grantedAtOnce());
  }
  slots().release(kMiB);
}

TEST_F(PartSlotsTest, AReleaseWakesWaitersWhoCompeteAgain) {
  for (int i = 0; i < 4; ++i) slots().acquire(kMiB);
  std::atomic<int> granted{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      slots().acquire(kMiB);
      ++granted;
    });
  }
  while (slots().waiters() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  slots().release(kMiB);
  // One takes the freed slot; the other parks again.
  while (granted < 1 || slots().waiters() < 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(granted.load(), 1);
  slots().release(kMiB);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(granted.load(), 2);
  for (int i = 0; i < 4; ++i) slots().release(kMiB);
  EXPECT_EQ(slots().partsHeld(), 0);
}

TEST_F(PartSlotsTest, OnlyUnthrottledPeriodsOfAtLeastEightMiBAreMeasured) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> accepted;  // one request each, all overlapping
    int viewerAtRequest;                 // -1: no viewer read
    double seconds;
    std::optional<double> stored;
  };
  const std::vector<Case> cases = {
      {"8 MiB - 1 is not measured", {8 * kMiB - 1}, -1, 1, std::nullopt},
      {"8 MiB is", {8 * kMiB}, -1, 1, 8.0 * kMiB},
      {"two 16 MiB parts in 8 s", {16 * kMiB, 16 * kMiB}, -1, 8, 4.0 * kMiB},
      {"a viewer read at the third of five starts",
       {8 * kMiB, 8 * kMiB, 8 * kMiB, 8 * kMiB, 8 * kMiB},
       2,
       1,
       std::nullopt},
      {"a refused part", {0}, -1, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql().execute("DELETE FROM metadata WHERE key = 'uploadThroughputBytesPerSecond'");
    for (std::size_t i = 0; i < c.accepted.size(); ++i) {
      if (static_cast<int>(i) == c.viewerAtRequest) activity_.stamp();
      slots().beginSending();
    }
    clock_.advanceSeconds(c.seconds);
    for (std::int64_t bytes : c.accepted) slots().endSending(bytes);
    EXPECT_EQ(store().staging().uploadThroughput(), c.stored);
    clock_.advanceSeconds(20);  // every viewer read is old now
  }
}

TEST_F(PartSlotsTest, ANewMeasureMovesTheAverageByItsWeight) {
  store().staging().setUploadThroughput(4.0 * kMiB);
  slots().recordThroughput(8 * kMiB, 1.0);  // 8 MiB/s with weight 1/16
  EXPECT_DOUBLE_EQ(*store().staging().uploadThroughput(), 4.25 * kMiB);
  sql().execute("UPDATE metadata SET value = 'fast' WHERE key = 'uploadThroughputBytesPerSecond'");
  slots().recordThroughput(64 * kMiB, 2.0);  // unreadable stored value: replaced
  EXPECT_DOUBLE_EQ(*store().staging().uploadThroughput(), 32.0 * kMiB);
}

}  // namespace
}  // namespace varnel
