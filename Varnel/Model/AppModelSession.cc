// Signing in through the browser, and signing out: every volume off first,
// then the shared credential file cleared, then the account state and the
// cached blocks. Neither action throws; failures become the action alert.
// A sign-in the person cancelled is no failure and shows nothing.
#include <cerrno>

#include "Shared/Base/Concat.h"
#include "Shared/Base/Error.h"
#include "Shared/Support/CancellationError.h"
#include "Varnel/Model/AppModel.h"
#include "Varnel/Model/DiagnosticCode.h"
#include "Varnel/Model/SignInDeadlineError.h"

namespace varnel {
namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text.append(", ");
    text.append(name);
  }
  return text;
}

}  // namespace

ModelTask<std::vector<std::string>> AppModel::turnOffEveryVolume(VolumeFailure failed) {
  std::vector<std::string> stayed;
  // Proxies volumes read through their Drive's volume: they go first.
  const MountMap proxies = connectedProxyMounts_;
  for (const auto& entry : proxies) {
    const std::string& driveId = entry.first;
    const std::string& name = entry.second;
    std::exception_ptr error;
    try {
      co_await unmount(name);
      mutateConnectedProxyMounts([&](MountMap& mounts) { mounts.erase(driveId); });
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      stayed.push_back(name);
      failed(MountDescriptor::Kind::proxies, name, error);
    }
  }
  const MountMap drives = connectedMounts_;
  for (const auto& entry : drives) {
    const std::string& driveId = entry.first;
    const std::string& name = entry.second;
    std::exception_ptr error;
    try {
      co_await unmount(name);
      mutateConnectedMounts([&](MountMap& mounts) { mounts.erase(driveId); });
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      stayed.push_back(name);
      failed(MountDescriptor::Kind::drive, name, error);
    }
  }
  co_return stayed;
}

ModelTask<> AppModel::signIn() {
  mutateActiveOperations([](std::int64_t& count) { ++count; });
  setSigningIn(true);
  setActionAlert(std::nullopt);
  std::exception_ptr failure;
  bool cancelled = false;
  std::optional<std::string> timedOut;
  try {
    if (!oauth_) throw PosixError(EACCES, "there is no credential file to sign in to");
    oauth_->expectSignIn();
    auto browser = offMain([oauth = oauth_.get()] { oauth->signIn(); });
    co_await browser;
    if (replica_.valid()) {
      auto recover = offReplica([](const std::shared_ptr<AppReplicaStore>& store) {
        if (store) store->recordSignInRecovered();
      });
      co_await recover;
    }
  } catch (const CancellationError&) {
    cancelled = true;
  } catch (const SignInDeadlineError& e) {
    timedOut = e.description();
  } catch (...) {
    failure = std::current_exception();
  }
  if (cancelled) {
    // The person asked for it (or a newer sign-in took over): nothing
    // went wrong, so nothing is shown.
    logger_.info("oauth_sign_in_cancelled");
  } else if (timedOut) {
    // Not a failure either, and the controller has noted it; but the
    // person did not ask for it to end, so they are told why it did.
    setActionAlert(StorageAlert{"Sign-in stopped waiting for the browser",
                                concat(*timedOut, " Sign in again when you're ready."),
                                std::nullopt, StorageAlert::Action::signIn});
  } else if (failure) {
    setActionAlert(StorageAlert::from(failure, "signing in"));
    logger_.error("oauth_sign_in_failed", {LogField::pub("code", diagnosticCode(failure)),
                                           LogField::priv("error", describe(failure))});
  } else {
    co_await refresh();
    co_await refreshDrives(true);
  }
  mutateActiveOperations([](std::int64_t& count) { --count; });
  setSigningIn(false);
}

void AppModel::cancelSignIn() {
  if (oauth_) oauth_->cancelSignIn();
}

ModelTask<> AppModel::signOut() {
  mutateActiveOperations([](std::int64_t& count) { ++count; });
  setActionAlert(std::nullopt);
  if (!credentials_) {
    const std::exception_ptr failure =
        std::make_exception_ptr(PosixError(EACCES, "there is no credential file to sign out of"));
    setActionAlert(StorageAlert::from(failure, "signing out"));
    logger_.error("oauth_sign_out_failed", {LogField::priv("error", describe(failure))});
    mutateActiveOperations([](std::int64_t& count) { --count; });
    co_return;
  }

  VolumeFailure logFailure = [this](MountDescriptor::Kind kind, const std::string& name,
                                    const std::exception_ptr& error) {
    logger_.error(kind == MountDescriptor::Kind::proxies ? "proxies_disconnect_failed"
                                                         : "drive_disconnect_failed",
                  {LogField::priv("mount", name), LogField::priv("error", describe(error))});
  };
  auto turnOff = turnOffEveryVolume(std::move(logFailure));
  const std::vector<std::string> stayed = co_await turnOff;

  std::exception_ptr failure;
  try {
    auto clear = offMain([file = credentials_] { file->signOut(); });
    co_await clear;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The volumes already off stay off; the account stays as it was.
    setActionAlert(StorageAlert::from(failure, "signing out"));
    logger_.error("oauth_sign_out_failed", {LogField::priv("error", describe(failure))});
    mutateActiveOperations([](std::int64_t& count) { --count; });
    co_return;
  }

  // As when another program signs out: the previous account's Drives,
  // figures and Drive alerts go with it.
  clearAccountState();

  std::optional<StorageAlert> alert;
  if (!stayed.empty()) {
    alert = StorageAlert{concat("Signed out, but ", joined(stayed), " stayed mounted"),
                         "Something on this computer is still reading from it. Close that, then "
                         "turn the Drive off.",
                         std::nullopt, std::nullopt};
  }
  if (const std::optional<std::filesystem::path> blocks = blocksDirectory()) {
    std::exception_ptr cleanup;
    try {
      auto remove = offMain([folder = *blocks] { removeItemIfPresent(folder); });
      co_await remove;
    } catch (...) {
      cleanup = std::current_exception();
    }
    if (cleanup) {
      const char* blocksLeft =
          "They hold no account data on their own. Emptying the cache removes them.";
      if (alert) {
        // Both are told: the volumes that stayed and the blocks left.
        alert->detail.append(concat(" The cached blocks are still on disk too. ", blocksLeft));
      } else {
        alert = StorageAlert{"Signed out, but the cached blocks are still on disk", blocksLeft,
                             std::nullopt, std::nullopt};
      }
      alert->technical = StorageAlert::fullText(cleanup);
      logger_.error("oauth_sign_out_cache_cleanup_failed",
                    {LogField::priv("error", describe(cleanup))});
    } else {
      setCacheBytes(0);
    }
  }
  if (alert) setActionAlert(std::move(alert));

  co_await refresh();
  logger_.info("oauth_sign_out_succeeded");
  mutateActiveOperations([](std::int64_t& count) { --count; });
}

}  // namespace varnel
