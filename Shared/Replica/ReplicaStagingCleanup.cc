// Staging files outside the normal path of an upload: the preparation of a
// Drive at mount, the removal of committed and orphaned staging files, and
// the keeping of a change that can no longer be sent in "Unsent Changes".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileDescriptor.h"
#include "Shared/Replica/ReplicaStaging.h"
#include "Shared/Support/SyncPoint.h"
#include "Shared/Support/Text.h"

namespace varnel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaximumNameBytes = 255;

// A name from the service becomes a file name here: it must stay one path
// component of the folder. "/" and NUL become "_"; "." and ".." become "_"
// and "__"; an empty name becomes "_".
std::string safeComponent(std::string_view name) {
  if (name.empty() || name == ".") return "_";
  if (name == "..") return "__";
  std::string safe(name);
  for (char& c : safe) {
    if (c == '/' || c == '\0') c = '_';
  }
  return safe;
}

// Drops whole user-perceived characters from the end of `base`.
std::string droppingLastCharacter(const std::string& base) {
  std::vector<std::size_t> bounds = text::graphemeBoundaries(base);
  if (bounds.size() < 2) return {};
  return base.substr(0, bounds[bounds.size() - 2]);
}

// Anything at the path, a dangling link included, takes the name.
bool taken(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

void ReplicaStaging::prepareForMount(std::string_view driveId) {
  connection_.transaction([&] {
    connection_.execute(
        "UPDATE upload SET state = 'staged', updated_at = ?\nWHERE state = 'open'\n"
        "  AND operation_id IN (SELECT id FROM pending_operation WHERE drive_id = ?)",
        {Binding::real(Date::now().secondsSince1970()), Binding::text(std::string(driveId))});
  });
  restoreLostNewFiles(driveId);
  removeCommittedStagingFiles();
  removeOrphanedStagingFiles(driveId);
}

void ReplicaStaging::restoreLostNewFiles(std::string_view driveId) {
  // A new file's staging file is made without a sync of its folder; the
  // folder is synchronized before any byte or size written into it is
  // acknowledged. So a staging file of a create that a power cut lost held
  // nothing anyone was told is kept: it comes back empty, as it was.
  std::vector<std::string> paths;
  connection_.forEachRow(
      "SELECT u.local_path FROM upload u JOIN pending_operation p ON p.id = u.operation_id\n"
      "WHERE p.drive_id = ? AND p.kind = 'createFile' AND u.source_version_id IS NULL",
      {Binding::text(std::string(driveId))},
      [&](const SQLiteStatement& s) { paths.push_back(s.text(0)); });
  std::set<fs::path> folders;
  for (const std::string& path : paths) {
    if (taken(path)) continue;
    const FileDescriptor made(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (made.get() < 0) {
      logger_.error(
          "lost_staging_restore_failed",
          {LogField::priv("path", path),
           LogField::pub("error", std::error_code(errno, std::generic_category()).message())});
      continue;
    }
    logger_.info("lost_staging_restored", {LogField::priv("path", path)});
    folders.insert(fs::path(path).parent_path());
  }
  for (const fs::path& folder : folders) {
    const FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (opened.get() < 0 || ::fsync(opened.get()) != 0) {
      throw PosixError(EIO, "cannot synchronize the staging folder");
    }
  }
}

std::vector<std::string> ReplicaStaging::committedStagingPaths() {
  std::vector<std::string> paths;
  connection_.forEachRow("SELECT path FROM staging_cleanup ORDER BY created_at, path", {},
                         [&](const SQLiteStatement& s) { paths.push_back(s.text(0)); });
  return paths;
}

std::set<std::string> ReplicaStaging::referencedStagingPaths() {
  std::set<std::string> paths;
  connection_.forEachRow("SELECT local_path FROM upload\nUNION\nSELECT path FROM staging_cleanup",
                         {}, [&](const SQLiteStatement& s) { paths.insert(s.text(0)); });
  return paths;
}

std::set<std::string> ReplicaStaging::resolvedPaths(const std::set<std::string>& paths) {
  std::set<std::string> resolved;
  for (const std::string& path : paths) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(fs::path(path), ec);
    resolved.insert(ec ? path : canonical.string());
  }
  return resolved;
}

void ReplicaStaging::removeCommittedStagingFiles() noexcept {
  std::vector<std::string> paths;
  try {
    paths = committedStagingPaths();
  } catch (...) {
    logger_.error("committed_staging_cleanup_query_failed",
                  {LogField::pub("error", describe(std::current_exception()))});
    return;
  }
  // The files go first, each without the replica's lock (a removal is file
  // I/O that every other change would wait behind), then their rows, in one
  // change: a row outlives its file, never the reverse. Two threads may
  // remove the same files at once; the second finds them gone.
  if (!paths.empty()) TEST_SYNC_POINT("ReplicaStaging::removingCommittedFiles");
  std::vector<std::string> removed;
  for (const std::string& path : paths) {
    std::error_code ec;
    fs::remove(path, ec);  // a file already gone is no error
    if (ec) {
      logger_.error("committed_staging_cleanup_failed",
                    {LogField::priv("path", path), LogField::pub("error", ec.message())});
      continue;
    }
    removed.push_back(path);
  }
  if (removed.empty()) return;
  try {
    // Without a sync of its own: a row that a power cut brings back names a
    // file already gone, which the next removal passes over.
    connection_.transactionWithoutSync([&] {
      for (const std::string& path : removed) {
        connection_.execute("DELETE FROM staging_cleanup WHERE path = ?", {Binding::text(path)});
      }
    });
  } catch (...) {
    logger_.error("committed_staging_cleanup_failed",
                  {LogField::num("files", static_cast<std::int64_t>(removed.size())),
                   LogField::pub("error", describe(std::current_exception()))});
    return;
  }
  for (const std::string& path : removed) {
    logger_.info("committed_staging_removed", {LogField::priv("path", path)});
  }
}

void ReplicaStaging::removeOrphanedStagingFiles(std::string_view driveId) noexcept {
  if (!stagingRoot_) return;
  // The Drive identifier names a folder; one that is not a single plain
  // component cannot have a staging folder of its own.
  if (driveId.empty() || driveId == "." || driveId == ".." ||
      driveId.find('/') != std::string_view::npos || driveId.find('\0') != std::string_view::npos) {
    return;
  }
  const fs::path folder = *stagingRoot_ / std::string(driveId);
  std::vector<fs::path> entries;
  try {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (!name.empty() && name[0] == '.') continue;
      entries.push_back(entry.path());
    }
  } catch (...) {
    return;
  }
  std::set<std::string> referenced;
  try {
    referenced = resolvedPaths(referencedStagingPaths());
  } catch (...) {
    return;
  }
  for (const fs::path& entry : entries) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(entry, ec);
    if (referenced.count(ec ? entry.string() : resolved.string()) > 0) continue;
    fs::file_status status = fs::symlink_status(entry, ec);
    if (ec) {
      logger_.error("orphaned_staging_cleanup_failed",
                    {LogField::priv("path", entry.string()), LogField::pub("error", ec.message())});
      continue;
    }
    if (status.type() != fs::file_type::regular) continue;
    if (!fs::remove(entry, ec) || ec) {
      logger_.error("orphaned_staging_cleanup_failed",
                    {LogField::priv("path", entry.string()),
                     LogField::pub("error", ec ? ec.message() : "not removed")});
      continue;
    }
    logger_.info("orphaned_staging_removed", {LogField::priv("path", entry.string())});
  }
}

std::int64_t ReplicaStaging::fileSize(const std::string& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

fs::path ReplicaStaging::unsentChangeURL(std::string_view name, Completeness completeness,
                                         const fs::path& folder) {
  const std::string safe = safeComponent(name);
  std::string base = safe;
  std::string extension;
  const std::size_t dot = safe.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    base = safe.substr(0, dot);
    extension = safe.substr(dot);
  }
  for (std::int64_t n = 1;; ++n) {
    std::vector<std::string> parts;
    if (completeness == Completeness::incomplete) parts.emplace_back("incomplete");
    if (n >= 2) parts.push_back(std::to_string(n));
    std::string suffix;
    if (!parts.empty()) {
      suffix = " (" + parts[0];
      for (std::size_t i = 1; i < parts.size(); ++i) suffix += " " + parts[i];
      suffix += ")";
    }
    std::string tail = suffix + extension;
    // An extension too long to leave room for any name becomes part of the
    // base, so the cut below still yields a name the file system takes.
    std::string candidateBase = base;
    if (tail.size() > kMaximumNameBytes) {
      candidateBase = base + extension;
      tail = suffix;
    }
    while (!candidateBase.empty() && candidateBase.size() + tail.size() > kMaximumNameBytes) {
      candidateBase = droppingLastCharacter(candidateBase);
    }
    std::string candidate = candidateBase + tail;
    if (candidate == "." || candidate == ".." || candidate.empty())
      candidate.insert(candidate.begin(), '_');
    fs::path location = folder / candidate;
    if (!taken(location)) return location;
  }
}

bool ReplicaStaging::fillCleanRanges(const std::string& path, const ReplacementOverlay& overlay,
                                     std::int64_t size) noexcept {
  SourceContentReader reader;
  {
    Hold hold(connection_);
    reader = sourceContentReader_;
  }
  if (!reader) return false;
  try {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool complete = true;
    for (const ByteRange& range :
         ReplacementOverlay::cleanRanges(0, size, overlay.sourceValidBytes, overlay.dirtyRanges)) {
      std::string bytes = reader(overlay.sourceVersionId, range.start, range.length());
      if (static_cast<std::int64_t>(bytes.size()) != range.length() ||
          ::pwrite(fd, bytes.data(), bytes.size(), range.start) !=
              static_cast<ssize_t>(bytes.size())) {
        complete = false;
        break;
      }
    }
    complete = ::fsync(fd) == 0 && complete;
    ::close(fd);
    return complete;
  } catch (...) {
    logger_.error("unsent_source_fill_failed",
                  {LogField::pub("error", describe(std::current_exception()))});
    return false;
  }
}

bool ReplicaStaging::moveToUnsentChanges(std::string_view operationId, std::string_view driveId,
                                         std::string_view nodeId) {
  Hold hold(connection_);
  std::optional<std::string> path = uploadRecord(operationId);
  if (!path) return false;
  std::error_code ec;
  if (!fs::exists(*path, ec)) return false;

  std::optional<StorageNode> current = nodes_.anyNode(nodeId);
  const std::string name = current ? current->name : fs::path(*path).filename().string();
  const std::int64_t bytes = fileSize(*path);
  std::optional<UploadRow> row = stagedUpload(
      "SELECT operation_id, local_path, source_version_id, source_size_bytes, source_valid_bytes,\n"
      "  dirty_ranges\nFROM upload WHERE operation_id = ?",
      {Binding::text(std::string(operationId))});
  bool incomplete = row && row->overlay &&
                    !ReplacementOverlay::cleanRanges(0, bytes, row->overlay->sourceValidBytes,
                                                     row->overlay->dirtyRanges)
                         .empty();
  // With the source at hand the kept file holds every byte of the edit.
  if (incomplete && fillCleanRanges(*path, *row->overlay, bytes)) incomplete = false;

  const fs::path destination = unsentChangeURL(
      name, incomplete ? Completeness::incomplete : Completeness::complete, unsentRoot_);

  // The rows first, so a failure that ends the caller's transaction finds
  // the file not moved yet.
  connection_.writeActivity(ActivityKind::unsent, driveId, std::string(nodeId),
                            destination.filename().string(), name, bytes, std::nullopt);
  connection_.recordDiagnostic("upload", "Kept a change that cannot be sent in Unsent Changes",
                               {{"operationId", std::string(operationId)},
                                {"nodeId", std::string(nodeId)},
                                {"incomplete", incomplete ? "true" : "false"}});
  fs::create_directories(unsentRoot_, ec);
  if (ec) throw PosixError(ec.value(), "cannot create Unsent Changes");
  fs::rename(*path, destination, ec);
  if (ec) throw PosixError(ec.value(), "cannot move a staged change into Unsent Changes");
  connection_.undoMoveOnRollback(*path, destination);
  logger_.notice("unsent_changes_kept",
                 {LogField::priv("operation", std::string(operationId)),
                  LogField::num("bytes", bytes), LogField::flag("incomplete", incomplete)});
  return true;
}

void ReplicaStaging::keepUnsentChange(const PendingOperation& operation) {
  connection_.transaction(
      [&] { moveToUnsentChanges(operation.id, operation.driveId, operation.nodeId); });
}

}  // namespace varnel
