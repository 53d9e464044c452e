// The CRC-64/NVME of an upload's new content, sent with the completion so
// the service can verify what it assembled. An edited file's unchanged
// bytes live on the service, so they are combined from the service's
// checksum of the source where that reads less; a checksum that would read
// too much of the source is left out rather than slowing the upload.
#include "Shared/Base/Error.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Varnel_Extension/Checksum/CRC64NVME.h"
#include "Varnel_Extension/Checksum/OverlayChecksum.h"
#include "Varnel_Extension/Uploads/StagedFile.h"
#include "Varnel_Extension/Uploads/UploadCoordinator.h"

namespace varnel {
namespace {

namespace msg = upload_messages;

}  // namespace

// Without an overlay the whole staged file is checksummed here. With one, the service's checksum
// of the source and the staged bytes are combined by OverlayChecksum under the 256 MiB source-read
// limit. Nothing means the checksum is left out of the completion.
std::optional<std::string> UploadCoordinator::contentChecksum(
    const std::filesystem::path& staged, std::int64_t size,
    const std::optional<ReplacementOverlay>& overlay, const std::string& sessionId,
    const PendingOperation& operation, const std::stop_token& stop) {
  const StagedFile file(staged);
  if (!overlay) {
    // An empty file's checksum is sent as the wire form of 0, with no read.
    if (size <= 0) return CRC64NVME::wireForm(0);
    std::uint64_t reg = CRC64NVME::kInitialRegister;
    for (std::int64_t offset = 0; offset < size; offset += kChecksumChunkBytes) {
      // For a 20 MiB file the chunks are 8, 8 and 4 MiB; the last `want` is 20 − 16 = 4 MiB.
      const std::int64_t want = std::min(offset + kChecksumChunkBytes, size) - offset;
      const std::string chunk = file.read(offset, want);
      // A short read means the staged file is now shorter than `size`, so the attempt fails rather
      // than checksumming other content.
      if (static_cast<std::int64_t>(chunk.size()) != want) {
        throw StorageClientError::invalidResponse();
      }
      CRC64NVME::update(chunk, reg);
    }
    // The final register is complemented, as CRC-64/NVME's output step requires.
    return CRC64NVME::wireForm(~reg);
  }

  // A source checksum the service could not give is passed on as nothing.
  const std::optional<std::uint64_t> source =
      sourceChecksum(sessionId, overlay->sourceVersionId, operation, stop);
  std::optional<std::uint64_t> value;
  try {
    value = OverlayChecksum::contentChecksum(
        source, size, kMostChecksumSourceBytes, OverlayChecksum::fileReader(file.fd()),
        [&](std::int64_t start, std::int64_t end) {
          return readSource(*overlay, start, end - start);
        },
        OverlayChecksum::Source::of(*overlay));
  } catch (const StorageClientError& e) {
    // Only a gone source turns into an omitted checksum; every other error, cancellation included,
    // fails the attempt.
    if (e.recovery() != StorageClientError::Recovery::gone) throw;
    logger_.info("upload_checksum_omitted", {LogField::priv("operation", operation.id),
                                             LogField::pub("reason", "source_unreadable")});
    return std::nullopt;
  }
  // Nothing from OverlayChecksum means combining would have read more than
  // kMostChecksumSourceBytes of the source.
  if (!value) {
    logger_.info("upload_checksum_omitted", {LogField::priv("operation", operation.id),
                                             LogField::pub("reason", "source_reads_over_limit")});
    return std::nullopt;
  }
  return CRC64NVME::wireForm(*value);
}

// A `gone` recovery from the request, or a reply without crc64nvme, gives nothing. Any other
// request error is rethrown.
std::optional<std::uint64_t> UploadCoordinator::sourceChecksum(const std::string& sessionId,
                                                               const std::string& sourceVersionId,
                                                               const PendingOperation& operation,
                                                               const std::stop_token& stop) {
  std::string reply;
  try {
    reply = api_.send(msg::sourceChecksumPath(organizationId_, sessionId, operation.driveId),
                      "POST", msg::sourceChecksumBody(sourceVersionId), stop);
  } catch (const StorageClientError& e) {
    if (e.recovery() != StorageClientError::Recovery::gone) throw;
    logger_.info("upload_source_checksum_unavailable",
                 {LogField::priv("operation", operation.id), LogField::pub("reason", "not_found")});
    return std::nullopt;
  }
  const msg::SourceChecksumResponse decoded = msg::SourceChecksumResponse::decode(reply);
  if (!decoded.crc64nvme) {
    logger_.info("upload_source_checksum_unavailable", {LogField::priv("operation", operation.id),
                                                        LogField::pub("reason", "unreported")});
    return std::nullopt;
  }
  std::optional<std::uint64_t> value = CRC64NVME::fromWireForm(*decoded.crc64nvme);
  // A reported value that does not decode is a protocol error, not a reason to omit.
  if (!value) throw StorageClientError::invalidResponse();
  return value;
}

}  // namespace varnel
