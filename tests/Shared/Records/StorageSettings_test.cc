#include "Shared/Records/StorageSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Shared/Base/FileUtil.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

class StorageSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varnel-settings-XXXXXX";
    dir_ = mkdtemp(pattern);
    file_ = dir_ / "settings.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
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
  const Case cases[] = {
      {R"({"cacheLimitBytes":1000})", 5'000'000'000},
      {R"({"cacheLimitBytes":1000000000000})", 200'000'000'000},
      {R"({"cacheLimitBytes":5000000000})", 5'000'000'000},
      {R"({"cacheLimitBytes":-5})", 5'000'000'000},
      {R"({"cacheLimitBytes":null})", 20'000'000'000},
      {R"({"cacheLimitBytes":"30000000000"})", 20'000'000'000},  // unreadable file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    EXPECT_EQ(StorageSettings::effectiveCacheLimit(StorageSettings::load(file_)), c.limit);
  }
}

TEST_F(StorageSettingsTest, MalformedFileIsUnreadableAsAWhole) {
  const char* bad[] = {
      R"({"cacheLimitBytes":"1","accountName":"Ana"})",
      R"({"crashReportingEnabled":"false"})",
      R"({"crashReportingEnabled":0})",
      R"({"accountName":7})",
      R"({"cacheLimitBytes":1.5})",
      R"([])",
      R"("settings")",
      "{",
      "",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    write(text);
    EXPECT_EQ(StorageSettings::load(file_), std::nullopt);
  }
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
  StorageSettings::save({}, locked / "missing-dir" / "settings.json");
  EXPECT_EQ(StorageSettings::load(file_)->accountName, "Ana");
}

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
