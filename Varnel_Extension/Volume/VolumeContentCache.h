#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stop_token>
#include <string>

#include "Shared/Base/Error.h"
#include "Varnel_Extension/BlockCache/VersionContentReader.h"
#include "platform/fskit/FSMutableFileDataBuffer.h"

namespace varnel {

// What a Drive volume needs of its block cache: the bytes of a remote content
// version. The block cache implements it; tests give the volume a double.
//
// Implementations must be safe to call from several threads at once.
class VolumeContentCache : public VersionContentReader {
 public:
  // The bytes of [offset, min(offset + length, fileSize)) of the version. A
  // negative offset or length, a length of 0 or an offset at or past the size
  // give no bytes and fetch nothing. `viewer` is true for a read a user waits
  // on, false for a background read. Blocks the calling thread; throws the
  // service client's errors (StorageClientError) and file errors.
  virtual std::string read(const std::string& versionId, std::int64_t fileSize, std::int64_t offset,
                           std::int64_t length, bool viewer) = 0;
  // The same read, given up when `stop` is requested: it then throws
  // CancellationError at once, while a download other reads share goes on
  // for them. By default the read does not notice the stop.
  virtual std::string read(const std::string& versionId, std::int64_t fileSize, std::int64_t offset,
                           std::int64_t length, bool viewer, std::stop_token stop) {
    (void)stop;
    return read(versionId, fileSize, offset, length, viewer);
  }

  // The same read, its bytes written to `destination` (room for `length`
  // bytes) instead of returned; returns their count. By default through
  // read().
  virtual std::int64_t readInto(const std::string& versionId, std::int64_t fileSize,
                                std::int64_t offset, std::int64_t length, bool viewer,
                                std::stop_token stop, char* destination) {
    const std::string bytes = read(versionId, fileSize, offset, length, viewer, std::move(stop));
    const std::size_t count =
        std::min(bytes.size(), static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
    if (count > 0) std::memcpy(destination, bytes.data(), count);
    return static_cast<std::int64_t>(count);
  }

  // The same read when all its bytes are on disk, without waiting on the
  // network; nothing when any is not. By default nothing is.
  virtual std::optional<std::int64_t> readIfStored(const std::string& versionId,
                                                   std::int64_t fileSize, std::int64_t offset,
                                                   std::int64_t length, bool viewer,
                                                   char* destination) {
    (void)versionId, (void)fileSize, (void)offset, (void)length, (void)viewer, (void)destination;
    return std::nullopt;
  }

  // The same read into `buffer` from its start: where the bytes are in
  // files the cache keeps, it names those files' ranges
  // (FSMutableFileDataBuffer::referToFile) instead of copying them, so the
  // reply can hand them to the kernel by splice. By default readIfStored
  // copies them.
  virtual std::optional<std::int64_t> referIfStored(const std::string& versionId,
                                                    std::int64_t fileSize, std::int64_t offset,
                                                    std::int64_t length, bool viewer,
                                                    FSMutableFileDataBuffer& buffer) {
    return readIfStored(versionId, fileSize, offset, length, viewer,
                        reinterpret_cast<char*>(buffer.mutableBytes()));
  }

  // The bytes of [offset, offset + length) of the version from what is
  // already on disk, never from the network: it runs under the replica's
  // lock inside a write transaction (keeping an unsent edit whole). Throws
  // when any of the bytes is not on disk; by default nothing is.
  virtual std::string readStored(const std::string& versionId, std::int64_t offset,
                                 std::int64_t length) {
    (void)versionId;
    (void)offset;
    (void)length;
    throw PosixError(ENOENT, "no stored content");
  }

  // As a VersionContentReader (the upload path) a read is a background read.
  std::string read(const std::string& versionId, std::int64_t fileSize, std::int64_t offset,
                   std::int64_t length) final {
    return read(versionId, fileSize, offset, length, false);
  }
};

}  // namespace varnel
