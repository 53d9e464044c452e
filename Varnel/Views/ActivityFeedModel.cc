/*
 * Presents ActivityItem::feed as a Qt list model: each role maps to a lambda reading one field of
 * an ActivityFeedRow, and refresh() rebuilds every row and hands them to RecordListModel::setRows.
 * Every listed AppModel signal calls refresh(), as do setFilter and the clock. The clock chain
 * runs only while setFollowsClock(true) holds, and clockGeneration_ lets a stale scheduled tick
 * end itself instead of starting a second chain.
 */
#include "Varnel/Views/ActivityFeedModel.h"

#include <algorithm>
#include <chrono>

#include "Varnel/Model/AppModel.h"
#include "Varnel/Model/RecordRoleValues.h"
#include "Varnel/Model/RelativeTimeText.h"

namespace varnel {

ActivityFeedModel::ActivityFeedModel(AppModel& model, QObject* parent)
    : RecordListModel(
          {
              {IdRole, "id", [](const ActivityFeedRow& r) -> QVariant { return roleText(r.id); }},
              {CategoryRole, "category",
               [](const ActivityFeedRow& r) -> QVariant {
                 return roleText(ActivityItem::rawValue(r.item.category));
               }},
              {SymbolRole, "symbol",
               [](const ActivityFeedRow& r) -> QVariant { return roleText(r.item.symbol); }},
              {TitleRole, "title",
               [](const ActivityFeedRow& r) -> QVariant { return roleText(r.item.title); }},
              {DetailRole, "detail",
               [](const ActivityFeedRow& r) -> QVariant { return roleText(r.item.detail); }},
              {TimeTextRole, "timeText",
               [](const ActivityFeedRow& r) -> QVariant { return roleText(r.timeText); }},
              {ProgressRole, "progress",
               [](const ActivityFeedRow& r) -> QVariant {
                 // An item without progress yields an invalid QVariant rather than 0, so the view
                 // can tell "no bar" from "0%".
                 return r.item.progress ? QVariant(*r.item.progress) : QVariant();
               }},
          },
          TitleRole, parent),
      model_(model) {
  // What ActivityItem::feed() reads, and what the rows' buttons depend on.
  for (auto signal :
       {&AppModel::problemsChanged, &AppModel::transfersChanged, &AppModel::isOfflineChanged,
        &AppModel::retryAtByOperationChanged, &AppModel::proxyFoldersChanged,
        &AppModel::trashedNodesChanged, &AppModel::activityChanged, &AppModel::drivesChanged,
        &AppModel::activeOperationsChanged, &AppModel::remountingDriveIdsChanged,
        &AppModel::remountFailedDriveIdsChanged}) {
    // Any one of these signals rebuilds the whole feed, whichever source changed.
    connect(&model_, signal, this, &ActivityFeedModel::refresh);
  }
  // Fills the rows once at construction, before any signal fires.
  refresh();
}

void ActivityFeedModel::setFilter(std::optional<ActivityItem::Category> filter) {
  filter_ = filter;
  refresh();
}

int ActivityFeedModel::problemRowCount() const {
  // Counts across all rows; after refresh() these are exactly the leading rows, since problems are
  // moved first there.
  return static_cast<int>(std::count_if(rows().begin(), rows().end(), [](const ActivityFeedRow& r) {
    return r.item.category == ActivityItem::Category::problems;
  }));
}

void ActivityFeedModel::refresh() {
  std::vector<ActivityFeedRow> next;
  for (ActivityItem& item : ActivityItem::feed(model_)) {
    // The filter applies before the partition, so with a filter of transfers no problem rows
    // remain and problemRowCount() is 0.
    if (filter_ && item.category != *filter_) continue;
    next.push_back(rowOf(std::move(item)));
  }
  // Stable, so the feed's own order holds within both groups: rows [transfer A, problem P, change
  // C] become [P, A, C].
  std::stable_partition(next.begin(), next.end(), [](const ActivityFeedRow& r) {
    return r.item.category == ActivityItem::Category::problems;
  });
  setRows(std::move(next));
}

void ActivityFeedModel::setFollowsClock(bool on) {
  if (on == followsClock_) return;
  followsClock_ = on;
  // Bumped on every switch, off as well as on, so a tick already scheduled finds a different
  // number and stops. Trace on, off, on within one second: generation goes 1, 2, 3; the first tick
  // carries 1, sees 3 and returns, leaving only the newest chain.
  ++clockGeneration_;
  if (!on) return;
  // The texts stood still while nothing followed the clock.
  refresh();
  scheduleTimeRefresh();
}

void ActivityFeedModel::scheduleTimeRefresh() {
  // The finest unit a time text shows is a second.
  model_.clock().schedule(this, std::chrono::seconds(1), [this, generation = clockGeneration_] {
    if (generation != clockGeneration_) return;
    // The whole feed: a retry's next try is in its detail, and one whose
    // time has come reads as the try under way.
    refresh();
    scheduleTimeRefresh();
  });
}

std::string ActivityFeedModel::timeTextOf(const ActivityItem& item) const {
  // An undated item reads "now".
  return item.timestamp ? relativeTimeText(*item.timestamp, model_.clock().now())
                        : std::string("now");
}

ActivityFeedRow ActivityFeedModel::rowOf(ActivityItem item) const {
  ActivityFeedRow row;
  row.id = item.id;
  row.timeText = timeTextOf(item);
  // The same idle test gates both Try Again and Restore.
  const bool idle = model_.activeOperations() <= 0;
  for (const StorageProblem& problem : model_.problems()) {
    if (problem.cause != StorageProblem::Cause::storageFull) continue;
    // Matches the id problemItem gives a problem's row, "problem-" followed by the problem's id.
    if ("problem-" + problem.id != item.id) continue;
    row.retryOperationId = problem.id;
    row.retryEnabled = idle;
    break;
  }
  if (item.restorable) {
    const std::optional<Drive> drive = model_.drive(item.restorable->driveId);
    // Restore stays disabled when the Drive is no longer known to the model.
    row.restoreEnabled = idle && drive && drive->permission != DrivePermission::view;
  }
  row.item = std::move(item);
  return row;
}

}  // namespace varnel
