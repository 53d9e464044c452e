#include "Varnel/Model/InstallLocation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "Shared/Base/Concat.h"
#include "UpdateTestDoubles.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using update_test::CapturedLog;

std::string readFile(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeProgram(const fs::path& file, const std::string& script) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\n" << script << "\n";
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// What a program prints when run.
std::string output(const fs::path& program) {
  std::string text;
  if (FILE* pipe = ::popen(concat("'", program.string(), "'").c_str(), "r")) {
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    ::pclose(pipe);
  }
  return text;
}

class InstallLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("varnel-install-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root_;
};

TEST_F(InstallLocationTest, InsideMeansBelowTheSystemOrTheUsersProgramFolders) {
  const fs::path home = root_ / "home";
  // The home's Applications folder reached through a link, as some set it up.
  fs::create_directories(root_ / "elsewhere/Apps/Varnel");
  fs::create_directory_symlink(root_ / "elsewhere/Apps", home / "Applications");
  fs::create_directories(home / ".local/share/varnel");
  fs::create_directories(home / "ApplicationsOld/Varnel");
  fs::create_directories(home / "Downloads/Varnel");
  fs::create_directory_symlink(home / "Downloads", home / "dl");
  struct Case {
    fs::path executable;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/varnel", true},
      {"/opt/Varnel/varnel", true},
      {"/optional/Varnel/varnel", false},
      {"/usr", false},
      {home / "Applications/Varnel/varnel", true},
      {root_ / "elsewhere/Apps/Varnel/varnel", true},
      {home / ".local/share/varnel/varnel", true},
      {home / "ApplicationsOld/Varnel/varnel", false},
      {home / "Downloads/Varnel/varnel", false},
      {home / "dl/../Applications/Varnel/varnel", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InstallLocation::isInApplicationsFolder(c.executable, home), c.inside)
        << c.executable;
  }
  const fs::path downloaded = home / "Downloads/Varnel/varnel";
  EXPECT_TRUE(InstallLocation::runsFromInstallLocation(
      BundleInfo(Json{{"TWDevelopmentBuild", true}}), downloaded, home));
  EXPECT_FALSE(InstallLocation::runsFromInstallLocation(
      BundleInfo(Json{{"TWDevelopmentBuild", "true"}}), downloaded, home));
  EXPECT_EQ(InstallLocation::moveDestination(home), home / "Applications/Varnel");
}

TEST_F(InstallLocationTest, ACopyThatFailsHalfwayLeavesTheOldInstallWorking) {
  const fs::path source = root_ / "Downloads/Varnel";
  writeProgram(source / "varnel", "echo new");
  std::ofstream(source / "Info.json") << "{}";
  // Something no copy can take: the copy stops partway through.
  fs::create_directories(source / "share");
  ASSERT_EQ(::mkfifo((source / "share/pipe").c_str(), 0600), 0);
  const fs::path destination = root_ / "home/Applications/Varnel";
  writeProgram(destination / "varnel", "echo old");

  CapturedLog log;
  const std::string error =
      InstallLocation::moveToApplications(source, destination, "varnel", Logger("app"));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(output(destination / "varnel"), "old\n");
  EXPECT_EQ(
      std::distance(fs::directory_iterator(destination.parent_path()), fs::directory_iterator()), 1)
      << "no partial copy is left beside it";
  ASSERT_TRUE(log.has("app_move_to_applications_failed"));
  EXPECT_EQ(log.withEvent("app_move_to_applications_failed")[0].second.find(root_.string()),
            std::string::npos)
      << "the error's text is logged as a private value";
  EXPECT_FALSE(log.has("app_moved_to_applications"));
  EXPECT_EQ(InstallLocation::moveFailedTitle("Varnel"), "Couldn't move Varnel to Applications");

  // Without the obstacle the whole copy takes the old one's place.
  fs::remove(source / "share/pipe");
  InstallLocation::copyInstallFolder(source, destination);
  EXPECT_EQ(output(destination / "varnel"), "new\n");
  EXPECT_TRUE(fs::exists(destination / "Info.json"));
  EXPECT_EQ(
      std::distance(fs::directory_iterator(destination.parent_path()), fs::directory_iterator()),
      1);
}

TEST_F(InstallLocationTest, TheCopyStartsOnlyOnceTheOldProcessHasEnded) {
  const fs::path destination = root_ / "home/Applications/My Varnel";
  const fs::path marker = root_ / "started";
  writeProgram(destination / "varnel", "echo \"$0\" > '" + marker.string() + "'");
  const pid_t old = fork();
  if (old == 0) {
    for (;;) pause();
  }
  InstallLocation::startRelaunch(old, destination, "varnel");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(marker)) << "the old process still runs";
  kill(old, SIGKILL);
  waitpid(old, nullptr, 0);
  for (int i = 0; i < 600 && readFile(marker).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(readFile(marker), (destination / "varnel").string() + "\n");
}

}  // namespace
}  // namespace varnel
