#pragma once

// The main window's "Activity" tab: the activity feed under a filter, the
// rows that need the user first, an offline banner, and the per-row
// actions (Try Again, Show in Folder, Restore). The filter is the tab's
// only state; it starts on "All" each time the tab is made.
#include <QWidget>
#include <optional>

#include "Varnel/Views/ActivityItem.h"

class QButtonGroup;
class QLabel;
class QVBoxLayout;

namespace varnel {

class AppModel;
class LiveSection;

class ActivityTab final : public QWidget {
  Q_OBJECT

 public:
  explicit ActivityTab(AppModel& model, QWidget* parent = nullptr);

  const std::optional<ActivityItem::Category>& filter() const { return filter_; }
  void setFilter(std::optional<ActivityItem::Category> filter);
  // The rows shown: the feed, reduced to the filter's category.
  std::vector<ActivityItem> items() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildBanner(QWidget* content, QVBoxLayout* layout);
  void buildList(QWidget* content, QVBoxLayout* layout);
  QWidget* row(const ActivityItem& item, QWidget* parent);
  void updateBadge();

  AppModel& model_;
  std::optional<ActivityItem::Category> filter_;
  QButtonGroup* segments_ = nullptr;
  QLabel* badge_ = nullptr;
  LiveSection* list_ = nullptr;
};

}  // namespace varnel
