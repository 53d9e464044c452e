#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include "Shared/Base/Mutex.h"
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
// Thread safety: holds nothing open between operations; any number of
// threads and processes may call at once, each on its own object or the same
// one, and they serialize on the lock directory. Every operation blocks the
// calling thread while it waits for the lock, except a load that finds the
// file as this object last loaded it: the file is only ever replaced whole,
// so a file with the same identity, size and times holds what was read, and
// clients that load before every request (an idle poll every 2 s) take no
// lock and parse nothing.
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
  // Identity and times of a credential file as read.
  struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const FileStamp& other) const;
  };
  static FileStamp stampOf(const struct stat& status);

  template <typename Body>
  auto withLock(Body&& body) -> decltype(body());

  std::optional<OAuthCredentials> loadUnlocked();
  std::optional<OAuthCredentials> updateUnlocked(const Transform& transform);
  void discardUnlocked(const OAuthCredentials& rejected);
  void signOutUnlocked();

  // `stamp`, when given, receives the identity and times of the file read.
  std::optional<OAuthCredentials> read(FileStamp* stamp = nullptr);
  void write(const OAuthCredentials& credentials);
  void markSignedOut();
  void prepareDirectory();
  void deleteLegacyItem();
  // What the last load read, while the file is still the one it read.
  std::optional<OAuthCredentials> unchangedSinceLastLoad();

  std::filesystem::path path_;
  std::optional<LegacyKeychainStore> legacyKeychain_;
  CredentialLockDirectory lock_;
  mutable Mutex loadedMu_;
  // The last load's file and what it held; absent when the last load found
  // nothing or failed.
  std::optional<std::pair<FileStamp, OAuthCredentials>> loaded_ GUARDED_BY(loadedMu_);
};

}  // namespace varnel
