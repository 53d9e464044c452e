// The part stage of an upload: parts the service already holds are kept,
// parts of an edited file made only of unchanged source bytes are copied on
// the service in batches, and every other part is read (its unchanged bytes
// from the source version) and sent to a signed URL under a part slot.
#include <set>

#include "Shared/Base/Error.h"
#include "Shared/Client/APIClient.h"
#include "Shared/Records/StorageURLError.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Shared/Support/CancellationError.h"
#include "Shared/Support/SyncPoint.h"
#include "Shared/Support/Text.h"
#include "Shared/Support/TransportError.h"
#include "Varnel_Extension/SyncEngine/SignedURLError.h"
#include "Varnel_Extension/Uploads/BoundedRun.h"
#include "Varnel_Extension/Uploads/PartBody.h"
#include "Varnel_Extension/Uploads/StagedFile.h"
#include "Varnel_Extension/Uploads/UploadCoordinator.h"
#include "Varnel_Extension/Uploads/UploadProgressReporter.h"

namespace varnel {
namespace {

namespace msg = upload_messages;

// Cap on a part PUT's reply body; only its ETag header and any error text are used.
constexpr std::size_t kMostReplyBytes = 64 * 1024;
// At most this many bytes of a failed PUT's body become the error message.
constexpr std::size_t kMostMessageBytes = 2048;

// Transport failures never match: only a server error with this exact status does.
bool isServerStatus(const StorageClientError& e, std::int64_t status) {
  return e.kind() == StorageClientError::Kind::server && e.status() == status;
}

// A 402 or 403 from a signed storage URL says nothing of the Drive's quota
// or the user's access: it is carried as the URL's own refusal.
[[noreturn]] void rethrowSignedURLRefusal(const StorageClientError& e) {
  if (isServerStatus(e, 402) || isServerStatus(e, 403)) throw SignedURLError(e);
  // `throw e` throws a copy of static type StorageClientError, so a StorageURLError with another
  // status leaves as a plain StorageClientError.
  throw e;
}

// Returns the slot bytes taken in uploadPart on every exit, thrown errors included; it is built
// only after acquire succeeds.
struct SlotHold {
  PartSlots& slots;
  std::int64_t bytes;
  ~SlotHold() { slots.release(bytes); }
};

}  // namespace

std::string UploadCoordinator::validatedSignedURL(const std::string& url) {
  // The same rule as the range reads of signed URLs: https with a host and
  // no user or password.
  if (!APIClient::isReadableSignedURL(url)) throw StorageClientError::invalidResponse();
  return url;
}

// The parts come back ordered 1..count. Known etags and signed URLs are checked first and progress
// is reset. Missing parts are then split into copy and upload lists, and the copy phase runs
// before the upload phase.
UploadCoordinator::Etags UploadCoordinator::uploadParts(PartStage& stage) {
  const Plan& plan = stage.plan;
  auto inPlan = [&](std::int64_t n) { return n >= 1 && n <= plan.count; };
  for (const msg::UploadedPart& part : stage.uploaded) {
    // An out-of-plan number, an empty etag or a duplicate means the service's reply does not fit
    // the plan, so the attempt fails.
    if (!inPlan(part.partNumber) || part.etag.empty() || stage.etags.count(part.partNumber)) {
      throw StorageClientError::invalidResponse();
    }
    stage.etags[part.partNumber] = part.etag;
  }
  for (const msg::SignedPart& part : stage.signedParts) {
    if (!inPlan(part.partNumber) || stage.signedURLs.count(part.partNumber)) {
      throw StorageClientError::invalidResponse();
    }
    stage.signedURLs[part.partNumber] = validatedSignedURL(part.url);
  }
  // transferPart reuses the received URLs only within kSignedURLReuse (45 min) of this instant.
  stage.signedAt = options_.now();

  stage.progress = std::make_shared<UploadProgressReporter>(store_, stage.operation.id);
  std::int64_t held = 0;
  // With 16 MiB parts and parts 1 and 2 held, 32 MiB counts as finished.
  for (const auto& [n, etag] : stage.etags) held += plan.length(n);
  // Forced: replaces whatever figure an earlier attempt left.
  stage.progress->addFinished(held, true);

  std::vector<std::int64_t> copyList;
  std::vector<std::int64_t> uploadList;
  for (std::int64_t n = 1; n <= plan.count; ++n) {
    if (stage.etags.count(n)) continue;
    bool copy = false;
    if (stage.overlay) {
      const std::int64_t start = plan.start(n);
      const std::int64_t end = start + plan.length(n);
      const std::vector<ByteRange> clean = ReplacementOverlay::cleanRanges(
          start, end, stage.overlay->sourceValidBytes, stage.overlay->dirtyRanges);
      // A part is copied only when one clean range spans it whole. With 16 MiB parts, part 3 spans
      // 32–48 MiB; a dirty range at 40 MiB splits its clean bytes, so it is uploaded.
      copy = end > start && clean.size() == 1 && clean.front().start == start &&
             clean.front().end == end;
    }
    (copy ? copyList : uploadList).push_back(n);
  }
  // A failing copy throws before any part PUT starts.
  if (!copyList.empty()) copyPhase(stage, copyList);
  uploadPhase(stage, uploadList);

  Etags result;
  for (std::int64_t n = 1; n <= plan.count; ++n) {
    auto it = stage.etags.find(n);
    // Every part must end with an etag, or completion would assemble an incomplete file.
    if (it == stage.etags.end()) throw StorageClientError::invalidResponse();
    result.emplace_back(n, it->second);
  }
  return result;
}

void UploadCoordinator::copyPhase(PartStage& stage, const std::vector<std::int64_t>& copyList) {
  std::vector<std::vector<std::int64_t>> batches;
  // 40 parts make batches of 16, 16 and 8.
  for (std::size_t i = 0; i < copyList.size(); i += kPartsPerCopyBatch) {
    batches.emplace_back(copyList.begin() + static_cast<std::ptrdiff_t>(i),
                         copyList.begin() + static_cast<std::ptrdiff_t>(
                                                std::min(i + kPartsPerCopyBatch, copyList.size())));
  }
  using Copied = std::map<std::int64_t, std::string>;
  // Up to 4 batches are copied at once. copyParts only returns its etags, and this callback merges
  // them into stage.etags.
  runBounded<std::vector<std::int64_t>, Copied>(
      batches, kMostCopyBatches,
      [&](const std::vector<std::int64_t>& batch) { return copyParts(stage, batch); },
      [&](const std::vector<std::int64_t>& batch, Copied& copied) {
        std::int64_t bytes = 0;
        for (std::int64_t n : batch) bytes += stage.plan.length(n);
        stage.progress->addFinished(bytes, true);
        for (auto& [n, etag] : copied) stage.etags[n] = std::move(etag);
      });
}

std::map<std::int64_t, std::string> UploadCoordinator::copyParts(
    PartStage& stage, const std::vector<std::int64_t>& batch) {
  std::vector<msg::CopiedPart> parts;
  parts.reserve(batch.size());
  // Clean bytes keep their offset, so each part copies the same range from the source version.
  for (std::int64_t n : batch) parts.push_back({n, stage.plan.start(n), stage.plan.length(n)});
  const std::string& source = stage.overlay->sourceVersionId;
  std::string reply;
  try {
    reply = api_.send(msg::copyPartsPath(organizationId_, stage.sessionId, stage.driveId), "POST",
                      msg::copyBody(source, parts), stage.stop);
  } catch (const StorageClientError& e) {
    // Only a 400 or 404 is examined further; other errors pass unchanged.
    if (!isServerStatus(e, 400) && !isServerStatus(e, 404)) throw;
    msg::StatusResponse status;
    try {
      // The session's status tells a gone session from a gone source.
      status = sessionStatus(stage.sessionId, stage.driveId, stage.stop);
    } catch (const StorageClientError& statusError) {
      if (!isServerStatus(statusError, 404)) throw;
      // The session itself is gone: the upload row is reset so the next attempt creates a new
      // session.
      store_.staging().restartUploadSession(stage.operation.id, std::nullopt);
      throw StorageClientError::server(404, "The upload session is gone and will be recreated.");
    }
    // A live session refusing the copy means its source is what is gone.
    if (status.upload.state == "pending") throw sourceUnavailableError(source, stage.operation);
    throw;
  }
  const msg::CopyResponse copied = msg::CopyResponse::decode(reply);
  const std::set<std::int64_t> asked(batch.begin(), batch.end());
  std::map<std::int64_t, std::string> etags;
  for (const msg::UploadedPart& part : copied.parts) {
    // Parts not asked for and empty etags are ignored; the rest must then match the batch exactly.
    if (asked.count(part.partNumber) && !part.etag.empty()) etags[part.partNumber] = part.etag;
  }
  if (etags.size() != batch.size()) throw StorageClientError::invalidResponse();
  logger_.info("upload_parts_copied",
               {LogField::priv("operation", stage.operation.id),
                LogField::num("parts", static_cast<std::int64_t>(batch.size()))});
  return etags;
}

void UploadCoordinator::uploadPhase(PartStage& stage, const std::vector<std::int64_t>& uploadList) {
  // Concurrency follows the part size through transfersAllowed.
  runBounded<std::int64_t, std::string>(
      uploadList, static_cast<std::size_t>(transfersAllowed(stage.plan.partSize)),
      [&](const std::int64_t& n) { return transferPart(stage, n); },
      [&](const std::int64_t& n, std::string& etag) { stage.etags[n] = std::move(etag); });
}

std::string UploadCoordinator::transferPart(PartStage& stage, std::int64_t part) {
  std::string url;
  auto cached = stage.signedURLs.find(part);
  // Written before the transfers start and only read by them.
  if (cached != stage.signedURLs.end() && options_.now() - stage.signedAt < kSignedURLReuse) {
    url = cached->second;
  } else {
    try {
      url = signPart(stage.sessionId, stage.driveId, part, stage.stop);
    } catch (...) {
      // The part is dropped from progress on any failure, so no unsent part counts.
      stage.progress->partDropped(part);
      throw;
    }
  }
  try {
    std::string etag = uploadPart(stage, url, part);
    stage.progress->partFinished(part, stage.plan.length(part));
    return etag;
  } catch (...) {
    stage.progress->partDropped(part);
    throw;
  }
}

std::string UploadCoordinator::uploadPart(PartStage& stage, const std::string& url,
                                          std::int64_t part) {
  const std::int64_t bytes = stage.plan.length(part);
  // Blocks until the part's bytes fit in the slots shared by all of this Drive's uploads.
  slots_.acquire(bytes);
  SlotHold hold{slots_, bytes};
  stage.progress->partStarted(part);

  const StagedFile file(stage.staged);
  // An edited part's unchanged bytes are fetched here, before the PUT; the rest is read from the
  // staging file as the PUT sends it. `body` is captured by reference and outlives perform.
  const PartBody body = partBody(stage, part, file);
  HttpRequest request;
  request.url = url;
  request.method = "PUT";
  request.bodySource = HttpRequest::BodySource{
      body.length(), [&body](char* into, std::size_t length, std::int64_t offset) {
        return body.read(into, length, offset);
      }};
  request.idleTimeout = options_.partTimeout;
  request.maxBodyBytes = kMostReplyBytes;
  std::shared_ptr<UploadProgressReporter> progress = stage.progress;
  // The reporter is captured by shared_ptr, so the callback holds its own reference.
  request.onBodySent = [progress, part](std::int64_t sent) { progress->partSent(part, sent); };

  // Each path after this calls endSending once; only a committed part passes its byte count, every
  // failure passes 0.
  slots_.beginSending();
  HttpResponse reply;
  try {
    reply = session_->perform(request, stage.stop);
  } catch (const TransportError& e) {
    slots_.endSending(0);
    // A cancelled transfer becomes CancellationError; other transport failures are converted by
    // throwFromTransportFailure.
    if (e.transportCode() == TransportError::cancelled) throw CancellationError();
    StorageClientError::throwFromTransportFailure();
  } catch (...) {
    slots_.endSending(0);
    throw;
  }
  TEST_SYNC_POINT("UploadCoordinator::AfterPartSent");
  if (reply.status < 200 || reply.status > 299) {
    slots_.endSending(0);
    logger_.error("upload_part_failed",
                  {LogField::priv("operation", stage.operation.id), LogField::num("part", part),
                   LogField::num("response_bytes", static_cast<std::int64_t>(reply.body.size()))});
    std::string message = reply.body.substr(0, kMostMessageBytes);
    // A prefix that is not valid UTF-8, for example one cut mid-character at 2048 bytes, is
    // replaced by a fixed message.
    if (!text::isValidUTF8(message)) message = "Signed upload failed.";
    rethrowSignedURLRefusal(StorageClientError::server(reply.status, message));
  }
  const std::optional<std::string> etag = reply.header("ETag");
  // A 2xx without an ETag is refused, because completion needs every part's etag.
  if (!etag || etag->empty()) {
    slots_.endSending(0);
    throw StorageClientError::invalidResponse();
  }
  logger_.info("upload_part_committed",
               {LogField::priv("operation", stage.operation.id), LogField::num("part", part),
                LogField::num("bytes", bytes)});
  slots_.endSending(bytes);
  return *etag;
}

PartBody UploadCoordinator::partBody(PartStage& stage, std::int64_t part, const StagedFile& file) {
  const std::int64_t start = stage.plan.start(part);
  const std::int64_t bytes = stage.plan.length(part);
  PartBody body(file, start, bytes);
  if (!stage.overlay) return body;

  const ReplacementOverlay& overlay = *stage.overlay;
  for (const ByteRange& range : ReplacementOverlay::cleanRanges(
           start, start + bytes, overlay.sourceValidBytes, overlay.dirtyRanges)) {
    // Empty clean ranges need no source read.
    if (range.end <= range.start) continue;
    std::string source;
    try {
      source = readSource(overlay, range.start, range.end - range.start);
    } catch (const StorageClientError& e) {
      // A 404 from the source read means the source version is gone.
      if (isServerStatus(e, 404))
        throw sourceUnavailableError(overlay.sourceVersionId, stage.operation);
      throw;
    }
    // A short source read stops the part rather than sending wrong bytes.
    if (static_cast<std::int64_t>(source.size()) != range.end - range.start) {
      throw PosixError(EIO, "the source content came back short");
    }
    // The source bytes are laid at their file offset over the staging file's bytes.
    body.lay(range.start, std::move(source));
  }
  return body;
}

// The reader's errors from the signed storage URL go through the 402/403 mapping.
std::string UploadCoordinator::readSource(const ReplacementOverlay& overlay, std::int64_t offset,
                                          std::int64_t length) {
  try {
    return contentReader_->read(overlay.sourceVersionId, overlay.sourceSizeBytes, offset, length);
  } catch (const StorageURLError& e) {
    // rethrowSignedURLRefusal never returns, so control cannot fall off the end.
    rethrowSignedURLRefusal(e);
  }
  // The API's own answers (the read URL's request) pass unchanged: a 403 or
  // 402 there is the user's access or the Drive's quota.
}

}  // namespace varnel
