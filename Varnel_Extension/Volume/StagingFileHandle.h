#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace varnel {

class GroupSync;

// One open descriptor of a staging file, closed with the object (a failure to
// close is ignored: nothing the volume acknowledged depends on it, since every
// write is synchronized before it is acknowledged).
//
// Every failure throws PosixError with the errno of the failed call. Reads
// and writes take their offset and never move a file position, so one
// handle may serve concurrent operations (the writes of a node share one
// while its write session lasts).
class StagingFileHandle {
 public:
  enum class Mode { read, write };

  StagingFileHandle(const std::filesystem::path& path, Mode mode);
  ~StagingFileHandle();
  StagingFileHandle(const StagingFileHandle&) = delete;
  StagingFileHandle& operator=(const StagingFileHandle&) = delete;

  // Creates an empty file that must not exist yet (mode 0600). Its name is
  // not durable yet: that takes a sync of the folder.
  static void createEmpty(const std::filesystem::path& path);
  // The same, and makes its name durable: returns once `folderSync`, the
  // group sync of the file's folder, has synchronized the folder since the
  // file was made.
  static void createEmpty(const std::filesystem::path& path, GroupSync& folderSync);
  // The group sync of a folder's entries (an fsync of the folder).
  static std::unique_ptr<GroupSync> folderSync(const std::filesystem::path& folder);

  // The file's current length.
  std::int64_t length() const;
  // Up to `length` bytes at `offset`; fewer at the end of the file.
  std::string readAt(std::int64_t offset, std::int64_t length) const;
  // All of `bytes` at `offset`, then the data to storage.
  void writeAtAndSync(std::int64_t offset, const std::uint8_t* bytes, std::size_t count) const;
  void setLengthAndSync(std::int64_t length) const;

 private:
  int fd_ = -1;
};

}  // namespace varnel
