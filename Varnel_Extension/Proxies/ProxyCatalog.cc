/*
 * Keeps a per-version view of video proxy states for one Drive, filled by POSTs to the service's
 * proxies endpoint. fetch coalesces callers: versions already covered by a running exchange are
 * awaited, and the rest start one exchange on the task threads. That exchange calls
 * requestStatuses, which merges each chunk's answer into proxies_ and checkedAt_ under mu_ and
 * then records the states in the replica. refresh and refreshStatuses sit on top of fetch for
 * listings, and runPolling re-asks about the pending versions of watched folders with a
 * backing-off interval. readURL serves signed URLs from proxies_ and fetches again when the known
 * one is unusable.
 */
#include "Varnel_Extension/Proxies/ProxyCatalog.h"

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>
#include <typeinfo>
#include <unordered_set>
#include <utility>

#include "Shared/Base/Error.h"
#include "Shared/Base/JsonFields.h"
#include "Shared/Client/PathEncoding.h"
#include "Shared/Client/StorageTransport.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Replica/ReplicaStore.h"

namespace varnel {

namespace {

// A stored URL is reused only while more than this many seconds remain before it expires, so one
// expiring in 45 s is fetched again.
constexpr double kMinimumURLValiditySeconds = 60;

// One decoded item of the answer: the version it is about, the catalog record built from it, and a
// failure code that is only passed on to the replica.
struct Entry {
  std::string versionId;
  ProxyCatalog::Proxy proxy;
  std::optional<std::string> failureCode;
};

// The whole answer or a DecodingError: nothing of a malformed answer is
// merged.
std::vector<Entry> decodeAnswer(const std::string& body) {
  const Json answer = json_fields::parse(body);
  json_fields::requireObject(answer, "proxies answer");
  auto list = answer.find("proxies");
  if (list == answer.end() || !list->is_array()) throw DecodingError("missing array proxies");
  std::vector<Entry> entries;
  for (const Json& item : *list) {
    json_fields::requireObject(item, "proxy entry");
    Entry entry;
    entry.versionId = json_fields::requiredString(item, "fileVersionId");
    entry.proxy.status =
        json_fields::requiredEnum<ProxyStatus>(item, "status", proxyStatusFromText);
    const std::optional<std::string> url = json_fields::optionalString(item, "url");
    entry.proxy.byteSize = json_fields::optionalInt64(item, "byteSize");
    const std::optional<Date> expiresAt =
        json_fields::optionalDate(item, "expiresAt", DateForm::iso8601);
    entry.failureCode = json_fields::optionalString(item, "failureCode");
    entry.proxy.manifestId = json_fields::optionalString(item, "proxyManifestId");
    // A URL is attached only when it parses and has an expiry; otherwise the proxy has no read,
    // readyForReading stays false, and readURL asks again.
    if (url && isParsableURL(*url) && expiresAt) entry.proxy.read = SignedReadURL{*url, *expiresAt};
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Turns a failed exchange into a short reason for the log: the storage client's own code, else the
// exception's demangled type name, else the raw type name when demangling fails.
std::string failureReason(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const StorageClientError& e) {
    return e.code();
  } catch (const std::exception& e) {
    // The type's name as the code spells it, not its mangled form.
    int status = 0;
    // __cxa_demangle allocates its buffer with malloc, so the unique_ptr releases it with
    // std::free.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(typeid(e).name());
  } catch (...) {
    return "unknown";
  }
}

}  // namespace

ProxyCatalog::ProxyCatalog(std::shared_ptr<StorageTransport> transport,
                           std::shared_ptr<ReplicaStore> store, std::string organizationId,
                           std::string driveId, Clocks clocks)
    : transport_(std::move(transport)),
      store_(std::move(store)),
      organizationId_(std::move(organizationId)),
      driveId_(std::move(driveId)),
      logger_("proxies"),
      clocks_(std::move(clocks)),
      nextPollAt_(clocks_.now()) {}

ProxyCatalog::~ProxyCatalog() = default;

int ProxyCatalog::statusCode(const std::string& versionId) const {
  auto found = proxies_.find(versionId);
  // Both never answered and answered with no proxy give 4, so refresh sees no change between them.
  if (found == proxies_.end() || !found->second) return 4;
  return static_cast<int>(found->second->status);
}

bool ProxyCatalog::isPending(const std::string& versionId) const {
  auto found = proxies_.find(versionId);
  return found != proxies_.end() && found->second && isInProgress(found->second->status);
}

std::optional<ProxyCatalog::Proxy> ProxyCatalog::readyProxy(const std::string& versionId) const {
  MutexLock lock(mu_);
  auto found = proxies_.find(versionId);
  if (found == proxies_.end() || !found->second || !found->second->readyForReading()) {
    return std::nullopt;
  }
  return found->second;
}

std::optional<std::string> ProxyCatalog::versionIdLocked(const std::string& manifestId) const {
  for (const auto& [versionId, proxy] : proxies_) {
    if (proxy && proxy->manifestId == manifestId) return versionId;
  }
  return std::nullopt;
}

std::optional<std::string> ProxyCatalog::versionId(const std::string& manifestId) const {
  MutexLock lock(mu_);
  return versionIdLocked(manifestId);
}

void ProxyCatalog::requestStatuses(const std::vector<std::string>& versionIds) {
  const MonotonicInstant started = clocks_.now();
  std::vector<ProxyState> states;
  const std::string path =
      "/api/organizations/" + encodePathSegment(organizationId_) + "/storage/proxies";
  // Chunks of kIdsPerRequest: 250 ids become requests of 100, 100 and 50, sent one after another.
  for (std::size_t at = 0; at < versionIds.size(); at += kIdsPerRequest) {
    const std::vector<std::string> chunk(
        versionIds.begin() + static_cast<std::ptrdiff_t>(at),
        versionIds.begin() +
            static_cast<std::ptrdiff_t>(std::min(versionIds.size(), at + kIdsPerRequest)));
    const Json request = {{"driveId", driveId_}, {"fileVersionIds", chunk}};
    // The request and decoding run without mu_. A throw here leaves earlier chunks merged and
    // skips the replica record below.
    const std::vector<Entry> entries = decodeAnswer(transport_->send(path, "POST", request.dump()));
    const std::unordered_set<std::string> asked(chunk.begin(), chunk.end());
    MutexLock lock(mu_);
    const MonotonicInstant now = clocks_.now();
    // Every asked id is first reset to no proxy, so a version missing from the answer loses its
    // earlier record instead of keeping it.
    for (const std::string& id : chunk) {
      proxies_[id] = std::nullopt;
      checkedAt_[id] = now;
    }
    for (const Entry& entry : entries) {
      // Entries for versions this chunk did not ask about are dropped.
      if (!asked.count(entry.versionId)) continue;
      proxies_[entry.versionId] = entry.proxy;
      states.push_back(ProxyState{entry.versionId, entry.proxy.status, entry.failureCode});
    }
  }
  // A replica failure is only logged; the merged answer stays in memory.
  try {
    store_->proxies().saveProxyStates(states, driveId_);
  } catch (...) {
    logger_.error("proxy_state_persist_failed");
  }
  std::int64_t counts[4] = {0, 0, 0, 0};
  // Status values 0 to 3 index the counts.
  for (const ProxyState& state : states) ++counts[static_cast<int>(state.status)];
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clocks_.now() - started);
  logger_.info("proxy_read",
               {LogField::num("versions", static_cast<std::int64_t>(versionIds.size())),
                LogField::num("ready", counts[static_cast<int>(ProxyStatus::ready)]),
                LogField::num("queued", counts[static_cast<int>(ProxyStatus::queued)]),
                LogField::num("processing", counts[static_cast<int>(ProxyStatus::processing)]),
                LogField::num("failed", counts[static_cast<int>(ProxyStatus::failed)]),
                LogField::num("ms", ms.count())});
}

void ProxyCatalog::fetch(const std::vector<std::string>& versionIds) {
  std::vector<std::shared_ptr<Exchange>> waits;
  std::vector<std::string> fresh;
  std::uint64_t token = 0;
  std::shared_ptr<Exchange> started;
  {
    MutexLock lock(mu_);
    std::unordered_set<std::string> seen;
    // seen drops duplicate ids, so one exchange asks about each version once.
    for (const std::string& id : versionIds) {
      auto running = inFlight_.find(id);
      if (running != inFlight_.end()) {
        // Several ids covered by the same running exchange add it to waits only once.
        if (std::find(waits.begin(), waits.end(), running->second.exchange) == waits.end()) {
          waits.push_back(running->second.exchange);
        }
      } else if (seen.insert(id).second) {
        fresh.push_back(id);
      }
    }
    if (!fresh.empty()) {
      // Registered before the lock is let go: no other caller can start a
      // second exchange for these versions.
      token = nextToken_++;
      started = std::make_shared<Exchange>();
      for (const std::string& id : fresh) inFlight_[id] = InFlight{token, started};
      waits.push_back(started);
    }
  }
  if (started) {
    // The exchange runs on its own, whatever happens to this caller.
    tasks_.run([self = shared_from_this(), fresh = std::move(fresh), token, started] {
      std::exception_ptr error;
      try {
        self->requestStatuses(fresh);
      } catch (...) {
        error = std::current_exception();
      }
      {
        MutexLock lock(self->mu_);
        for (const std::string& id : fresh) {
          auto entry = self->inFlight_.find(id);
          // Only entries still carrying this exchange's token are removed, so a registration made
          // by another exchange for the same id is left alone.
          if (entry != self->inFlight_.end() && entry->second.token == token) {
            self->inFlight_.erase(entry);
          }
        }
      }
      // Completed only after inFlight_ is cleared, so a woken waiter that calls fetch again starts
      // a new exchange instead of joining this finished one.
      started->complete(error == nullptr, error);
    });
  }
  // Waits in order and rethrows at the first failed exchange; any later ones keep running without
  // this caller.
  for (const std::shared_ptr<Exchange>& exchange : waits) {
    exchange->wait();
    if (std::exception_ptr error = exchange->error()) std::rethrow_exception(error);
  }
}

bool ProxyCatalog::refresh(const std::vector<std::string>& versionIds) {
  std::vector<int> before;
  {
    MutexLock lock(mu_);
    // Status codes are taken before asking and compared after the fetch.
    for (const std::string& id : versionIds) before.push_back(statusCode(id));
  }
  try {
    fetch(versionIds);
  } catch (...) {
    logger_.error("proxy_read_failed",
                  {LogField::num("versions", static_cast<std::int64_t>(versionIds.size())),
                   LogField::pub("reason", failureReason(std::current_exception()))});
    // Counted as checked now, so that listings while the service cannot be
    // reached show what is known instead of waiting on every call; they
    // ask again in the background once the interval has passed.
    MutexLock lock(mu_);
    const MonotonicInstant now = clocks_.now();
    for (const std::string& id : versionIds) checkedAt_[id] = now;
    return false;
  }
  MutexLock lock(mu_);
  for (std::size_t i = 0; i < versionIds.size(); ++i) {
    // Only the status is compared. A version going from never answered (4) to queued (0) counts as
    // a change, but a new URL or manifest under the same status does not.
    if (statusCode(versionIds[i]) != before[i]) return true;
  }
  return false;
}

void ProxyCatalog::refreshStatuses(const std::optional<std::string>& folderId,
                                   const std::vector<std::string>& versionIds) {
  std::vector<std::string> neverChecked;
  std::vector<std::string> stale;
  MonotonicInstant now;
  {
    MutexLock lock(mu_);
    now = clocks_.now();
    // The root level is keyed by the empty string. Each listing replaces that folder's list and
    // restarts its one-hour forget timer.
    watched_[folderId.value_or("")] = Watched{versionIds, now};
    for (const std::string& id : versionIds) {
      auto checked = checkedAt_.find(id);
      if (checked == checkedAt_.end()) {
        neverChecked.push_back(id);
      } else if (now - checked->second >= kRecheckAfter) {
        stale.push_back(id);
      }
    }
  }
  // The caller waits only for versions never asked about. refresh swallows failures, so nothing is
  // thrown here.
  if (!neverChecked.empty()) refresh(neverChecked);
  if (!stale.empty()) {
    tasks_.run([self = shared_from_this(), stale = std::move(stale)] { self->refresh(stale); });
  }
  MutexLock lock(mu_);
  // Evaluated after the synchronous refresh, so versions that were just answered as queued or
  // processing count.
  const bool anyPending =
      std::any_of(versionIds.begin(), versionIds.end(),
                  [this](const std::string& id) REQUIRES(mu_) { return isPending(id); });
  if (anyPending) {
    pollDelay_ = kFirstPollDelay;
    // min keeps an earlier due pass: a pass due in 50 s moves to 5 s from now, while one due in 2
    // s stays.
    nextPollAt_ = std::min(nextPollAt_, now + kFirstPollDelay);
  }
}

SignedReadURL ProxyCatalog::readURL(const std::string& manifestId,
                                    const std::optional<std::string>& replacing) {
  std::string versionId;
  {
    MutexLock lock(mu_);
    // Reverse lookup over all known proxies, linear in their number.
    std::optional<std::string> found = versionIdLocked(manifestId);
    if (!found) throw PosixError(ESTALE, "no known proxy has this manifest");
    versionId = *found;
    // operator[] cannot insert here, because versionIdLocked just found this key.
    const std::optional<Proxy>& proxy = proxies_[versionId];
    if (proxy && proxy->read && (!replacing || proxy->read->url != *replacing) &&
        proxy->read->expiresAt.secondsSince(clocks_.wallClock()) > kMinimumURLValiditySeconds) {
      return *proxy->read;
    }
  }
  // The lock is released before fetch, which waits on the service; the maps are read again
  // afterwards.
  fetch({versionId});
  MutexLock lock(mu_);
  const std::optional<Proxy>& proxy = proxies_[versionId];
  // The fresh answer must still be ready under the same manifest; otherwise the call ends in
  // ESTALE.
  if (proxy && proxy->readyForReading() && proxy->manifestId == manifestId) return *proxy->read;
  logger_.notice("proxy_changed_while_reading");
  throw PosixError(ESTALE, "the proxy changed while it was read");
}

void ProxyCatalog::sleepOneSecond(std::stop_token stop) const {
  // Test clocks supply their own sleep. Otherwise a condition variable that nobody signals gives a
  // one-second wait that a stop request ends early.
  if (clocks_.sleep) return clocks_.sleep(std::chrono::seconds(1), stop);
  Mutex mu;
  CondVar never;
  MutexLock lock(mu);
  never.waitUntil(mu, std::chrono::steady_clock::now() + std::chrono::seconds(1), stop);
}

void ProxyCatalog::runPolling(std::stop_token stop) {
  while (!stop.stop_requested()) {
    sleepOneSecond(stop);
    std::vector<std::string> pending;
    {
      MutexLock lock(mu_);
      const MonotonicInstant now = clocks_.now();
      // When the pass is not due yet, continue goes back to the one-second sleep.
      if (now < nextPollAt_) continue;
      for (auto folder = watched_.begin(); folder != watched_.end();) {
        // Folders listed an hour or more ago are forgotten unless one of their versions is still
        // pending.
        const bool old = now - folder->second.listedAt >= kForgetFolderAfter;
        const bool anyPending =
            std::any_of(folder->second.versionIds.begin(), folder->second.versionIds.end(),
                        [this](const std::string& id) REQUIRES(mu_) { return isPending(id); });
        folder = old && !anyPending ? watched_.erase(folder) : std::next(folder);
      }
      std::unordered_set<std::string> seen;
      for (const auto& [key, folder] : watched_) {
        for (const std::string& id : folder.versionIds) {
          // seen keeps a version watched by two folders from being asked about twice.
          if (isPending(id) && seen.insert(id).second) pending.push_back(id);
        }
      }
      if (pending.empty()) {
        // With nothing pending, the interval returns to 5 s and the next check is 5 s away.
        pollDelay_ = kFirstPollDelay;
        nextPollAt_ = clocks_.now() + pollDelay_;
        continue;
      }
    }
    // Runs without mu_. A failed refresh answers false and so backs off as if nothing changed.
    const bool changed = refresh(pending);
    MutexLock lock(mu_);
    // Without a change the interval doubles: 5, 10, 20, 40, then capped at 60 s. Any change
    // returns it to 5 s.
    pollDelay_ = changed ? std::chrono::milliseconds(kFirstPollDelay)
                         : std::min<std::chrono::milliseconds>(pollDelay_ * 2, kLongestPollDelay);
    nextPollAt_ = clocks_.now() + pollDelay_;
  }
}

std::chrono::milliseconds ProxyCatalog::pollDelay() const {
  MutexLock lock(mu_);
  return pollDelay_;
}

MonotonicInstant ProxyCatalog::nextPollAt() const {
  MutexLock lock(mu_);
  return nextPollAt_;
}

}  // namespace varnel
