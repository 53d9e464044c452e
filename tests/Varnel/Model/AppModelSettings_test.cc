// The block cache's limit, measurement and emptying, and the crash-report
// switch, on the model's own app-group container.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <fstream>

#include "Shared/Base/FileUtil.h"
#include "Shared/Base/JsonFields.h"
#include "Shared/CrashReporting/CrashReporting.h"
#include "Shared/Records/StorageSettings.h"
#include "Shared/Support/AppGroupContainer.h"
#include "Shared/Support/BundleInfo.h"
#include "tests/Varnel/Model/AppModelFixture.h"
#include "tests/Varnel/Model/BusyMountPoint.h"
#include "tests/Varnel/Model/ChildTestRun.h"
#include "tests/Varnel/Model/ReadOnlyFolder.h"

namespace varnel {
namespace {

using testing_support::AppModelFixture;
using Values = StorageSettings::Values;
using testing_support::BusyMountPoint;
using testing_support::ReadOnlyFolder;

class AppModelSettingsTest : public AppModelFixture {
 protected:
  std::filesystem::path settings() { return container_ / "settings.json"; }
  std::optional<StorageSettings::Values> stored() { return StorageSettings::load(settings()); }
  void writeFile(const std::filesystem::path& path, std::size_t bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << std::string(bytes, 'x');
  }
};

TEST_F(AppModelSettingsTest, CacheLimitIsClampedStoredAndLogged) {
  AppModel& m = makeModel();
  const struct {
    std::int64_t requested;
    std::int64_t limit;
  } cases[] = {
      {1'000'000'000, 5'000'000'000},
      {300'000'000'000, 200'000'000'000},
      {-1, 5'000'000'000 + 0},
      {42'000'000'000, 42'000'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    // From a value that differs, so every case stores.
    m.setCacheLimitBytes(7);
    m.setCacheLimit(c.requested);
    EXPECT_EQ(m.cacheLimitBytes(), c.limit);
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->cacheLimitBytes, c.limit);
  }
  EXPECT_EQ(logged("cache_limit_changed bytes=5000000000"), 2u);

  // The current value again: nothing written, nothing logged.
  std::filesystem::remove(settings());
  QSignalSpy spy(&m, &AppModel::cacheLimitBytesChanged);
  m.setCacheLimit(42'000'000'000);
  EXPECT_FALSE(std::filesystem::exists(settings()));
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(logged("cache_limit_changed bytes=42000000000"), 1u);
}

TEST_F(AppModelSettingsTest, CacheLimitKeepsTheFilesOtherKeys) {
  writeFileAtomically(settings(), R"({"accountName":"Ann","crashReportingEnabled":false})");
  AppModel& m = makeModel();
  m.setCacheLimit(50'000'000'000);
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->cacheLimitBytes, 50'000'000'000);
  EXPECT_EQ(stored()->accountName, "Ann");
  EXPECT_EQ(stored()->crashReportingEnabled, false);

  // A file that does not decode is not silently replaced: it is kept aside
  // and its readable keys carried over.
  writeFileAtomically(settings(), R"({"accountName":"Ann","cacheLimitBytes":"lots")");
  m.setCacheLimit(60'000'000'000);
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->cacheLimitBytes, 60'000'000'000);
  EXPECT_TRUE(std::filesystem::exists(container_ / "settings.json.unreadable"));
}

TEST_F(AppModelSettingsTest, WithoutAContainerOnlyTheModelChanges) {
  AppModel::Environment e = environment();
  e.appGroupContainer.reset();
  AppModel& m = makeModel(std::move(e));
  EXPECT_FALSE(m.blocksDirectory());
  m.setCacheLimit(9'000'000'000);
  EXPECT_EQ(m.cacheLimitBytes(), 9'000'000'000);
  EXPECT_FALSE(std::filesystem::exists(settings()));
  m.setCacheBytes(5);
  run(m.refreshCacheSize());
  EXPECT_EQ(m.cacheBytes(), 0);
  QSignalSpy operations(&m, &AppModel::activeOperationsChanged);
  run(m.emptyCache());
  EXPECT_EQ(operations.count(), 0) << "emptying does nothing without a cache folder";
}

TEST_F(AppModelSettingsTest, CacheSizeCountsRegularVisibleFilesOnly) {
  AppModel& m = makeModel();
  ASSERT_EQ(m.blocksDirectory(), container_ / "blocks");
  const std::filesystem::path blocks = container_ / "blocks";
  writeFile(blocks / "drv_1" / "ver_a" / "0", 1000);
  writeFile(blocks / "drv_1" / "ver_a" / "1", 24);
  writeFile(blocks / "drv_2" / "ver_b" / "0", 300);
  writeFile(blocks / ".hidden", 5000);
  writeFile(blocks / "drv_2" / ".partial" / "0", 7000);
  writeFile(dir_.path() / "outside", 9000);
  std::filesystem::create_symlink(dir_.path() / "outside", blocks / "drv_2" / "link");
  std::filesystem::create_directory_symlink(dir_.path(), blocks / "loop");
  run(m.refreshCacheSize());
  EXPECT_EQ(m.cacheBytes(), 1324);
}

TEST_F(AppModelSettingsTest, EmptyingRemovesEveryDrivesBlocks) {
  AppModel& m = makeModel();
  // Never created: success, 0.
  m.setCacheBytes(77);
  m.setActionAlert(StorageAlert{"Old", "old", std::nullopt, std::nullopt});
  run(m.emptyCache());
  EXPECT_EQ(m.cacheBytes(), 0);
  EXPECT_FALSE(m.actionAlert()) << "cleared when it starts";
  EXPECT_EQ(logged("cache_emptied"), 1u);

  writeFile(container_ / "blocks" / "drv_1" / "v" / "0", 10);
  writeFile(container_ / "blocks" / "drv_2" / "v" / "0", 10);
  run(m.refreshCacheSize());
  ASSERT_EQ(m.cacheBytes(), 20);
  QSignalSpy operations(&m, &AppModel::activeOperationsChanged);
  run(m.emptyCache());
  EXPECT_EQ(m.cacheBytes(), 0);
  EXPECT_FALSE(std::filesystem::exists(container_ / "blocks"));
  EXPECT_EQ(operations.count(), 2);
  EXPECT_EQ(m.activeOperations(), 0);
  EXPECT_EQ(logged("cache_emptied"), 2u);
}

TEST_F(AppModelSettingsTest, AFailedEmptyingKeepsTheSizeAndSaysSo) {
  AppModel& m = makeModel();
  writeFile(container_ / "blocks" / "drv_1" / "v" / "0", 10);
  BusyMountPoint busy(container_ / "blocks" / "drv_2");
  if (!busy.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << busy.why();
  run(m.refreshCacheSize());
  ASSERT_EQ(m.cacheBytes(), 10);
  run(m.emptyCache());
  EXPECT_EQ(m.cacheBytes(), 10);
  ASSERT_TRUE(m.actionAlert());
  EXPECT_EQ(m.actionAlert()->title, "Something went wrong emptying the cache");
  ASSERT_TRUE(m.actionAlert()->technical);
  EXPECT_NE(m.actionAlert()->technical->find("16"), std::string::npos)
      << "EBUSY: " << *m.actionAlert()->technical;
  EXPECT_EQ(logged("cache_empty_failed"), 1u);
  EXPECT_EQ(logged("cache_emptied"), 0u);
  EXPECT_EQ(m.activeOperations(), 0);
}

TEST_F(AppModelSettingsTest, CrashReportSwitchStoresTheChoiceOnce) {
  writeFileAtomically(settings(), R"({"accountName":"Ann"})");
  AppModel& m = makeModel();
  ASSERT_TRUE(m.crashReportingEnabled());
  QSignalSpy spy(&m, &AppModel::crashReportingEnabledChanged);
  m.setCrashReportingEnabled(true);
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(logged("crash_reporting_setting_changed"), 0u) << "the same value does nothing";

  m.setCrashReportingEnabled(false);
  EXPECT_EQ(spy.count(), 1);
  EXPECT_FALSE(m.crashReportingEnabled());
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->crashReportingEnabled, false);
  EXPECT_EQ(stored()->accountName, "Ann");
  EXPECT_EQ(logged("crash_reporting_setting_changed enabled=false"), 1u);

  m.setCrashReportingEnabled(true);
  EXPECT_EQ(spy.count(), 2);
  EXPECT_EQ(stored()->crashReportingEnabled, true);
}

// A change the settings file does not take is not shown as made: the
// extension and the next launch would go on with the old value.
TEST_F(AppModelSettingsTest, AChangeTheFileDoesNotTakeKeepsTheOldValueAndSaysWhy) {
  writeFileAtomically(settings(),
                      R"({"cacheLimitBytes":10000000000,"crashReportingEnabled":true})");
  AppModel& m = makeModel();
  ASSERT_EQ(m.cacheLimitBytes(), 10'000'000'000);
  ASSERT_TRUE(m.crashReportingEnabled());
  const struct {
    const char* what;
    std::function<void()> change;
    const char* title;
    const char* event;
  } cases[] = {
      {"cache limit", [&] { m.setCacheLimit(50'000'000'000); },
       "Something went wrong saving the cache limit", "cache_limit_store_failed"},
      {"crash reports", [&] { m.setCrashReportingEnabled(false); },
       "Something went wrong saving the crash report setting", "crash_reporting_store_failed"},
  };
  {
    ReadOnlyFolder readOnly(container_);
    if (!readOnly.ready())
      GTEST_SKIP() << "cannot make the container read-only: " << readOnly.why();
    QSignalSpy limit(&m, &AppModel::cacheLimitBytesChanged);
    QSignalSpy crash(&m, &AppModel::crashReportingEnabledChanged);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      m.setActionAlert(std::nullopt);
      c.change();
      ASSERT_TRUE(m.actionAlert());
      EXPECT_EQ(m.actionAlert()->title, c.title);
      ASSERT_TRUE(m.actionAlert()->technical);
      EXPECT_NE(m.actionAlert()->technical->find("Read-only file system"), std::string::npos)
          << *m.actionAlert()->technical;
      EXPECT_TRUE(m.actionAlert()->technical->ends_with("\u00b7 errno 30"))
          << *m.actionAlert()->technical;
      EXPECT_EQ(m.actionAlert()->technical->find("Domain"), std::string::npos)
          << *m.actionAlert()->technical;
      EXPECT_FALSE(m.actionAlert()->action) << "loading the Drives again would not retry it";
      EXPECT_EQ(logged(c.event), 1u);
    }
    EXPECT_EQ(m.cacheLimitBytes(), 10'000'000'000);
    EXPECT_TRUE(m.crashReportingEnabled());
    EXPECT_EQ(limit.count(), 0);
    EXPECT_EQ(crash.count(), 0);
    EXPECT_EQ(logged("cache_limit_changed"), 0u);
    EXPECT_EQ(logged("crash_reporting_setting_changed"), 0u) << "the reporter was not switched";
  }
  // What the next launch reads is what was shown.
  EXPECT_EQ(stored(), (StorageSettings::Values{10'000'000'000, true, std::nullopt}));

  // Writable again: the same changes are made, and each one's success
  // takes down what its failure said, never another alert.
  ASSERT_TRUE(m.actionAlert());
  const StorageAlert crashFailure = *m.actionAlert();
  m.setCacheLimit(50'000'000'000);
  EXPECT_EQ(m.actionAlert(), crashFailure) << "the crash report setting is still not stored";
  m.setCrashReportingEnabled(false);
  EXPECT_FALSE(m.actionAlert());
  EXPECT_EQ(m.cacheLimitBytes(), 50'000'000'000);
  EXPECT_FALSE(m.crashReportingEnabled());
  EXPECT_EQ(stored(), (StorageSettings::Values{50'000'000'000, false, std::nullopt}));

  // A failure's alert already replaced by another action's stays replaced.
  {
    ReadOnlyFolder readOnly(container_);
    ASSERT_TRUE(readOnly.ready()) << readOnly.why();
    m.setCacheLimit(60'000'000'000);
  }
  ASSERT_TRUE(m.actionAlert());
  const StorageAlert other{"Couldn't turn off Media", "d", std::nullopt, std::nullopt};
  m.setActionAlert(other);
  m.setCacheLimit(60'000'000'000);
  EXPECT_EQ(m.cacheLimitBytes(), 60'000'000'000);
  EXPECT_EQ(m.actionAlert(), other);
}

// The account name goes through the writer: a file that does not decode is
// kept aside, never replaced by the one key.
TEST_F(AppModelSettingsTest, TheAccountNameKeepsAnUnreadableFileAside) {
  const std::string truncated = R"({"cacheLimitBytes":7000000000,"crashReportingEnabled":fal)";
  writeFileAtomically(settings(), truncated);
  AppModel& m = makeModel();
  m.setAccount(AppModel::AccountProfile{"Ann", "ann@example.com"});
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->accountName, "Ann");
  EXPECT_EQ(readWholeFile(container_ / "settings.json.unreadable"), truncated);

  // A readable file keeps its other keys.
  writeFileAtomically(settings(),
                      R"({"cacheLimitBytes":7000000000,"crashReportingEnabled":false})");
  m.setAccount(AppModel::AccountProfile{"Bea", std::nullopt});
  EXPECT_EQ(stored(), (StorageSettings::Values{7'000'000'000, false, "Bea"}));
}

// The crash-report switch shows what the settings file holds after every
// write of it, whichever key the write was for: a key of the wrong type
// beside an opt-out once started the reporter, ticked the switch, and the
// next write (the account name at sign-in) stored the opt-out under it.
TEST_F(AppModelSettingsTest, TheCrashSwitchFollowsTheFileAfterEveryWrite) {
  const std::string badLimit = R"({"crashReportingEnabled":false,"cacheLimitBytes":"50 GB"})";
  writeFileAtomically(settings(), badLimit);
  AppModel& m = makeModel();
  EXPECT_FALSE(m.crashReportingEnabled());
  EXPECT_EQ(m.cacheLimitBytes(), 20'000'000'000) << "the bad key alone falls back";

  m.setAccount(AppModel::AccountProfile{"Ann", "ann@example.com"});
  EXPECT_EQ(stored(), (Values{std::nullopt, false, "Ann"}));
  EXPECT_EQ(readWholeFile(container_ / "settings.json.unreadable"), badLimit)
      << "what the writer could not read is kept";
  EXPECT_FALSE(m.crashReportingEnabled());
  EXPECT_EQ(logged("crash_reporting_setting_changed"), 0u);

  // A choice written into the file by hand since the model read it: the
  // next write of another key shows it, and switches the reporter.
  const struct {
    const char* what;
    const char* file;
    std::function<void()> write;
    bool crashReports;
  } cases[] = {
      {"the limit after a hand-written true", R"({"crashReportingEnabled":true})",
       [&] { m.setCacheLimit(60'000'000'000); }, true},
      {"the account after a hand-written false", R"({"crashReportingEnabled":false})",
       [&] {
         m.setAccount(AppModel::AccountProfile{"Bea", std::nullopt});
       },
       false},
      {"the limit after the key was taken out", "{}", [&] { m.setCacheLimit(70'000'000'000); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFileAtomically(settings(), c.file);
    QSignalSpy spy(&m, &AppModel::crashReportingEnabledChanged);
    const std::string changed = std::string("crash_reporting_setting_changed enabled=") +
                                (c.crashReports ? "true" : "false");
    const std::size_t before = logged(changed);
    c.write();
    EXPECT_EQ(m.crashReportingEnabled(), c.crashReports);
    EXPECT_EQ(StorageSettings::crashReportingAllowed(stored()), c.crashReports);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(logged(changed), before + 1);
  }
}

// The child: the host's start (the reporter, then the model) on a settings
// file whose cache limit is of the wrong type beside an opt-out; then a
// sign-in through the stand-in, the switch, and writes after the file was
// changed by hand. Each step's switch, reporter and stored choice go to the
// parent.
class CrashReportingChild : public AppModelFixture {};

TEST_F(CrashReportingChild, NotesTheSwitchTheReporterAndTheFileAfterEachStep) {
  const char* result = std::getenv("VARNEL_CRASH_CHILD_RESULT");
  if (result == nullptr) GTEST_SKIP() << "parent-only helper";
  container_ = *appGroupContainer();
  const std::filesystem::path file = container_ / "settings.json";
  std::ofstream out(result);
  auto note = [&](const char* step) {
    const std::optional<Values> values = StorageSettings::load(file);
    const char* choice = !values                          ? "unreadable"
                         : !values->crashReportingEnabled ? "absent"
                         : *values->crashReportingEnabled ? "true"
                                                          : "false";
    out << step << " switch=" << model().crashReportingEnabled()
        << " running=" << CrashReporting::isRunning() << " file=" << choice << "\n";
  };

  writeFileAtomically(file, R"({"crashReportingEnabled":false,"cacheLimitBytes":"50 GB"})");
  service();
  CrashReporting::start(CrashReporting::Process::host);
  AppModel& m = makeModel();
  note("start");
  run(m.signIn());
  EXPECT_TRUE(m.account());
  note("signed-in");
  m.setCrashReportingEnabled(true);
  note("turned-on");
  writeFileAtomically(file, R"({"crashReportingEnabled":false})");
  m.setCacheLimit(60'000'000'000);
  note("limit-after-a-hand-written-false");
  writeFileAtomically(file, "{}");
  m.setAccount(AppModel::AccountProfile{"Bea", std::nullopt});
  note("account-after-the-key-was-taken-out");
  m.setCrashReportingEnabled(false);
  note("turned-off");
  CrashReporting::close();
}

// The running reporter agrees with the switch and the file at every step, in
// a process whose build has a crash-report destination (the reporter and its
// configuration are made once per process).
TEST_F(AppModelSettingsTest, TheRunningReporterAgreesWithTheSwitchAndTheFile) {
  Json info = Json::parse(*readWholeFile(BundleInfo::mainFilePath()));
  // Nothing listens there; no report is waiting to be sent.
  info["TWCrashReportingDSN"] = "https://pubkey@127.0.0.1:1/42";
  const std::filesystem::path infoFile = dir_.path() / "Info.json";
  const std::filesystem::path result = dir_.path() / "child-result";
  writeFileAtomically(infoFile, info.dump());
  const int status = testing_support::runThisTestAsChild(
      "CrashReportingChild.*",
      {"VARNEL_BUNDLE_INFO=" + infoFile.string(), "VARNEL_CRASH_CHILD_RESULT=" + result.string(),
       "XDG_DATA_HOME=" + (dir_.path() / "data").string()});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readWholeFile(result).value_or(""),
            "start switch=0 running=0 file=false\n"
            "signed-in switch=0 running=0 file=false\n"
            "turned-on switch=1 running=1 file=true\n"
            "limit-after-a-hand-written-false switch=0 running=0 file=false\n"
            "account-after-the-key-was-taken-out switch=1 running=1 file=absent\n"
            "turned-off switch=0 running=0 file=false\n");
}

}  // namespace
}  // namespace varnel
