/*
 * Checks Logger's line format through a test sink that collects each formatted line: the event
 * name first, then key=value fields, with private values masked, numbers and flags bare and public
 * strings quoted. It also covers signpost begin and end lines, how a dropped exception is
 * described, and that a throwing sink does not escape logWithoutThrowing.
 */
#include "Shared/Base/Logger.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <vector>

#include "Shared/Base/Error.h"

namespace varnel {
namespace {

class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The sink takes the place of normal output for the test, and TearDown removes it so later
    // tests log normally.
    Logger::setSinkForTesting(
        [this](LogLevel, const std::string& line) { lines_.push_back(line); });
  }
  void TearDown() override { Logger::setSinkForTesting(nullptr); }
  std::vector<std::string> lines_;
};

TEST_F(LoggerTest, EventsAreSnakeNamesWithKeyValueFields) {
  Logger log("volume");
  log.error("mount_failed",
            {LogField::priv("drive", "drv_secret"), LogField::pub("reason", "no access"),
             LogField::num("count", 3), LogField::flag("retry", false)});
  ASSERT_EQ(lines_.size(), 1u);
  const std::string& line = lines_[0];
  // rfind from position 0 tests a prefix: the line must begin with the event name and then the
  // masked drive.
  EXPECT_EQ(line.rfind("mount_failed drive=<mask.hash:'", 0), 0u) << line;
  EXPECT_EQ(line.find("drv_secret"), std::string::npos);
  EXPECT_NE(line.find(" reason=\"no access\""), std::string::npos);
  EXPECT_NE(line.find(" count=3 retry=false"), std::string::npos);
}

TEST_F(LoggerTest, PrivateValuesHashStablyAndDistinctly) {
  EXPECT_EQ(Logger::maskHash("a"), Logger::maskHash("a"));
  EXPECT_NE(Logger::maskHash("a"), Logger::maskHash("b"));
  // The first 16 bytes of the value's SHA-256, in Base64: the form the
  // lines already written carry.
  EXPECT_EQ(Logger::maskHash("nod_01"), "b46yhPMqJ18mGPJMVDFDaw==");
}

TEST_F(LoggerTest, SignpostIntervalsBeginAndEnd) {
  Logger log("network");
  { SignpostInterval interval(log, "Range Read", {LogField::num("bytes", 10)}); }
  // The interval's scope closed on the line above, so both its begin line and its end line, with
  // the duration, are already written.
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].rfind("signpost_begin name=\"Range Read\" id=", 0), 0u);
  EXPECT_NE(lines_[0].find("bytes=10"), std::string::npos);
  EXPECT_EQ(lines_[1].rfind("signpost_end name=\"Range Read\" id=", 0), 0u);
  EXPECT_NE(lines_[1].find("duration_ms="), std::string::npos);
}

// A handler that drops a failure logs its kind in the open and its text only
// as a hash: a service's error text may name the user's files.
TEST_F(LoggerTest, DroppedFailuresLogTheirKindAndHideTheirText) {
  struct Case {
    std::exception_ptr error;
    std::string kind;
  };
  // Each case takes one path of naming the exception being handled: a PosixError as its domain and
  // code (EIO is 5), any other std::exception by that name, and anything else as unknown.
  const Case cases[] = {
      {std::make_exception_ptr(PosixError(EIO, "secret.txt")), "NSPOSIXErrorDomain:5"},
      {std::make_exception_ptr(std::runtime_error("secret.txt")), "std::exception"},
      {std::make_exception_ptr(42), "unknown"},
  };
  Logger log("sync");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    lines_.clear();
    try {
      std::rethrow_exception(c.error);
    } catch (...) {
      // The kind and hash that dropped logs come from the exception being handled, which is why it
      // is called inside the catch block.
      log.dropped(LogLevel::notice, "usage_refresh_failed", {LogField::num("attempt", 2)});
    }
    ASSERT_EQ(lines_.size(), 1u);
    const std::string& line = lines_[0];
    EXPECT_EQ(line.rfind("usage_refresh_failed attempt=2 error=", 0), 0u) << line;
    EXPECT_NE(line.find("error=" + c.kind + " detail=<mask.hash:'"), std::string::npos) << line;
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

TEST_F(LoggerTest, LoggingWithoutThrowingLosesOnlyTheLine) {
  Logger::setSinkForTesting([](LogLevel, const std::string&) { throw std::bad_alloc(); });
  Logger log("sync");
  bool reached = false;
  // quiet is noexcept, so a throw escaping logWithoutThrowing would end the program; setting the
  // flag shows the sink's bad_alloc was swallowed.
  const auto quiet = [&]() noexcept {
    logWithoutThrowing([&] { log.error("retry_schedule_failed"); });
    reached = true;
  };
  quiet();
  EXPECT_TRUE(reached);
}

}  // namespace
}  // namespace varnel
