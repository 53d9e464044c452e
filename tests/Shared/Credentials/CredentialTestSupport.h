#pragma once

// Helpers shared by the credential tests: a private temporary folder that the
// app-group container lives in, credentials to store, and the raw files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "Shared/Base/FileUtil.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Credentials/LegacyKeychainStore.h"
#include "Shared/Credentials/TarnWorksCredentialFile.h"
#include "Shared/Records/TypedIdentifier.h"

namespace varnel::testing {

inline OAuthCredentials credentials(std::string access, std::optional<std::string> refresh,
                                    double expiresSeconds = 1700000000.25) {
  return OAuthCredentials{std::move(access), std::move(refresh),
                          Date::fromSecondsSince1970(expiresSeconds)};
}

inline mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

inline bool present(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Names in `folder`, sorted.
inline std::vector<std::string> entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A temporary folder that also serves as HOME and XDG_DATA_HOME; the
// credential file goes into its "container" subfolder, which is not made.
class CredentialFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "varnel-credentials-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    container_ = root_ / "container";
    authPath_ = container_ / "auth.json";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  TarnWorksCredentialFile file(TarnWorksCredentialFile::Options options = {}) {
    return TarnWorksCredentialFile(authPath_, std::optional<LegacyKeychainStore>(), options);
  }

  std::string rawFile() const { return readWholeFile(authPath_).value_or("<absent>"); }
  void writeRaw(const std::string& bytes) {
    makeDirectories(container_, 0700);
    writeFileAtomically(authPath_, bytes, 0600);
  }
  std::filesystem::path lockPath() const { return container_ / "auth.json.lock"; }
  std::filesystem::path markerPath() const { return container_ / "auth.json.signed-out"; }

  // Makes the lock directory as another process would, `ageSeconds` old.
  void holdLock(double ageSeconds) {
    makeDirectories(container_, 0700);
    ASSERT_EQ(::mkdir(lockPath().c_str(), 0700), 0);
    setAge(lockPath(), ageSeconds);
  }
  static void setAge(const std::filesystem::path& path, double ageSeconds) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct timespec times[2];
    times[0].tv_sec = now.tv_sec - static_cast<time_t>(ageSeconds);
    times[0].tv_nsec = now.tv_nsec;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  std::filesystem::path root_;
  std::filesystem::path container_;
  std::filesystem::path authPath_;
};

// The legacy item kept in memory, counting how often it is looked at.
class FakeKeychain : public LegacyKeychainStore::Backend {
 public:
  std::optional<std::string> lookup(const LegacyKeychainStore::Attributes& query) override {
    MutexLock lock(mu_);
    ++lookups_;
    lastQuery_ = query;
    return item_;
  }
  void remove(const LegacyKeychainStore::Attributes& query) override {
    MutexLock lock(mu_);
    ++removals_;
    lastQuery_ = query;
    if (failRemoval_) throw PosixError(EACCES, "refused");
    item_.reset();
  }

  void setItem(std::optional<std::string> item) {
    MutexLock lock(mu_);
    item_ = std::move(item);
  }
  void failRemoval() {
    MutexLock lock(mu_);
    failRemoval_ = true;
  }
  std::optional<std::string> item() {
    MutexLock lock(mu_);
    return item_;
  }
  int lookups() {
    MutexLock lock(mu_);
    return lookups_;
  }
  int removals() {
    MutexLock lock(mu_);
    return removals_;
  }
  LegacyKeychainStore::Attributes lastQuery() {
    MutexLock lock(mu_);
    return lastQuery_;
  }

 private:
  Mutex mu_;
  std::optional<std::string> item_ GUARDED_BY(mu_);
  bool failRemoval_ GUARDED_BY(mu_) = false;
  int lookups_ GUARDED_BY(mu_) = 0;
  int removals_ GUARDED_BY(mu_) = 0;
  LegacyKeychainStore::Attributes lastQuery_ GUARDED_BY(mu_);
};

// A service name of its own, so the process-wide once-flag of one test never
// settles another's item.
inline std::string uniqueService() { return "test.legacy." + makeUUIDString(); }

}  // namespace varnel::testing
