#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "Shared/Credentials/CredentialLockDirectory.h"
#include "Shared/Credentials/LegacyKeychainStore.h"
#include "Shared/Credentials/OAuthCredentialStore.h"

namespace varnel {

// Timing of the credential file's lock; tests shorten it.
struct CredentialFileOptions {
  // How long an operation waits for a lock held by someone else.
  std::chrono::steady_clock::duration lockTimeout = std::chrono::seconds(5);
  // A lock directory older than this was left by a holder that died.
  std::chrono::system_clock::duration staleLockAge = std::chrono::seconds(120);
  std::chrono::steady_clock::duration lockRetryInterval = std::chrono::milliseconds(25);
};

// The account's credentials in the shared file "auth.json" of the app-group
// container, used by both programs and every client in them.
//
// Beside the file: the lock directory "auth.json.lock" (its existence is the
// cross-process lock; every operation takes it), the sign-out marker
// "auth.json.signed-out" (present after a sign-out or a rejected refresh grant,
// until credentials are stored again), and during a write a temporary file
// ".auth.json.<UUID>.tmp". The file is replaced atomically with mode 0600; a
// missing container is made with mode 0700.
//
// Errors: the file's own failures are CredentialFileError (`unusable` with the
// underlying error, `lockTimedOut` when another holder kept the lock past the
// timeout, 5 s by default); a document of another version is
// StorageClientError::invalidResponse; credentials without a refresh token
// offered for storage are StorageClientError::unauthorized. A transform's own
// error reaches the caller of update() unchanged. No error text or log line
// carries a token.
//
// Thread safety: immutable after construction and holds nothing open between
// operations; any number of threads and processes may call at once, each on
// its own object or the same one, and they serialize on the lock directory.
// Every operation blocks the calling thread while it waits for the lock.
class TarnWorksCredentialFile final : public OAuthCredentialStore {
 public:
  using Options = CredentialFileOptions;

  // `path` nothing: "auth.json" in appGroupContainerURL() (which throws
  // PosixError(EACCES) when there is no container). `legacyKeychain`: migrate
  // the legacy Secret Service item of legacyKeychainService() once. Reads and
  // creates nothing on disk.
  TarnWorksCredentialFile(std::optional<std::filesystem::path> path, bool legacyKeychain,
                          Options options = {});
  // The same with the legacy store given (or none).
  TarnWorksCredentialFile(std::optional<std::filesystem::path> path,
                          std::optional<LegacyKeychainStore> legacyKeychain, Options options = {});

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path lockPath() const;
  std::filesystem::path signOutMarkerPath() const;

  std::optional<OAuthCredentials> load() override;
  // Stores `credentials` and clears the sign-out marker.
  void save(const OAuthCredentials& credentials) override;
  // The transform runs with the lock held: other operations of every process
  // wait meanwhile and fail with lockTimedOut after the timeout. A transform
  // that holds it past the stale age (120 s) may see the lock broken.
  std::optional<OAuthCredentials> update(const Transform& transform) override;
  void discard(const OAuthCredentials& rejected) override;
  // Removes the credentials and the legacy item and leaves the sign-out
  // marker, so that nothing is loaded or migrated until credentials are stored
  // again. Does not read the file, so it also clears one that cannot be read.
  void signOut();

 private:
  template <typename Body>
  auto withLock(Body&& body) -> decltype(body());

  std::optional<OAuthCredentials> loadUnlocked();
  std::optional<OAuthCredentials> updateUnlocked(const Transform& transform);
  void discardUnlocked(const OAuthCredentials& rejected);
  void signOutUnlocked();

  std::optional<OAuthCredentials> read();
  void write(const OAuthCredentials& credentials);
  void markSignedOut();
  void prepareDirectory();
  void deleteLegacyItem();

  std::filesystem::path path_;
  std::optional<LegacyKeychainStore> legacyKeychain_;
  CredentialLockDirectory lock_;
};

}  // namespace varnel
