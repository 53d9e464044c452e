#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace varnel {

// Where block files live and how they are read and written. Under the cache
// root: one folder per Drive, in it one folder per content version, in it
// one file per block, "<index>.block", holding exactly the block's bytes.
// A block being written is a hidden temporary file ".<UUID>.tmp" in the same
// folder until it is renamed into place, so readers only ever see whole
// blocks.
//
// Stateless; every function may be called from any thread.
class BlockFiles {
 public:
  // The folder name of a Drive or version identifier: every "/" becomes "_".
  // Identifiers come from the service and a descriptor, so nothing else may
  // let them leave their parent folder or hide from the eviction scan (which
  // skips hidden names): "%" and NUL are percent-encoded, an empty name
  // becomes "%", and a leading "." becomes "%2E" ("." and ".." included).
  // Ordinary identifiers are unchanged.
  static std::string folderName(std::string_view identifier);

  // root / folderName(driveId) / folderName(versionId) / "<index>.block".
  static std::filesystem::path blockPath(const std::filesystem::path& root,
                                         std::string_view driveId, std::string_view versionId,
                                         std::int64_t index);

  // A new temporary file name, "." + upper-case UUID + ".tmp".
  static std::string temporaryName();

  // Removes the temporary files in the version folders of `driveFolder`
  // last modified before `before`: a process killed between creating one
  // and renaming it leaves it behind, and the eviction scan skips hidden
  // names, so nothing else would ever remove it. Failures are ignored.
  // Returns how many were removed.
  static std::size_t removeStaleTemporaries(const std::filesystem::path& driveFolder,
                                            std::filesystem::file_time_type before);

  // An open block file of the expected length. Block files are never
  // changed in place (a new block replaces the file by rename, eviction
  // unlinks it), so what was opened stays readable and whole.
  class File {
   public:
    File(int fd, std::int64_t length) : fd_(fd), length_(length) {}
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    std::int64_t length() const { return length_; }
    // The open descriptor, valid while this object lives; only for reading.
    int fd() const { return fd_; }
    // Reads `size` bytes from `offset` into `data`; throws PosixError (EIO
    // for a file that ends early).
    void readAt(char* data, std::int64_t size, std::int64_t offset) const;

   private:
    int fd_;
    std::int64_t length_;
  };

  struct OpenResult {
    enum class Outcome { hit, missing, wrongLength };
    Outcome outcome = Outcome::missing;
    std::shared_ptr<const File> file;  // hit only
    std::int64_t length = 0;           // the file's length, for wrongLength
  };

  // Opens the block file at `path` when its length is `expected`, and marks
  // it used now (its modification date, unless already within the last
  // minute; a failure is ignored). A file of
  // another length is reported, not removed. Any failure to open is
  // `missing`.
  static OpenResult open(const std::filesystem::path& path, std::int64_t expected);

  // The bytes of [offset, offset + length) of a version from its block files
  // already on disk (blocks of `blockSize` bytes), never fetching anything.
  // Throws PosixError: ENOENT when a block is not on disk, EIO when one is
  // too short to hold the bytes asked of it.
  static std::string readStored(const std::filesystem::path& root, std::string_view driveId,
                                std::string_view versionId, std::int64_t offset,
                                std::int64_t length, std::int64_t blockSize);

  // The length of the file at `path`, 0 when there is none (what a store
  // there replaces).
  static std::int64_t storedLength(const std::filesystem::path& path);

  // Writes `bytes` to a temporary file beside `target` and renames it into
  // place, creating missing folders first. Throws PosixError on failure;
  // the temporary file is removed then, whichever step failed.
  static void store(const std::filesystem::path& target, std::string_view bytes);
};

}  // namespace varnel
