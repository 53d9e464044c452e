#include "Shared/Credentials/TarnWorksCredentialFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "Shared/Base/Concat.h"
#include "Shared/Base/FileUtil.h"
#include "Shared/Base/Logger.h"
#include "Shared/Credentials/CredentialFileError.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Records/TypedIdentifier.h"
#include "Shared/Support/AppGroupContainer.h"
#include "Shared/Support/Configuration.h"

namespace varnel {
namespace {

// Only the marker's existence is tested; this text is never read back.
constexpr std::string_view kSignedOutContent = "signed out\n";

std::filesystem::path resolvePath(std::optional<std::filesystem::path> path) {
  if (path) return std::move(*path);
  return appGroupContainerURL() / "auth.json";
}

std::filesystem::path withSuffix(const std::filesystem::path& path, const char* suffix) {
  std::filesystem::path result = path;
  result += suffix;
  return result;
}

// A bare file name has an empty parent, so "." points mkdir and open at the working directory.
std::filesystem::path folderOf(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// The errno of a failed call, or `fallback` when it holds none.
int errnoOr(int fallback) { return errno != 0 ? errno : fallback; }

// Failures of the file's own steps become `unusable`; the errors that callers
// tell apart (the client's and the file's own) pass unchanged.
template <typename Step>
auto mapped(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const StorageClientError&) {
    throw;
  } catch (const CredentialFileError&) {
    throw;
  } catch (...) {
    // Any other exception, such as a PosixError from write or a DecodingError from parsing,
    // reaches callers as unusable, with the original as its underlying error.
    throw CredentialFileError::unusable(std::current_exception());
  }
}

bool pathExists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void removeIfPresent(const std::filesystem::path& path, const char* what) {
  // ENOENT counts as success, because an absent file is already removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw PosixError(errno, what);
}

// Writes all of `bytes` to `fd`; false on a failure (errno set).
bool writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // write may accept fewer bytes than asked, so the loop resumes at offset `done`. EINTR retries
    // without advancing.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Creates `path` (which must not exist) holding `bytes` with mode 0600.
// Throws PosixError(EIO) as the whole creation either happens or does not.
void createPrivateFile(const std::filesystem::path& path, std::string_view bytes,
                       const char* what) {
  // O_EXCL makes creation fail when anything already exists at the path, so an existing file is
  // never reused or truncated.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw PosixError(EIO, what);
  // The umask may have narrowed the mode; nothing may widen it.
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes);
  ::close(fd);
  if (!ok) throw PosixError(EIO, what);
}

std::string encodeDocument(const OAuthCredentials& credentials) {
  // Layout of version 1. The expiry is milliseconds since 1970 as a double, so 1,700,000,000 s
  // becomes 1.7e12. write has already refused an absent refresh token, so the dereference is only
  // reached with one set.
  Json document = {{"version", 1},
                   {"credential",
                    {{"access", credentials.accessToken},
                     {"expires", credentials.expiresAt.secondsSince1970() * 1000.0},
                     {"refresh", *credentials.refreshToken}}}};
  try {
    return document.dump();
  } catch (const Json::exception&) {
    // The encoder's message would quote the offending token byte.
    throw PosixError(EINVAL, "credentials are not valid UTF-8");
  }
}

// json_fields' errors name keys, never values.
OAuthCredentials decodeDocument(std::string_view bytes) {
  using namespace json_fields;
  Json document = parse(bytes);
  requireObject(document, "credential document");
  std::int64_t version = requiredInt64(document, "version");
  auto credential = document.find("credential");
  if (credential == document.end()) throw DecodingError("missing key credential");
  requireObject(*credential, "credential");
  OAuthCredentials credentials;
  credentials.accessToken = requiredString(*credential, "access");
  auto expires = credential->find("expires");
  if (expires == credential->end()) throw DecodingError("missing key expires");
  if (!expires->is_number()) throw DecodingError("expected a number for expires");
  double milliseconds = expires->get<double>();
  credentials.refreshToken = requiredString(*credential, "refresh");
  // Every key and type is checked first. A wrong version or a non-finite expiry then throws
  // StorageClientError::invalidResponse, which mapped passes through unchanged rather than turning
  // it into unusable.
  if (version != 1 || !std::isfinite(milliseconds)) throw StorageClientError::invalidResponse();
  credentials.expiresAt = Date::fromMillisecondsSince1970(milliseconds);
  return credentials;
}

// The options map onto the lock's timing in field order: timeout, stale age, retry interval.
CredentialLockDirectory::Timing lockTiming(const TarnWorksCredentialFile::Options& options) {
  return CredentialLockDirectory::Timing{options.lockTimeout, options.staleLockAge,
                                         options.lockRetryInterval};
}

}  // namespace

TarnWorksCredentialFile::TarnWorksCredentialFile(std::optional<std::filesystem::path> path,
                                                 bool legacyKeychain, Options options)
    : TarnWorksCredentialFile(std::move(path),
                              legacyKeychain ? std::optional<LegacyKeychainStore>(
                                                   LegacyKeychainStore(legacyKeychainService()))
                                             : std::nullopt,
                              options) {}

// The lock path is derived from path_ after resolution, e.g. ".../auth.json.lock".
TarnWorksCredentialFile::TarnWorksCredentialFile(std::optional<std::filesystem::path> path,
                                                 std::optional<LegacyKeychainStore> legacyKeychain,
                                                 Options options)
    : path_(resolvePath(std::move(path))),
      legacyKeychain_(std::move(legacyKeychain)),
      lock_(withSuffix(path_, ".lock"), lockTiming(options)) {}

std::filesystem::path TarnWorksCredentialFile::lockPath() const { return lock_.path(); }

std::filesystem::path TarnWorksCredentialFile::signOutMarkerPath() const {
  return withSuffix(path_, ".signed-out");
}

template <typename Body>
auto TarnWorksCredentialFile::withLock(Body&& body) -> decltype(body()) {
  // The folder must exist before acquire, which requires it. A failure to create it becomes
  // unusable.
  mapped([&] { prepareDirectory(); });
  CredentialLockDirectory::Held held = lock_.acquire();
  // The destructor gives the lock back whether body returns or throws. If acquire throws, this
  // object is never built, so nothing is released.
  struct Release {
    const CredentialLockDirectory& lock;
    const CredentialLockDirectory::Held& held;
    ~Release() { lock.release(held); }
  } release{lock_, held};
  return body();
}

std::optional<OAuthCredentials> TarnWorksCredentialFile::load() {
  // This fast path runs without the lock. It returns cached credentials only when the file's stamp
  // equals the one recorded at the last locked read.
  if (std::optional<OAuthCredentials> unchanged = unchangedSinceLastLoad()) return unchanged;
  return withLock([&] { return loadUnlocked(); });
}

bool TarnWorksCredentialFile::FileStamp::operator==(const FileStamp& other) const {
  // A rename-based write gives the file a new inode, and ctime changes even if mtime is set back.
  // Either one invalidates the cache.
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

TarnWorksCredentialFile::FileStamp TarnWorksCredentialFile::stampOf(const struct stat& status) {
  return FileStamp{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

std::optional<OAuthCredentials> TarnWorksCredentialFile::unchangedSinceLastLoad() {
  struct stat status {};
  // A missing file, or one stat cannot reach, falls through to the locked load, which decides what
  // that means.
  if (::stat(path_.c_str(), &status) != 0) return std::nullopt;
  MutexLock lock(loadedMu_);
  if (!loaded_ || !(loaded_->first == stampOf(status))) return std::nullopt;
  return loaded_->second;
}

void TarnWorksCredentialFile::save(const OAuthCredentials& credentials) {
  // save ignores what is stored and always writes. Because it goes through update, it also clears
  // the sign-out marker.
  update([&](const std::optional<OAuthCredentials>&) { return credentials; });
}

std::optional<OAuthCredentials> TarnWorksCredentialFile::update(const Transform& transform) {
  return withLock([&] { return updateUnlocked(transform); });
}

void TarnWorksCredentialFile::discard(const OAuthCredentials& rejected) {
  withLock([&] { discardUnlocked(rejected); });
}

void TarnWorksCredentialFile::signOut() {
  withLock([&] { signOutUnlocked(); });
}

std::optional<OAuthCredentials> TarnWorksCredentialFile::loadUnlocked() {
  {
    MutexLock lock(loadedMu_);
    // The cache is cleared first, so an empty or throwing load never leaves an entry behind for
    // the fast path.
    loaded_.reset();
  }
  FileStamp stamp;
  std::optional<OAuthCredentials> stored = read(&stamp);
  if (stored) {
    // A readable file means migration is done, so the legacy item is deleted.
    deleteLegacyItem();
    MutexLock lock(loadedMu_);
    loaded_.emplace(stamp, *stored);
    return stored;
  }
  // After sign-out, the marker keeps the legacy item from being imported again; the item is
  // deleted instead.
  if (pathExists(signOutMarkerPath())) {
    deleteLegacyItem();
    return std::nullopt;
  }
  if (!legacyKeychain_) return std::nullopt;

  // Errors from reading the legacy item do not go through mapped here, so they reach the caller as
  // they are.
  std::optional<OAuthCredentials> legacy = legacyKeychain_->read();
  if (!legacy) return std::nullopt;
  // A failed write keeps the item, so a later load tries again.
  mapped([&] { write(*legacy); });
  // Migrated credentials are not cached. The next load takes the lock and reads the file that was
  // just written.
  deleteLegacyItem();
  Logger("network").notice("legacy_credentials_migrated");
  return legacy;
}

std::optional<OAuthCredentials> TarnWorksCredentialFile::updateUnlocked(
    const Transform& transform) {
  // Going through loadUnlocked means the transform sees the file, or migrated legacy credentials.
  // It also resets the cache.
  std::optional<OAuthCredentials> current = loadUnlocked();
  std::optional<OAuthCredentials> next = transform(current);
  if (!next) return current;
  // The marker is unlinked only after a successful write. Its result is ignored, since an absent
  // marker is the usual case.
  mapped([&] { write(*next); });
  ::unlink(signOutMarkerPath().c_str());
  // Returned without reading back. The cache stays empty until the next load.
  return next;
}

void TarnWorksCredentialFile::discardUnlocked(const OAuthCredentials& rejected) {
  std::optional<OAuthCredentials> stored = read();
  std::optional<std::string> storedToken = stored ? stored->refreshToken : std::nullopt;
  // This check compares optional refresh tokens. For example, stored "r2" against rejected "r1"
  // returns early, so newer credentials saved by another process survive. Absent on both sides
  // counts as equal.
  if (storedToken != rejected.refreshToken) return;
  // The marker is written even when the file was already absent.
  mapped([&] {
    removeIfPresent(path_, "remove credential file");
    markSignedOut();
  });
}

void TarnWorksCredentialFile::signOutUnlocked() {
  // Sign-out removes the file and then tries to delete the legacy item; failures of that deletion
  // are only logged. Finally it writes the marker, unconditionally, unlike discard.
  mapped([&] { removeIfPresent(path_, "remove credential file"); });
  deleteLegacyItem();
  mapped([&] { markSignedOut(); });
}

std::optional<OAuthCredentials> TarnWorksCredentialFile::read(FileStamp* stamp) {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw CredentialFileError::unusable(
        std::make_exception_ptr(PosixError(errno, "open credential file")));
  }
  if (stamp) {
    // fstat on the open descriptor stamps exactly the file whose bytes are read, even if a rename
    // replaces the path meanwhile.
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      int err = errno;
      ::close(fd);
      throw CredentialFileError::unusable(
          std::make_exception_ptr(PosixError(err, "read credential file")));
    }
    *stamp = stampOf(status);
  }
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw CredentialFileError::unusable(
          std::make_exception_ptr(PosixError(err, "read credential file")));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // Parse and key errors become unusable; invalidResponse passes through.
  return mapped([&] { return decodeDocument(bytes); });
}

void TarnWorksCredentialFile::write(const OAuthCredentials& credentials) {
  // Credentials without a refresh token are refused with unauthorized before anything touches the
  // disk.
  if (!credentials.refreshToken) throw StorageClientError::unauthorized();
  std::string bytes = encodeDocument(credentials);
  std::filesystem::path folder = folderOf(path_);
  makeDirectories(folder, 0700);

  // The temporary file sits in the same folder, e.g. ".auth.json.<uuid>.tmp", so the rename stays
  // on one filesystem and replaces the file in one step.
  std::filesystem::path temporary =
      folder / concat(".", path_.filename().native(), ".", makeUUIDString(), ".tmp");
  bool renamed = false;
  // Unlinks the temporary file on any exit before the rename succeeds.
  struct RemoveTemporary {
    const std::filesystem::path& path;
    const bool& renamed;
    ~RemoveTemporary() {
      if (!renamed) ::unlink(path.c_str());
    }
  } cleanup{temporary, renamed};

  createPrivateFile(temporary, bytes, "create temporary credential file");
  // createPrivateFile closes its descriptor, so the file is reopened to fsync its content before
  // the rename.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw PosixError(errno, "open temporary credential file");
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    throw PosixError(err, "synchronize temporary credential file");
  }
  if (::close(fd) != 0) throw PosixError(errno, "close temporary credential file");

  // errnoOr reports EIO if errno is still zero after a failed rename.
  errno = 0;
  if (::rename(temporary.c_str(), path_.c_str()) != 0) {
    throw PosixError(errnoOr(EIO), "replace credential file");
  }
  renamed = true;
  // Make the replacement itself durable; a failure here loses nothing that a
  // reader could see, so it does not fail the write.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  errno = 0;
  // The chmod runs after the rename, on the final path. If it throws, the new content is already
  // in place.
  if (::chmod(path_.c_str(), 0600) != 0) {
    throw PosixError(errnoOr(EACCES), "set credential file permissions");
  }
}

void TarnWorksCredentialFile::markSignedOut() {
  std::filesystem::path marker = signOutMarkerPath();
  // Any old marker is removed first, because createPrivateFile uses O_EXCL and would fail on it.
  removeIfPresent(marker, "remove sign-out marker");
  createPrivateFile(marker, kSignedOutContent, "create sign-out marker");
  errno = 0;
  if (::chmod(marker.c_str(), 0600) != 0) {
    throw PosixError(errnoOr(EACCES), "set sign-out marker permissions");
  }
}

void TarnWorksCredentialFile::prepareDirectory() { makeDirectories(folderOf(path_), 0700); }

void TarnWorksCredentialFile::deleteLegacyItem() {
  if (!legacyKeychain_) return;
  // Deletion errors are logged and swallowed. LegacyKeychainStore marks the service settled before
  // calling the backend, so a failed deletion is not retried in this process.
  try {
    legacyKeychain_->deleteItem();
  } catch (...) {
    Logger("network").notice("legacy_credentials_delete_failed",
                             {LogField::pub("reason", describe(std::current_exception()))});
  }
}

}  // namespace varnel
