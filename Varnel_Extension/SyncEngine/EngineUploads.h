#pragma once

#include <stop_token>
#include <string>

#include "Shared/Records/PendingOperation.h"
#include "Shared/Records/StorageNode.h"

namespace varnel {

class SyncEngine;

// What a Drive's sync engine needs of the Drive's upload coordinator: the
// whole-file upload of a claimed createFile or replaceContent operation and
// the abort of an upload session after a conflict.
//
// Thread safety: the engine calls from up to four upload tasks at once.
class EngineUploads {
 public:
  virtual ~EngineUploads() = default;

  // Uploads the operation's staged content and returns the node the service
  // holds afterwards. Calls engine.beginPublishing(operation.id) right
  // before the request that completes the upload, and never after a throw
  // that leaves it unbalanced: the engine ends the publication itself.
  // Throws StorageClientError for the service's own answers (conflict when
  // the source content vanished and the change was kept in Unsent Changes),
  // SignedURLError when a signed storage URL (a part upload or a source
  // read) refused a transfer, CancellationError when `stop` ended it.
  virtual StorageNode uploadWholeFile(const PendingOperation& operation, SyncEngine& engine,
                                      std::stop_token stop) = 0;

  // Asks the service to drop an upload session; throws its failure.
  virtual void abortSession(const std::string& sessionId, const std::string& driveId,
                            std::stop_token stop) = 0;
};

}  // namespace varnel
