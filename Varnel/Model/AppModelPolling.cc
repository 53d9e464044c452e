// The polling loop: nothing tells the host when the extension writes the
// replica or another process changes the credential file, so the model
// looks every two seconds. Passes never overlap: the wait starts when the
// previous pass has ended, so a slow pass delays the next one.
#include "Varnel/Model/AppModel.h"

namespace varnel {

ModelTask<> AppModel::refreshExtension() {
  struct Check {
    AppModel& model;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting) {
      model.fetchInstalledExtensions([awaiting] { awaiting.resume(); });
    }
    void await_resume() const noexcept {}
  };
  co_await Check{*this};
}

ModelTask<> AppModel::pollLoop() {
  co_await refreshExtension();
  co_await syncSharedAccount();
  setLaunchChecked(true);
  emit pollingPassEnded(0);

  // Runs until the model ends it.
  for (std::int64_t tick = 1;; ++tick) {
    co_await clock_->sleep(this, kPollInterval);
    co_await syncSharedAccount();
    co_await refresh();
    // A load that did not reach the service said it would retry on its
    // own. It runs beside the loop: a stalled request would otherwise hold
    // every pass until it times out.
    if (drivesRetryDue()) start(refreshDrives(false));
    // A Drive whose daemon died would show as serving while its folder
    // fails every call, so the mounted Drives' folders are looked at on
    // every pass (one stat each, off the GUI thread); the full
    // reconciliation reads the mount table and descriptors and waits.
    if (drivesLoaded_) {
      co_await restartDeadMounts(drives(), connectedMounts_, connectedProxyMounts_);
      retryUnrestartedVolumes(drives());
    }
    if (tick % kExtensionCheckEvery == 0) {
      co_await refreshExtension();
      // Before the first list is loaded every mounted volume would look
      // unauthorized; the load reconciles by itself once it has the list.
      if (drivesLoaded_) reconcileMounts(drives());
    }
    expireDriveNotices();
    // Relative times and a stall that has come to show change with no
    // property: the pass tells the views once their words have moved on.
    followStatusClock();
    emit pollingPassEnded(tick);
  }
}

}  // namespace varnel
