#include "platform/crashreporter/CrashReporter.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/crashreporter/CrashSignalHandler.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

std::size_t runFiles(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) n += e.path().extension() == ".run";
  return n;
}

// Restarting (the host after the user turns reports back on) replaces the
// running reporter; closing (turned off) leaves no handler and no run file.
TEST(CrashReporterTest, RestartReplacesAndCloseRemovesEverything) {
  char tmpl[] = "/tmp/varnel-reporter-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  int lastRunCalls = 0;
  auto options = [&] {
    CrashReporterOptions o;
    o.dsn = "https://key@127.0.0.1:1/42";
    o.cacheDirectoryPath = dir;
    o.onLastRunStatusDetermined = [&](const CrashLastRunStatus& status, const CrashEvent* event) {
      ++lastRunCalls;
      EXPECT_FALSE(status.didCrash);
      EXPECT_EQ(event, nullptr);
    };
    return o;
  };

  ASSERT_TRUE(CrashReporter::start(options()));
  EXPECT_TRUE(CrashReporter::isRunning());
  EXPECT_TRUE(CrashSignalHandler::installed());
  ASSERT_TRUE(CrashReporter::start(options()));
  EXPECT_EQ(runFiles(dir), 1u);
  EXPECT_EQ(lastRunCalls, 2);

  CrashReporter::close();
  EXPECT_FALSE(CrashReporter::isRunning());
  EXPECT_FALSE(CrashSignalHandler::installed());
  EXPECT_EQ(runFiles(dir), 0u);

  CrashReporterOptions bad = options();
  bad.dsn = "http://key@127.0.0.1:1/42";
  EXPECT_FALSE(CrashReporter::start(bad));
  EXPECT_FALSE(CrashReporter::isRunning());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace varnel
