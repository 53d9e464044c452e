#pragma once

// Credential stores for the client tests: one in memory, and one on a file
// under an flock for the test that runs two processes.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "Shared/Base/FileUtil.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Credentials/OAuthCredentialStore.h"

namespace varnel::testing_support {

// Every operation runs under one lock, the transform of update included, as
// the credential file holds its lock across a token request.
class InMemoryCredentialStore : public OAuthCredentialStore {
 public:
  std::optional<OAuthCredentials> load() override {
    MutexLock lock(mu_);
    ++loads_;
    return stored_;
  }
  void save(const OAuthCredentials& credentials) override {
    MutexLock lock(mu_);
    stored_ = credentials;
    signedOut_ = false;
  }
  std::optional<OAuthCredentials> update(const Transform& transform) override {
    MutexLock lock(mu_);
    std::optional<OAuthCredentials> next = transform(stored_);
    if (next) {
      stored_ = next;
      signedOut_ = false;
    }
    return stored_;
  }
  void discard(const OAuthCredentials& rejected) override {
    std::function<void()> hook;
    {
      MutexLock lock(mu_);
      hook = std::exchange(beforeDiscard_, nullptr);
    }
    if (hook) hook();
    MutexLock lock(mu_);
    discarded_.push_back(rejected);
    if ((stored_ ? stored_->refreshToken : std::nullopt) == rejected.refreshToken) {
      stored_.reset();
      signedOut_ = true;
    }
  }

  std::optional<OAuthCredentials> stored() {
    MutexLock lock(mu_);
    return stored_;
  }
  std::vector<OAuthCredentials> discarded() {
    MutexLock lock(mu_);
    return discarded_;
  }
  // Runs once, outside the lock, when the next discard begins.
  void setBeforeDiscard(std::function<void()> hook) {
    MutexLock lock(mu_);
    beforeDiscard_ = std::move(hook);
  }
  bool signedOut() {
    MutexLock lock(mu_);
    return signedOut_;
  }

 private:
  Mutex mu_;
  std::optional<OAuthCredentials> stored_ GUARDED_BY(mu_);
  std::vector<OAuthCredentials> discarded_ GUARDED_BY(mu_);
  bool signedOut_ GUARDED_BY(mu_) = false;
  int loads_ GUARDED_BY(mu_) = 0;
  std::function<void()> beforeDiscard_ GUARDED_BY(mu_);
};

// Credentials in a JSON file; every operation holds an flock on a lock file
// beside it, so processes serialize as they do on the real credential file.
class FlockCredentialStore : public OAuthCredentialStore {
 public:
  explicit FlockCredentialStore(std::filesystem::path path) : path_(std::move(path)) {}

  std::optional<OAuthCredentials> load() override {
    Locked lock(path_);
    return read();
  }
  void save(const OAuthCredentials& credentials) override {
    Locked lock(path_);
    write(credentials);
  }
  std::optional<OAuthCredentials> update(const Transform& transform) override {
    Locked lock(path_);
    std::optional<OAuthCredentials> next = transform(read());
    if (next) write(*next);
    return read();
  }
  void discard(const OAuthCredentials& rejected) override {
    Locked lock(path_);
    std::optional<OAuthCredentials> current = read();
    if (current && current->refreshToken == rejected.refreshToken) {
      std::filesystem::remove(path_);
    }
  }

 private:
  struct Locked {
    int fd;
    explicit Locked(const std::filesystem::path& path)
        : fd(::open((path.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
      if (fd >= 0) ::flock(fd, LOCK_EX);
    }
    ~Locked() {
      if (fd >= 0) ::close(fd);
    }
  };

  std::optional<OAuthCredentials> read() const {
    std::optional<std::string> text = readWholeFile(path_);
    if (!text) return std::nullopt;
    return OAuthCredentials::fromJson(Json::parse(*text), DateForm::referenceSeconds);
  }
  void write(const OAuthCredentials& credentials) const {
    writeFileAtomically(path_, credentials.toJson(DateForm::referenceSeconds).dump(), 0600);
  }

  std::filesystem::path path_;
};

}  // namespace varnel::testing_support
