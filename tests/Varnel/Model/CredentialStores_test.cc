// The host's side of the credential file (save, sign-out) and the store it
// uses when there is no container.
#include <gtest/gtest.h>

#include <filesystem>

#include "Shared/Credentials/CredentialFileError.h"
#include "Shared/Credentials/TarnWorksCredentialFile.h"
#include "Shared/Records/StorageClientError.h"
#include "Varnel/Model/UnavailableCredentialStore.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"

namespace varnel {
namespace {

// Builds credentials that expire 3600 seconds from now, with an access token and, unless
// std::nullopt is passed, a refresh token; the save test uses a set without a refresh token as one
// the file must reject.
OAuthCredentials credentials(std::string access = "at", std::optional<std::string> refresh = "rt") {
  return OAuthCredentials{std::move(access), std::move(refresh), Date::now().adding(3600)};
}

// The store used when there is no container. Load yields nothing, and an update whose closure
// returns nothing yields nothing. An update that returns credentials throws a PosixError with
// EACCES, an error thrown by the closure reaches the caller unchanged, and discard does not throw.
TEST(UnavailableCredentialStore, HoldsNothing) {
  UnavailableCredentialStore store;
  EXPECT_FALSE(store.load());
  EXPECT_EQ(store.update([](const auto&) { return std::nullopt; }), std::nullopt);
  // try/catch is used here instead of EXPECT_THROW so the test can also check the POSIX code the
  // error carries.
  try {
    store.update([](const auto&) { return credentials(); });
    ADD_FAILURE() << "stored into nothing";
  } catch (const PosixError& e) {
    EXPECT_EQ(e.posixCode(), EACCES);
  }
  EXPECT_THROW(store.update([](const auto&) -> std::optional<OAuthCredentials> {
    throw StorageClientError::offline();
  }),
               StorageClientError);
  EXPECT_NO_THROW(store.discard(credentials()));
}

class HostCredentialFileTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_.path() / "auth.json"; }
  // Each file the fixture makes uses the given lock timeout (five seconds unless a test asks for
  // less) and no legacy keychain store.
  TarnWorksCredentialFile file(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    CredentialFileOptions options;
    options.lockTimeout = timeout;
    return TarnWorksCredentialFile(path(), std::optional<LegacyKeychainStore>(), options);
  }
  testing_support::TempDir dir_;
};

// The marker goes with the stored state: sign-out creates it even when nothing is stored, and the
// next save removes it. A save without a refresh token throws and keeps the previous credentials.
// Sign-out deletes the credential file and leaves neither it nor the lock behind.
TEST_F(HostCredentialFileTest, SaveReplacesAndSignOutLeavesTheMarker) {
  TarnWorksCredentialFile f = file();
  f.signOut();  // nothing stored yet: still succeeds and marks
  EXPECT_TRUE(std::filesystem::exists(f.signOutMarkerPath()));
  f.save(credentials("one"));
  EXPECT_FALSE(std::filesystem::exists(f.signOutMarkerPath()));
  f.save(credentials("two"));
  EXPECT_EQ(f.load()->accessToken, "two");
  EXPECT_THROW(f.save(credentials("three", std::nullopt)), StorageClientError);
  EXPECT_EQ(f.load()->accessToken, "two");

  f.signOut();
  EXPECT_FALSE(f.load());
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_TRUE(std::filesystem::exists(f.signOutMarkerPath()));
  EXPECT_FALSE(std::filesystem::exists(f.lockPath()));
}

// The lock is a directory, so creating one by hand stands for another process holding it. With a
// 300 ms timeout, sign-out gives up with lockTimedOut and the credentials stay. Backdating the
// lock's modification time by three minutes makes it stale, so the next sign-out breaks it and
// deletes the file.
TEST_F(HostCredentialFileTest, SignOutWaitsForAFreshLockAndBreaksAStaleOne) {
  TarnWorksCredentialFile f = file(std::chrono::milliseconds(300));
  f.save(credentials());
  std::filesystem::create_directory(f.lockPath());  // another process holds it
  try {
    f.signOut();
    ADD_FAILURE() << "signed out through a held lock";
  } catch (const CredentialFileError& e) {
    EXPECT_EQ(e.kind(), CredentialFileError::Kind::lockTimedOut);
  }
  EXPECT_TRUE(std::filesystem::exists(path()));

  std::filesystem::last_write_time(
      f.lockPath(), std::filesystem::file_time_type::clock::now() - std::chrono::minutes(3));
  f.signOut();
  EXPECT_FALSE(std::filesystem::exists(path()));
}

}  // namespace
}  // namespace varnel
