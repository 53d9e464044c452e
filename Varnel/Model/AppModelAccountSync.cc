// Following the shared credential file: either program may store or delete
// the credentials behind the model's back. Only whether credentials are
// present counts; a token refresh that rewrites the file is no change.
#include <functional>

#include "Shared/Base/Error.h"
#include "Varnel/Model/AppModel.h"
#include "Varnel/Model/DiagnosticCode.h"

namespace varnel {
namespace {

// Tells stored credentials apart without keeping a token in memory longer
// than the read.
std::string fingerprintOf(const OAuthCredentials& credentials) {
  std::size_t hash = std::hash<std::string>()(credentials.accessToken);
  hash ^= std::hash<std::string>()(credentials.refreshToken.value_or("")) + 0x9e3779b97f4a7c15ULL +
          (hash << 6) + (hash >> 2);
  hash ^=
      std::hash<Date>()(credentials.expiresAt) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  return std::to_string(hash);
}

}  // namespace

bool AppModel::holdRejectedCredentials(const std::optional<std::string>& fingerprint) {
  if (!rejectedFingerprint_) return false;
  if (fingerprint != rejectedFingerprint_) {
    // New credentials: they deserve a try at once.
    rejectedFingerprint_.reset();
    rejectedBackoff_ = ModelClock::Duration(0);
    setCredentialsRejected(false);
    return false;
  }
  return clock_->monotonicNow() < rejectedRetryAt_;
}

void AppModel::noteCredentialsRejected(std::optional<std::string> fingerprint, bool retry) {
  // A retry of the same sign-in may have rewritten the file (the client
  // renews the token before it gives up): the wait grows all the same.
  if (retry) {
    rejectedBackoff_ = std::min(rejectedBackoff_ * 2, kRejectedRetryCap);
  } else {
    rejectedBackoff_ = kRejectedRetryFirst;
  }
  rejectedFingerprint_ = std::move(fingerprint);
  rejectedRetryAt_ = clock_->monotonicNow() + rejectedBackoff_;
  setCredentialsRejected(true);
  logger_.error(
      "shared_account_credentials_rejected",
      {LogField::num("retry_in_s",
                     std::chrono::duration_cast<std::chrono::seconds>(rejectedBackoff_).count())});
}

void AppModel::clearAccountState() {
  setHasCredentials(false);
  setDrives({});
  setDrivesLoaded(false);
  setAccount(std::nullopt);
  setOrganizationIds({});
  setDriveAlerts({});
  setStorageUsedBytes(std::nullopt);
  setStorageLimitBytes(std::nullopt);
  setTrashedNodes({});
  mutateRevocationUnmountAttemptedDriveIds([](std::set<std::string>& ids) { ids.clear(); });
  drivesRetry_.reset();
  // Every volume was turned off, or stayed listed in connectedMounts; no
  // Drive is mounted again for an account that is gone.
  mountsKnown_ = true;
  remounts_.clear();
  followRemounts();
}

ModelTask<> AppModel::syncSharedAccount() {
  if (!credentials_ || signingIn_) co_return;

  std::optional<OAuthCredentials> loaded;
  std::exception_ptr failure;
  try {
    auto load = offMain([file = credentials_] { return file->load(); });
    loaded = co_await load;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logger_.error("shared_account_sync_failed", {LogField::pub("code", diagnosticCode(failure)),
                                                 LogField::priv("error", describe(failure))});
    co_return;
  }
  const bool present = loaded.has_value();
  const std::optional<std::string> fingerprint =
      present ? std::optional(fingerprintOf(*loaded)) : std::nullopt;
  loaded.reset();
  if (!present && rejectedFingerprint_) {
    rejectedFingerprint_.reset();
    setCredentialsRejected(false);
  }
  if (present == hasCredentials_) co_return;

  if (present) {
    // Credentials the service refused stay refused until the file changes
    // or the backoff has passed; retrying the whole load every pass would
    // only repeat the refusal.
    if (holdRejectedCredentials(fingerprint)) co_return;
    const bool retry = rejectedFingerprint_.has_value();
    setHasCredentials(true);
    setLaunchChecked(true);
    logger_.info("shared_account_signed_in");
    co_await refreshDrives(false);
    if (hasCredentials_) {
      rejectedFingerprint_.reset();
      rejectedBackoff_ = ModelClock::Duration(0);
      setCredentialsRejected(false);
      co_return;
    }
    // Refused as unauthorized. The refusal may have come after a token
    // refresh that rewrote the file: remember what it holds now.
    std::optional<std::string> now = fingerprint;
    try {
      auto load = offMain([file = credentials_] { return file->load(); });
      std::optional<OAuthCredentials> after = co_await load;
      now = after ? std::optional(fingerprintOf(*after)) : std::nullopt;
    } catch (...) {
      // The fingerprint from before the request stands for the refused
      // credentials; the backoff still applies to them.
      logger_.dropped(LogLevel::notice, "credentials_reload_failed");
    }
    if (now) noteCredentialsRejected(now, retry);
    co_return;
  }

  // Credentials disappeared: every volume off, then the account state.
  VolumeFailure logFailure = [this](MountDescriptor::Kind kind, const std::string& name,
                                    const std::exception_ptr& error) {
    logger_.error("shared_account_sign_out_unmount_failed",
                  {LogField::flag("proxies", kind == MountDescriptor::Kind::proxies),
                   LogField::priv("mount", name), LogField::priv("error", describe(error))});
  };
  auto turnOff = turnOffEveryVolume(std::move(logFailure));
  co_await turnOff;
  clearAccountState();
  logger_.info("shared_account_signed_out");
}

}  // namespace varnel
