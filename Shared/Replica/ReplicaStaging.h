#pragma once

// Staged writes: the staging file and upload row behind every changed file,
// reused while nobody sends it and forked once it is being sent, so that the
// bytes under the uploader never change; the upload sessions and progress
// of those rows; and the staging files outside that path: the preparation
// of a Drive at mount, the removal of committed and orphaned staging files,
// and the keeping of a change that can no longer be sent in "Unsent
// Changes".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Records/PendingOperation.h"
#include "Shared/Records/ReplacementOverlay.h"
#include "Shared/Replica/ReplicaConnection.h"
#include "Shared/Replica/ReplicaDriveHealth.h"
#include "Shared/Replica/ReplicaNamespace.h"

namespace varnel {

class ReplicaStoreTestAccess;

class ReplicaStaging {
 public:
  // Whether a change kept in "Unsent Changes" lacks bytes it never wrote.
  enum class Completeness { complete, incomplete };

  // The node's latest upload: (path, upload state, operation state).
  struct UploadState {
    std::string localPath;
    std::string uploadState;
    std::string operationState;
    bool operator==(const UploadState&) const = default;
  };
  // An operation's upload session: path, session identifier, part size.
  struct UploadSession {
    std::string localPath;
    std::optional<std::string> sessionId;
    std::optional<std::int64_t> partSizeBytes;
    bool operator==(const UploadSession&) const = default;
  };

  // Reads `length` bytes at `offset` of a content version from the block
  // cache; throws on failure. It is called while the connection's lock and
  // a write transaction are held, so it must answer from what is already
  // on disk and never wait for the network. Set by the extension; without
  // one (or when it fails), a sparse staged change kept in "Unsent Changes"
  // lacks the bytes it never wrote and is named "(incomplete)".
  using SourceContentReader = std::function<std::string(const std::string& versionId,
                                                        std::int64_t offset, std::int64_t length)>;

  // `connection`, `health` and `nodes` outlive this. The staging folders
  // are beside the database file `databaseURL`.
  ReplicaStaging(ReplicaConnection& connection, ReplicaDriveHealth& health, ReplicaNamespace& nodes,
                 ReplicaNamespace::QueuedAnnouncer announceQueued,
                 const std::filesystem::path& databaseURL);
  ReplicaStaging(const ReplicaStaging&) = delete;
  ReplicaStaging& operator=(const ReplicaStaging&) = delete;

  // The folder "staging" beside the file, only when the file is named
  // "replica.sqlite".
  const std::optional<std::filesystem::path>& stagingRoot() const { return stagingRoot_; }
  // The folder "Unsent Changes" beside the file.
  const std::filesystem::path& unsentRoot() const { return unsentRoot_; }

  void setSourceContentReader(SourceContentReader reader);

  // -- Staged writes (ReplicaStaging.cc) --

  // The staging file to write for the node, reopening or forking its latest
  // upload; nothing when the node has no staged write. Transaction.
  std::optional<std::string> prepareWrite(std::string_view nodeId);
  // The same inside the caller's transaction, for a resolved identifier.
  std::optional<std::string> openStagedWrite(std::string_view nodeId);
  // Registers the caller's new staging file for the node's first write, or
  // returns the path of the staged write that already exists. Throws ENOENT
  // for a missing node or a folder and the errors of requireWritable.
  std::string beginWrite(std::string_view nodeId, std::string_view localPath,
                         const std::optional<std::string>& sourceVersionId,
                         std::int64_t sourceSizeBytes);
  void insertUpload(std::string_view operationId, std::string_view localPath,
                    std::string_view state, const std::optional<ReplacementOverlay>& overlay);
  // Sets the staging file's length; false when the node has no staged write.
  bool resizeStagedFile(std::string_view nodeId, std::int64_t length);
  void truncateStagedWrite(std::string_view nodeId, std::int64_t size);
  void markDirty(std::string_view nodeId, ByteRange range);
  std::optional<StagedUpload> latestStagedUpload(std::string_view nodeId);
  std::optional<std::string> latestUploadPath(std::string_view nodeId);
  // latestUploadPath of every live child of a folder that has a staged copy,
  // by node identifier, in one read: a listing asks it once, not per entry.
  std::unordered_map<std::string, std::string> latestUploadPathsOfChildren(
      std::string_view driveId, const std::optional<std::string>& parentId);
  std::optional<UploadState> latestUploadState(std::string_view nodeId);
  // Every open upload of the node becomes "staged"; a pending createFile is
  // due 1 s later. Returns without a sync of the log: prepareForMount makes
  // the same change for every upload a power cut left open.
  void markUploadReady(std::string_view nodeId);
  std::optional<UploadSession> uploadSession(std::string_view operationId);
  void recordUploadSession(std::string_view operationId, std::string_view sessionId,
                           std::int64_t partSizeBytes);
  std::optional<double> uploadThroughput();
  void setUploadThroughput(double bytesPerSecond);
  // The node's staged edits whose clean ranges are read from version
  // `from` read them from `to` (of `toSizeBytes`) instead. For the edits
  // forked from one that committed as `to` over `from`: they carry its
  // bytes, so their clean ranges are the same in both versions. Inside the
  // caller's transaction.
  void moveStagedSources(std::string_view nodeId, std::string_view from, std::string_view to,
                         std::int64_t toSizeBytes);
  // The overlay of an operation's upload row: none without a row or a
  // source version. Undecodable dirty ranges throw PosixError(EIO).
  std::optional<ReplacementOverlay> uploadOverlay(std::string_view operationId);
  // The figure the host shows of an upload under way; a missing row is no
  // error.
  void setUploadedBytes(std::string_view operationId, std::int64_t bytes);
  void restartUploadSession(std::string_view operationId,
                            const std::optional<std::string>& idempotencyKey);
  void resetUploadSession(std::string_view operationId);
  // The local path of the operation's upload row, or nothing.
  std::optional<std::string> uploadRecord(std::string_view operationId);

  // -- Mount-time cleanup and unsent changes (ReplicaStagingCleanup.cc) --

  // Marks uploads left open staged, makes again the empty staging files of
  // new files a power cut lost (see restoreLostNewFiles), and removes
  // committed and orphaned staging files.
  void prepareForMount(std::string_view driveId);
  void restoreLostNewFiles(std::string_view driveId);
  void removeCommittedStagingFiles() noexcept;
  void removeOrphanedStagingFiles(std::string_view driveId) noexcept;
  std::vector<std::string> committedStagingPaths();
  std::set<std::string> referencedStagingPaths();
  static std::set<std::string> resolvedPaths(const std::set<std::string>& paths);
  // Moves the operation's staged file into "Unsent Changes"; false when it
  // has no upload row or no file. Runs inside the caller's transaction; when
  // that rolls back, the file is moved back.
  bool moveToUnsentChanges(std::string_view operationId, std::string_view driveId,
                           std::string_view nodeId);
  // The first free name for a kept change in `folder`. The name never
  // escapes the folder: "/" and NUL become "_", "." and ".." "_" and "__".
  static std::filesystem::path unsentChangeURL(std::string_view name, Completeness completeness,
                                               const std::filesystem::path& folder);
  void keepUnsentChange(const PendingOperation& operation);
  static std::int64_t fileSize(const std::string& path) noexcept;

 private:
  friend class ReplicaStoreTestAccess;

  using Binding = ReplicaConnection::Binding;
  using Bindings = ReplicaConnection::Bindings;
  using Hold = ReplicaConnection::Hold;

  // An upload row read by `stagedUpload`.
  struct UploadRow {
    std::string operationId;
    std::string localPath;
    std::optional<ReplacementOverlay> overlay;
    bool operator==(const UploadRow&) const = default;
  };

  // The first row of a query selecting operation_id, local_path,
  // source_version_id, source_size_bytes, source_valid_bytes, dirty_ranges.
  // Dirty ranges that do not decode throw PosixError(EIO).
  std::optional<UploadRow> stagedUpload(std::string_view query, const Bindings& bindings = {});
  std::string forkStagedWrite(const std::string& nodeId);
  void updateOverlay(std::string_view nodeId,
                     const std::function<void(ReplacementOverlay&)>& change);
  bool fillCleanRanges(const std::string& path, const ReplacementOverlay& overlay,
                       std::int64_t size) noexcept;

  ReplicaConnection& connection_;
  ReplicaDriveHealth& health_;
  ReplicaNamespace& nodes_;
  const ReplicaNamespace::QueuedAnnouncer announceQueued_;
  std::optional<std::filesystem::path> stagingRoot_;
  std::filesystem::path unsentRoot_;
  SourceContentReader sourceContentReader_ GUARDED_BY(connection_.lock());
  Logger logger_{"replica"};
};

}  // namespace varnel
