#include <algorithm>
#include <cerrno>

#include "Shared/Base/Error.h"
#include "Shared/Process/PosixErrorMapping.h"
#include "Shared/Replica/ReplicaConnection.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Shared/Support/SyncPoint.h"
#include "Varnel_Extension/Volume/StagingFileHandle.h"
#include "Varnel_Extension/Volume/TarnWorksVolume.h"
#include "Varnel_Extension/Volume/VolumeItem.h"

namespace varnel {

void TarnWorksVolume::read(std::shared_ptr<FSItem> item, std::int64_t offset, std::int64_t length,
                           std::shared_ptr<FSMutableFileDataBuffer> buffer,
                           FSByteCountReply reply) {
  // No revocation check before the stored blocks are looked at: the bytes
  // of a revoked Drive are refused after reading them (readFromDisk), and
  // the task checks before it fetches anything.
  const auto volumeItem = std::dynamic_pointer_cast<VolumeItem>(item);
  const std::optional<std::string> nodeId = volumeItem ? volumeItem->storedNodeId() : std::nullopt;
  if (offset < 0 || length < 0 || !nodeId || !buffer) return reply(0, EINVAL);
  if (std::optional<std::int64_t> count =
          readFromDisk(*volumeItem, *nodeId, offset, length, *buffer)) {
    return reply(*count, FSError());
  }
  startTask([this, nodeId = *nodeId, offset, length, buffer = std::move(buffer),
             reply = std::move(reply)]() mutable { read(nodeId, offset, length, buffer, reply); });
}

void TarnWorksVolume::read(const std::string& nodeId, std::int64_t offset, std::int64_t length,
                           const std::shared_ptr<FSMutableFileDataBuffer>& buffer,
                           const FSByteCountReply& reply) {
  // A file's bytes are staged until its change commits, and are the
  // version it made from then on; the staging file goes right after the
  // commit. So the upload is looked for before the row is read: a commit
  // between the two leaves a row at least as new as the upload (never a
  // row from before the commit beside no upload, which would read as empty
  // or as the version before). A staging file gone once opened was
  // committed meanwhile: the next look finds its version.
  constexpr int kMostLooks = 8;
  std::int64_t count = 0;
  try {
    if (revokedGuard()) return reply(0, EACCES);
    const std::int64_t room = std::min(length, static_cast<std::int64_t>(buffer->length()));
    for (int look = 1;; ++look) {
      const std::optional<StagedUpload> staged = store_->staging().latestStagedUpload(nodeId);
      TEST_SYNC_POINT("TarnWorksVolume::readBetweenLookups");
      const std::optional<StorageNode> node = store_->nodes().resolvedNode(nodeId);
      if (!node || node->kind == StorageNodeKind::folder) return reply(0, EINVAL);
      if (staged) {
        TEST_SYNC_POINT("TarnWorksVolume::readStagedUploadFound");
        std::string bytes;
        try {
          bytes = readStaged(*staged, offset, room, reply.stopToken());
        } catch (const PosixError& error) {
          if (error.posixCode() != ENOENT || look == kMostLooks) throw;
          continue;
        }
        count = static_cast<std::int64_t>(buffer->copyIn(bytes.data(), bytes.size()));
      } else if (node->contentVersionId && node->sizeBytes) {
        // Straight into the reply: a cached block is copied once on its way.
        count =
            cache_->readInto(*node->contentVersionId, *node->sizeBytes, offset, room, true,
                             reply.stopToken(), reinterpret_cast<char*>(buffer->mutableBytes()));
      }
      break;
    }
    // The bytes may have been fetched for a Drive that was revoked meanwhile:
    // none of them may reach the reader.
    if (revokedGuard()) return reply(0, EACCES);
  } catch (...) {
    return reply(0, FSError(posixError(std::current_exception())));
  }
  reply(count, FSError());
}

std::optional<std::int64_t> TarnWorksVolume::readFromDisk(VolumeItem& item,
                                                          const std::string& nodeId,
                                                          std::int64_t offset, std::int64_t length,
                                                          FSMutableFileDataBuffer& buffer) {
  // Only what cannot wait on anything: a remote version's blocks all on
  // disk. Anything else (a staged copy, a missing block, a failure) is the
  // task's, which answers it with its own errors.
  try {
    // Taken before the replica is read, so what the item remembers is
    // never newer than its count: any commit since (a remote change, a
    // staged write, a revocation, a removal) makes the next read look again.
    const std::uint64_t commits = ReplicaConnection::commitsInProcess();
    std::optional<VolumeItem::RemoteContent> content = item.remoteContent(nodeId, commits);
    const bool remembered = content.has_value();
    if (!content) {
      // The upload before the row, as the task reads them (read above).
      const bool staged = store_->staging().latestStagedUpload(nodeId).has_value();
      TEST_SYNC_POINT("TarnWorksVolume::diskReadBetweenLookups");
      if (staged) return std::nullopt;
      const std::optional<StorageNode> node = store_->nodes().resolvedNode(nodeId);
      if (!node || node->kind == StorageNodeKind::folder || !node->contentVersionId ||
          !node->sizeBytes) {
        return std::nullopt;
      }
      content =
          VolumeItem::RemoteContent{nodeId, *node->contentVersionId, *node->sizeBytes, commits};
    }
    const std::int64_t room = std::min(length, static_cast<std::int64_t>(buffer.length()));
    // Block files are named, not copied: the reply splices them.
    std::optional<std::int64_t> count =
        cache_->referIfStored(content->versionId, content->sizeBytes, offset, room, true, buffer);
    // With no commit since the item's content was found the Drive is still
    // not revoked; otherwise it is asked.
    const bool unchanged = remembered && ReplicaConnection::commitsInProcess() == commits;
    if (count && !unchanged) {
      if (revokedGuard()) {
        count.reset();
      } else if (!remembered) {
        item.rememberRemoteContent(std::move(*content));
      }
    }
    if (!count) buffer.clearFileRanges();
    return count;
  } catch (...) {
    buffer.clearFileRanges();
    return std::nullopt;
  }
}

std::string TarnWorksVolume::readStaged(const StagedUpload& upload, std::int64_t offset,
                                        std::int64_t length, std::stop_token stop) {
  const StagingFileHandle file(upload.path, StagingFileHandle::Mode::read);
  std::string bytes = file.readAt(offset, length);
  if (bytes.empty() || !upload.overlay) return bytes;

  // Below the overlay's valid length and outside its dirty ranges the
  // staging file holds nothing meaningful: those bytes are the source's.
  const ReplacementOverlay& overlay = *upload.overlay;
  const std::int64_t end = offset + static_cast<std::int64_t>(bytes.size());
  for (const ByteRange& clean : ReplacementOverlay::cleanRanges(
           offset, end, overlay.sourceValidBytes, overlay.dirtyRanges)) {
    const std::string source = cache_->read(overlay.sourceVersionId, overlay.sourceSizeBytes,
                                            clean.start, clean.length(), true, stop);
    if (static_cast<std::int64_t>(source.size()) != clean.length()) {
      throw PosixError(EIO, "the source version came back with a different length");
    }
    bytes.replace(static_cast<std::size_t>(clean.start - offset), source.size(), source);
  }
  return bytes;
}

}  // namespace varnel
