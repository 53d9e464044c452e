// Where the application runs from, and the move to the install folder. The
// copy is started by a shell that waits for this process to end, so the
// two never run side by side.
#include <unistd.h>

#include <QCoreApplication>

#include "Shared/Support/Configuration.h"
#include "Varnel/Model/AppModel.h"
#include "Varnel/Model/InstallLocation.h"

namespace varnel {

bool AppModel::isInApplicationsFolder(const std::filesystem::path& bundle,
                                      const std::filesystem::path& homeDirectory,
                                      bool developmentBuild) {
  return developmentBuild || InstallLocation::isInApplicationsFolder(bundle, homeDirectory);
}

void AppModel::startLaunchHousekeeping() {
  // Nothing is installed from a disk image here, so there is nothing to
  // eject after the move.
}

void AppModel::moveToApplications() {
  const std::filesystem::path source = bundlePath_.parent_path();
  const std::filesystem::path program = bundlePath_.filename();
  const std::filesystem::path destination = InstallLocation::moveDestination(homeDirectory_);
  const auto quit = [this] {
    if (quitApplication_) {
      quitApplication_();
    } else if (QCoreApplication* app = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(
          app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    }
  };
  // A copy already runs from the install folder: it is the one to keep.
  if (InstallLocation::runningCopy(destination / program)) {
    quit();
    return;
  }
  std::optional<StorageAlert> alert = InstallLocation::moveToApplications(
      source, destination, program, appDisplayName(), logger_, startMovedCopy_);
  if (!alert) {
    quit();
    return;
  }
  setActionAlert(std::move(*alert));
}

}  // namespace varnel
