#pragma once

// The updater's view of the application model: the model's update unmount
// and the facts the "still in use" alert names, and the one updater of the
// running application built over them.
#include <QSettings>
#include <cstddef>
#include <functional>
#include <memory>

#include "Varnel/Model/AppModel.h"
#include "Varnel/Model/AppUpdater.h"
#include "Varnel/Model/UpdateModelAccess.h"

namespace varnel {

class AppModelUpdateAccess final : public UpdateModelAccess {
 public:
  // `model` must outlive this object.
  explicit AppModelUpdateAccess(AppModel& model) : model_(model) {}

  // Runs AppModel::disconnectAllForUpdate() as one of the model's operations.
  // `done` runs on the GUI thread after the caller has returned, never
  // during the call; an operation that fails counts as a volume left on.
  // When the model goes first, `done` never runs.
  void disconnectAllForUpdate(std::function<void(bool allOff)> done) override;
  bool unmountAllNow() override { return model_.unmountAllNow(); }
  std::vector<std::string> mountedDrivesForUpdate() const override {
    return model_.mountedDrivesForUpdate();
  }
  std::int64_t pendingOperationCount() const override { return model_.pendingOperationCount(); }

 private:
  AppModel& model_;
};

// The running application's updater, made once on the GUI thread right after
// the model, before the windows: its feed address and public key come from
// Info.json beside the executable ("TWUpdateFeedURL", "TWUpdatePublicEDKey";
// no feed: updates are not offered), its install folder is the executable's
// folder, and it installs when the application quits (QCoreApplication's
// aboutToQuit). `defaults` are the user defaults the model was given;
// `presentAlert` shows the "… is still in use" question modally and returns
// the index of the chosen button (unset: "Install Later"). `model` and
// `defaults` must outlive the updater.
std::unique_ptr<AppUpdater> makeAppUpdater(
    AppModel& model, QSettings& defaults,
    std::function<std::size_t(const UpdateBusyAlert&)> presentAlert);

}  // namespace varnel
