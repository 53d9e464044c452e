// The whole-file flow: find the staged file and its overlay, open or resume
// the session, hand the parts to the part stage, checksum, pass the engine's
// publication gate and complete. The part stage is in
// UploadCoordinatorParts.cc, the checksum in UploadCoordinatorChecksum.cc.
#include "Varnel_Extension/Uploads/UploadCoordinator.h"

#include <sys/stat.h>

#include <cerrno>

#include "Shared/Base/Error.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Shared/Support/SyncPoint.h"
#include "Varnel_Extension/SyncEngine/SyncEngine.h"
#include "Varnel_Extension/Uploads/UploadProgressReporter.h"

namespace varnel {
namespace {

namespace msg = upload_messages;

// Only server-kind errors match; an error of another kind never matches, whatever status it
// carries.
bool isStatus(const StorageClientError& e, std::int64_t status) {
  return e.kind() == StorageClientError::Kind::server && e.status() == status;
}

// Takes the size the path has now. That size becomes both the declared size sent at create and the
// size the plan is cut from.
std::int64_t fileSizeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw PosixError(errno, "the staged file cannot be read");
  }
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

std::int64_t UploadCoordinator::Plan::length(std::int64_t part) const {
  const std::int64_t begin = start(part);
  // Each part is partSize long except the last, and a part that begins at or past fileSize has
  // length 0. Example: partSize 16 MiB, fileSize 40 MiB, and a part beginning at 32 MiB gives
  // min(48, 40) − 32 = 8 MiB.
  return std::max<std::int64_t>(std::min(begin + partSize, fileSize) - begin, 0);
}

UploadCoordinator::UploadCoordinator(StorageTransport& api, ReplicaStore& store,
                                     std::string organizationId,
                                     std::shared_ptr<VersionContentReader> contentReader,
                                     NetworkReadActivity& readActivity,
                                     std::shared_ptr<HttpSession> session, Options options)
    : api_(api),
      store_(store),
      organizationId_(std::move(organizationId)),
      contentReader_(std::move(contentReader)),
      session_(std::move(session)),
      options_(std::move(options)),
      slots_(readActivity, store, options_.now) {}

// Chooses the largest of 64, 32 or 16 MiB that a quarter of the stored throughput sends within 30
// seconds, and 8 MiB when none does. Example: a stored 8 MiB/s gives a quarter of 2 MiB/s; 64 MiB
// would take 32 s, while 32 MiB takes 16 s, so 32 MiB is chosen.
std::int64_t UploadCoordinator::preferredPartSize() {
  if (options_.fixedPartSize) return *options_.fixedPartSize;
  constexpr std::int64_t kDefault = 16 * kMiB;
  std::optional<double> stored;
  try {
    stored = store_.staging().uploadThroughput();
  } catch (const std::exception& e) {
    logger_.error("upload_throughput_read_failed", {LogField::pub("error", e.what())});
    return kDefault;
  }
  // A missing, zero, negative or NaN throughput falls back to the default, since NaN fails the
  // greater-than test.
  if (!stored || !(*stored > 0)) return kDefault;
  const double quarter = *stored * 0.25;
  for (std::int64_t size : {64 * kMiB, 32 * kMiB, 16 * kMiB}) {
    if (static_cast<double>(size) / quarter <= 30.0) return size;
  }
  return 8 * kMiB;
}

std::int64_t UploadCoordinator::partSizeForFile(std::int64_t partSize, std::int64_t fileSize) {
  // A recorded size that is not positive never comes from this flow; it is
  // read as the size of a resumed session without one.
  if (partSize <= 0) partSize = kResumedPartSize;
  // least is fileSize divided by kMostParts, rounded up. When partSize is below it, least is used
  // instead, rounded up to a whole MiB, so the plan never needs more than kMostParts parts.
  const std::int64_t least = (fileSize + kMostParts - 1) / kMostParts;
  if (partSize >= least) return partSize;
  return (least + kMiB - 1) / kMiB * kMiB;
}

int UploadCoordinator::transfersAllowed(std::int64_t partSize) {
  constexpr std::int64_t k32 = 32 * kMiB;
  constexpr std::int64_t k128 = 128 * kMiB;
  // Up to 32 MiB allows 4 transfers, and up to 128 MiB allows as many parts as fit in 128 MiB,
  // rounded down. Example: 48 MiB gives 2 and 100 MiB gives 1. Larger parts allow 1.
  if (partSize <= k32) return 4;
  if (partSize <= k128) return static_cast<int>(k128 / partSize);
  return 1;
}

StorageNode UploadCoordinator::uploadWholeFile(const PendingOperation& operation,
                                               SyncEngine& engine, std::stop_token stop) {
  SignpostInterval signpost(logger_, "Whole File Upload",
                            {LogField::priv("operation", operation.id)});
  std::optional<ReplicaStaging::UploadSession> row = store_.staging().uploadSession(operation.id);
  // The staging row holding the local path must already exist; without it the operation cannot be
  // uploaded.
  if (!row) throw StorageClientError::invalidResponse();
  const std::filesystem::path staged = row->localPath;
  const std::int64_t fileSize = fileSizeOf(staged);
  const std::optional<ReplacementOverlay> overlay = store_.staging().uploadOverlay(operation.id);

  Plan plan;
  plan.fileSize = fileSize;
  // A resumed session keeps the part size it was opened with, so part numbers keep meaning the
  // same byte ranges. A new session takes the preferred size.
  plan.partSize = partSizeForFile(
      row->sessionId ? row->partSizeBytes.value_or(kResumedPartSize) : preferredPartSize(),
      fileSize);
  // Counted with a floor of 1, so an empty file still has one part: (0 + partSize − 1) / partSize
  // is 0, and the floor raises it to 1.
  plan.count = std::max<std::int64_t>(1, (fileSize + plan.partSize - 1) / plan.partSize);

  // A file deleted after its create opened a session is still created: the
  // service may hold it already, and the deletion queued behind removes it.
  std::optional<StorageNode> node = operation.kind == PendingOperationKind::createFile
                                        ? store_.nodes().anyNode(operation.nodeId)
                                        : store_.nodes().node(operation.nodeId);
  if (!node) throw PosixError(ENOENT, "the uploaded file is gone");

  msg::CreateRequest create;
  create.declaredSizeBytes = fileSize;
  create.driveId = operation.driveId;
  create.idempotencyKey = operation.idempotencyKey;
  // The create asks for URLs for the first kPartNumbersAtCreate part numbers at most, even when
  // the plan has more parts.
  for (std::int64_t n = 1; n <= plan.count && create.partNumbers.size() < kPartNumbersAtCreate;
       ++n) {
    create.partNumbers.push_back(n);
  }
  // A replacement addresses the existing node and the versions it was based on. A create gives a
  // name and parent instead, plus the overlay's source version as its base when there is an
  // overlay.
  if (operation.kind == PendingOperationKind::replaceContent) {
    create.targetNodeId = node->id;
    create.baseMetadataVersion = operation.baseMetadataVersion;
    create.baseContentVersionId = operation.baseContentVersionId;
  } else {
    create.name = node->name;
    create.parentNodeId = node->parentId;
    if (overlay) create.baseContentVersionId = overlay->sourceVersionId;
  }

  PartStage stage;
  stage.driveId = operation.driveId;
  stage.staged = staged;
  stage.plan = plan;
  stage.overlay = overlay;
  stage.operation = operation;
  stage.stop = stop;

  auto replay = [&](const std::string& sessionId) {
    // The service completed this session before: complete it again without
    // sending or checksumming anything.
    return completeAfterGate(engine, sessionId, {{1, "replay"}}, std::nullopt, operation, fileSize,
                             stop);
  };
  auto openSession = [&] {
    // Noted before it goes: the service makes a new file when its session
    // completes, and the change feed may bring it before any answer does.
    if (operation.kind == PendingOperationKind::createFile) {
      store_.queue().recordCreateSent(
          operation, ReplicaNamespace::namePayload(create.name.value_or(""), create.parentNodeId));
    }
    return createSession(create, stop);
  };
  // The session id and part size are stored before the reply's state is checked, so a later
  // attempt takes the status path for this session. A pending reply returns an empty node and
  // fills stage.sessionId; callers tell the two cases apart by whether sessionId is set.
  auto created = [&](const msg::CreateResponse& reply) -> StorageNode {
    store_.staging().recordUploadSession(operation.id, reply.upload.id, plan.partSize);
    if (reply.upload.state == "completed") return replay(reply.upload.id);
    if (reply.upload.state != "pending") throw StorageClientError::invalidResponse();
    stage.sessionId = reply.upload.id;
    stage.signedParts = reply.partUrls;
    return {};
  };

  if (!row->sessionId) {
    StorageNode done = created(openSession());
    // An empty sessionId here means created already completed the session through replay.
    if (stage.sessionId.empty()) return done;
  } else {
    msg::StatusResponse status;
    try {
      status = sessionStatus(*row->sessionId, operation.driveId, stop);
    } catch (const StorageClientError& e) {
      // Only a gone session is restarted; the restart keeps the key, and the flow then runs again
      // from the stored row.
      if (e.recovery() != StorageClientError::Recovery::gone) throw;
      // The service forgot the session: start over under the same key.
      store_.staging().restartUploadSession(operation.id, std::nullopt);
      return uploadWholeFile(operation, engine, stop);
    }
    const std::string& state = status.upload.state;
    if (state == "pending") {
      stage.sessionId = *row->sessionId;
      // Parts the service already reports as uploaded go to the part stage with the session.
      stage.uploaded = status.uploadedParts;
    } else if (state == "completed") {
      return replay(*row->sessionId);
    } else if (state == "aborted" || state == "expired") {
      // A dead session is replaced under a key derived from it, so the service does not answer
      // with the dead one. Example: key "k" and session "s1" give "k:after:s1".
      create.idempotencyKey = operation.idempotencyKey + ":after:" + *row->sessionId;
      msg::CreateResponse reply;
      try {
        reply = openSession();
      } catch (const StorageClientError& e) {
        if (e.recovery() == StorageClientError::Recovery::needsStorage) {
          // When the create fails for lack of storage, the derived key is stored so a later
          // attempt reuses it rather than deriving another.
          store_.staging().restartUploadSession(operation.id, create.idempotencyKey);
        }
        throw;
      }
      StorageNode done = created(reply);
      if (stage.sessionId.empty()) return done;
    } else {
      throw StorageClientError::invalidResponse();
    }
  }

  TEST_SYNC_POINT("UploadCoordinator::SessionOpened");
  // Order matters here: every part is sent first, then the checksum is taken over the staged bytes
  // and overlay, and only then is the gate passed and the session completed.
  const Etags parts = uploadParts(stage);
  TEST_SYNC_POINT("UploadCoordinator::PartsSent");
  const std::optional<std::string> checksum =
      contentChecksum(staged, fileSize, overlay, stage.sessionId, operation, stop);
  return completeAfterGate(engine, stage.sessionId, parts, checksum, operation, fileSize, stop);
}

void UploadCoordinator::abortSession(const std::string& sessionId, const std::string& driveId,
                                     std::stop_token stop) {
  // Abort sends an empty JSON object as its body.
  api_.send(msg::abortPath(organizationId_, sessionId, driveId), "POST", std::string("{}"),
            std::move(stop));
  logger_.info("upload_aborted", {LogField::priv("session", sessionId)});
}

msg::CreateResponse UploadCoordinator::createSession(const msg::CreateRequest& request,
                                                     const std::stop_token& stop) {
  return msg::CreateResponse::decode(
      api_.send(msg::createPath(organizationId_), "POST", request.body(), stop));
}

msg::StatusResponse UploadCoordinator::sessionStatus(const std::string& sessionId,
                                                     const std::string& driveId,
                                                     const std::stop_token& stop) {
  return msg::StatusResponse::decode(
      api_.send(msg::statusPath(organizationId_, sessionId, driveId), "GET", std::nullopt, stop));
}

std::string UploadCoordinator::signPart(const std::string& sessionId, const std::string& driveId,
                                        std::int64_t partNumber, const std::stop_token& stop) {
  const msg::SignResponse reply =
      msg::SignResponse::decode(api_.send(msg::partUrlsPath(organizationId_, sessionId, driveId),
                                          "POST", msg::partUrlsBody(partNumber), stop));
  // The reply must carry exactly one URL, and for the requested part number, before that URL is
  // checked by validatedSignedURL.
  if (reply.partUrls.size() != 1 || reply.partUrls.front().partNumber != partNumber) {
    throw StorageClientError::invalidResponse();
  }
  return validatedSignedURL(reply.partUrls.front().url);
}

StorageNode UploadCoordinator::completeAfterGate(SyncEngine& engine, const std::string& sessionId,
                                                 const Etags& parts,
                                                 const std::optional<std::string>& checksum,
                                                 const PendingOperation& operation,
                                                 std::int64_t fileSize,
                                                 const std::stop_token& stop) {
  // The publication gate is passed before the completion request goes out, on the replay path as
  // well as after parts are sent.
  engine.beginPublishing(operation.id);
  return completeSession(sessionId, parts, checksum, operation, fileSize, stop);
}

StorageNode UploadCoordinator::completeSession(const std::string& sessionId, const Etags& parts,
                                               const std::optional<std::string>& checksum,
                                               const PendingOperation& operation,
                                               std::int64_t fileSize, const std::stop_token& stop) {
  std::string reply;
  try {
    reply = api_.send(msg::completePath(organizationId_, sessionId, operation.driveId), "POST",
                      msg::completeBody(parts, checksum), stop);
  } catch (const StorageClientError& e) {
    // Only a 400 on a completion that carried a checksum drops the session. A replay sends no
    // checksum, so its 400 is rethrown with the session kept.
    if (isStatus(e, 400) && checksum) forgetRefusedSession(sessionId, operation, stop);
    throw;
  }
  const msg::CompleteResponse done = msg::CompleteResponse::decode(reply);
  TEST_SYNC_POINT("UploadCoordinator::SessionCompleted");
  StorageNode node = msg::NodeResponse::decode(
                         api_.send(msg::nodePath(organizationId_, done.nodeId, operation.driveId),
                                   "GET", std::nullopt, stop))
                         .node;
  if (node.contentVersionId && *node.contentVersionId != done.fileVersionId) {
    // The session is completed, so every retry would find the same newer
    // version: hand it to the conflict path (a catch-up brings the newer
    // content, the local bytes are kept as a conflicted copy) instead.
    logger_.error("upload_superseded", {LogField::priv("operation", operation.id)});
    throw StorageClientError::conflict("The file changed on the service while it was uploaded.");
  }
  // The node must report a content version and a size equal to the size that was declared at
  // create.
  if (!node.contentVersionId || !node.sizeBytes || *node.sizeBytes != fileSize) {
    throw StorageClientError::invalidResponse();
  }
  logger_.info("upload_committed",
               {LogField::priv("operation", operation.id), LogField::num("bytes", fileSize)});
  return node;
}

void UploadCoordinator::forgetRefusedSession(const std::string& sessionId,
                                             const PendingOperation& operation,
                                             const std::stop_token& stop) {
  // The service holds parts whose bytes are not what was read here (damaged
  // on their way), and nothing tells which: the next attempt sends every
  // part again in a new session, under a new key so the service does not
  // answer with this one. The attempt still counts, so a service that
  // refuses forever costs a bounded number of uploads.
  logger_.error("upload_completion_refused",
                {LogField::priv("operation", operation.id), LogField::priv("session", sessionId)});
  // The new key is stored before the abort is tried, so a failed abort leaves the next attempt
  // already set to open a new session.
  store_.staging().restartUploadSession(operation.id,
                                        operation.idempotencyKey + ":after:" + sessionId);
  try {
    abortSession(sessionId, operation.driveId, stop);
  } catch (const std::exception& e) {
    // The service expires a session left pending on its own.
    logger_.info("upload_abort_failed",
                 {LogField::priv("session", sessionId), LogField::pub("error", e.what())});
  }
}

StorageClientError UploadCoordinator::sourceUnavailableError(const std::string& sourceVersionId,
                                                             const PendingOperation& operation) {
  // attempts counts the current attempt. Example: attemptCount at kAttemptsBeforeUnsent − 1 makes
  // this attempt terminal for a create; a replacement never becomes terminal here.
  const std::int64_t attempts = operation.attemptCount + 1;
  const bool terminal =
      attempts >= kAttemptsBeforeUnsent && operation.kind == PendingOperationKind::createFile;
  logger_.error("upload_source_unavailable",
                {LogField::priv("operation", operation.id), LogField::num("attempts", attempts),
                 LogField::flag("terminal", terminal)});
  StorageClientError retryable = StorageClientError::server(
      404, "The original content of the edited file is not available right now.");
  // The error is returned rather than thrown, leaving it to the caller to throw. A retryable 404
  // server error is returned until the change has been kept as unsent.
  if (!terminal) return retryable;
  try {
    store_.staging().keepUnsentChange(operation);
  } catch (const std::exception& e) {
    // The change stays staged; the next failing attempt tries the move again.
    logger_.error("unsent_keep_failed",
                  {LogField::priv("operation", operation.id), LogField::pub("error", e.what())});
    return retryable;
  }
  store_.connection().recordDiagnostic(
      "upload", "The original content of an edited file is no longer available",
      {{"operationId", operation.id}, {"sourceVersionId", sourceVersionId}});
  // Returned only after keepUnsentChange succeeded and the diagnostic was recorded.
  return StorageClientError::conflict(
      "The original content of the edited file is no longer available.");
}

}  // namespace varnel
