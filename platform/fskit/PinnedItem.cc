/*
 * Keeps a volume item pinned in the session's inode table for as long as a PinnedItem lives:
 * construction pins it, and destruction posts the unpin and reclaim to the session. lookupPinned
 * wraps the volume's lookup reply in such a pin and posts `done` with it.
 */
#include "platform/fskit/PinnedItem.h"

#include <optional>
#include <utility>

#include "platform/fskit/KernelReply.h"

namespace varnel::fuse_ops {

PinnedItem::PinnedItem(FuseSession& session, std::shared_ptr<FSItem> item)
    : session_(session), item_(std::move(item)) {
  session_.inodes().pin(item_);
}

PinnedItem::~PinnedItem() {
  FuseSession& s = session_;
  s.post([&s, item = std::move(item_)] { s.reclaim(s.inodes().unpin(item.get())); });
}

void lookupPinned(FuseSession& s, std::shared_ptr<FSItem> directory, FSFileName name,
                  const PinnedLookup& done) {
  FSItemAndNameReply reply(
      [&s, done](std::shared_ptr<FSItem> item, const std::optional<FSFileName>&, FSError error) {
        PinnedItemPtr pinned;
        // A reply with neither an error nor an item becomes EIO, so `done` gets exactly one of the
        // two.
        if (!error && !item) error = FSError(EIO);
        if (!error) pinned = std::make_shared<PinnedItem>(s, std::move(item));
        s.post([done, pinned, error] { done(pinned, error); });
      },
      [&s, done](int code) { s.post([done, code] { done(nullptr, FSError(code)); }); });
  callVolume(reply, [&](const auto& h) { s.volume().lookupItem(name, directory, h); });
}

}  // namespace varnel::fuse_ops
