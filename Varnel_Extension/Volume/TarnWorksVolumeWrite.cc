#include <cerrno>

#include "Shared/Process/PosixErrorMapping.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Shared/Support/Error.h"
#include "Shared/Support/SyncPoint.h"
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
  if (revokedGuard()) return reply(0, EACCES);
  if (!writable()) return reply(0, EROFS);
  const auto volumeItem = std::dynamic_pointer_cast<VolumeItem>(item);
  const std::optional<std::string> nodeId = volumeItem ? volumeItem->storedNodeId() : std::nullopt;
  if (offset < 0 || !nodeId) return reply(0, EINVAL);
  startTask([this, contents = std::move(contents), nodeId = *nodeId, offset,
             reply = std::move(reply)]() mutable {
    write(std::move(contents), nodeId, offset, std::move(reply));
  });
}

void TarnWorksVolume::write(FSData contents, const std::string& nodeId, std::int64_t offset,
                            FSByteCountReply reply) {
  try {
    if (revokedGuard()) return reply(0, EACCES);
    if (!writable()) return reply(0, EROFS);
    const auto count = static_cast<std::int64_t>(contents.size());
    std::int64_t end = 0;
    if (__builtin_add_overflow(offset, count, &end)) return reply(0, EFBIG);

    const std::string path = stagedWritePath(nodeId);
    if (revokedGuard()) return reply(0, EACCES);
    if (!writable()) return reply(0, EROFS);

    const StagingFileHandle file(path, StagingFileHandle::Mode::write);
    const std::int64_t current = file.length();
    if (end > current && !reserve_->roomForData(static_cast<std::uint64_t>(end - current))) {
      return reply(0, ENOSPC);
    }
    // The overlay is read, not written, to learn whether this write needs a
    // replica change at all: a whole copy has no overlay to change, and a
    // sparse copy needs its range recorded only when it is new and the cut
    // only in the rare case below. Each replica write is a synchronous
    // commit of its own, so most writes cost the staging file's
    // synchronization and at most one more. When the latest upload is no
    // longer the file being written (a fork came between), both changes are
    // made unconditionally.
    const std::optional<StagedUpload> staged = store_->latestStagedUpload(nodeId);
    const bool known = staged && staged->path == path;
    const bool whole = known && !staged->overlay;
    const ReplacementOverlay* overlay = known && staged->overlay ? &*staged->overlay : nullptr;
    // A gap opened past the end must read as zeros. Source bytes only show
    // below the overlay's valid length (which only ever decreases), so only a
    // gap that starts below it needs the cut; a cut at or above it would
    // change nothing but drop the dirty range of a concurrent write that
    // already grew the file.
    if (!whole && current < offset && (overlay == nullptr || current < overlay->sourceValidBytes)) {
      store_->truncateStagedWrite(nodeId, current);
    }
    file.writeAtAndSync(offset, contents.data(), contents.size());
    TEST_SYNC_POINT("TarnWorksVolume::writeSynchronized");
    // A range inside one dirty range is already recorded; a later cut that
    // removes it also lowers the valid length below it, so it never turns
    // back into source bytes.
    const ByteRange written{offset, end};
    if (!whole && !written.isEmpty() &&
        (overlay == nullptr || !covers(overlay->dirtyRanges, written))) {
      store_->markDirty(nodeId, written);
    }
    reply(count, FSError());
  } catch (...) {
    reply(0, FSError(posixError(std::current_exception())));
  }
}

}  // namespace varnel
