#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Base/Base64.h"

namespace varnel::updates_test {

// An empty folder named after the running test, so parallel tests never meet.
inline std::filesystem::path freshTestFolder(const std::string& prefix) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      (prefix + std::to_string(::getpid()) + "-" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls `condition` for up to a minute: the watchdog of a wait for another
// process.
inline bool waitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 1200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// "The application" an installer waits for: a child process that runs until
// the test quits it (or the fixture ends).
class RunningApplication {
 public:
  RunningApplication() : pid_(::fork()) {
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~RunningApplication() { quit(); }
  RunningApplication(const RunningApplication&) = delete;
  RunningApplication& operator=(const RunningApplication&) = delete;

  pid_t pid() const { return pid_; }
  void quit() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_;
};

// An Ed25519 release key made for one test.
class ReleaseKey {
 public:
  ReleaseKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("no key");
  }

  std::string publicKeyBase64() const {
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &size);
    return base64::encode(std::string(reinterpret_cast<char*>(raw), size));
  }

  std::string sign(const std::string& bytes) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(context.get(), signature, &size,
                   reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return base64::encode(std::string(reinterpret_cast<char*>(signature), size));
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

std::string sha256Hex(const std::string& bytes);

// The feed naming `release` as version 1.4.0 of `build`, published under
// "/updates/files/Varnel-1.4.0.tar.gz" of the stand-in at `baseURL`.
inline std::string releaseFeed(const std::string& baseURL, const ReleaseKey& key,
                               const std::string& release, const std::string& build) {
  return "{\"version\": \"1.4.0\", \"build\": \"" + build + "\", \"url\": \"" + baseURL +
         "/updates/files/Varnel-1.4.0.tar.gz\", \"length\": " + std::to_string(release.size()) +
         ", \"sha256\": \"" + sha256Hex(release) + "\", \"edSignature\": \"" + key.sign(release) +
         "\"}";
}

inline std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : digest) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 0xf]);
  }
  return text;
}

// One member of a test archive.
struct TarEntry {
  enum Kind { file, folder, symlink, hardlink, fifo } kind = file;
  std::string name;
  std::string content;  // a file's bytes, or a link's target
  int mode = 0644;
};

// A gzip-compressed tar archive of `entries`, in order.
inline std::string makeTarGz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  archive_write_open(
      writer, &out, nullptr,
      [](archive*, void* user, const void* data, std::size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(data), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case TarEntry::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case TarEntry::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case TarEntry::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case TarEntry::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    archive_write_header(writer, entry);
    if (e.kind == TarEntry::file) archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

// The manifest of an application folder holding `files` (their names).
inline std::string manifestNaming(const std::vector<TarEntry>& files) {
  std::string list;
  for (const TarEntry& file : files) list += (list.empty() ? "\"" : ", \"") + file.name + "\"";
  return "{\"application\": \"works.tarn.varnel\", \"files\": [" + list + "]}";
}

// A release as the archive carries it: the files, then the manifest naming
// them.
inline std::vector<TarEntry> releaseEntries(std::vector<TarEntry> files) {
  const std::string manifest = manifestNaming(files);
  files.push_back({TarEntry::file, "varnel-manifest.json", manifest, 0644});
  return files;
}

// An installed application folder: each file with its mode, and the manifest
// naming them.
inline void writeApplicationFolder(const std::filesystem::path& folder,
                                   const std::vector<TarEntry>& files) {
  std::filesystem::create_directories(folder);
  for (const TarEntry& file : releaseEntries(files)) {
    std::ofstream(folder / file.name) << file.content;
    std::filesystem::permissions(folder / file.name,
                                 static_cast<std::filesystem::perms>(file.mode));
  }
}

// A stand-in for the application's main thread: jobs run one at a time, in
// order, on a thread of their own.
class MainQueue {
 public:
  MainQueue() : thread_([this] { loop(); }) {}
  ~MainQueue() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  std::function<void(std::function<void()>)> poster() {
    return [this](std::function<void()> job) { post(std::move(job)); };
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }

  // Runs `job` on the queue and waits for it.
  void run(const std::function<void()>& job) {
    std::mutex m;
    std::condition_variable c;
    bool finished = false;
    post([&] {
      job();
      std::lock_guard<std::mutex> lock(m);
      finished = true;
      c.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    c.wait(lock, [&] { return finished; });
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return done_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace varnel::updates_test
