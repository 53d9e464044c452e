#include "Shared/Replica/ReplicaStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

#include "Shared/Base/Error.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Records/TypedIdentifier.h"
#include "Shared/Support/SyncPoint.h"

namespace varnel {

ReplicaStore::ReplicaStore(std::filesystem::path databaseURL, OwnerProvider conflictCopyOwner)
    : connection_(databaseURL), conflictCopyOwner_(std::move(conflictCopyOwner)) {
  std::filesystem::path folder = databaseURL.parent_path();
  if (databaseURL.filename() == "replica.sqlite") stagingRoot_ = folder / "staging";
  unsentRoot_ = folder / "Unsent Changes";
}

ReplicaStore::~ReplicaStore() = default;

std::optional<std::string> ReplicaStore::conflictCopyOwner() const {
  if (!conflictCopyOwner_) return std::nullopt;
  return conflictCopyOwner_();
}

std::optional<ReplicaStore::UploadRow> ReplicaStore::stagedUpload(std::string_view query,
                                                                  const Bindings& bindings) {
  Hold hold(connection_);
  SQLiteStatement s = connection_.prepare(query, bindings);
  if (!s.step()) return std::nullopt;
  UploadRow row{s.text(0), s.text(1), std::nullopt};
  if (!s.isNull(2)) {
    auto ranges = ReplacementOverlay::decodeDirtyRanges(s.blob(5));
    if (!ranges) throw PosixError(EIO, "upload dirty ranges do not decode");
    row.overlay = ReplacementOverlay{s.text(2), s.int64(3), s.int64(4), std::move(*ranges)};
  }
  return row;
}

}  // namespace varnel
