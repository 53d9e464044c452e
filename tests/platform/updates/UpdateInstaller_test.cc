#include "platform/updates/UpdateInstaller.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "ReleaseFixtures.h"
#include "platform/updates/UpdateError.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& file, const std::string& text,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
  fs::permissions(file, perms);
}

using updates_test::readFile;
using FakeApplication = updates_test::RunningApplication;
bool waitFor(const std::function<bool()>& condition) { return updates_test::waitUntil(condition); }

class UpdateInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = updates_test::freshTestFolder("varnel-installer-");
    writeFile(root_ / "Varnel/bin/varnel", "old");
    writeFile(root_ / "staged/bin/varnel", "new");
    // The relaunched program leaves a mark, so the test sees it ran.
    writeFile(root_ / "staged/bin/start",
              "#!/bin/sh\necho relaunched > '" + (root_ / "relaunched").string() + "'\n",
              fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(root_); }

  UpdateInstallation installation(pid_t pid) const {
    return UpdateInstallation{pid, root_ / "staged", root_ / "Varnel", fs::path("bin/start")};
  }

  fs::path root_;
};

TEST_F(UpdateInstallerTest, SwapsTheReleaseInOnlyAfterTheApplicationQuitsAndRelaunches) {
  FakeApplication app;
  auto installing = std::async(std::launch::async, [&] {
    UpdateInstaller::install(installation(app.pid()), std::chrono::minutes(2));
  });
  // While the application runs, nothing moves.
  EXPECT_EQ(installing.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(readFile(root_ / "Varnel/bin/varnel"), "old");

  app.quit();
  installing.get();
  EXPECT_EQ(readFile(root_ / "Varnel/bin/varnel"), "new");
  EXPECT_FALSE(fs::exists(root_ / "staged"));
  for (const auto& entry : fs::directory_iterator(root_)) {
    EXPECT_EQ(entry.path().filename().string().find(".replaced-"), std::string::npos)
        << "the old copy is removed";
  }
  EXPECT_TRUE(waitFor([&] { return fs::exists(root_ / "relaunched"); }));
}

TEST_F(UpdateInstallerTest, AReleaseThatCannotBeUsedLeavesTheInstalledCopy) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"no release", [&] { fs::remove_all(root_ / "staged"); }},
      {"no program to relaunch", [&] { fs::remove(root_ / "staged/bin/start"); }},
  };
  for (const Case& c : cases) {
    SetUp();
    c.spoil();
    try {
      UpdateInstaller::install(installation(0), std::chrono::seconds(1));
      ADD_FAILURE() << c.what << " was installed";
    } catch (const UpdateError& error) {
      EXPECT_EQ(error.code(), UpdateError::installationFailed) << c.what;
    }
    EXPECT_EQ(readFile(root_ / "Varnel/bin/varnel"), "old") << c.what;
  }
}

TEST_F(UpdateInstallerTest, TheToolsCommandLineRoundTripsAndRefusesBadInput) {
  const UpdateInstallation asked = installation(1234);
  EXPECT_EQ(UpdateInstaller::parse(UpdateInstaller::arguments(asked)), asked);
  UpdateInstallation atQuit = asked;
  atQuit.relaunch.reset();
  EXPECT_EQ(UpdateInstaller::parse(UpdateInstaller::arguments(atQuit)), atQuit);

  const std::vector<std::vector<std::string>> refused = {
      {"--pid", "12x", "--staged", "/a", "--install", "/b"},
      {"--pid", "-3", "--staged", "/a", "--install", "/b"},
      {"--pid", "1", "--staged", "relative", "--install", "/b"},
      {"--pid", "1", "--staged", "/a"},
      {"--pid", "1", "--staged", "/a", "--install", "/b", "--relaunch", "../../bin/sh"},
      {"--pid", "1", "--staged", "/a", "--install", "/b", "--relaunch", "/bin/sh"},
      {"--pid", "1", "--staged", "/a", "--install", "/b", "--shell", "x"},
      {"--pid"},
  };
  for (const auto& args : refused) {
    EXPECT_THROW(UpdateInstaller::parse(args), std::invalid_argument) << args.back();
  }
}

TEST_F(UpdateInstallerTest, TheToolInstallsAndReportsBadArguments) {
  FakeApplication app;
  UpdateInstaller::launchDetached(VARNEL_UPDATE_INSTALLER,
                                  UpdateInstaller::arguments(installation(app.pid())));
  app.quit();
  EXPECT_TRUE(waitFor([&] { return readFile(root_ / "Varnel/bin/varnel") == "new"; }));
  EXPECT_TRUE(waitFor([&] { return fs::exists(root_ / "relaunched"); }));

  const std::string command = std::string(VARNEL_UPDATE_INSTALLER) + " --pid nope 2>&1";
  FILE* tool = popen(command.c_str(), "r");
  ASSERT_NE(tool, nullptr);
  char line[256] = {};
  std::string output;
  while (fgets(line, sizeof line, tool)) output += line;
  EXPECT_NE(pclose(tool), 0);
  EXPECT_NE(output.find("varnel-update-installer:"), std::string::npos) << output;
}

}  // namespace
}  // namespace varnel
