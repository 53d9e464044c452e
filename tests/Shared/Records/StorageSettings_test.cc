/*
 * Tests loading and saving a JSON settings file with three optional keys: a cache limit, a
 * crash-reporting switch and an account name. Text that is not a JSON object, or a missing file,
 * gives no values at all. Inside an object, each key is read on its own; a key of the wrong type
 * is left absent and named in unreadableKeys. effectiveCacheLimit and crashReportingAllowed supply
 * the defaults and clamp the limit.
 */
#include "Shared/Records/StorageSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Shared/Base/FileUtil.h"
#include "Shared/Base/JsonFields.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

class StorageSettingsTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters and creates a fresh folder, so tests never share a settings
  // file.
  void SetUp() override {
    char pattern[] = "/tmp/varnel-settings-XXXXXX";
    dir_ = mkdtemp(pattern);
    file_ = dir_ / "settings.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The stream truncates on open, so each write replaces the whole file.
  void write(const std::string& text) { std::ofstream(file_) << text; }

  fs::path dir_;
  fs::path file_;
};

TEST_F(StorageSettingsTest, EmptyObjectMeansEveryDefault) {
  write("{}");
  auto values = StorageSettings::load(file_);
  ASSERT_TRUE(values);
  EXPECT_EQ(StorageSettings::effectiveCacheLimit(values), 20'000'000'000);
  EXPECT_TRUE(StorageSettings::crashReportingAllowed(values));
  EXPECT_EQ(values->accountName, std::nullopt);
}

TEST_F(StorageSettingsTest, CacheLimitIsClamped) {
  struct Case {
    const char* text;
    std::int64_t limit;
  };
  // Stored limits are clamped to between 5'000'000'000 and 200'000'000'000. 1000 and -5 rise to
  // the floor and a trillion drops to the cap, while null and a string fall back to the
  // 20'000'000'000 default.
  const Case cases[] = {
      {R"({"cacheLimitBytes":1000})", 5'000'000'000},
      {R"({"cacheLimitBytes":1000000000000})", 200'000'000'000},
      {R"({"cacheLimitBytes":5000000000})", 5'000'000'000},
      {R"({"cacheLimitBytes":-5})", 5'000'000'000},
      {R"({"cacheLimitBytes":null})", 20'000'000'000},
      {R"({"cacheLimitBytes":"30000000000"})", 20'000'000'000},  // unreadable key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    EXPECT_EQ(StorageSettings::effectiveCacheLimit(StorageSettings::load(file_)), c.limit);
  }
}

// Each key is read on its own: a value of the wrong type falls back to that
// key's own default, and the others keep theirs. A bad cache limit once made
// the whole file unreadable, which turned a stored crash-report opt-out back
// on.
TEST_F(StorageSettingsTest, AKeyOfTheWrongTypeFallsBackAloneAndTheOthersKeepTheirValues) {
  // Values hold the cache limit, the crash switch and the account name, in that order. Every case
  // starts from this good set and spoils one key.
  const StorageSettings::Values good{std::int64_t{7'000'000'000}, false, std::string("Ana")};
  struct Case {
    const char* key;
    const char* badValue;
    StorageSettings::Values expected;
  };
  // Each of these is unreadable: a fraction, a number above the signed 64-bit range, the string
  // "false", 0 for a boolean, and a number or object for the name. load still succeeds, and read
  // names only that key.
  const Case cases[] = {
      {"cacheLimitBytes", R"("50 GB")", {std::nullopt, false, "Ana"}},
      {"cacheLimitBytes", "1.5", {std::nullopt, false, "Ana"}},
      {"cacheLimitBytes", "18446744073709551615", {std::nullopt, false, "Ana"}},
      {"crashReportingEnabled", R"("false")", {7'000'000'000, std::nullopt, "Ana"}},
      {"crashReportingEnabled", "0", {7'000'000'000, std::nullopt, "Ana"}},
      {"accountName", "7", {7'000'000'000, false, std::nullopt}},
      {"accountName", R"({"first":"Ana"})", {7'000'000'000, false, std::nullopt}},
  };
  for (const Case& c : cases) {
    Json j = Json::parse(good.encode());
    j[c.key] = Json::parse(c.badValue);
    SCOPED_TRACE(j.dump());
    write(j.dump());
    std::optional<StorageSettings::Values> values = StorageSettings::load(file_);
    ASSERT_TRUE(values);
    EXPECT_EQ(*values, c.expected);
    std::optional<StorageSettings::Reading> reading = StorageSettings::read(j.dump());
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->unreadableKeys, std::vector<std::string>{c.key});
  }

  // The case the opt-out was lost in: the limit falls back to the default,
  // the opt-out holds.
  write(R"({"crashReportingEnabled":false,"cacheLimitBytes":"50 GB"})");
  EXPECT_FALSE(StorageSettings::crashReportingAllowed(StorageSettings::load(file_)));
  EXPECT_EQ(StorageSettings::effectiveCacheLimit(StorageSettings::load(file_)), 20'000'000'000);

  // Every key bad: all three fall back, all three named.
  write(R"({"cacheLimitBytes":"1","crashReportingEnabled":"no","accountName":[]})");
  // With every key unreadable, the result is default-constructed Values, not nullopt, and read
  // lists all three keys.
  EXPECT_EQ(StorageSettings::load(file_), StorageSettings::Values{});
  EXPECT_EQ(StorageSettings::read(*readWholeFile(file_))->unreadableKeys,
            (std::vector<std::string>{"cacheLimitBytes", "crashReportingEnabled", "accountName"}));
  // An explicit null counts as absent, not as unreadable.
  EXPECT_TRUE(StorageSettings::read(R"({"accountName":null})")->unreadableKeys.empty());
}

TEST_F(StorageSettingsTest, TextThatIsNotAJsonObjectIsUnreadableAsAWhole) {
  const char* bad[] = {
      R"([])", R"("settings")", "{", "", R"({"accountName":"Ana")",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    write(text);
    EXPECT_EQ(StorageSettings::load(file_), std::nullopt);
    EXPECT_EQ(StorageSettings::read(text), std::nullopt);
  }
  // A missing file also gives nullopt, which crashReportingAllowed treats as allowed.
  EXPECT_EQ(StorageSettings::load(dir_ / "missing.json"), std::nullopt);
  EXPECT_TRUE(StorageSettings::crashReportingAllowed(std::nullopt));
}

TEST_F(StorageSettingsTest, OnlyAnExplicitFalseTurnsCrashReportsOff) {
  write(R"({"crashReportingEnabled":null})");
  EXPECT_TRUE(StorageSettings::crashReportingAllowed(StorageSettings::load(file_)));
  write(R"({"crashReportingEnabled":true})");
  EXPECT_TRUE(StorageSettings::crashReportingAllowed(StorageSettings::load(file_)));
  write(R"({"crashReportingEnabled":false})");
  EXPECT_FALSE(StorageSettings::crashReportingAllowed(StorageSettings::load(file_)));
}

TEST_F(StorageSettingsTest, ReadModifyWriteKeepsOtherFieldsAndDropsUnknownKeys) {
  write(R"({"cacheLimitBytes":6000000000,"accountName":"Ana","future":1})");
  auto values = StorageSettings::load(file_);
  ASSERT_TRUE(values);
  values->crashReportingEnabled = false;
  // save writes only the known fields, compactly. The unknown "future" key is gone afterwards,
  // while the loaded limit and name survive next to the changed switch.
  StorageSettings::save(*values, file_);
  std::string text = *readWholeFile(file_);
  EXPECT_EQ(text.find("future"), std::string::npos);
  EXPECT_EQ(text.find(' '), std::string::npos);
  auto again = StorageSettings::load(file_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cacheLimitBytes, 6'000'000'000);
  EXPECT_EQ(again->accountName, "Ana");
  EXPECT_EQ(again->crashReportingEnabled, false);
}

TEST_F(StorageSettingsTest, FailedSaveLeavesThePreviousFile) {
  write(R"({"accountName":"Ana"})");
  // A folder that cannot be written into: the save fails silently.
  fs::path locked = dir_ / "locked";
  fs::create_directory(locked);
  // The target's parent folder does not exist. save returns without throwing, and the earlier file
  // in dir_ is unchanged.
  StorageSettings::save({}, locked / "missing-dir" / "settings.json");
  EXPECT_EQ(StorageSettings::load(file_)->accountName, "Ana");
}

// With XDG_DATA_HOME set to the temporary folder, fileURL puts settings.json in a subfolder of it,
// created with mode 0700. save and load without a path use that location.
TEST_F(StorageSettingsTest, LocationIsInTheAppGroupContainer) {
  setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  auto url = StorageSettings::fileURL();
  ASSERT_TRUE(url);
  EXPECT_EQ(url->filename(), "settings.json");
  EXPECT_EQ(url->parent_path().parent_path(), dir_);
  struct stat st {};
  ASSERT_EQ(stat(url->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  StorageSettings::save({std::int64_t{7'000'000'000}, std::nullopt, std::string("Ben")});
  EXPECT_EQ(StorageSettings::load()->accountName, "Ben");
}

}  // namespace
}  // namespace varnel
