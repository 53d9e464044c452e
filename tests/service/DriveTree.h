#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Base/Mutex.h"
#include "Shared/Records/Drive.h"
#include "Shared/Records/StorageNode.h"

namespace varnel::service {

// The organizations, Drives and node trees of the stand-in, with each Drive's
// change feed. Every change of a node gives it the Drive's next feed position
// (its metadata version grows with it); the feed serves each node once, at
// the position of its latest change, so a page of it is the set of nodes
// changed after a cursor. Positions below a Drive's retention mark are no
// longer served ("cursorExpired").
//
// Tests change the tree while a Drive is mounted through the mutators below.
// Thread-safe; every operation is atomic. Mutators throw std::out_of_range
// for an unknown Drive or node and std::invalid_argument for a bad move.
class DriveTree {
 public:
  struct ChangePage {
    std::vector<StorageNode> items;
    std::int64_t latestCursor = 0;
    std::int64_t nextCursor = 0;
    bool cursorExpired = false;
    bool accessChanged = false;
  };
  struct SnapshotPage {
    std::vector<StorageNode> items;
    std::int64_t snapshotCursor = 0;
    std::optional<std::string> nextCursor;  // opaque, URL-safe
  };
  struct Usage {
    std::int64_t usedBytes = 0;
    std::int64_t limitBytes = 0;
  };
  enum class Access { ok, unknownDrive, forbidden };

  // ---- Set-up and changes made "on the service" ----

  void addOrganization(const std::string& organizationId, Usage usage);
  void setUsage(const std::string& organizationId, Usage usage);
  // Adds a listed Drive (its organization is added when missing).
  void addDrive(const Drive& drive);
  // The caller's permission changed: the Drive list shows it and the next
  // change page of the Drive reports accessChanged.
  void setPermission(const std::string& driveId, DrivePermission permission);
  // The caller lost the Drive: it leaves the list and its feed answers 403.
  void removeDriveFromList(const std::string& driveId);

  StorageNode addFolder(const std::string& driveId, const std::optional<std::string>& parentId,
                        const std::string& name);
  StorageNode addFile(const std::string& driveId, const std::optional<std::string>& parentId,
                      const std::string& name, const std::string& contentVersionId,
                      std::int64_t sizeBytes);
  StorageNode rename(const std::string& nodeId, const std::string& name);
  StorageNode move(const std::string& nodeId, const std::optional<std::string>& parentId);
  StorageNode trash(const std::string& nodeId);
  StorageNode restore(const std::string& nodeId);
  // A new version of a file's contents (its bytes put with putContentVersion).
  StorageNode replaceContent(const std::string& nodeId, const std::string& contentVersionId,
                             std::int64_t sizeBytes);
  // Cursors below the Drive's current latest position expire.
  void expireCursors(const std::string& driveId);

  // The Drive's record; nothing for an unknown Drive.
  std::optional<Drive> drive(const std::string& driveId) const;
  // Every node of the Drive, trashed ones included, by identifier.
  std::vector<StorageNode> nodes(const std::string& driveId) const;
  std::int64_t latestCursor(const std::string& driveId) const;
  std::optional<StorageNode> node(const std::string& nodeId) const;
  std::size_t nodeCount(const std::string& driveId) const;

  // ---- What the desktop routes serve ----

  // Whether `organizationId` may read the Drive's feed and snapshot.
  Access access(const std::string& organizationId, const std::string& driveId) const;
  std::vector<Drive> listedDrives(const std::string& organizationId) const;
  std::optional<Usage> usage(const std::string& organizationId) const;
  ChangePage changes(const std::string& driveId, std::int64_t after, std::size_t limit);
  // `pageCursor` from the previous page's nextCursor; `snapshotCursor` is
  // that of the first page (none on the first request). A page cursor that
  // this tree did not issue throws std::invalid_argument.
  SnapshotPage snapshot(const std::string& driveId, const std::optional<std::string>& pageCursor,
                        std::optional<std::int64_t> snapshotCursor, std::size_t limit) const;

 private:
  struct DriveState {
    Drive drive;
    bool listed = true;
    bool accessChanged = false;
    std::int64_t latest = 0;
    std::int64_t retainedFrom = 0;
    std::map<std::int64_t, std::string> feed;       // position -> node id
    std::map<std::string, std::int64_t> positions;  // node id -> position
  };

  DriveState& driveState(const std::string& driveId) REQUIRES(mu_);
  const DriveState& driveState(const std::string& driveId) const REQUIRES(mu_);
  StorageNode& nodeRef(const std::string& nodeId) REQUIRES(mu_);
  // Gives the node the Drive's next position and the current time.
  StorageNode touch(StorageNode& node) REQUIRES(mu_);
  StorageNode insert(StorageNode node) REQUIRES(mu_);
  StorageNode add(const std::string& driveId, const std::optional<std::string>& parentId,
                  const std::string& name, StorageNodeKind kind,
                  std::optional<std::string> contentVersionId,
                  std::optional<std::int64_t> sizeBytes);
  void checkParent(const std::string& driveId, const std::optional<std::string>& parentId,
                   const std::string& nodeId) const REQUIRES(mu_);

  mutable Mutex mu_;
  std::map<std::string, Usage> organizations_ GUARDED_BY(mu_);
  std::map<std::string, DriveState> drives_ GUARDED_BY(mu_);
  std::map<std::string, StorageNode> nodes_ GUARDED_BY(mu_);
  std::int64_t nextNodeNumber_ GUARDED_BY(mu_) = 1;
};

}  // namespace varnel::service
