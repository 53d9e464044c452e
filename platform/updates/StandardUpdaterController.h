#pragma once

#include <memory>

#include "platform/updates/Updater.h"

namespace varnel {

// What the application holds of the update framework: the updater, started
// when the controller is made, and the check the user asks for from a menu
// or the settings. Main thread only.
class StandardUpdaterController {
 public:
  StandardUpdaterController(UpdaterConfiguration configuration, UpdaterDelegate* delegate);

  Updater& updater() { return *updater_; }

  // The check-for-updates action; a cycle that runs already wins.
  void checkForUpdates() { updater_->checkForUpdates(); }

 private:
  std::unique_ptr<Updater> updater_;
};

}  // namespace varnel
