#pragma once

// The main window's "Drives" tab: the current failure or the overall
// status, the banner for a missing file-system extension, the Drives with
// their switches, and the local block cache. Everything shown is the
// model's; the tab keeps only the empty-cache confirmation and the cache
// limit the slider shows until it is stored. The Drive list follows its
// item model row by row: a change draws only the Drive it touches.
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>

#include "Varnel/Model/StorageAlert.h"
#include "Varnel/Views/AlertDisclosures.h"

class QFrame;
class QLabel;
class QPushButton;
class QSlider;
class QVBoxLayout;

namespace varnel {

class AppModel;
class ModelRowList;
class MountRowListModel;

class DrivesTab final : public QWidget {
  Q_OBJECT

 public:
  explicit DrivesTab(AppModel& model, QWidget* parent = nullptr);

  // While the tab is shown the cache is measured at once and then every
  // 30 seconds.
  static constexpr int kCacheMeasureIntervalMs = 30'000;
  // A cache limit changed other than by a drag is stored once the slider
  // has kept its value this long.
  static constexpr int kCacheLimitSettleMs = 400;

  // The slider's value in whole gigabytes of 1,000,000,000 bytes.
  static double roundedCacheLimit(double bytes);
  double draftCacheLimit() const { return draftCacheLimit_; }
  QSlider* cacheLimitSlider() const { return slider_; }
  QPushButton* emptyCacheButton() const { return emptyCache_; }
  // Applies what the confirmation dialog answered (true: "Empty Cache").
  void answerEmptyCacheConfirmation(bool empty);
  MountRowListModel& mountRowList() const { return *mountRowList_; }
  // The widgets of the Drive list, one per row of mountRowList().
  ModelRowList& mountRows() const { return *mountRows_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QWidget* statusSection(QWidget* parent);
  // The alert over the status: the failed action's, else the failed
  // load's; nothing when neither failed.
  const std::optional<StorageAlert>& statusAlert() const;
  std::string statusAlertIdentity() const;
  // The identity of the status's "Attempt N" Details, while a stall shows
  // them.
  std::optional<std::string> stallAttemptIdentity() const;
  void buildAlertOrStatus(QWidget* content, QVBoxLayout* layout);
  // Closes the Details of every alert (and stall) no longer shown, so one
  // that comes back starts closed.
  void forgetGoneAlerts();
  void buildApproval(QWidget* content, QVBoxLayout* layout);
  QWidget* drivesSection(QWidget* parent);
  // The empty text and the Refresh button, as the rows and the model are.
  void updateDrivesChrome();
  QString drivesEmptyText() const;
  QWidget* cacheSection();
  void updateCacheTexts();
  void setDraftCacheLimit(double bytes);
  // Hands the slider's value to the model, and shows the limit in effect.
  void commitCacheLimit();
  void confirmEmptyCache();

  AppModel& model_;
  // Every pass of the model may build the alerts again; the Details the
  // user opened stay open across it.
  AlertDisclosures alertDisclosures_;
  MountRowListModel* mountRowList_;
  ModelRowList* mountRows_ = nullptr;
  QLabel* drivesEmpty_ = nullptr;
  QFrame* drivesEmptyDivider_ = nullptr;
  QPushButton* drivesRefresh_ = nullptr;
  double draftCacheLimit_ = 20'000'000'000.0;
  QTimer cacheTimer_;
  QTimer limitSettle_;
  QLabel* cacheSize_ = nullptr;
  QLabel* cacheLimit_ = nullptr;
  QPushButton* emptyCache_ = nullptr;
  QSlider* slider_ = nullptr;
};

}  // namespace varnel
