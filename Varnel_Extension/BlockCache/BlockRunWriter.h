#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Base/FileDescriptor.h"

namespace varnel {

// Writes the body of one range read of consecutive blocks, as it arrives,
// into a hidden temporary file beside each block's block file, so the bytes
// of a run never sit in memory whole. Nothing becomes a block file before
// commit(): the reply is only judged at its end. The destructor removes every
// temporary file not committed.
//
// Not thread-safe: one transfer's thread appends, then its owner commits.
class BlockRunWriter {
 public:
  // `targets`: the block files of the run's blocks, in order, each block
  // `blockSize` bytes but perhaps the last.
  BlockRunWriter(std::vector<std::filesystem::path> targets, std::int64_t blockSize);
  ~BlockRunWriter();
  BlockRunWriter(const BlockRunWriter&) = delete;
  BlockRunWriter& operator=(const BlockRunWriter&) = delete;

  // Never throws: the first failure is kept (failure()) and every later
  // byte dropped, as the transfer's callback cannot carry an exception.
  void append(std::string_view bytes) noexcept;
  std::exception_ptr failure() const { return failure_; }

  // Block `j`'s bytes as written, read back from its temporary file.
  // Throws PosixError.
  std::string bytes(std::size_t j) const;
  // Renames block `j`'s temporary file over its block file. Throws
  // PosixError (the temporary file is removed then).
  void commit(std::size_t j);

 private:
  struct Block {
    std::filesystem::path target;
    std::filesystem::path temp;
    int fd = -1;
    std::int64_t written = 0;
  };

  void write(std::string_view bytes);

  const std::int64_t blockSize_;
  std::vector<Block> blocks_;
  std::int64_t written_ = 0;
  std::exception_ptr failure_;
};

}  // namespace varnel
