#pragma once

#include <functional>
#include <memory>

#include "platform/fskit/FSError.h"
#include "platform/fskit/FSFileName.h"
#include "platform/fskit/FSItem.h"
#include "platform/fskit/FuseSession.h"

namespace varnel::fuse_ops {

// An item the edge holds for the length of one request chain, so that the
// volume does not reclaim it midway; letting go reclaims it when nothing
// else holds it. The session must outlive the pin; the pin may be dropped
// on any thread (the reclaim is posted to the session).
class PinnedItem {
 public:
  PinnedItem(FuseSession& session, std::shared_ptr<FSItem> item);
  PinnedItem(const PinnedItem&) = delete;
  PinnedItem& operator=(const PinnedItem&) = delete;
  ~PinnedItem();

  const std::shared_ptr<FSItem>& item() const { return item_; }

 private:
  FuseSession& session_;
  std::shared_ptr<FSItem> item_;
};

using PinnedItemPtr = std::shared_ptr<PinnedItem>;
using PinnedLookup = std::function<void(PinnedItemPtr, FSError)>;

// Looks a name up for the edge's own use (unlink, rename); the item is
// pinned until the returned pointer is dropped. `done` runs on one of the
// session's threads, with the pinned item or the error (never both).
void lookupPinned(FuseSession& s, std::shared_ptr<FSItem> directory, FSFileName name,
                  const PinnedLookup& done);

}  // namespace varnel::fuse_ops
