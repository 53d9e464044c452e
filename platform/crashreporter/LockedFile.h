#pragma once

#include <filesystem>
#include <string>

namespace varnel {

// An open file locked with flock for as long as the object lives. Empty when
// the file is gone or another process holds the lock.
class LockedFile {
 public:
  static LockedFile tryOpen(const std::filesystem::path& path);
  LockedFile(LockedFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LockedFile& operator=(LockedFile&&) = delete;
  ~LockedFile();

  explicit operator bool() const { return fd_ >= 0; }
  std::string readAll() const;

 private:
  explicit LockedFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace varnel
