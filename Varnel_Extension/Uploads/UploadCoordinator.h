#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Shared/Base/Logger.h"
#include "Shared/Client/HttpSession.h"
#include "Shared/Client/StorageTransport.h"
#include "Shared/Client/UploadSessionMessages.h"
#include "Shared/Records/PendingOperation.h"
#include "Shared/Records/ReplacementOverlay.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Records/StorageNode.h"
#include "Varnel_Extension/BlockCache/MonotonicClock.h"
#include "Varnel_Extension/BlockCache/NetworkReadActivity.h"
#include "Varnel_Extension/BlockCache/VersionContentReader.h"
#include "Varnel_Extension/SyncEngine/EngineUploads.h"
#include "Varnel_Extension/Uploads/PartSlots.h"

namespace varnel {

class PartBody;
class ReplicaStore;
class StagedFile;
class UploadProgressReporter;

// One mounted Drive's uploads: turns the staged content of a createFile or
// replaceContent operation into a new version on the service through a
// resumable multipart upload session, and returns the node the service then
// holds.
//
// A session is recorded in the upload row before any part is sent, so a
// later attempt (after a failure, an unmount or a crash) resumes it and sends
// only the parts the service lacks. Parts of an edited file made only of
// unchanged source bytes are copied on the service; the others are read
// from the staging file (their unchanged bytes from the source version
// through the content reader) and sent to signed URLs. A part is read from
// the staging file while its PUT sends it; only an edited part's unchanged
// bytes are held in memory, fetched before the PUT starts. Parts go out
// under part slots (PartSlots).
//
// Thread-safe: the engine's upload tasks (up to 4 per Drive) call at once;
// part slots and the throughput measure are shared by them. The api, store,
// reader and session outlive the coordinator.
class UploadCoordinator final : public EngineUploads {
 public:
  struct Options {
    // The part size of every new session when set (tests, benchmarks).
    std::optional<std::int64_t> fixedPartSize;
    MonotonicNow now = monotonicNow;
    // The idle timeout of one part PUT.
    std::chrono::seconds partTimeout{60};
  };

  static constexpr std::int64_t kMiB = 1048576;
  static constexpr std::int64_t kMostParts = 10000;
  static constexpr std::int64_t kResumedPartSize = 64 * kMiB;
  static constexpr std::size_t kPartNumbersAtCreate = 100;
  static constexpr std::chrono::seconds kSignedURLReuse{2700};
  static constexpr std::size_t kPartsPerCopyBatch = 16;
  static constexpr int kMostCopyBatches = 4;
  static constexpr std::int64_t kChecksumChunkBytes = 8 * kMiB;
  static constexpr std::int64_t kMostChecksumSourceBytes = 256 * kMiB;
  static constexpr std::int64_t kAttemptsBeforeUnsent = 10;

  UploadCoordinator(StorageTransport& api, ReplicaStore& store, std::string organizationId,
                    std::shared_ptr<VersionContentReader> contentReader,
                    NetworkReadActivity& readActivity, std::shared_ptr<HttpSession> session,
                    Options options);
  UploadCoordinator(const UploadCoordinator&) = delete;
  UploadCoordinator& operator=(const UploadCoordinator&) = delete;

  StorageNode uploadWholeFile(const PendingOperation& operation, SyncEngine& engine,
                              std::stop_token stop) override;
  void abortSession(const std::string& sessionId, const std::string& driveId,
                    std::stop_token stop) override;

  // The part size of a new session: the fixed one, else the largest of 64,
  // 32 and 16 MiB that a quarter of the stored throughput sends within 30 s,
  // else 8 MiB; 16 MiB without a usable stored throughput.
  std::int64_t preferredPartSize();
  // `partSize`, raised (to whole MiB) so that `fileSize` needs at most
  // 10,000 parts.
  static std::int64_t partSizeForFile(std::int64_t partSize, std::int64_t fileSize);
  // How many part transfers of one upload run at once for that part size.
  static int transfersAllowed(std::int64_t partSize);

  // The wire form of the CRC-64/NVME of the new content, or nothing when an
  // edited file's source could not be read within its limit.
  std::optional<std::string> contentChecksum(const std::filesystem::path& staged, std::int64_t size,
                                             const std::optional<ReplacementOverlay>& overlay,
                                             const std::string& sessionId,
                                             const PendingOperation& operation,
                                             const std::stop_token& stop);

  // What an upload fails with when its source version is gone: retryable as
  // a rule; for a create at its 10th attempt, a conflict after the change
  // was kept in "Unsent Changes".
  StorageClientError sourceUnavailableError(const std::string& sourceVersionId,
                                            const PendingOperation& operation);

  PartSlots& slots() { return slots_; }

 private:
  struct Plan {
    std::int64_t fileSize = 0;
    std::int64_t partSize = 0;
    std::int64_t count = 1;
    std::int64_t start(std::int64_t part) const { return (part - 1) * partSize; }
    std::int64_t length(std::int64_t part) const;
  };
  // One call of the part stage: its inputs and what it learns.
  struct PartStage {
    std::string sessionId;
    std::string driveId;
    std::filesystem::path staged;
    Plan plan;
    std::vector<upload_messages::UploadedPart> uploaded;
    std::vector<upload_messages::SignedPart> signedParts;
    std::optional<ReplacementOverlay> overlay;
    PendingOperation operation;
    std::stop_token stop;
    // Filled by the stage. Only the stage's own thread writes them.
    std::map<std::int64_t, std::string> etags;
    std::map<std::int64_t, std::string> signedURLs;
    MonotonicInstant signedAt{};
    std::shared_ptr<UploadProgressReporter> progress;
  };
  using Etags = std::vector<std::pair<std::int64_t, std::string>>;

  upload_messages::CreateResponse createSession(const upload_messages::CreateRequest& request,
                                                const std::stop_token& stop);
  upload_messages::StatusResponse sessionStatus(const std::string& sessionId,
                                                const std::string& driveId,
                                                const std::stop_token& stop);
  std::string signPart(const std::string& sessionId, const std::string& driveId,
                       std::int64_t partNumber, const std::stop_token& stop);
  static std::string validatedSignedURL(const std::string& url);

  Etags uploadParts(PartStage& stage);
  void copyPhase(PartStage& stage, const std::vector<std::int64_t>& copyList);
  std::map<std::int64_t, std::string> copyParts(PartStage& stage,
                                                const std::vector<std::int64_t>& batch);
  void uploadPhase(PartStage& stage, const std::vector<std::int64_t>& uploadList);
  std::string transferPart(PartStage& stage, std::int64_t part);
  std::string uploadPart(PartStage& stage, const std::string& url, std::int64_t part);
  PartBody partBody(PartStage& stage, std::int64_t part, const StagedFile& file);

  std::optional<std::uint64_t> sourceChecksum(const std::string& sessionId,
                                              const std::string& sourceVersionId,
                                              const PendingOperation& operation,
                                              const std::stop_token& stop);
  std::string readSource(const ReplacementOverlay& overlay, std::int64_t offset,
                         std::int64_t length);

  StorageNode completeAfterGate(SyncEngine& engine, const std::string& sessionId,
                                const Etags& parts, const std::optional<std::string>& checksum,
                                const PendingOperation& operation, std::int64_t fileSize,
                                const std::stop_token& stop);
  // After a completion refused on the content checksum: the next attempt
  // starts a new session (the old one is aborted, best effort).
  void forgetRefusedSession(const std::string& sessionId, const PendingOperation& operation,
                            const std::stop_token& stop);
  StorageNode completeSession(const std::string& sessionId, const Etags& parts,
                              const std::optional<std::string>& checksum,
                              const PendingOperation& operation, std::int64_t fileSize,
                              const std::stop_token& stop);

  StorageTransport& api_;
  ReplicaStore& store_;
  const std::string organizationId_;
  const std::shared_ptr<VersionContentReader> contentReader_;
  const std::shared_ptr<HttpSession> session_;
  const Options options_;
  const Logger logger_{"upload"};
  PartSlots slots_;
};

}  // namespace varnel
