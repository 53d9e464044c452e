// The FUSE readiness check behind AppModel::extensionRegistered: whether the
// mount helper, /dev/fuse and fusermount3 are there for this user. It opens
// a device and searches the PATH, so it runs on the worker pool.
#include <cstdlib>
#include <exception>

#include "Shared/Support/Configuration.h"
#include "Varnel/Model/AppModel.h"

namespace varnel {

void AppModel::fetchInstalledExtensions(std::function<void()> resume) {
  std::function<ExtensionRegistration()> check = checkExtension_;
  if (!check) {
    // The helper checked is the one the model mounts with.
    ExtensionCheckInputs inputs;
    inputs.mountHelper =
        mounter_ ? mounter_->tools().mountHelper : MountTools::forCurrentProcess().mountHelper;
    const char* path = std::getenv("PATH");
    inputs.pathVariable = path != nullptr ? path : "";
    check = [inputs] { return checkExtensionRegistration(inputs); };
  }
  // The model waits for its pool before it goes, so `this` outlives the
  // work; the posted result is dropped with the model.
  workers_.start([this, check = std::move(check), resume = std::move(resume)]() mutable {
    ExtensionRegistration result;
    try {
      result = check();
    } catch (const std::exception& error) {
      // Counts as nothing there: the step then says what to look at.
      logger_.error("extension_check_failed", {LogField::priv("error", error.what())});
    }
    if (result.registered()) result.otherInstalledCopies.clear();
    QMetaObject::invokeMethod(
        this,
        [this, result = std::move(result), resume = std::move(resume)]() mutable {
          if (result.otherInstalledCopies != otherInstalledCopies_ &&
              !result.otherInstalledCopies.empty()) {
            logger_.error("extension_other_copies_registered",
                          {LogField::num("count", static_cast<std::int64_t>(
                                                      result.otherInstalledCopies.size()))});
          }
          setExtensionRegistered(result.registered());
          setOtherInstalledCopies(result.otherInstalledCopies);
          setExtensionCheck(std::move(result));
          resume();
        },
        Qt::QueuedConnection);
  });
}

void AppModel::setExtensionCheck(ExtensionRegistration value) {
  if (!(value == extensionCheck_)) {
    extensionCheck_ = std::move(value);
    emit extensionCheckChanged();
  }
}

std::string AppModel::otherCopiesMessage() const {
  return varnel::otherCopiesMessage(appDisplayName(), otherInstalledCopies_);
}

}  // namespace varnel
