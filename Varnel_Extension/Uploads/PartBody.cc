/*
 * Serves one upload part's bytes, mixing ranges held in memory with positioned reads of the
 * staging file. The constructor checks that the file reaches the part's end. lay stores in-memory
 * ranges keyed by file offset. read walks the requested window: it copies from a laid range when
 * one covers the current position, and otherwise preads the file only up to the next laid range or
 * the part's end.
 */
#include "Varnel_Extension/Uploads/PartBody.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Shared/Base/Error.h"
#include "Shared/Records/StorageClientError.h"

namespace varnel {

PartBody::PartBody(const StagedFile& file, std::int64_t start, std::int64_t length)
    : file_(file), start_(start), length_(std::max<std::int64_t>(length, 0)) {
  struct stat st {};
  if (::fstat(file_.fd(), &st) != 0) throw PosixError(errno, "the staged file cannot be read");
  // Checked before anything is sent, as a read of the whole part would be.
  if (static_cast<std::int64_t>(st.st_size) < start_ + length_) {
    throw StorageClientError::invalidResponse();
  }
}

void PartBody::lay(std::int64_t at, std::string bytes) {
  // Empty ranges are dropped, so every laid_ entry covers at least one byte; a second lay at the
  // same offset replaces the first.
  if (!bytes.empty()) laid_[at] = std::move(bytes);
}

std::size_t PartBody::read(char* into, std::size_t length, std::int64_t offset) const {
  std::size_t done = 0;
  while (done < length && offset + static_cast<std::int64_t>(done) < length_) {
    const std::int64_t at = start_ + offset + static_cast<std::int64_t>(done);
    const std::int64_t partEnd = start_ + length_;
    // Example: start_ 100, length_ 50, offset 10, length 20 gives at 110 and until min(150, 130) =
    // 130.
    std::int64_t until =
        std::min<std::int64_t>(partEnd, at + static_cast<std::int64_t>(length - done));
    // The laid range that holds `at`, if any, else where the next one starts.
    auto next = laid_.upper_bound(at);
    if (next != laid_.begin()) {
      auto holding = std::prev(next);
      const std::int64_t end = holding->first + static_cast<std::int64_t>(holding->second.size());
      if (at < end) {
        const std::int64_t n = std::min(until, end) - at;
        std::memcpy(into + done, holding->second.data() + (at - holding->first),
                    static_cast<std::size_t>(n));
        done += static_cast<std::size_t>(n);
        continue;
      }
    }
    // File reads stop where the next laid range begins, so file bytes never stand in for laid
    // ones.
    if (next != laid_.end()) until = std::min(until, next->first);
    const ssize_t n = ::pread(file_.fd(), into + done, static_cast<std::size_t>(until - at),
                              static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PosixError(errno, "the staged file cannot be read");
    }
    // A zero-byte pread before the part's end means the file is shorter than when it was checked.
    if (n == 0) throw StorageClientError::invalidResponse();
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace varnel
