/*
 * Turns the model's state into the Activity tab's rows. Problems, transfers, proxy folder statuses
 * and activity events each pass through their own builder, which sets an id prefix, category,
 * symbol, title and detail, and events may also carry a restorable trashed node. feed()
 * concatenates the four sources in that order and then stable-sorts them, so undated rows keep
 * that source order above the dated ones. Helpers such as joined and plural compose the detail
 * texts from optional parts.
 */
#include "Varnel/Views/ActivityItem.h"

#include <algorithm>

#include "Shared/Records/PendingOperation.h"
#include "Varnel/Model/AppModel.h"
#include "Varnel/Model/RelativeTimeText.h"
#include "Varnel/Views/ByteCountText.h"

namespace varnel {
namespace {

const char kProblemSymbol[] = "exclamationmark.circle.fill";

// Absent parts are skipped and the separator goes only between present ones: {"a", none, "b"}
// gives "a · b", and all absent gives "".
std::string joined(const std::vector<std::optional<std::string>>& parts) {
  std::string text;
  for (const std::optional<std::string>& part : parts) {
    if (!part) continue;
    if (!text.empty()) text.append(" · ");
    text.append(*part);
  }
  return text;
}

std::string plural(std::int64_t count, const std::string& noun) {
  // Only exactly 1 drops the "s": 0 gives "0 items", 1 gives "1 item".
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Both create kinds share one verb; a value outside the cases falls through to "change".
std::string verb(PendingOperationKind kind) {
  switch (kind) {
    case PendingOperationKind::createFile:
    case PendingOperationKind::createFolder: return "create";
    case PendingOperationKind::rename: return "rename";
    case PendingOperationKind::move: return "move";
    case PendingOperationKind::trash: return "move to Trash";
    case PendingOperationKind::restore: return "restore";
    case PendingOperationKind::replaceContent: return "save";
  }
  return "change";
}

std::optional<std::string> driveName(const AppModel& model, const std::string& driveId) {
  std::optional<Drive> drive = model.drive(driveId);
  if (!drive) return std::nullopt;
  return drive->name;
}

// Only storageFull and noWriteAccess become rows; offline and temporary problems yield nothing and
// do not appear in the feed. A storage-full row has no timestamp, so it sorts among the undated
// rows at the top.
std::optional<ActivityItem> problemItem(const StorageProblem& problem) {
  ActivityItem item;
  item.id = "problem-" + problem.id;
  item.category = ActivityItem::Category::problems;
  item.symbol = kProblemSymbol;
  switch (problem.cause) {
    case StorageProblem::Cause::storageFull:
      item.title = "Storage full — upload paused: " + problem.name;
      item.detail =
          "Local changes are saved on this computer. Free up storage, then choose Try Again.";
      return item;
    case StorageProblem::Cause::noWriteAccess:
      item.title = "Could not " + verb(problem.kind) + " " + problem.name;
      item.detail =
          "You can no longer edit this Drive. Ask its owner for access; Varnel keeps the change "
          "and retries.";
      item.timestamp = problem.nextAttemptAt;
      return item;
    case StorageProblem::Cause::offline:
    case StorageProblem::Cause::temporary: break;
  }
  return std::nullopt;
}

struct EventWords {
  const char* symbol;
  ActivityItem::Category category;
};

// Uploads, updates and unsent changes fall under transfers; every other kind listed falls under
// changes.
EventWords wordsFor(ActivityKind kind) {
  using C = ActivityItem::Category;
  switch (kind) {
    case ActivityKind::uploaded:
    case ActivityKind::updated: return {"arrow.up.doc", C::transfers};
    case ActivityKind::folderCreated: return {"folder.badge.plus", C::changes};
    case ActivityKind::renamed:
    case ActivityKind::moved: return {"pencil", C::changes};
    case ActivityKind::trashed:
    case ActivityKind::remoteTrashed: return {"trash", C::changes};
    case ActivityKind::restored:
    case ActivityKind::remoteRestored: return {"arrow.uturn.backward", C::changes};
    case ActivityKind::remoteAdded:
    case ActivityKind::remoteUpdated:
    case ActivityKind::remoteRenamed:
    case ActivityKind::remoteMoved:
    case ActivityKind::remoteBatch: return {"arrow.down.circle", C::changes};
    case ActivityKind::driveConnected: return {"externaldrive.badge.checkmark", C::changes};
    case ActivityKind::unsent: return {"tray.full", C::transfers};
    case ActivityKind::driveRestarted: return {"arrow.clockwise", C::changes};
  }
  return {"doc", C::changes};
}

}  // namespace

const std::vector<ActivityItem::Category>& ActivityItem::allCategories() {
  static const std::vector<Category> all = {Category::transfers, Category::changes,
                                            Category::problems};
  return all;
}

std::string ActivityItem::rawValue(Category category) {
  switch (category) {
    case Category::transfers: return "Transfers";
    case Category::changes: return "Changes";
    case Category::problems: return "Problems";
  }
  return {};
}

std::map<std::string, StorageNode> trashedNodesById(const std::vector<StorageNode>& nodes) {
  std::map<std::string, StorageNode> index;
  for (const StorageNode& node : nodes) index.emplace(node.id, node);  // first one wins
  return index;
}

ActivityItem ActivityItem::transferItem(const ActiveTransfer& transfer,
                                        const std::optional<std::string>& driveName,
                                        const std::optional<Date>& retryAt, Date now,
                                        DriveWait driveWait) {
  const double fraction = transfer.sentFraction();
  // The percentage is truncated, not rounded: a fraction of 0.999 reads "99%".
  const std::string percent = std::to_string(static_cast<std::int64_t>(fraction * 100)) + "%";
  const std::string total = byteCountText(transfer.totalBytes);

  ActivityItem item;
  item.id = "transfer-" + transfer.id;
  item.category = Category::transfers;
  std::vector<std::optional<std::string>> parts;
  // This branch returns early and never adds the Drive name to the detail, since the title already
  // names it.
  if (driveWait != DriveWait::none) {
    // Only the Drive's own daemon sends its changes: none runs while the
    // Drive is off, whatever the row's retry time says.
    item.symbol = "clock";
    item.title = "Waiting for " + driveName.value_or("its Drive") +
                 (driveWait == DriveWait::remount ? " to be mounted again" : " to be turned on");
    parts.emplace_back(transfer.name);
    // Progress shows only once at least one byte has gone, so a fresh transfer reads just its name
    // and size.
    if (transfer.uploadedBytes >= 1) parts.emplace_back(percent + " uploaded");
    parts.emplace_back(total);
    item.detail = joined(parts);
    return item;
  }
  // Order of tests: open first, then idle without a retry time (queued), then idle with one
  // (retrying), and otherwise uploading.
  if (transfer.state == ActiveTransfer::State::open) {
    item.symbol = "doc.badge.ellipsis";
    item.title = "Waiting on " + transfer.name;
    parts = {total};
  } else if (!transfer.isInFlight && !retryAt) {
    item.symbol = "clock";
    item.title = "Queued " + transfer.name;
    if (transfer.uploadedBytes >= 1) parts.emplace_back(percent + " uploaded");
    parts.emplace_back(total);
  } else if (!transfer.isInFlight) {
    item.symbol = "arrow.clockwise";
    item.title = "Retrying " + transfer.name;
    // A next try is never in the past: one due within the second that a
    // time text counts in is the one under way.
    parts.emplace_back(retryAt->secondsSince(now) >= 1
                           ? "next try " + relativeTimeText(*retryAt, now)
                           : std::string("trying again now"));
    parts.emplace_back(total);
  } else {
    item.symbol = "arrow.up.circle";
    item.title = "Uploading " + transfer.name;
    parts.emplace_back(percent);
    // Sent bytes are capped at the total, so the text never shows more sent than the whole.
    parts.emplace_back(byteCountText(std::min(transfer.uploadedBytes, transfer.totalBytes)) +
                       " of " + total);
    item.progress = fraction;
  }
  // An unknown Drive leaves this part absent, and joined drops it.
  parts.push_back(driveName);
  item.detail = joined(parts);
  return item;
}

std::vector<ActivityItem> ActivityItem::proxyItems(const ProxyFolderStatus& status,
                                                   const std::optional<std::string>& driveName) {
  // A Drive named "Media" with path elements {"A", "B"} gives "Media/A/B"; an unknown Drive starts
  // at "Drive".
  std::string path = driveName.value_or("Drive");
  for (const std::string& element : status.path) path.append("/").append(element);

  std::vector<ActivityItem> items;
  // The summary row appears only when something waits or failed. With 0 waiting and 2 failed, the
  // title is "Proxies in" the path and the detail is "2 could not be made".
  if (status.waiting >= 1 || status.failed >= 1) {
    ActivityItem item;
    item.id = "proxies-" + status.id();
    item.category = Category::transfers;
    item.symbol = "film.stack";
    std::vector<std::optional<std::string>> parts;
    if (status.waiting >= 1) {
      item.title = "Making " + std::to_string(status.waiting) +
                   (status.waiting == 1 ? " proxy" : " proxies") + " in " + path;
      parts.emplace_back("they appear as each is ready");
    } else {
      item.title = "Proxies in " + path;
    }
    if (status.failed >= 1)
      parts.emplace_back(std::to_string(status.failed) + " could not be made");
    item.detail = joined(parts);
    items.push_back(std::move(item));
  }
  // One problem row per collision; the collision's name in the id keeps these rows apart within a
  // folder.
  for (const ProxyCollision& collision : status.collisions) {
    ActivityItem item;
    item.id = "proxy-collision-" + status.id() + "/" + collision.name;
    item.category = Category::problems;
    item.symbol = "film.stack";
    item.title = "No proxy named " + collision.name + " in " + path;
    std::string sources;
    for (const std::string& source : collision.sources) {
      if (!sources.empty()) sources.append(" and ");
      sources.append(source);
    }
    item.detail = sources + " would share that name, so neither is shown. Rename one to see both.";
    items.push_back(std::move(item));
  }
  return items;
}

std::string ActivityItem::changeTitle(const ActivityEvent& event,
                                      const std::optional<std::string>& driveName) {
  const std::string& name = event.name;
  switch (event.kind) {
    case ActivityKind::uploaded: return "Uploaded " + name;
    case ActivityKind::updated: return "Updated " + name;
    case ActivityKind::folderCreated: return "Created folder " + name;
    // For a local rename the event's detail holds the old name, shown as "item" when absent.
    case ActivityKind::renamed: return "Renamed " + event.detail.value_or("item") + " to " + name;
    case ActivityKind::moved: return "Moved " + name;
    case ActivityKind::trashed: return "Moved " + name + " to Trash";
    case ActivityKind::restored: return "Restored " + name;
    case ActivityKind::remoteAdded: return name + " was added";
    case ActivityKind::remoteUpdated: return name + " was updated";
    case ActivityKind::remoteRenamed:
      return event.detail.value_or("An item") + " was renamed to " + name;
    case ActivityKind::remoteMoved: return name + " was moved";
    case ActivityKind::remoteTrashed: return name + " was moved to Trash";
    case ActivityKind::remoteRestored: return name + " was restored";
    case ActivityKind::remoteBatch:
      // A batch without a count reads "0 changes synced".
      return std::to_string(event.count.value_or(0)) + " changes synced";
    case ActivityKind::driveConnected: return "Connected " + driveName.value_or("Drive");
    case ActivityKind::unsent: return "Could not send changes to " + event.detail.value_or(name);
    case ActivityKind::driveRestarted:
      // Falls back from the Drive's name to the event's name, and from an empty name to "Drive".
      return "Mounted " + driveName.value_or(name.empty() ? std::string("Drive") : name) + " again";
  }
  return name;
}

std::string ActivityItem::eventDetail(const ActivityEvent& event,
                                      const std::optional<std::string>& driveName) {
  if (event.kind == ActivityKind::driveConnected) {
    // A connection's detail is its item count alone, with no size or Drive name.
    return plural(event.count.value_or(0), "item");
  }
  if (event.kind == ActivityKind::unsent) {
    return joined({"Kept as " + event.name + " in Unsent Changes", driveName});
  }
  // A restart's detail is whatever the event carries, or empty.
  if (event.kind == ActivityKind::driveRestarted) return event.detail.value_or("");
  std::optional<std::string> size;
  if (event.sizeBytes) size = byteCountText(*event.sizeBytes);
  return joined({size, driveName});
}

std::optional<StorageNode> ActivityItem::restorableNode(
    const ActivityEvent& event, const std::map<std::string, StorageNode>& trashedNodesById) {
  // Only trashing events can offer Restore, and only while their node is still among the model's
  // trashed nodes.
  if (event.kind != ActivityKind::trashed && event.kind != ActivityKind::remoteTrashed) {
    return std::nullopt;
  }
  if (!event.nodeId) return std::nullopt;
  const auto found = trashedNodesById.find(*event.nodeId);
  if (found == trashedNodesById.end()) return std::nullopt;
  return found->second;
}

std::vector<ActivityItem> ActivityItem::feed(const AppModel& model) {
  const Date now = model.clock().now();
  std::vector<ActivityItem> items;
  for (const StorageProblem& problem : model.problems()) {
    if (std::optional<ActivityItem> item = problemItem(problem)) items.push_back(std::move(*item));
  }
  for (const ActiveTransfer& transfer : model.transfers()) {
    std::optional<Date> retryAt;
    // While offline no retry time is looked up, so a waiting transfer shows as queued rather than
    // retrying.
    if (!model.isOffline()) {
      const auto found = model.retryAtByOperation().find(transfer.id);
      if (found != model.retryAtByOperation().end()) retryAt = found->second;
    }
    DriveWait wait = DriveWait::none;
    // A Drive awaiting a new mount wins over one merely known to be off.
    if (model.driveAwaitsRemount(transfer.driveId)) {
      wait = DriveWait::remount;
    } else if (model.driveKnownOff(transfer.driveId)) {
      wait = DriveWait::turnOn;
    }
    items.push_back(transferItem(transfer, driveName(model, transfer.driveId), retryAt, now, wait));
  }
  for (const ProxyFolderStatus& status : model.proxyFolders()) {
    for (ActivityItem& item : proxyItems(status, driveName(model, status.driveId))) {
      items.push_back(std::move(item));
    }
  }
  // Built once per feed rather than once per event.
  const std::map<std::string, StorageNode> trashed = trashedNodesById(model.trashedNodes());
  for (const ActivityEvent& event : model.activity()) {
    const std::optional<std::string> drive = driveName(model, event.driveId);
    const EventWords words = wordsFor(event.kind);
    ActivityItem item;
    item.id = "activity-" + event.id;
    item.category = words.category;
    item.symbol = words.symbol;
    item.title = changeTitle(event, drive);
    item.detail = eventDetail(event, drive);
    item.timestamp = event.timestamp;
    item.restorable = restorableNode(event, trashed);
    // Only unsent events carry the kept file's name.
    if (event.kind == ActivityKind::unsent) item.unsentFileName = event.name;
    items.push_back(std::move(item));
  }
  // Undated rows describe the present and stand above everything dated.
  std::stable_sort(items.begin(), items.end(), [](const ActivityItem& a, const ActivityItem& b) {
    // An undated row goes before a dated one; two undated rows compare equal, so the stable sort
    // keeps their source order. Dated rows sort newest first.
    if (!a.timestamp || !b.timestamp) return !a.timestamp && b.timestamp;
    return *a.timestamp > *b.timestamp;
  });
  return items;
}

}  // namespace varnel
