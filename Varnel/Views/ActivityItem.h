#pragma once

// One row of the Activity tab's feed, and the feed itself: problems,
// transfers, proxy folders and the change history merged into one list,
// newest first. Building it is a pure function of the model's current
// state: no input or output, no change, no failure.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Base/Date.h"
#include "Shared/Records/ActiveTransfer.h"
#include "Shared/Records/ActivityEvent.h"
#include "Shared/Records/ProxyFolderStatus.h"
#include "Shared/Records/StorageNode.h"

namespace varnel {

class AppModel;

struct ActivityItem {
  // The filter groups, in the filter's order.
  enum class Category { transfers, changes, problems };
  static const std::vector<Category>& allCategories();
  static std::string rawValue(Category category);

  std::string id;
  Category category = Category::changes;
  std::string symbol;
  std::string title;
  std::string detail;
  std::optional<Date> timestamp;  // absent: the row describes the present
  std::optional<StorageNode> restorable;
  std::optional<double> progress;
  std::optional<std::string> unsentFileName;

  bool operator==(const ActivityItem&) const = default;

  // The sorted feed of the model's state; relative times are taken from
  // the model's clock.
  static std::vector<ActivityItem> feed(const AppModel& model);

  // What a transfer of a Drive known to be off (not mounted) waits for:
  // the user to turn it on, or the host to mount it again (its daemon died
  // and a try to mount it again failed).
  enum class DriveWait { none, turnOn, remount };
  static ActivityItem transferItem(const ActiveTransfer& transfer,
                                   const std::optional<std::string>& driveName,
                                   const std::optional<Date>& retryAt, Date now,
                                   DriveWait driveWait);
  static std::vector<ActivityItem> proxyItems(const ProxyFolderStatus& status,
                                              const std::optional<std::string>& driveName);
  static std::string changeTitle(const ActivityEvent& event,
                                 const std::optional<std::string>& driveName);
  static std::string eventDetail(const ActivityEvent& event,
                                 const std::optional<std::string>& driveName);
  static std::optional<StorageNode> restorableNode(
      const ActivityEvent& event, const std::map<std::string, StorageNode>& trashedNodesById);
};

// Trashed nodes by identifier; the first of a repeated identifier wins.
std::map<std::string, StorageNode> trashedNodesById(const std::vector<StorageNode>& nodes);

}  // namespace varnel
