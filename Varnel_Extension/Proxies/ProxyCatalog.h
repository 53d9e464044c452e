#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "Shared/Base/Date.h"
#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Records/ProxyState.h"
#include "Shared/Support/TaskThreads.h"
#include "Varnel_Extension/BlockCache/Completion.h"
#include "Varnel_Extension/BlockCache/MonotonicClock.h"
#include "Varnel_Extension/BlockCache/SignedReadURL.h"

namespace varnel {

class ReplicaStore;
class StorageTransport;

// Time sources of a ProxyCatalog: instants, wall-clock dates (URL expiry)
// and the polling loop's one-second sleep, which returns early when `stop`
// is requested (none: a real sleep). Tests drive all three.
struct ProxyCatalogClocks {
  MonotonicNow now = monotonicNow;
  std::function<Date()> wallClock = [] { return Date::now(); };
  std::function<void(std::chrono::milliseconds, std::stop_token)> sleep;
};

// What one proxies volume knows of the video proxies of its Drive's content
// versions: it asks the service (at most 100 versions per request, one
// exchange per version at a time) when folders are listed, polls while a
// listed version's proxy is queued or processing, records every state in the
// replica, and hands out the signed URLs of a proxy's bytes by manifest.
//
// Thread-safe: one lock guards the maps and is never held across a request,
// the replica or a wait; an operation that waits for the service releases it
// and looks at the maps again afterwards, so other callers see each chunk of
// an exchange either not merged or merged whole. Exchanges and background
// refreshes run on the catalog's own task threads and keep the catalog
// alive, so it must be made shared (std::make_shared).
class ProxyCatalog : public std::enable_shared_from_this<ProxyCatalog> {
 public:
  // The catalog's record of one proxy.
  struct Proxy {
    ProxyStatus status = ProxyStatus::queued;
    std::optional<std::string> manifestId;
    std::optional<std::int64_t> byteSize;
    std::optional<SignedReadURL> read;

    bool operator==(const Proxy&) const = default;
    // Ready with all it takes to be read.
    bool readyForReading() const {
      return status == ProxyStatus::ready && manifestId && byteSize && read;
    }
  };

  using Clocks = ProxyCatalogClocks;

  static constexpr std::size_t kIdsPerRequest = 100;
  static constexpr std::chrono::seconds kRecheckAfter{30};
  static constexpr std::chrono::seconds kFirstPollDelay{5};
  static constexpr std::chrono::seconds kLongestPollDelay{60};
  static constexpr std::chrono::seconds kForgetFolderAfter{3600};

  // The transport and the store are shared with the volume that makes the
  // catalog; the catalog's tasks may outlive the volume.
  ProxyCatalog(std::shared_ptr<StorageTransport> transport, std::shared_ptr<ReplicaStore> store,
               std::string organizationId, std::string driveId, Clocks clocks = {});
  ~ProxyCatalog();
  ProxyCatalog(const ProxyCatalog&) = delete;
  ProxyCatalog& operator=(const ProxyCatalog&) = delete;

  // The version's proxy when it is ready for reading, else none.
  std::optional<Proxy> readyProxy(const std::string& versionId) const;

  // A listing of a folder (none: the Drive's root level) shows these
  // versions: remembers them for polling, waits for the first answer about
  // versions never asked about, refreshes those answered 30 s ago or more
  // in the background, and brings polling forward when one is pending.
  // Never throws. While the service cannot be reached, a failed exchange
  // counts as an answer for the 30 s interval, so listings do not wait on it
  // again and again.
  void refreshStatuses(const std::optional<std::string>& folderId,
                       const std::vector<std::string>& versionIds);

  // The signed URL of a proxy's bytes. Reuses the known URL when it is not
  // `replacing` and expires more than 60 s from now; otherwise asks the
  // service again. Throws PosixError(ESTALE) when no known proxy has the
  // manifest, or when the fresh answer is not ready under that manifest;
  // the exchange's errors unchanged.
  SignedReadURL readURL(const std::string& manifestId, const std::optional<std::string>& replacing);

  // The polling loop of a mounted volume: every second, when a pass is due,
  // asks about the pending versions of the watched folders; the interval
  // backs off from 5 s to 60 s while nothing changes and is 5 s again after
  // a change. Returns once `stop` is requested (between passes).
  void runPolling(std::stop_token stop);

  // The version whose known proxy has this manifest.
  std::optional<std::string> versionId(const std::string& manifestId) const;

  // Asks about the versions (through fetch); true when any status changed.
  // Never throws: a failure is logged and answers false.
  bool refresh(const std::vector<std::string>& versionIds);

  // Asks about the versions that no running exchange covers, in one
  // exchange, and waits for every exchange that covers one of them. Throws
  // the first failure of those exchanges.
  void fetch(const std::vector<std::string>& versionIds);

  // One exchange: the versions in requests of 100, one after another, each
  // answer merged as it comes; the states recorded in the replica after the
  // last. Throws the first failure of a request or of decoding.
  void requestStatuses(const std::vector<std::string>& versionIds);

  // For tests: the current polling interval and when the next pass is due.
  std::chrono::milliseconds pollDelay() const;
  MonotonicInstant nextPollAt() const;

 private:
  using Exchange = Completion<bool>;
  struct InFlight {
    std::uint64_t token = 0;
    std::shared_ptr<Exchange> exchange;
  };
  struct Watched {
    std::vector<std::string> versionIds;
    MonotonicInstant listedAt;
  };
  // queued 0, processing 1, ready 2, failed 3, unknown or no proxy 4.
  int statusCode(const std::string& versionId) const REQUIRES(mu_);
  bool isPending(const std::string& versionId) const REQUIRES(mu_);
  std::optional<std::string> versionIdLocked(const std::string& manifestId) const REQUIRES(mu_);
  void sleepOneSecond(std::stop_token stop) const;

  const std::shared_ptr<StorageTransport> transport_;
  const std::shared_ptr<ReplicaStore> store_;
  const std::string organizationId_;
  const std::string driveId_;
  const Logger logger_;
  const Clocks clocks_;

  mutable Mutex mu_;
  // No key: never answered; a key without a proxy: the answer had none.
  std::unordered_map<std::string, std::optional<Proxy>> proxies_ GUARDED_BY(mu_);
  std::unordered_map<std::string, MonotonicInstant> checkedAt_ GUARDED_BY(mu_);
  std::map<std::string, Watched> watched_ GUARDED_BY(mu_);
  std::unordered_map<std::string, InFlight> inFlight_ GUARDED_BY(mu_);
  std::uint64_t nextToken_ GUARDED_BY(mu_) = 1;
  std::chrono::milliseconds pollDelay_ GUARDED_BY(mu_) = kFirstPollDelay;
  MonotonicInstant nextPollAt_ GUARDED_BY(mu_);

  TaskThreads tasks_;
};

}  // namespace varnel
