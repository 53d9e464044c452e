// Pull health: exponential backoff of failing ticks, the stored stall that
// the host application shows, and the recovery.
#include <algorithm>
#include <cmath>

#include "Shared/Base/Error.h"
#include "Shared/Records/StorageClientError.h"
#include "Varnel_Extension/SyncEngine/SyncEngine.h"

namespace varnel {
namespace {

constexpr double kLongestBackoffSeconds = 300;
constexpr std::int64_t kStillFailingEvery = 30;

}  // namespace

double SyncEngine::backoffSeconds(std::int64_t failures) {
  // In floating point: a shift by a large count would overflow, and the
  // stored count can be anything a previous run left behind.
  const double exponent = static_cast<double>(std::max<std::int64_t>(failures, 1));
  return std::min(std::pow(2.0, std::min(exponent, 64.0)), kLongestBackoffSeconds);
}

void SyncEngine::recordPullFailure(const std::exception_ptr& error) noexcept {
  try {
    store_.health().clearKnownOffline();
  } catch (...) {
    // A stale offline notice in the host is all this costs; the failure
    // itself is still counted and backed off below.
    logWithoutThrowing([&] { logger_.dropped(LogLevel::error, "connectivity_write_failed"); });
  }
  const Date now = options_.clock();
  std::int64_t n;
  {
    MutexLock lock(mu_);
    if (consecutivePullFailures_ < INT64_MAX) ++consecutivePullFailures_;
    n = consecutivePullFailures_;
    nextPullAttempt_ = now.adding(backoffSeconds(n));
  }
  const SyncPullFailureReason reason = pullFailureReason(error);
  const std::string detail = describe(error);
  std::int64_t attempts = n;
  try {
    attempts = store_.health().recordPullFailure(driveId_, now, reason, detail);
  } catch (...) {
    // The backoff has advanced; the diagnostics follow the in-memory count.
    logWithoutThrowing([&] { logger_.dropped(LogLevel::error, "pull_failure_persist_failed"); });
  }
  if (attempts == 1) {
    store_.connection().recordDiagnostic(
        "sync", "Change pull failed", {{"error", detail}, {"attempts", std::to_string(attempts)}});
  } else if (attempts % kStillFailingEvery == 0) {
    store_.connection().recordDiagnostic(
        "sync", "Change pull is still failing",
        {{"error", detail}, {"attempts", std::to_string(attempts)}});
  }
  logger_.error("change_pull_failed",
                {LogField::num("attempts", attempts), LogField::priv("error", detail)});
}

void SyncEngine::recordPullSuccess() noexcept {
  bool recovering;
  {
    MutexLock lock(mu_);
    recovering = consecutivePullFailures_ >= 1;
  }
  if (!recovering) recovering = store_.health().pullHealth(driveId_).has_value();
  if (recovering) store_.connection().recordDiagnostic("sync", "Change pull recovered");
  {
    MutexLock lock(mu_);
    consecutivePullFailures_ = 0;
    nextPullAttempt_ = kDistantPast;
  }
  try {
    store_.health().recordPullSuccess(driveId_, options_.clock());
  } catch (...) {
    logger_.error("pull_success_persist_failed");
  }
}

SyncPullFailureReason SyncEngine::pullFailureReason(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const DecodingError&) {
    return SyncPullFailureReason::invalidResponse;
  } catch (const StorageClientError& e) {
    switch (e.kind()) {
      case StorageClientError::Kind::server: return SyncPullFailureReason::serverError;
      case StorageClientError::Kind::unauthorized: return SyncPullFailureReason::authentication;
      case StorageClientError::Kind::invalidResponse: return SyncPullFailureReason::invalidResponse;
      default: return SyncPullFailureReason::other;
    }
  } catch (...) {
    return SyncPullFailureReason::other;
  }
}

}  // namespace varnel
