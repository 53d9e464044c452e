#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Varnel_Extension/Uploads/StagedFile.h"

namespace varnel {

// The bytes of one part as its PUT sends them: read from the staging file
// while the request goes out, except the ranges laid over it (an edited
// file's unchanged bytes, fetched from its source version beforehand), which
// are held in memory. So a part of a new file costs no memory beyond the
// HTTP client's buffer.
//
// The staging file of an upload under way is never written (a later write
// forks a new copy), so reading a range twice (after a rewind) gives the
// same bytes. Not thread-safe; the file must outlive the body.
class PartBody {
 public:
  // Bytes [start, start + length) of `file`. Throws StorageClientError
  // invalidResponse when the file no longer reaches that far.
  PartBody(const StagedFile& file, std::int64_t start, std::int64_t length);

  std::int64_t length() const { return length_; }
  // `bytes` in place of the file's from `at` (an offset in the file, within
  // the part; ranges do not overlap).
  void lay(std::int64_t at, std::string bytes);
  // Fills `into` with up to `length` bytes from `offset` within the part and
  // returns how many: fewer only at the part's end. Throws PosixError when
  // the file cannot be read, and StorageClientError invalidResponse when it
  // ends before the part does.
  std::size_t read(char* into, std::size_t length, std::int64_t offset) const;

 private:
  const StagedFile& file_;
  const std::int64_t start_;
  const std::int64_t length_;
  std::map<std::int64_t, std::string> laid_;  // by offset in the file
};

}  // namespace varnel
