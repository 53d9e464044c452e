/*
 * Splits one stream of bytes across consecutive blocks by its running total: the byte at position
 * p goes to block p / blockSize, at offset p % blockSize. Each block's temporary file is opened on
 * that block's first byte. Once appending is done, bytes() reads a block back through its
 * descriptor and commit() closes it and renames it onto its target. The destructor closes and
 * unlinks every temporary file still open.
 */
#include "Varnel_Extension/BlockCache/BlockRunWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "Shared/Base/Error.h"
#include "Varnel_Extension/BlockCache/BlockFiles.h"

namespace varnel {

BlockRunWriter::BlockRunWriter(std::vector<std::filesystem::path> targets, std::int64_t blockSize)
    : blockSize_(blockSize) {
  blocks_.reserve(targets.size());
  for (std::filesystem::path& target : targets)
    blocks_.push_back(Block{std::move(target), {}, -1, 0});
}

BlockRunWriter::~BlockRunWriter() {
  for (Block& block : blocks_) {
    if (block.fd < 0) continue;
    ::close(block.fd);
    // Hidden temporary files are neither counted nor evicted by the scan.
    if (!block.temp.empty()) ::unlink(block.temp.c_str());
  }
}

void BlockRunWriter::append(std::string_view bytes) noexcept {
  if (failure_) return;
  try {
    write(bytes);
  } catch (...) {
    failure_ = std::current_exception();
  }
}

void BlockRunWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // With blockSize 4096 and written_ 5000, this is block 1, which already holds 904 bytes. Its
    // room is 3192, so a 5000-byte append puts 3192 bytes there and the remaining 1808 in block 2.
    const auto j = static_cast<std::size_t>(written_ / blockSize_);
    // append() keeps this as the failure, so bytes beyond the run's blocks are never written
    // anywhere.
    if (j >= blocks_.size()) throw PosixError(EFBIG, "write past the run's blocks");
    Block& block = blocks_[j];
    if (block.fd < 0) {
      const std::filesystem::path folder = block.target.parent_path();
      std::error_code error;
      std::filesystem::create_directories(folder, error);
      if (error) throw PosixError(error.value(), "create block folder");
      block.temp = folder / BlockFiles::temporaryName();
      // O_EXCL makes the open fail rather than reuse an existing file of the same name.
      block.fd = ::open(block.temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (block.fd < 0) {
        block.temp.clear();
        throw PosixError(errno, "create temporary block file");
      }
    }
    const std::size_t room = static_cast<std::size_t>(blockSize_ - block.written);
    const std::string_view piece = bytes.substr(0, std::min(room, bytes.size()));
    std::size_t done = 0;
    while (done < piece.size()) {
      // The loop retries after EINTR and continues after a short write until the whole piece is
      // written.
      const ssize_t n = ::write(block.fd, piece.data() + done, piece.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw PosixError(errno, "write temporary block file");
      done += static_cast<std::size_t>(n);
    }
    block.written += static_cast<std::int64_t>(piece.size());
    written_ += static_cast<std::int64_t>(piece.size());
    bytes.remove_prefix(piece.size());
  }
}

std::string BlockRunWriter::bytes(std::size_t j) const {
  const Block& block = blocks_.at(j);
  std::string result(static_cast<std::size_t>(block.written), '\0');
  std::size_t done = 0;
  // Read through the descriptor: the folder may have been removed meanwhile.
  while (done < result.size()) {
    const ssize_t n =
        ::pread(block.fd, result.data() + done, result.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw PosixError(errno, "read temporary block file");
    if (n == 0) throw PosixError(EIO, "temporary block file cut short");
    done += static_cast<std::size_t>(n);
  }
  return result;
}

void BlockRunWriter::commit(std::size_t j) {
  Block& block = blocks_.at(j);
  if (block.fd < 0) throw PosixError(ENOENT, "no bytes for the block");
  // The descriptor is marked closed before the result is checked, so the destructor never closes
  // it a second time. errno is captured right away, before rename can overwrite it.
  const int closed = ::close(block.fd);
  block.fd = -1;
  const int closeError = errno;
  // rename runs only when close succeeded. Either failure unlinks the temporary file.
  if (closed != 0 || ::rename(block.temp.c_str(), block.target.c_str()) != 0) {
    const int error = closed != 0 ? closeError : errno;
    ::unlink(block.temp.c_str());
    throw PosixError(error,
                     closed != 0 ? "close temporary block file" : "move block file into place");
  }
}

}  // namespace varnel
