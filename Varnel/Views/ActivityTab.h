#pragma once

// The main window's "Activity" tab: the activity feed under a filter, the
// rows that need the user first, an offline banner, the per-row actions
// (Try Again, Show in Folder, Restore) and the export, with the alert of
// an action that failed. The filter is the tab's only state; it starts on
// "All" each time the tab is made. The list follows the feed model row by
// row: a change draws only the rows it touches.
#include <QWidget>
#include <optional>

#include "Varnel/Views/ActivityFeedModel.h"
#include "Varnel/Views/ActivityItem.h"

class QButtonGroup;
class QLabel;
class QVBoxLayout;

namespace varnel {

class AppModel;
class ModelRowList;

class ActivityTab final : public QWidget {
  Q_OBJECT

 public:
  explicit ActivityTab(AppModel& model, QWidget* parent = nullptr);

  const std::optional<ActivityItem::Category>& filter() const { return feed_->filter(); }
  void setFilter(std::optional<ActivityItem::Category> filter);
  // The rows shown, in their order: the feed, reduced to the filter's
  // category, the problems first.
  std::vector<ActivityItem> items() const;
  ActivityFeedModel& feed() const { return *feed_; }
  // The widget of each row, in the feed model's order.
  ModelRowList& rows() const { return *rows_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  // The rows' times follow the clock only while the tab is shown.
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void buildBanner(QWidget* content, QVBoxLayout* layout);
  // The model's action alert, above the footer.
  void buildAlert(QWidget* content, QVBoxLayout* layout);
  QWidget* buildList();
  QWidget* row(const ActivityFeedRow& feedRow, QWidget* parent);
  // The heading over the problems and the empty text, as the rows are.
  void updateListChrome();
  void updateBadge();

  AppModel& model_;
  ActivityFeedModel* feed_;
  QButtonGroup* segments_ = nullptr;
  QLabel* badge_ = nullptr;
  ModelRowList* rows_ = nullptr;
  QLabel* heading_ = nullptr;
  QWidget* emptyGap_ = nullptr;
  QLabel* empty_ = nullptr;
};

}  // namespace varnel
