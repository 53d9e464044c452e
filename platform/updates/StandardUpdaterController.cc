/*
 * Builds the updater from the configuration and delegate and starts it at once, so it is running
 * from construction.
 */
#include "platform/updates/StandardUpdaterController.h"

namespace varnel {

StandardUpdaterController::StandardUpdaterController(UpdaterConfiguration configuration,
                                                     UpdaterDelegate* delegate)
    : updater_(std::make_unique<Updater>(std::move(configuration), delegate)) {
  updater_->start();
}

}  // namespace varnel
