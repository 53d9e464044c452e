#include "Varnel/Model/AppModelUpdateAccess.h"

#include <exception>

namespace varnel {
namespace {

// A free coroutine, not a member: the model owns the operation, and it may
// outlive the updater that asked for it.
ModelTask<> turnEverythingOff(AppModel& model, std::function<void(bool)> done) {
  bool allOff = false;
  try {
    allOff = co_await model.disconnectAllForUpdate();
  } catch (const std::exception& error) {
    model.logger().error("update_unmount_failed", {LogField::priv("error", error.what())});
  }
  done(allOff);
}

}  // namespace

void AppModelUpdateAccess::disconnectAllForUpdate(std::function<void(bool allOff)> done) {
  AppModel& model = model_;
  QMetaObject::invokeMethod(
      &model,
      [&model, done = std::move(done)]() mutable {
        model.start(turnEverythingOff(model, std::move(done)));
      },
      Qt::QueuedConnection);
}

std::unique_ptr<AppUpdater> makeAppUpdater(
    AppModel& model, QSettings& defaults,
    std::function<std::size_t(const UpdateBusyAlert&)> presentAlert) {
  AppUpdaterEnvironment environment = AppUpdaterEnvironment::forApplication(defaults);
  environment.presentAlert = std::move(presentAlert);
  return std::make_unique<AppUpdater>(std::make_unique<AppModelUpdateAccess>(model),
                                      std::move(environment));
}

}  // namespace varnel
