// Start-up: what the model holds once it is built, for each combination of
// container, credentials, replica and remount list that changes it.
#include <gtest/gtest.h>

#include <fstream>

#include "Shared/Records/StorageClientError.h"
#include "Shared/Records/StorageSettings.h"
#include "Shared/Replica/ReplicaStore.h"
#include "tests/Varnel/Model/AppModelFixture.h"

namespace varnel {
namespace {

using testing_support::AppModelFixture;

class AppModelStartupTest : public AppModelFixture {};

// With no app-group container the model must still build. The drive descriptor written below is
// the only sign of a past connection.
TEST_F(AppModelStartupTest, WithoutAContainerTheModelStillStarts) {
  AppModel::Environment e = environment();
  // Taking the container away is the one change behind every null below: credentials, the OAuth
  // object and the replica store all stay unset, and no settings file can be read.
  e.appGroupContainer = std::nullopt;
  std::filesystem::create_directories(e.descriptorDirectory);
  // An empty-object descriptor is enough: hasConnectedDrive is expected true even though the model
  // has no container.
  std::ofstream(e.descriptorDirectory / "drv_x.twdrive") << "{}";
  AppModel& m = makeModel(std::move(e));

  EXPECT_EQ(m.credentials(), nullptr);
  EXPECT_EQ(m.oauth(), nullptr);
  EXPECT_EQ(m.store(), nullptr);
  ASSERT_TRUE(m.actionAlert());
  // The technical line is built from appGroupIdentifier(), so the expected text follows the
  // fixture's identifier. The action is empty, so the alert offers nothing to retry.
  EXPECT_EQ(*m.actionAlert(),
            (StorageAlert{"Varnel account storage is unavailable",
                          "Reinstall Varnel so its shared app container can be configured.",
                          "Missing " + appGroupIdentifier() + " app-group access.", std::nullopt}));
  EXPECT_EQ(logged("account_storage_unavailable"), 1u);
  EXPECT_TRUE(m.hasConnectedDrive()) << "the descriptor folder is still listed";
  // No settings file can be reached, so both values take their defaults: the limit is
  // kDefaultCacheLimitBytes and crash reporting is on.
  EXPECT_EQ(m.cacheLimitBytes(), StorageSettings::kDefaultCacheLimitBytes);
  EXPECT_TRUE(m.crashReportingEnabled());
  // Its client has no credentials to send.
  try {
    // send must throw unauthorized; reaching ADD_FAILURE means the call returned as if a request
    // had been sent.
    m.api().send("/api/organizations", "GET");
    ADD_FAILURE() << "a request went out";
  } catch (const StorageClientError& error) {
    EXPECT_EQ(error.kind(), StorageClientError::Kind::unauthorized);
  }
  // The polling pass has nothing to compare and the replica nothing to read.
  m.setPendingOperationCount(3);
  run(m.syncSharedAccount());
  run(m.refresh());
  EXPECT_FALSE(m.hasCredentials());
  EXPECT_EQ(m.pendingOperationCount(), 0);
}

TEST_F(AppModelStartupTest, StartingValuesFromTheSettingsFile) {
  struct Case {
    const char* file;  // nullptr: no file
    std::int64_t limit;
    bool crashReports;
  };
  // Worked cases: 1000 is raised to the 5'000'000'000 floor, and 300'000'000'000 is lowered to the
  // 200'000'000'000 ceiling. An empty file, text that is not JSON and no file at all each give the
  // 20'000'000'000 default with crash reporting on.
  const Case cases[] = {
      {R"({"cacheLimitBytes":1000})", 5'000'000'000, true},
      {R"({"cacheLimitBytes":300000000000})", 200'000'000'000, true},
      {R"({"cacheLimitBytes":50000000000,"crashReportingEnabled":false})", 50'000'000'000, false},
      {R"({"crashReportingEnabled":true})", 20'000'000'000, true},
      {"", 20'000'000'000, true},
      {"not json", 20'000'000'000, true},
      // A key of the wrong type falls back alone; the others hold.
      {R"({"crashReportingEnabled":false,"cacheLimitBytes":"50 GB"})", 20'000'000'000, false},
      {R"({"cacheLimitBytes":50000000000,"crashReportingEnabled":"no"})", 50'000'000'000, true},
      {R"({"cacheLimitBytes":50000000000,"crashReportingEnabled":false,"accountName":7})",
       50'000'000'000, false},
      {nullptr, 20'000'000'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    // The file is removed before each case, so a case without a file never sees the one the
    // previous case wrote; a fresh model is then built to read it.
    std::filesystem::remove(container_ / "settings.json");
    if (c.file) std::ofstream(container_ / "settings.json") << c.file;
    AppModel& m = makeModel();
    EXPECT_EQ(m.cacheLimitBytes(), c.limit);
    EXPECT_EQ(m.crashReportingEnabled(), c.crashReports);
  }
}

TEST_F(AppModelStartupTest, SignedOutWithAnEmptyReplica) {
  AppModel& m = makeModel();
  EXPECT_NE(m.credentials(), nullptr);
  EXPECT_NE(m.oauth(), nullptr);
  ASSERT_NE(m.store(), nullptr);
  EXPECT_FALSE(m.actionAlert());
  EXPECT_FALSE(m.runsOutsideApplications());
  EXPECT_FALSE(m.launchChecked());
  EXPECT_FALSE(m.hasCredentials());
  EXPECT_FALSE(m.hasConnectedDrive());
  EXPECT_TRUE(m.drives().empty());
  EXPECT_TRUE(m.driveIdsToRemount().empty());
  // The replica database file is created when the model is built, even though nothing is read from
  // it yet.
  EXPECT_TRUE(std::filesystem::exists(container_ / "replica.sqlite"));

  // The first pass: nothing to sign in with, nothing logged about it.
  m.start(m.pollLoop());
  // Starting the poll loop runs one pass, which sets launchChecked. ASSERT ends the test if pump
  // gives up before that happens.
  ASSERT_TRUE(pump([&] { return m.launchChecked(); }));
  EXPECT_FALSE(m.hasCredentials());
  EXPECT_EQ(logged("shared_account_signed_in"), 0u);
  // Exactly one pending wait on the test clock shows the first pass has finished and the loop is
  // sleeping until its next one.
  EXPECT_EQ(clock_->pendingWaits(), 1u) << "the loop waits for its next pass";
}

TEST_F(AppModelStartupTest, AReplicaWithPendingChangesShowsThemAtTheFirstRefresh) {
  {
    // The replica is filled through its own ReplicaStore, which closes at the end of the block
    // before the model opens the same file. The two folders created on drv_a become the two
    // pending operations counted after refresh.
    ReplicaStore extension(container_ / "replica.sqlite");
    extension.health().setPermission("drv_a", DrivePermission::edit);
    extension.nodes().createItem("drv_a", std::nullopt, "Docs", StorageNodeKind::folder, {});
    extension.nodes().createItem("drv_a", std::nullopt, "Notes", StorageNodeKind::folder, {});
    extension.health().markKnownOffline();
  }
  AppModel& m = makeModel();
  EXPECT_EQ(m.pendingOperationCount(), 0) << "nothing is read before the first refresh";
  run(m.refresh());
  EXPECT_EQ(m.pendingOperationCount(), 2);
  // markKnownOffline was recorded, but isOffline stays false because no Drive is mounted.
  EXPECT_FALSE(m.isOffline()) << "known offline counts only while something is mounted";
}

TEST_F(AppModelStartupTest, ADescriptorOfEitherKindMarksADriveAsConnectedBefore) {
  struct Case {
    const char* file;
    bool connected;
  };
  // Both descriptor suffixes count as a past connection. A file without the .twdrive suffix does
  // not.
  for (const Case& c : {Case{"drv_x.proxies.twdrive", true}, Case{"drv_x.twdrive", true},
                        Case{"notes.txt", false}}) {
    SCOPED_TRACE(c.file);
    // Defaults are cleared for each case, so a hasConnectedDrive key left by an earlier case
    // cannot make a later one pass.
    defaults_->clear();
    AppModel::Environment e = environment();
    std::filesystem::remove_all(e.descriptorDirectory);
    std::filesystem::create_directories(e.descriptorDirectory);
    std::ofstream(e.descriptorDirectory / c.file) << "{}";
    AppModel& m = makeModel(std::move(e));
    EXPECT_EQ(m.hasConnectedDrive(), c.connected);
    // The flag found at start-up is written to defaults, but it is never logged as a first
    // connection.
    EXPECT_EQ(defaults_->contains("hasConnectedDrive"), c.connected);
    EXPECT_EQ(logged("first_drive_connected"), 0u);
  }
}

TEST_F(AppModelStartupTest, OutsideTheInstallFoldersNoHousekeeping) {
  AppModel::Environment e = environment();
  e.bundlePath = dir_.path() / "home" / "Downloads" / "varnel";
  AppModel& m = makeModel(std::move(e));
  EXPECT_TRUE(m.runsOutsideApplications());
  EXPECT_EQ(logged("app_outside_applications"), 1u);

  struct Case {
    std::filesystem::path bundle;
    bool inside;
  };
  const std::filesystem::path home = dir_.path() / "home";
  // Only a program of an application folder counts: a loose one in
  // ~/.local/bin or /usr/bin is among other programs.
  const std::filesystem::path installed = testing_support::installedProgram(home);
  std::filesystem::create_directories(home / ".local/bin");
  std::filesystem::create_symlink("../lib/varnel/varnel", home / ".local/bin/varnel");
  std::ofstream(home / ".local/bin/loose") << "#!/bin/sh\n";
  for (const Case& c :
       {Case{installed, true}, Case{home / ".local/bin/varnel", true},
        Case{"/usr/bin/varnel", false}, Case{"/opt/varnel/varnel", false},
        Case{home / "Applications/Varnel/varnel", false}, Case{home / ".local/bin/loose", false},
        Case{home / "Downloads/varnel", false}, Case{"/tmp/varnel", false}}) {
    SCOPED_TRACE(c.bundle.string());
    EXPECT_EQ(AppModel::isInApplicationsFolder(c.bundle, home, false), c.inside);
    // With the third argument true, every path in the list is reported as inside.
    EXPECT_TRUE(AppModel::isInApplicationsFolder(c.bundle, home, true));
  }
}

// The list of Drives turned off for an update outlives launches that never
// load the Drive list.
TEST_F(AppModelStartupTest, RemountListIsKeptUntilALoadHasRunTheRemount) {
  UpdateRemountRecord(*defaults_).remember({"drv_1", "drv_2"});
  {
    AppModel& m = makeModel();
    EXPECT_EQ(m.driveIdsToRemount(), (std::vector<std::string>{"drv_1", "drv_2"}));
    m.start(m.pollLoop());
    // Signed out, the first pass never loads the Drive list, so the remount never runs.
    ASSERT_TRUE(pump([&] { return m.launchChecked(); }));  // signed out: no load
  }
  // Destroying the model must leave the remembered list in defaults for the next launch.
  model_.reset();
  EXPECT_EQ(UpdateRemountRecord(*defaults_).stored(), (std::vector<std::string>{"drv_1", "drv_2"}));

  // The next launch still has them.
  AppModel& again = makeModel();
  EXPECT_EQ(again.driveIdsToRemount(), (std::vector<std::string>{"drv_1", "drv_2"}));
}

}  // namespace
}  // namespace varnel
