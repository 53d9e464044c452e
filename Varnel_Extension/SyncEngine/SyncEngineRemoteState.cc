// Change pull and snapshot bootstrap. Both run inside a catch-up that holds
// the publication gate, or in the start-up; they throw every failure and
// leave counting it to the tick.
#include <chrono>
#include <memory>
#include <set>

#include "Shared/Base/Error.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Support/ReleaseFreedMemory.h"
#include "Shared/Support/SyncPoint.h"
#include "Varnel_Extension/SyncEngine/DesktopSyncMessages.h"
#include "Varnel_Extension/SyncEngine/ProgressWatch.h"
#include "Varnel_Extension/SyncEngine/SyncEngine.h"

namespace varnel {
namespace {

std::string millisecondsSince(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::string descriptionOf(const std::exception_ptr& error) { return describe(error); }

// A service that keeps expiring the cursor a fresh snapshot has just stored
// would otherwise keep one pull bootstrapping forever.
constexpr int kMostBootstrapsPerPull = 3;

}  // namespace

void SyncEngine::failEndlessPull(const char* what, std::int64_t pages) {
  logger_.error("pull_without_end", {LogField::pub("what", what), LogField::num("pages", pages)});
  throw StorageClientError::invalidResponse();
}

SyncEngine::ChangePull::ChangePull(const Logger& logger, std::int64_t from)
    : start(std::chrono::steady_clock::now()), fromCursor(from), progress(logger, "changes") {}

void SyncEngine::pullChanges(std::stop_token stop) { continuePull(stop, false); }

bool SyncEngine::continuePull(const std::stop_token& stop, bool mayYield) {
  std::unique_ptr<ChangePull> pull;
  {
    MutexLock lock(mu_);
    pull = std::move(pullUnderWay_);
  }
  if (!pull) {
    pull = std::make_unique<ChangePull>(logger_,
                                        store_.remote().changeCursor(driveId_, organizationId_));
  }
  const auto sliceStart = std::chrono::steady_clock::now();
  while (true) {
    const std::int64_t after = store_.remote().changeCursor(driveId_, organizationId_);
    auto page = desktop_sync::ChangeResponse::decode(
        get(desktop_sync::changesPath(organizationId_, driveId_, after), stop));
    if (page.cursorExpired) {
      if (++pull->bootstraps > kMostBootstrapsPerPull) throw StorageClientError::invalidResponse();
      store_.remote().resetExpiredCursor(driveId_, organizationId_);
      bootstrap(stop);
      continue;
    }
    const bool consistent = after <= page.nextCursor && page.nextCursor <= page.latestCursor &&
                            (after >= page.latestCursor || page.nextCursor != after);
    if (!consistent) throw StorageClientError::invalidResponse();
    if (pull->pages >= options_.mostPagesPerPull) failEndlessPull("changes", pull->pages);
    pull->progress.page(page.items, page.nextCursor == page.latestCursor);
    if (page.accessChanged) refreshPermission(true, stop);
    store_.remote().applyRemoteBatch(page.items, page.nextCursor, driveId_, organizationId_);
    TEST_SYNC_POINT("SyncEngine::ChangePageApplied");
    ++pull->pages;
    pull->items += static_cast<std::int64_t>(page.items.size());
    logger_.info("change_page_applied",
                 {LogField::priv("drive", driveId_), LogField::num("cursor", page.nextCursor),
                  LogField::num("latest_cursor", page.latestCursor),
                  LogField::num("items", static_cast<std::int64_t>(page.items.size()))});
    if (page.nextCursor != page.latestCursor) {
      // Each applied page is durable with its cursor, so the pull can stop
      // here and go on in the next pass with its counts and bounds intact.
      if (mayYield && localWorkWaits(sliceStart)) {
        logger_.debug("change_pull_yielded", {LogField::num("pages", pull->pages)});
        MutexLock lock(mu_);
        pullUnderWay_ = std::move(pull);
        return false;
      }
      continue;
    }

    if (pull->pages >= 2 || pull->fromCursor < page.latestCursor) {
      store_.connection().recordDiagnostic(
          "sync", "Drive metadata caught up",
          {{"driveId", driveId_},
           {"fromCursor", std::to_string(pull->fromCursor)},
           {"latestCursor", std::to_string(page.latestCursor)},
           {"pages", std::to_string(pull->pages)},
           {"items", std::to_string(pull->items)},
           {"durationMilliseconds", millisecondsSince(pull->start)}});
    }
    return true;
  }
}

void SyncEngine::bootstrap(std::stop_token stop) {
  const auto start = std::chrono::steady_clock::now();
  store_.remote().beginBootstrap(driveId_, organizationId_);
  store_.connection().recordDiagnostic("sync", "Drive metadata bootstrap started",
                                       {{"driveId", driveId_}});
  std::int64_t pages = 0;
  std::int64_t items = 0;
  try {
    auto page = desktop_sync::SnapshotResponse::decode(
        get(desktop_sync::snapshotPath(organizationId_, driveId_), stop));
    const std::int64_t snapshotCursor = page.snapshotCursor;
    // Page cursors are opaque: progress means never being sent back to a
    // page already read.
    std::set<std::string> pageCursors;
    ProgressWatch progress(logger_, "snapshot");
    while (true) {
      if (page.snapshotCursor != snapshotCursor) throw StorageClientError::invalidResponse();
      progress.page(page.items, !page.nextCursor.has_value());
      // The store stages a page in one transaction of its own.
      store_.remote().stageBootstrapNodes(page.items, driveId_);
      ++pages;
      items += static_cast<std::int64_t>(page.items.size());
      if (!page.nextCursor) break;
      if (!pageCursors.insert(*page.nextCursor).second) {
        logger_.error("snapshot_cursor_repeated", {LogField::num("pages", pages)});
        throw StorageClientError::invalidResponse();
      }
      if (pages >= options_.mostPagesPerPull) failEndlessPull("snapshot", pages);
      page = desktop_sync::SnapshotResponse::decode(get(
          desktop_sync::snapshotPath(organizationId_, driveId_, *page.nextCursor, snapshotCursor),
          stop));
    }
    store_.remote().commitBootstrap(driveId_, organizationId_, snapshotCursor);
    store_.connection().recordDiagnostic("sync", "Drive metadata bootstrap completed",
                                         {{"driveId", driveId_},
                                          {"snapshotCursor", std::to_string(snapshotCursor)},
                                          {"items", std::to_string(items)},
                                          {"durationMilliseconds", millisecondsSince(start)}});
  } catch (...) {
    store_.connection().recordDiagnostic("sync", "Drive metadata bootstrap failed",
                                         {{"driveId", driveId_},
                                          {"pages", std::to_string(pages)},
                                          {"items", std::to_string(items)},
                                          {"error", descriptionOf(std::current_exception())}});
    releaseFreedMemory();
    throw;
  }
  // The snapshot's pages were decoded and freed one after another: the heap
  // they leave is handed back once, not kept for the daemon's whole life.
  releaseFreedMemory();
}

}  // namespace varnel
