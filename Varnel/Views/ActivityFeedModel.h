#pragma once

// The Activity tab's feed as one item model: problems, transfers, proxy
// folders and the change history merged (ActivityItem::feed), under the
// tab's filter, the rows that need the user first. It reads the feed again
// after every change of what the feed is made of and applies it row by
// row, so a change in one source list announces only the rows it touches,
// never a reset. Each row also carries what its controls show: the time
// text on the model's clock and whether its buttons can be used now.
//
// Thread safety: a QObject of the GUI thread, like the model it reads.
#include <QObject>
#include <cstdint>
#include <optional>
#include <string>

#include "Varnel/Model/RecordListModel.h"
#include "Varnel/Views/ActivityItem.h"

namespace varnel {

class AppModel;

struct ActivityFeedRow {
  std::string id;  // the item's
  ActivityItem item;
  // "now" for a row of the present, else how long ago.
  std::string timeText;
  // A storage-full problem: the operation Try Again resumes.
  std::optional<std::string> retryOperationId;
  // Try Again and Restore, where the row has them: no operation is under
  // way (and for Restore, the Drive takes changes).
  bool retryEnabled = false;
  bool restoreEnabled = false;
  bool operator==(const ActivityFeedRow&) const = default;
};

class ActivityFeedModel final : public RecordListModel<ActivityFeedRow> {
  Q_OBJECT

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    CategoryRole,
    SymbolRole,
    TitleRole,
    DetailRole,
    TimeTextRole,
    ProgressRole
  };
  Q_ENUM(Role)

  explicit ActivityFeedModel(AppModel& model, QObject* parent = nullptr);

  const std::optional<ActivityItem::Category>& filter() const { return filter_; }
  void setFilter(std::optional<ActivityItem::Category> filter);
  // The rows of the problems category, which stand first.
  int problemRowCount() const;
  // Reads the feed again; the model's signals call it.
  void refresh();
  // While on (the tab is shown), the time texts and the retries' next
  // tries follow the model's clock: the feed is read again every second,
  // and only rows whose text changed announce it. Off at first.
  void setFollowsClock(bool on);

 private:
  ActivityFeedRow rowOf(ActivityItem item) const;
  std::string timeTextOf(const ActivityItem& item) const;
  void scheduleTimeRefresh();

  AppModel& model_;
  std::optional<ActivityItem::Category> filter_;
  bool followsClock_ = false;
  // A wait scheduled before the latest switch finds a newer number and ends.
  std::uint64_t clockGeneration_ = 0;
};

}  // namespace varnel
