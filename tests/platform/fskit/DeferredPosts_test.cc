// Steps posted while a request's body runs wait for the body and then run on
// the same thread, so a reply given inside a volume call is followed up
// without a hand-over and never from inside the reply.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/fskit/FSReplyWaiter.h"
#include "platform/fskit/FuseSession.h"
#include "tests/platform/fskit/MemoryVolume.h"

namespace varnel::testing {
namespace {

class DeferredPostsTest : public ::testing::Test {
 protected:
  DeferredPostsTest() {
    FSReplyWaiter<std::shared_ptr<FSItem>, FSError> activated;
    volume_->activate({}, activated.handler());
    auto activation = activated.wait();
    session_ =
        std::make_unique<FuseSession>(volume_, std::get<0>(*activation), FuseSessionOptions{});
  }

  std::shared_ptr<MemoryVolume> volume_ = std::make_shared<MemoryVolume>(MemoryVolume::Options{});
  std::unique_ptr<FuseSession> session_;
};

TEST_F(DeferredPostsTest, RunAfterTheBodyOnItsThreadInOrder) {
  const std::thread::id self = std::this_thread::get_id();
  std::vector<std::string> ran;
  bool onOtherThread = false;
  const auto step = [&](std::string name) {
    return [&, name] {
      ran.push_back(name);
      onOtherThread |= std::this_thread::get_id() != self;
    };
  };
  session_->runDeferringPosts([&] {
    session_->post(step("a"));
    session_->post([&] {
      step("b")();
      session_->post(step("d"));
    });
    session_->post(step("c"));
    EXPECT_TRUE(ran.empty()) << "nothing runs inside the body";
  });
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_FALSE(onOtherThread);

  ran.clear();
  EXPECT_THROW(session_->runDeferringPosts([&] {
    session_->post(step("after a failure"));
    throw std::runtime_error("body failed");
  }),
               std::runtime_error);
  EXPECT_EQ(ran, (std::vector<std::string>{"after a failure"}));
}

// A reply that comes from another thread while the body runs is not held
// back by it: the body may itself be waiting for that step.
TEST_F(DeferredPostsTest, PostsFromOtherThreadsGoToTheSessionsWorkers) {
  session_->runDeferringPosts([&] {
    std::promise<void> done;
    std::thread replier([&] { session_->post([&] { done.set_value(); }); });
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    replier.join();
  });
}

}  // namespace
}  // namespace varnel::testing
