#pragma once

#include "Shared/Records/StorageClientError.h"

namespace varnel {

// A failure status from a signed storage URL (a range read of content), as
// opposed to one from the API itself. Catchers of StorageClientError see it
// as any other server error; the upload path tells it apart, because a 402
// or 403 from a storage front means the URL was refused, not that the
// Drive's quota or the user's access changed.
class StorageURLError final : public StorageClientError {
 public:
  explicit StorageURLError(StorageClientError cause) : StorageClientError(std::move(cause)) {}
};

}  // namespace varnel
