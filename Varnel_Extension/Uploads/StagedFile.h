#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace varnel {

// A staging file open for positioned reads; closed when the value ends.
class StagedFile {
 public:
  // Throws PosixError when the file cannot be opened.
  explicit StagedFile(const std::filesystem::path& path);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  int fd() const { return fd_; }

  // Up to `length` bytes from `offset`: fewer only at the end of the file.
  // Throws PosixError when a read fails.
  std::string read(std::int64_t offset, std::int64_t length) const;

 private:
  int fd_;
};

}  // namespace varnel
