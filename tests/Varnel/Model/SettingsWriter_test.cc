// The settings file as the host writes it, the crash-report switch and the
// update-remount record.
#include "Varnel/Model/SettingsWriter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QSettings>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileUtil.h"
#include "Shared/Support/Configuration.h"
#include "Varnel/Model/CrashReportingSetting.h"
#include "Varnel/Model/UpdateRemountRecord.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"

namespace varnel {
namespace {

using Values = StorageSettings::Values;

// Fixture that points XDG_DATA_HOME at a temporary folder and makes the app-group container inside
// it. The tests expect SettingsWriter to read and write file_ there.
class SettingsWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    container_ = dir_.path() / appGroupIdentifier();
    makeDirectories(container_);
    file_ = container_ / "settings.json";
  }
  void TearDown() override {
    // A lazy unmount of the bind mount made by the failed-write test. It runs even when that test
    // stopped at an ASSERT.
    if (mounted_) umount2(container_.c_str(), MNT_DETACH);
    unsetenv("XDG_DATA_HOME");
  }

  // Writes the bytes exactly as given, replacing the whole file.
  void write(const std::string& bytes) { std::ofstream(file_, std::ios::binary) << bytes; }

  testing_support::TempDir dir_;
  std::filesystem::path container_;
  std::filesystem::path file_;
  bool mounted_ = false;
};

TEST_F(SettingsWriterTest, UpdateKeepsTheOtherKeys) {
  // crashReportingEnabled starts empty, and the update below sets only that key. The two other
  // values must survive the read, change and write.
  SettingsWriter::save(Values{30'000'000'000, std::nullopt, "Ann"});
  Values after = SettingsWriter::update([](Values& v) { v.crashReportingEnabled = false; });
  EXPECT_EQ(after, (Values{30'000'000'000, false, "Ann"}));
  EXPECT_EQ(StorageSettings::load(file_), after);
  // A file that decoded fine is not kept aside.
  EXPECT_FALSE(std::filesystem::exists(SettingsWriter::unreadablePath(file_)));

  // Clearing an optional removes its key from the file rather than writing it as null.
  SettingsWriter::update([](Values& v) { v.accountName.reset(); });
  EXPECT_EQ(readWholeFile(file_)->find("accountName"), std::string::npos);
  // The file is readable and writable by its owner alone.
  EXPECT_EQ(std::filesystem::status(file_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Turning crash reports off once replaced an undecodable file with one that
// held only that key: crash reports came back on at the next unreadable
// moment and the account name was gone.
TEST_F(SettingsWriterTest, AnUndecodableFileIsKeptAsideAndItsReadableKeysCarried) {
  struct Case {
    const char* what;
    std::string bytes;
    Values expected;
  };
  // Only keys that decode are carried over. A wrong-typed cacheLimitBytes is dropped while
  // accountName stays, and the stored true is replaced by the update's false. Input that is not
  // JSON, or not an object, keeps nothing.
  const Case cases[] = {
      {"one key of a wrong type",
       R"({"cacheLimitBytes":"lots","accountName":"Ann","crashReportingEnabled":true})",
       Values{std::nullopt, false, "Ann"}},
      {"not JSON at all", "\x01\x02garbage", Values{std::nullopt, false, std::nullopt}},
      {"not an object", "[1,2]", Values{std::nullopt, false, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites the file left by the case before it.
    write(c.bytes);
    Values after = SettingsWriter::update([](Values& v) { v.crashReportingEnabled = false; });
    EXPECT_EQ(after, c.expected);
    EXPECT_EQ(StorageSettings::load(file_), c.expected);
    // The original bytes sit unchanged at the side path, so nothing unreadable is lost.
    EXPECT_EQ(readWholeFile(SettingsWriter::unreadablePath(file_)), c.bytes);
  }
}

TEST_F(SettingsWriterTest, AFailedWriteIsReportedAndTheFileStays) {
  SettingsWriter::save(Values{10'000'000'000, true, "Ann"});
  // A read-only container. Root ignores permission bits, so it gets a
  // read-only mount over the folder instead.
  if (geteuid() == 0) {
    // mounted_ is set between the bind and the read-only remount, so TearDown undoes the bind even
    // if the remount assertion fails.
    ASSERT_EQ(mount(container_.c_str(), container_.c_str(), nullptr, MS_BIND, nullptr), 0);
    mounted_ = true;
    ASSERT_EQ(
        mount(nullptr, container_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  } else {
    // A process that isn't root loses the owner's write bit on the container instead.
    std::filesystem::permissions(
        container_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  EXPECT_THROW(SettingsWriter::update([](Values& v) { v.cacheLimitBytes = 50'000'000'000; }),
               PosixError);
  EXPECT_THROW(SettingsWriter::save(Values{}), PosixError);
  // The crash-report switch still stores nothing and says so.
  EXPECT_THROW(CrashReportingSetting::apply(false, CrashReporting::Process::host), PosixError);
  // After three failed writes, the file still holds what was saved first.
  EXPECT_EQ(StorageSettings::load(file_), (Values{10'000'000'000, true, "Ann"}));
  // Gives the write bit back so the temporary folder can be removed. The root case is undone by
  // TearDown.
  if (geteuid() != 0) std::filesystem::permissions(container_, std::filesystem::perms::owner_all);
}

// Without XDG_DATA_HOME or HOME the save has no container path and must throw. HOME is put back
// only if it was set and not empty.
TEST_F(SettingsWriterTest, WithoutAContainerTheSaveFails) {
  unsetenv("XDG_DATA_HOME");
  const char* home = getenv("HOME");
  std::string saved = home ? home : "";
  unsetenv("HOME");
  EXPECT_THROW(SettingsWriter::save(Values{}), PosixError);
  if (!saved.empty()) setenv("HOME", saved.c_str(), 1);
}

TEST_F(SettingsWriterTest, CrashReportSwitchStoresTheChoice) {
  write(R"({"cacheLimitBytes":7000000000,"accountName":"Ann"})");
  // The switch writes crashReportingEnabled and keeps the other keys of a file that never had it.
  CrashReportingSetting::apply(false, CrashReporting::Process::host);
  EXPECT_EQ(StorageSettings::load(file_), (Values{7'000'000'000, false, "Ann"}));
  EXPECT_FALSE(CrashReporting::isRunning());
  // Without a connection string in this build's bundle the reporter may
  // still decline to start; the choice is stored either way.
  CrashReportingSetting::apply(true, CrashReporting::Process::host);
  EXPECT_EQ(StorageSettings::load(file_), (Values{7'000'000'000, true, "Ann"}));
  // Closes the reporter so the next test starts without one.
  CrashReporting::close();
}

TEST(UpdateRemountRecord, RemembersInOrderAndMatchesDrives) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QSettings defaults(dir.filePath("defaults.conf"), QSettings::IniFormat);
  UpdateRemountRecord record(defaults);
  EXPECT_TRUE(record.stored().empty());
  record.remember({"d1"});
  EXPECT_EQ(record.stored(), (std::vector<std::string>{"d1"}));
  // d1, already stored, is not added again. d2 and d3 are appended in the given order, and d3
  // given twice is stored twice.
  record.remember({"d2", "d1", "d3", "d3"});
  EXPECT_EQ(record.stored(), (std::vector<std::string>{"d1", "d2", "d3", "d3"}));
  // sync() writes the record to disk, and a fresh QSettings on the same file must read the same
  // list.
  defaults.sync();
  QSettings reread(dir.filePath("defaults.conf"), QSettings::IniFormat);
  EXPECT_EQ(UpdateRemountRecord(reread).stored(), record.stored());

  // A value under the key that isn't a list reads as empty.
  defaults.setValue(UpdateRemountRecord::kKey, 42);
  EXPECT_TRUE(record.stored().empty());
  // Remembering an empty list still writes the key.
  record.remember({});
  EXPECT_TRUE(defaults.contains(UpdateRemountRecord::kKey));

  std::vector<Drive> drives = {{"d3", "o", "C", "C", DrivePermission::edit},
                               {"d1", "o", "A", "A", DrivePermission::view}};
  // Matching follows the order of the identifiers, not the Drives' order, and an identifier with
  // no Drive ("gone") is skipped.
  std::vector<Drive> matched = UpdateRemountRecord::drives({"d1", "gone", "d3"}, drives);
  ASSERT_EQ(matched.size(), 2u);
  EXPECT_EQ(matched[0].id, "d1");
  EXPECT_EQ(matched[1].id, "d3");
}

}  // namespace
}  // namespace varnel
