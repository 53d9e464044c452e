// The updater end to end: the stand-in's feed and release, the real update
// framework and installer tool, an install folder of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSettings>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "UpdateTestDoubles.h"
#include "Varnel/Model/AppUpdater.h"
#include "tests/platform/updates/ReleaseFixtures.h"
#include "tests/service/LocalService.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using update_test::CapturedLog;
using update_test::ScriptedModel;
using updates_test::MainQueue;
using updates_test::makeTarGz;
using updates_test::readFile;
using updates_test::ReleaseKey;
using updates_test::TarEntry;

class AppUpdaterReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = updates_test::freshTestFolder("varnel-appupdater-release-");
    updates_test::writeApplicationFolder(root_ / "Varnel",
                                         {{TarEntry::file, "varnel", "old", 0755}});
    defaults_ = std::make_unique<QSettings>(
        QString::fromStdString((root_ / "defaults.conf").string()), QSettings::IniFormat);
    service_.start();
    release_ = makeTarGz(updates_test::releaseEntries({
        {TarEntry::file, "varnel",
         "#!/bin/sh\necho 1.4.0 > '" + (root_ / "relaunched").string() + "'\n", 0755},
        {TarEntry::file, "Info.json", R"({"CFBundleVersion": "140"})", 0644},
    }));
    service_.updates().publishFile("Varnel-1.4.0.tar.gz", release_);
    service_.updates().publishFeed(
        updates_test::releaseFeed(service_.baseURL(), key_, release_, "140"));
  }

  void TearDown() override {
    main_.run([&] { updater_.reset(); });
    quitApplication();
    fs::remove_all(root_);
  }

  // Launches "the application": a child process the installer waits for, and
  // its updater, made on the main queue.
  void launch() {
    app_ = std::make_unique<updates_test::RunningApplication>();
    AppUpdaterEnvironment environment;
    environment.info =
        BundleInfo(Json{{"CFBundleShortVersionString", "1.3.0"},
                        {"CFBundleVersion", "130"},
                        {"TWUpdateFeedURL", service_.baseURL() + "/updates/feed.json"},
                        {"TWUpdatePublicEDKey", key_.publicKeyBase64()}});
    environment.defaults = defaults_.get();
    environment.presentAlert = [this](const UpdateBusyAlert&) { return answer_.load(); };
    // Waits end only when the test ends them (on the main queue).
    environment.sleep = [this](std::chrono::milliseconds, std::function<void()> then) {
      sleeps_.push_back(std::move(then));
    };
    UpdaterConfiguration& configuration = environment.updater;
    configuration.installFolder = root_ / "Varnel";
    configuration.relaunchProgram = "varnel";
    configuration.installerTool = VARNEL_UPDATE_INSTALLER;
    configuration.failureNote = root_ / "state" / "update-failure";
    configuration.applicationPid = app_->pid();
    configuration.extraCAFile = service_.caFile().string();
    configuration.firstScheduledCheck = std::chrono::hours(1);
    configuration.postToMain = main_.poster();
    configuration.quitApplication = [this] { quitCalls_ += 1; };
    main_.run([&] { updater_ = std::make_unique<AppUpdater>(model_, std::move(environment)); });
  }

  void quitApplication() {
    if (app_) app_->quit();
  }
  bool waitFor(const std::function<bool()>& condition) {
    return updates_test::waitUntil(condition);
  }

  bool onMain(const std::function<bool()>& question) {
    bool answer = false;
    main_.run([&] { answer = question(); });
    return answer;
  }

  fs::path root_;
  std::unique_ptr<QSettings> defaults_;
  service::LocalService service_;
  ReleaseKey key_;
  std::string release_;
  std::unique_ptr<updates_test::RunningApplication> app_;
  MainQueue main_;
  ScriptedModel model_{main_.poster()};
  CapturedLog log_;
  std::atomic<std::size_t> answer_{0};
  std::atomic<int> quitCalls_{0};
  std::unique_ptr<AppUpdater> updater_;
  std::vector<std::function<void()>> sleeps_;  // main queue only
};

TEST_F(AppUpdaterReleaseTest, AFoundReleaseIsVerifiedInstalledAndTheNewVersionRuns) {
  launch();
  ASSERT_TRUE(onMain([&] { return updater_->isAvailable() && updater_->controller() != nullptr; }));
  ASSERT_TRUE(waitFor([&] { return onMain([&] { return updater_->canCheckForUpdates(); }); }));
  main_.run([&] { updater_->controller()->checkForUpdates(); });

  // Every volume goes off at the first try, so the relaunch follows at once.
  ASSERT_TRUE(waitFor([&] { return quitCalls_.load() == 1; }));
  EXPECT_TRUE(log_.has("update_check_started"));
  EXPECT_TRUE(log_.has("update_found version=1.4.0 build=140"));
  EXPECT_TRUE(log_.has("update_install_started version=1.4.0"));
  EXPECT_FALSE(log_.has("update_install_postponed"));
  EXPECT_EQ(
      onMain([&] { return defaults_->value("updatingFromVersion").toString() == "1.3.0 (130)"; }),
      true);
  EXPECT_EQ(readFile(root_ / "Varnel/varnel"), "old") << "nothing moves while the app runs";

  quitApplication();
  ASSERT_TRUE(waitFor([&] { return fs::exists(root_ / "relaunched"); }));
  EXPECT_EQ(readFile(root_ / "relaunched"), "1.4.0\n");
  EXPECT_NE(readFile(root_ / "Varnel/Info.json").find("140"), std::string::npos);
}

TEST_F(AppUpdaterReleaseTest, AReleaseIsNeverInstalledUnderAMountedDriveButAtALaterQuit) {
  model_.freeFromAttempt = 0;
  model_.unmountNowSucceeds = false;
  answer_ = 1;  // Install Later
  launch();
  ASSERT_TRUE(waitFor([&] { return onMain([&] { return updater_->canCheckForUpdates(); }); }));
  main_.run([&] { updater_->controller()->checkForUpdates(); });
  ASSERT_TRUE(waitFor([&] { return log_.has("update_install_deferred_to_quit"); }));
  ASSERT_TRUE(onMain([&] { return updater_->updateReady(); }));

  main_.run([&] { updater_->applicationWillTerminate(); });
  EXPECT_TRUE(log_.has("update_install_kept_for_next_quit reason=drive_mounted"));
  EXPECT_FALSE(log_.has("update_install_started"));
  main_.run([&] { updater_.reset(); });
  quitApplication();
  EXPECT_EQ(readFile(root_ / "Varnel/varnel"), "old");

  // The next launch finds the release waiting and installs it when it quits
  // with every volume off, without a relaunch.
  model_.unmountNowSucceeds = true;
  launch();
  ASSERT_TRUE(waitFor([&] { return onMain([&] { return updater_->updateReady(); }); }));
  EXPECT_FALSE(onMain([&] { return updater_->canCheckForUpdates(); }));
  main_.run([&] { updater_->applicationWillTerminate(); });
  EXPECT_TRUE(log_.has("update_install_started version=1.4.0"));
  quitApplication();
  ASSERT_TRUE(waitFor([&] { return readFile(root_ / "Varnel/varnel") != "old"; }));
  EXPECT_NE(readFile(root_ / "Varnel/Info.json").find("140"), std::string::npos);
  EXPECT_EQ(quitCalls_.load(), 0);
  EXPECT_FALSE(fs::exists(root_ / "relaunched"));
  EXPECT_EQ(model_.unmountNowCalls, 2);
}

// The user's own check found a release; the folder takes a file of the
// user's before the application quits with the release waiting: the last
// look refuses it, and the Settings tab says that the user's check failed,
// and why.
TEST_F(AppUpdaterReleaseTest, ARefusalAtTheLastLookIsToldAsTheUsersOwnCheck) {
  model_.freeFromAttempt = 0;
  answer_ = 1;  // Install Later
  launch();
  ASSERT_TRUE(waitFor([&] { return onMain([&] { return updater_->canCheckForUpdates(); }); }));
  main_.run([&] { updater_->controller()->checkForUpdates(); });
  ASSERT_TRUE(waitFor([&] { return log_.has("update_install_deferred_to_quit"); }));

  std::ofstream(root_ / "Varnel/report.pdf") << "mine";
  main_.run([&] { updater_->applicationWillTerminate(); });
  std::string text;
  main_.run([&] { text = updater_->failureText(); });
  EXPECT_EQ(text, "Checking for updates failed. The update cannot be installed: " +
                      (root_ / "Varnel").string() +
                      " holds files that are not Varnel's (\"report.pdf\"), so it is left as "
                      "it is.");
  EXPECT_FALSE(log_.has("update_install_started"));
  EXPECT_FALSE(fs::exists(root_ / ".Varnel-update"));
}

// The installer refuses the folder after the application's last look (a
// file of the user's arrives while the application quits): the Varnel that
// was running starts again, says in its Settings tab why the update did not
// take, naming what the installer found, and no copy of the release is left.
TEST_F(AppUpdaterReleaseTest, AnInstallerRefusalRelaunchesTheRunningVarnelAndKeepsNoCopy) {
  std::ofstream(root_ / "Varnel/varnel")
      << "#!/bin/sh\necho old > '" << (root_ / "relaunched").string() << "'\n";
  launch();
  ASSERT_TRUE(waitFor([&] { return onMain([&] { return updater_->canCheckForUpdates(); }); }));
  main_.run([&] { updater_->controller()->checkForUpdates(); });
  ASSERT_TRUE(waitFor([&] { return quitCalls_.load() == 1; }));
  ASSERT_TRUE(fs::exists(root_ / ".Varnel-update/release"));

  std::ofstream(root_ / "Varnel/report.pdf") << "mine";
  quitApplication();
  ASSERT_TRUE(waitFor([&] { return fs::exists(root_ / "relaunched"); }));
  EXPECT_EQ(readFile(root_ / "relaunched"), "old\n");
  EXPECT_TRUE(waitFor([&] { return !fs::exists(root_ / ".Varnel-update"); }));
  EXPECT_EQ(readFile(root_ / "Varnel/report.pdf"), "mine");
  EXPECT_FALSE(fs::exists(root_ / "Varnel/Info.json")) << "the old copy stays";

  // The Varnel started again.
  main_.run([&] { updater_.reset(); });
  launch();
  std::string text;
  main_.run([&] { text = updater_->failureText(); });
  EXPECT_EQ(text,
            "The last update couldn't be installed, so this is still version 1.3.0 (130). "
            "The update cannot be installed: " +
                (root_ / "Varnel").string() +
                " holds files that are not Varnel's (\"report.pdf\"), so it is left as "
                "it is.");
}

// A release refused at the last look: before a relaunch the application
// never quit, so a later plain quit and start say nothing of an update;
// at quit it did quit for one, and the next launch says it did not take.
TEST_F(AppUpdaterReleaseTest, OnlyALaunchAfterQuittingForAnUpdateSaysItDidNotTake) {
  const struct {
    const char* what;
    bool atQuit;
    std::string nextLaunch;
  } cases[] = {
      {"before the relaunch", false, ""},
      {"at quit", true,
       "The last update couldn't be installed, so this is still version 1.3.0 (130)."},
  };
  launch();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(root_ / "Varnel/report.pdf");
    // Busy at the first turn-off; "Install When Free" waits for the next,
    // "Install Later" for the quit.
    model_.attempts = 0;
    model_.freeFromAttempt = c.atQuit ? 0 : 2;
    answer_ = c.atQuit ? 1 : 0;
    const std::size_t postponed = log_.withEvent("update_install_postponed").size();
    ASSERT_TRUE(waitFor([&] { return onMain([&] { return updater_->canCheckForUpdates(); }); }));
    main_.run([&] { updater_->controller()->checkForUpdates(); });
    ASSERT_TRUE(waitFor([&] {
      return log_.withEvent("update_install_postponed").size() == postponed + 1 &&
             onMain([&] { return c.atQuit || !sleeps_.empty(); });
    }));
    ASSERT_TRUE(onMain([&] { return defaults_->contains(AppUpdater::kUpdatingFromVersionKey); }));

    // A file of the user's arrives: the last look refuses the folder.
    std::ofstream(root_ / "Varnel/report.pdf") << "mine";
    if (c.atQuit) {
      main_.run([&] { updater_->applicationWillTerminate(); });
    } else {
      main_.run([&] {
        std::vector<std::function<void()>> due = std::move(sleeps_);
        sleeps_.clear();
        for (const auto& then : due) then();
      });
    }
    ASSERT_TRUE(waitFor([&] { return onMain([&] { return !updater_->failureText().empty(); }); }));
    EXPECT_EQ(quitCalls_.load(), 0);
    EXPECT_FALSE(log_.has("update_install_started"));

    // A plain quit and start.
    main_.run([&] { updater_.reset(); });
    quitApplication();
    launch();
    std::string text;
    main_.run([&] { text = updater_->failureText(); });
    EXPECT_EQ(text, c.nextLaunch);
  }
}

}  // namespace
}  // namespace varnel
