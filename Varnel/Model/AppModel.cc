#include "Varnel/Model/AppModel.h"

#include <algorithm>

#include "Shared/Base/Error.h"
#include "Shared/Records/StorageSettings.h"
#include "Varnel/Model/SettingsWriter.h"

namespace varnel {

AppModel::~AppModel() {
  // A tool that ends from now on resumes nothing: its waiter goes below.
  relay_->cut();
  // A browser sign-in holds a worker until its callback comes: end it.
  if (oauth_) oauth_->cancelSignIn();
  // Blocking work writes its result into the frame that awaits it: let it
  // finish before the frames go. Its posted resumes die with this object.
  workers_.waitForDone();
  running_.clear();
}

void AppModel::start(ModelTask<> task) {
  running_.remove_if([](const ModelTask<>& t) { return t.done(); });
  running_.push_back(std::move(task));
  running_.back().startRoot();
}

std::optional<Drive> AppModel::drive(const std::string& id) const {
  auto it =
      std::find_if(drives().begin(), drives().end(), [&](const Drive& d) { return d.id == id; });
  if (it == drives().end()) return std::nullopt;
  return *it;
}

const std::string& AppModel::profileURL() {
  static const std::string url = "https://auth.tarn.works/profile";
  return url;
}

const std::string& AppModel::webAppURL() {
  static const std::string url = "https://app.tarn.works/app";
  return url;
}

std::optional<std::string> AppModel::accountName(const std::optional<AccountProfile>& account) {
  if (!account) return std::nullopt;
  return account->name;
}

std::optional<std::filesystem::path> AppModel::settingsFile() const {
  if (!appGroupContainer_) return std::nullopt;
  return *appGroupContainer_ / "settings.json";
}

std::optional<StorageSettings::Values> AppModel::readSettings() const {
  std::optional<std::filesystem::path> file = settingsFile();
  if (!file) return std::nullopt;
  return StorageSettings::load(*file);
}

void AppModel::runAccountHook(const std::optional<std::string>& before) {
  std::optional<std::string> after = accountName(account_);
  if (after == before) return;
  std::optional<std::filesystem::path> file = settingsFile();
  if (!file) return;
  try {
    // Through the writer: a file that does not decode is kept aside rather
    // than replaced by the one key. The crash-report switch follows what
    // was written, as after every write.
    followCrashReporting(StorageSettings::crashReportingAllowed(SettingsWriter::update(
        *file, [&after](StorageSettings::Values& v) { v.accountName = after; })));
  } catch (...) {
    // Conflicted copies go on naming the old owner until the next change.
    logger_.error("account_name_store_failed",
                  {LogField::priv("error", describe(std::current_exception()))});
  }
}

void AppModel::recordFirstConnectionIfNeeded() {
  if (connectedMounts_.empty() || hasConnectedDrive_) return;
  setHasConnectedDrive(true);
  defaults_->setValue("hasConnectedDrive", true);
  logger_.info("first_drive_connected");
}

}  // namespace varnel
