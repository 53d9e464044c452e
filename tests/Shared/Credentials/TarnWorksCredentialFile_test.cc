/*
 * Tests the file-backed credential store end to end: the JSON document it writes, folder and file
 * permissions, and the lock and sign-out marker kept beside the file. It also covers how load,
 * save, update, discard and signOut react to missing, changed and unreadable files. Stores come
 * from the CredentialFolderTest fixture, whose helpers write and inspect the folder directly. The
 * refusal helper turns the store's errors into a small enum, so tables of cases can state which
 * refusal each operation must give.
 */
#include "Shared/Credentials/TarnWorksCredentialFile.h"

#include <gtest/gtest.h>

#include <chrono>

#include "Shared/Credentials/CredentialFileError.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Support/Configuration.h"
#include "tests/Shared/Credentials/CredentialTestSupport.h"

namespace varnel {
namespace {

using testing::credentials;
using testing::entries;
using testing::modeOf;
using testing::present;

class CredentialFile : public testing::CredentialFolderTest {};

// The three refusals the tests expect, so a case can compare one value instead of catching
// exceptions.
struct Refused {
  enum class What { unusable, invalidResponse, unauthorized } what;
};

// Runs `op` and tells which of the file's refusals it threw.
template <typename Op>
std::optional<Refused::What> refusal(Op&& op) {
  // Returns nullopt when op succeeds. Any other CredentialFileError kind adds a "lock timed out"
  // failure, and any other StorageClientError kind adds a failure with its code; both then give
  // nullopt. Exceptions of other types propagate.
  try {
    op();
  } catch (const CredentialFileError& e) {
    if (e.kind() == CredentialFileError::Kind::unusable) return Refused::What::unusable;
    ADD_FAILURE() << "lock timed out";
  } catch (const StorageClientError& e) {
    if (e.kind() == StorageClientError::Kind::invalidResponse)
      return Refused::What::invalidResponse;
    if (e.kind() == StorageClientError::Kind::unauthorized) return Refused::What::unauthorized;
    ADD_FAILURE() << e.code();
  }
  return std::nullopt;
}

TEST_F(CredentialFile, LoadOfNothingLeavesOnlyThePrivateFolder) {
  // Building the store must create nothing; the first load creates the folder as 0700 and leaves
  // it empty.
  TarnWorksCredentialFile store = file();
  EXPECT_FALSE(present(container_)) << "the initializer touches nothing";
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_EQ(modeOf(container_), 0700u);
  EXPECT_TRUE(entries(container_).empty());
}

TEST_F(CredentialFile, SaveWritesThePrivateDocumentAndLoadReadsIt) {
  TarnWorksCredentialFile store = file();
  // Expiry is given in seconds with a fraction and stored in milliseconds: 1700000000.25 s is
  // written as 1700000000250.0.
  OAuthCredentials saved = credentials("access-1", "refresh-1", 1700000000.25);
  store.save(saved);

  EXPECT_EQ(modeOf(authPath_), 0600u);
  EXPECT_EQ(modeOf(container_), 0700u);
  // The lock and marker would sit beside auth.json, so a folder holding only that file shows the
  // lock was released and no temporary file remains.
  EXPECT_EQ(entries(container_), std::vector<std::string>{"auth.json"})
      << "no lock, marker or temporary file remains";
  Json document = Json::parse(rawFile());
  EXPECT_EQ(document["version"], 1);
  EXPECT_EQ(document["credential"]["access"], "access-1");
  EXPECT_EQ(document["credential"]["refresh"], "refresh-1");
  EXPECT_DOUBLE_EQ(document["credential"]["expires"].get<double>(), 1700000000250.0);

  EXPECT_EQ(store.load(), saved);
  EXPECT_EQ(file().load(), saved) << "another object on the same path sees it";
}

// Clients load before every request, so a load that finds the file as it
// last read it answers from memory, without the lock; every change another
// object or process makes is still seen at the next load.
TEST_F(CredentialFile, ALoadOfTheUnchangedFileTakesNoLockAndSeesEveryChange) {
  // With a 100 ms lock timeout, a load that does try to lock fails quickly instead of stalling the
  // test.
  TarnWorksCredentialFile::Options impatient;
  impatient.lockTimeout = std::chrono::milliseconds(100);
  TarnWorksCredentialFile store = file(impatient);
  TarnWorksCredentialFile other = file();
  other.save(credentials("access-1", "refresh-1", 1700000000));
  ASSERT_EQ(store.load(), credentials("access-1", "refresh-1", 1700000000));

  // Holds the lock directory, which is removed again with rmdir below, so any load that tried to
  // lock here would time out.
  holdLock(0);
  EXPECT_EQ(store.load(), credentials("access-1", "refresh-1", 1700000000))
      << "an unchanged file needs no lock";
  ASSERT_EQ(::rmdir(lockPath().c_str()), 0);

  // Same length each time, so only the file's identity or times tell.
  other.save(credentials("access-2", "refresh-2", 1700000000));
  EXPECT_EQ(store.load(), credentials("access-2", "refresh-2", 1700000000));
  // After signOut removes the file, load gives nullopt, and a later save is seen again.
  other.signOut();
  EXPECT_EQ(store.load(), std::nullopt);
  other.save(credentials("access-3", "refresh-3", 1700000000));
  EXPECT_EQ(store.load(), credentials("access-3", "refresh-3", 1700000000));
  // A broken document written behind the store's back must be noticed and refused, not answered
  // from memory.
  writeRaw("{\"version\":1, broken");
  EXPECT_EQ(refusal([&] { store.load(); }), Refused::What::unusable);
}

TEST_F(CredentialFile, ReadsDocumentsOfAnyKeyOrderAndIgnoresOtherKeys) {
  writeRaw(
      R"({"extra":true,"credential":{"refresh":"r","note":"x","expires":1500,"access":"a"},"version":1})");
  // Keys in any order are accepted and unknown keys are skipped; expires 1500 is milliseconds and
  // reads back as 1.5 seconds.
  EXPECT_EQ(file().load(), credentials("a", "r", 1.5));
}

TEST_F(CredentialFile, AnExistingFolderKeepsItsPermissionsAndAReplacedFileEndsPrivate) {
  // A folder that already exists at 0750 keeps that mode, while the file, though 0644 before, ends
  // up 0600 after the save.
  ASSERT_EQ(::mkdir(container_.c_str(), 0750), 0);
  ASSERT_EQ(::chmod(container_.c_str(), 0750), 0);
  writeRaw(R"({"version":1,"credential":{"access":"a","expires":0,"refresh":"r"}})");
  ASSERT_EQ(::chmod(authPath_.c_str(), 0644), 0);

  file().save(credentials("b", "r2"));
  EXPECT_EQ(modeOf(container_), 0750u);
  EXPECT_EQ(modeOf(authPath_), 0600u);
}

TEST_F(CredentialFile, UpdateSeesWhatIsStoredAndStoresWhatTheTransformGives) {
  TarnWorksCredentialFile store = file();
  // seen starts as a sentinel, so the check below proves the transform ran and received nullopt.
  std::optional<OAuthCredentials> seen = credentials("sentinel", std::nullopt);
  EXPECT_EQ(store.update([&](const auto& current) {
    seen = current;
    return std::optional<OAuthCredentials>();
  }),
            std::nullopt);
  EXPECT_EQ(seen, std::nullopt);
  EXPECT_FALSE(present(authPath_)) << "nothing given, nothing written";

  store.save(credentials("a", "r"));
  // The transform receives the stored credentials, and its result is both returned and written.
  std::optional<OAuthCredentials> result = store.update([&](const auto& current) {
    seen = current;
    return std::optional<OAuthCredentials>(credentials(current->accessToken + "+", "r2"));
  });
  EXPECT_EQ(seen, credentials("a", "r"));
  EXPECT_EQ(result, credentials("a+", "r2"));
  EXPECT_EQ(store.load(), credentials("a+", "r2"));

  // The raw text taken beforehand shows that a transform giving nothing leaves the file byte for
  // byte unchanged.
  std::string before = rawFile();
  EXPECT_EQ(store.update([](const auto&) { return std::optional<OAuthCredentials>(); }),
            credentials("a+", "r2"))
      << "a transform that gives nothing returns what is stored";
  EXPECT_EQ(rawFile(), before);
}

TEST_F(CredentialFile, ATransformsErrorPassesUnchangedAndReleasesTheLock) {
  // A local exception type, so the test can tell that its own error arrived untranslated.
  struct TransformFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  TarnWorksCredentialFile store = file();
  store.save(credentials("a", "r"));
  std::string before = rawFile();
  EXPECT_THROW(store.update([](const auto&) -> std::optional<OAuthCredentials> {
    throw TransformFailure("refresh failed");
  }),
               TransformFailure);
  EXPECT_EQ(rawFile(), before);
  // The lock path is gone, so the throw did not leave the lock held.
  EXPECT_FALSE(present(lockPath()));
  EXPECT_EQ(store.load(), credentials("a", "r"));
}

TEST_F(CredentialFile, CredentialsWithoutRefreshTokenAreNeverStored) {
  TarnWorksCredentialFile store = file();
  store.save(credentials("a", "r"));
  std::string before = rawFile();

  // Save and update both refuse credentials without a refresh token as unauthorized, before
  // anything is written; the file and folder stay as they were.
  EXPECT_EQ(refusal([&] { store.save(credentials("b", std::nullopt)); }),
            Refused::What::unauthorized);
  EXPECT_EQ(refusal([&] {
              store.update([](const auto&) {
                return std::optional<OAuthCredentials>(credentials("c", std::nullopt));
              });
            }),
            Refused::What::unauthorized);
  EXPECT_EQ(rawFile(), before);
  EXPECT_EQ(entries(container_), std::vector<std::string>{"auth.json"});
}

TEST_F(CredentialFile, UnreadableDocumentsFailEveryOperationUntilSignOut) {
  struct Case {
    const char* name;
    std::string document;
    Refused::What expected;
  };
  // Malformed or mistyped documents give unusable. A well-formed document whose version is not 1,
  // such as 2 or 0, gives invalidResponse.
  const std::vector<Case> cases = {
      {"not JSON", "{\"version\":1, broken", Refused::What::unusable},
      {"empty file", "", Refused::What::unusable},
      {"top level not an object", "[1]", Refused::What::unusable},
      {"no refresh", R"({"version":1,"credential":{"access":"a","expires":1}})",
       Refused::What::unusable},
      {"expires as text",
       R"({"version":1,"credential":{"access":"a","expires":"1","refresh":"r"}})",
       Refused::What::unusable},
      {"version as text",
       R"({"version":"1","credential":{"access":"a","expires":1,"refresh":"r"}})",
       Refused::What::unusable},
      {"credential not an object", R"({"version":1,"credential":["a"]})", Refused::What::unusable},
      {"no version", R"({"credential":{"access":"a","expires":1,"refresh":"r"}})",
       Refused::What::unusable},
      {"version 2", R"({"version":2,"credential":{"access":"a","expires":1,"refresh":"r"}})",
       Refused::What::invalidResponse},
      {"version 0", R"({"version":0,"credential":{"access":"a","expires":1,"refresh":"r"}})",
       Refused::What::invalidResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes its document raw and builds a fresh store, so nothing carries over in
    // memory from the previous case.
    writeRaw(c.document);
    TarnWorksCredentialFile store = file();
    EXPECT_EQ(refusal([&] { store.load(); }), c.expected);
    EXPECT_EQ(refusal([&] { store.save(credentials("new", "r")); }), c.expected)
        << "a sign-in reads the file first";
    EXPECT_EQ(refusal([&] { store.discard(credentials("a", "r")); }), c.expected);
    EXPECT_EQ(rawFile(), c.document) << "the file stays as it was";
    // A refused discard must not write a sign-out marker.
    EXPECT_FALSE(present(markerPath()));

    // signOut still works on an unreadable file: it removes the file, after which load is empty
    // and a new save succeeds.
    store.signOut();
    EXPECT_FALSE(present(authPath_));
    EXPECT_EQ(store.load(), std::nullopt);
    store.save(credentials("new", "r"));
    EXPECT_EQ(store.load(), credentials("new", "r"));
    // The file is deleted so the next case starts without it.
    ASSERT_EQ(::unlink(authPath_.c_str()), 0);
  }
}

TEST_F(CredentialFile, DiscardRemovesOnlyCredentialsThatStillCarryTheRejectedToken) {
  struct Case {
    const char* name;
    std::optional<OAuthCredentials> stored;
    OAuthCredentials rejected;
    bool removes;
  };
  // Discard removes only when the rejected refresh token matches the stored one. With nothing
  // stored, it removes only when the rejected credentials carry no refresh token. Each removal
  // writes the marker.
  const std::vector<Case> cases = {
      {"same refresh token", credentials("a", "r1"), credentials("old", "r1"), true},
      {"another client stored a new one", credentials("b", "r2"), credentials("a", "r1"), false},
      {"nothing stored", std::nullopt, credentials("a", "r1"), false},
      {"nothing stored, no token rejected", std::nullopt, credentials("a", std::nullopt), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Removing the whole folder gives each case a fresh start, including no marker from earlier
    // cases.
    std::filesystem::remove_all(container_, ignored);
    TarnWorksCredentialFile store = file();
    if (c.stored) store.save(*c.stored);

    store.discard(c.rejected);
    // The file remains only when something was stored and not removed, and the marker exists only
    // when a removal happened.
    EXPECT_EQ(present(authPath_), c.stored && !c.removes);
    EXPECT_EQ(present(markerPath()), c.removes);
    if (c.removes) {
      EXPECT_EQ(readWholeFile(markerPath()), "signed out\n");
      EXPECT_EQ(modeOf(markerPath()), 0600u);
      EXPECT_EQ(store.load(), std::nullopt);
    } else {
      EXPECT_EQ(store.load(), c.stored);
    }
  }
}

TEST_F(CredentialFile, StoringClearsTheSignOutMarkerAndNothingElseDoes) {
  TarnWorksCredentialFile store = file();
  store.save(credentials("a", "r"));
  // signOut deletes the file and writes a "signed out" marker with mode 0600.
  store.signOut();
  EXPECT_FALSE(present(authPath_));
  EXPECT_EQ(readWholeFile(markerPath()), "signed out\n");
  EXPECT_EQ(modeOf(markerPath()), 0600u);

  EXPECT_EQ(store.load(), std::nullopt);
  // An update that gives nothing and a discard whose refresh token does not match change nothing,
  // so the marker stays.
  store.update([](const auto&) { return std::optional<OAuthCredentials>(); });
  store.discard(credentials("a", "other"));
  EXPECT_TRUE(present(markerPath())) << "reads and unchanged updates keep the marker";

  // Only writing new credentials, by update or save, removes the marker.
  store.update([](const auto&) { return std::optional<OAuthCredentials>(credentials("b", "r2")); });
  EXPECT_FALSE(present(markerPath()));
  store.signOut();
  store.save(credentials("c", "r3"));
  EXPECT_FALSE(present(markerPath()));
  EXPECT_EQ(store.load(), credentials("c", "r3"));

  // A marker that someone made without permissions is replaced, private.
  store.signOut();
  // A marker with mode 0 is replaced by the next signOut and ends up 0600.
  ASSERT_EQ(::chmod(markerPath().c_str(), 0), 0);
  store.signOut();
  EXPECT_EQ(modeOf(markerPath()), 0600u);
}

TEST_F(CredentialFile, WithoutPathTheFileLivesInTheAppGroupContainer) {
  // With no path, all three paths sit under root_/data and the app group identifier; the lock and
  // marker add .lock and .signed-out to the file name.
  TarnWorksCredentialFile store(std::nullopt, false);
  EXPECT_EQ(store.path(), root_ / "data" / appGroupIdentifier() / "auth.json");
  EXPECT_EQ(store.lockPath(), root_ / "data" / appGroupIdentifier() / "auth.json.lock");
  EXPECT_EQ(store.signOutMarkerPath(),
            root_ / "data" / appGroupIdentifier() / "auth.json.signed-out");
  store.save(credentials("a", "r"));
  // A second store built the same way reads what the first one saved.
  EXPECT_EQ(TarnWorksCredentialFile(std::nullopt, false).load(), credentials("a", "r"));

  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With XDG_DATA_HOME and HOME both unset, construction must throw a PosixError carrying EACCES;
  // reaching the next line records a failure.
  try {
    TarnWorksCredentialFile missing(std::nullopt, false);
    ADD_FAILURE() << "no container, no credential file";
  } catch (const PosixError& e) {
    EXPECT_EQ(e.posixCode(), EACCES);
  }
}

TEST_F(CredentialFile, AFailedWriteKeepsThePreviousFileAndLeavesNoTemporaryFile) {
  // A name so long that no temporary file can be named beside it.
  std::filesystem::path longPath = container_ / std::string(240, 'c');
  // The file is written with plain open and write before the store exists, so the previous content
  // is known exactly.
  makeDirectories(container_, 0700);
  const std::string before =
      R"({"version":1,"credential":{"access":"a","expires":1,"refresh":"r"}})";
  int fd = ::open(longPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
  ::close(fd);

  // No legacy keychain store is passed, so only the file is involved.
  TarnWorksCredentialFile store(longPath, std::optional<LegacyKeychainStore>());
  // The save is refused as unusable. The unchanged content and the folder's single entry show that
  // no temporary file was left.
  EXPECT_EQ(refusal([&] { store.save(credentials("b", "r2")); }), Refused::What::unusable);
  EXPECT_EQ(readWholeFile(longPath), before);
  EXPECT_EQ(entries(container_), std::vector<std::string>{longPath.filename().string()});
}

}  // namespace
}  // namespace varnel
