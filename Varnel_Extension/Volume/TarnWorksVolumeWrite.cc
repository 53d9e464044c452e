#include <cerrno>

#include "Shared/Base/Error.h"
#include "Shared/Process/PosixErrorMapping.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Shared/Support/SyncPoint.h"
#include "Varnel_Extension/Volume/StagedWriteSession.h"
#include "Varnel_Extension/Volume/StagingFileHandle.h"
#include "Varnel_Extension/Volume/TarnWorksVolume.h"

namespace varnel {

namespace {

bool covers(const std::vector<ByteRange>& ranges, ByteRange range) {
  for (const ByteRange& r : ranges) {
    if (r.start <= range.start && range.end <= r.end) return true;
  }
  return false;
}

}  // namespace

void TarnWorksVolume::write(FSData contents, std::shared_ptr<FSItem> item, std::int64_t offset,
                            FSByteCountReply reply) {
  const auto volumeItem = std::dynamic_pointer_cast<VolumeItem>(item);
  const std::optional<std::string> nodeId = volumeItem ? volumeItem->storedNodeId() : std::nullopt;
  // A current write session of the node stands for the two checks (see the
  // task); each costs a replica read, and a large copy makes thousands of
  // writes.
  bool checked = false;
  try {
    checked = nodeId && writeSessions_.current(*nodeId, *store_) != nullptr;
  } catch (...) {
    // Nothing is dropped: the checks below read the replica again and
    // report its failure. Not logged either: a copy makes thousands of
    // writes, each of which would log the same failure.
  }
  if (!checked) {
    if (revokedGuard()) return reply(0, EACCES);
    if (!writable()) return reply(0, EROFS);
  }
  if (offset < 0 || !nodeId) return reply(0, EINVAL);
  startTask(
      [this, contents = std::move(contents), nodeId = *nodeId, offset,
       reply = std::move(reply)]() mutable { write(std::move(contents), nodeId, offset, reply); });
}

void TarnWorksVolume::write(FSData contents, const std::string& nodeId, std::int64_t offset,
                            const FSByteCountReply& reply) {
  try {
    // A current session stands for the checks below: the replica has not
    // changed since they passed, so revocation and write access are as they
    // were, and so is the staged copy.
    std::shared_ptr<StagedWriteSession> session = writeSessions_.current(nodeId, *store_);
    if (!session) {
      if (revokedGuard()) return reply(0, EACCES);
      if (!writable()) return reply(0, EROFS);
    }
    const auto count = static_cast<std::int64_t>(contents.size());
    std::int64_t end = 0;
    if (__builtin_add_overflow(offset, count, &end)) return reply(0, EFBIG);

    if (!session) {
      const std::string path = stagedWritePath(nodeId);
      // Taken before the reads it covers: a change after it makes the next
      // write build the session again.
      const StagedWriteSession::Stamp stamp = StagedWriteSession::stampOf(*store_);
      if (revokedGuard()) return reply(0, EACCES);
      if (!writable()) return reply(0, EROFS);
      session = std::make_shared<StagedWriteSession>(
          path, store_->staging().latestStagedUpload(nodeId), stamp);
      writeSessions_.add(nodeId, session);
    }

    const StagingFileHandle& file = session->file();
    const std::int64_t current = file.length();
    if (end > current && !reserve_->roomForData(static_cast<std::uint64_t>(end - current))) {
      return reply(0, ENOSPC);
    }
    // A whole copy has no overlay to change, and a sparse copy needs its
    // range recorded only when it is new and the cut only in the rare case
    // below, so most writes cost the staging file's synchronization alone.
    const StagedWriteSession::View view = session->view();
    const ReplacementOverlay* overlay = view.overlay ? &*view.overlay : nullptr;
    // A gap opened past the end must read as zeros. Source bytes only show
    // below the overlay's valid length (which only ever decreases), so only a
    // gap that starts below it needs the cut; a cut at or above it would
    // change nothing but drop the dirty range of a concurrent write that
    // already grew the file.
    if (!view.whole && current < offset &&
        (overlay == nullptr || current < overlay->sourceValidBytes)) {
      session->recordChange(
          *store_, [&] { store_->staging().truncateStagedWrite(nodeId, current); },
          [current](ReplacementOverlay& o) { o.truncate(current); });
    }
    file.writeAtAndSync(offset, contents.data(), contents.size());
    makeStagingNamesDurable();
    TEST_SYNC_POINT("TarnWorksVolume::writeSynchronized");
    // A range inside one dirty range is already recorded; a later cut that
    // removes it also lowers the valid length below it, so it never turns
    // back into source bytes.
    const ByteRange written{offset, end};
    if (!view.whole && !written.isEmpty() &&
        (overlay == nullptr || !covers(overlay->dirtyRanges, written))) {
      session->recordChange(
          *store_, [&] { store_->staging().markDirty(nodeId, written); },
          [written](ReplacementOverlay& o) { o.insertDirtyRange(written); });
    }
    reply(count, FSError());
  } catch (...) {
    reply(0, FSError(posixError(std::current_exception())));
  }
}

}  // namespace varnel
