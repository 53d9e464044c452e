// Where the user stands: the first-run step and the one status line, with
// its title and detail. Computed afresh from the properties on every read;
// nothing here changes the model.
#include <algorithm>

#include "Shared/Base/Concat.h"
#include "Shared/Support/Configuration.h"
#include "Varnel/Model/AppModel.h"
#include "Varnel/Model/ExtensionApprovalHelp.h"
#include "Varnel/Model/MountTools.h"
#include "Varnel/Model/RelativeTimeText.h"

namespace varnel {
namespace {

// A pull stall is shown only once it has lasted this long.
constexpr double kVisibleStallSeconds = 600;

std::string counted(std::int64_t count, const char* noun) {
  return concat(std::to_string(count), " ", noun, count == 1 ? "" : "s");
}

std::string dotted(const std::string& first, const std::string& second) {
  return concat(first, " \u00B7 ", second);
}

bool anyStorageFull(const std::vector<StorageProblem>& problems) {
  for (const StorageProblem& p : problems) {
    if (p.cause == StorageProblem::Cause::storageFull) return true;
  }
  return false;
}

const char* stallExplanation(SyncPullFailureReason reason) {
  switch (reason) {
    case SyncPullFailureReason::authentication:
      return "Sign in again so Varnel can check for changes.";
    case SyncPullFailureReason::serverError:
      return "The server keeps reporting a problem; Varnel keeps retrying.";
    case SyncPullFailureReason::invalidResponse:
      return "The server sent something this app could not read \u2014 check for an app update.";
    case SyncPullFailureReason::other: break;
  }
  return "Checking keeps failing; Varnel keeps retrying.";
}

}  // namespace

void AppModel::followStatusInputs() {
  // Every property statusKind(), statusTitle(), statusDetail() and
  // stallAttemptDetail() read. The clock moves them too, which no property
  // announces: followStatusClock() does, from what was last announced.
  for (auto input :
       {&AppModel::hasCredentialsChanged, &AppModel::extensionRegisteredChanged,
        &AppModel::refreshAlertChanged, &AppModel::isOfflineChanged, &AppModel::syncStallChanged,
        &AppModel::problemsChanged, &AppModel::activeUploadCountChanged,
        &AppModel::pendingOperationCountChanged, &AppModel::connectedMountsChanged,
        &AppModel::awaitingPullAfterSignInChanged, &AppModel::lastPullAtChanged,
        &AppModel::lastRefreshedAtChanged, &AppModel::otherInstalledCopiesChanged}) {
    QObject::connect(this, input, this, &AppModel::statusChanged);
  }
  announcedClockWords_ = statusClockWords();
  QObject::connect(this, &AppModel::statusChanged, this,
                   [this] { announcedClockWords_ = statusClockWords(); });
}

std::string AppModel::statusClockWords() const {
  // A stall shows only once it has lasted a while: its coming into view is
  // the clock's doing too, in the status and in the attempt line beside
  // any other status.
  switch (statusKind()) {
    case StatusKind::stale: return stallDetail();
    case StatusKind::uploading:
    case StatusKind::healthy: return lastCheckedText();
    default: return visibleSyncStall() ? "stall" : "";
  }
}

void AppModel::followStatusClock() {
  if (statusClockWords() != announcedClockWords_) emit statusChanged();
}

std::optional<AppModel::SetupStep> AppModel::setupStep() const {
  if (runsOutsideApplications_) return SetupStep::moveToApplications;
  if (!launchChecked_) return SetupStep::loading;
  if (!hasCredentials_) return SetupStep::signIn;
  // Once a Drive was connected on this computer, setup is done for good.
  if (hasConnectedDrive_) return std::nullopt;
  if (!extensionRegistered_) return SetupStep::approveExtension;
  if (drivesLoaded_) {
    if (drives().empty()) return SetupStep::noDrives;
    if (connectedMounts_.empty()) return SetupStep::chooseDrive;
    return std::nullopt;
  }
  // The tabs show a failed load's alert.
  if (refreshAlert_) return std::nullopt;
  return SetupStep::loading;
}

AppModel::StatusKind AppModel::statusKind() const {
  if (!hasCredentials_) return StatusKind::signedOut;
  if (!extensionRegistered_) return StatusKind::needsApproval;
  if (refreshAlert_) return StatusKind::refreshFailed;
  if (isOffline_) return StatusKind::offline;
  if (visibleSyncStall()) return StatusKind::stale;
  if (!problems().empty()) return StatusKind::needsAttention;
  if (activeUploadCount_ >= 1) return StatusKind::uploading;
  if (connectedMounts_.empty()) return StatusKind::noDrivesConnected;
  if (awaitingPullAfterSignIn_) return StatusKind::checking;
  return StatusKind::healthy;
}

std::optional<SyncPullStall> AppModel::visibleSyncStall() const {
  if (!syncStall_) return std::nullopt;
  if (clock_->now().secondsSince(syncStall_->since) < kVisibleStallSeconds) return std::nullopt;
  return syncStall_;
}

std::string AppModel::statusTitle() const {
  switch (statusKind()) {
    case StatusKind::signedOut: return "Not signed in";
    case StatusKind::needsApproval: return "File System Extension needs approval";
    case StatusKind::refreshFailed: return refreshAlert_ ? refreshAlert_->title : std::string();
    case StatusKind::offline: return "Offline";
    case StatusKind::stale: return "Your Drives may be out of date";
    case StatusKind::checking: return "Checking for changes\u2026";
    case StatusKind::needsAttention:
      if (anyStorageFull(problems())) return "Storage full \u2014 upload paused";
      return concat(counted(static_cast<std::int64_t>(problems().size()), "item"),
                    " need attention");
    case StatusKind::uploading: return concat("Uploading ", counted(activeUploadCount_, "file"));
    case StatusKind::noDrivesConnected: return "No Drives connected";
    case StatusKind::healthy: break;
  }
  return concat(counted(static_cast<std::int64_t>(connectedMounts_.size()), "Drive"),
                " connected and healthy");
}

std::string AppModel::statusDetail() const {
  switch (statusKind()) {
    case StatusKind::signedOut: return "Sign in to see your Drives.";
    case StatusKind::needsApproval: return extensionApprovalHelp();
    case StatusKind::refreshFailed: return refreshAlert_ ? refreshAlert_->detail : std::string();
    case StatusKind::offline:
      return concat(pendingSummary(), " will be sent as soon as the connection returns.");
    case StatusKind::stale: return stallDetail();
    case StatusKind::checking:
      return "Signed in. Waiting for a successful sync to confirm your Drives are up to date.";
    case StatusKind::needsAttention:
      if (anyStorageFull(problems())) {
        return "Local changes are saved on this computer. Free up storage, then choose Try Again "
               "in Activity.";
      }
      return "You can no longer edit a Drive. Ask its owner for access; Varnel keeps your "
             "changes.";
    case StatusKind::uploading: return dotted(pendingSummary(), lastCheckedText());
    case StatusKind::noDrivesConnected:
      return concat("Turn on a Drive to mount it under ", mountRootDisplayPath(), ".");
    case StatusKind::healthy: break;
  }
  return dotted("Online", lastCheckedText());
}

std::string AppModel::extensionApprovalHelp() const {
  // There is no registry to approve in: the help names what this computer
  // lacks right now. The check is a few file lookups and one open of the
  // FUSE device.
  ExtensionRegistration registration = checkExtensionRegistration();
  registration.otherInstalledCopies = otherInstalledCopies_;
  std::string text = varnel::extensionApprovalHelp(registration, appDisplayName(),
                                                   MountTools::forCurrentProcess().mountHelper);
  if (registration.registered()) {
    // The model's last check found something missing that is there now.
    if (!text.empty()) text += ' ';
    text += "Choose Check Again to check this computer again.";
  }
  return text;
}

bool AppModel::driveKnownOff(const std::string& driveId) const {
  // Signed in but before the first load, a Drive mounted by an earlier run
  // is not in connectedMounts yet: nothing is said about it.
  if (hasCredentials_ && !drivesLoaded_ && !mountsKnown_) return false;
  if (connectedMounts_.contains(driveId)) return false;
  // The user never turned off a Drive whose daemon died: while the first
  // try to mount it again runs, it is as good as on. Once a try failed,
  // nothing serves it until a later one succeeds, however long that takes.
  return !remountingDriveIds_.contains(driveId) || remountFailedDriveIds_.contains(driveId);
}

bool AppModel::driveAwaitsRemount(const std::string& driveId) const {
  return driveKnownOff(driveId) && remountFailedDriveIds_.contains(driveId);
}

std::string AppModel::pendingChangesSignInText() const {
  // Changes of a Drive that is off wait for it after the sign-in too: its
  // daemon, the only one that sends them, runs once it is turned on.
  std::int64_t off = 0;
  std::int64_t offDrives = 0;
  for (const auto& [driveId, count] : pendingOperationCountByDrive_) {
    if (count >= 1 && driveKnownOff(driveId)) {
      off += count;
      ++offDrives;
    }
  }
  const std::int64_t all = std::max(pendingOperationCount_, off);
  if (all < 1) return {};
  const std::int64_t afterSignIn = all - off;
  const std::string waiting =
      concat(std::to_string(all), all == 1 ? " change is" : " changes are", " waiting");
  if (off == 0) return concat(waiting, " and will upload after you sign in.");
  const char* theirDrives =
      off == 1 ? "its Drive" : (offDrives == 1 ? "their Drive" : "their Drives");
  if (afterSignIn == 0) {
    return concat(waiting, " and will upload once you sign in and turn ", theirDrives, " on.");
  }
  return concat(waiting, ": ", std::to_string(afterSignIn), " will upload after you sign in, ",
                std::to_string(off), " once you also turn ", theirDrives, " on.");
}

std::string AppModel::pendingSummary() const {
  return concat(counted(pendingOperationCount_, "change"), " waiting");
}

std::string AppModel::lastCheckedText() const {
  const std::optional<Date> reference = lastPullAt_ ? lastPullAt_ : lastRefreshedAt_;
  if (!reference) return "not checked yet";
  return concat("checked ", relativeTimeText(*reference, clock_->now()));
}

std::string AppModel::stallDetail() const {
  const std::optional<SyncPullStall> stall = visibleSyncStall();
  if (!stall) return {};
  const Date reference = stall->lastSuccessAt.value_or(stall->since);
  return concat("New changes from others have not arrived since ",
                relativeTimeText(reference, clock_->now()), ". ", stallExplanation(stall->reason),
                " Your edits still upload.");
}

std::optional<std::string> AppModel::stallAttemptDetail() const {
  const std::optional<SyncPullStall> stall = visibleSyncStall();
  if (!stall || stall->detail.empty()) return std::nullopt;
  return concat("Attempt ", std::to_string(stall->attemptCount), ": ", stall->detail);
}

}  // namespace varnel
