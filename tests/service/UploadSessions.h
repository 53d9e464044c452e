#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Base/Mutex.h"
#include "tests/service/StoredContent.h"

namespace varnel::service {

class ServiceModel;

// The multipart upload sessions of the stand-in. A session is opened under
// an idempotency key for a new file or a new version of a file; its parts
// are PUT to signed URLs (each stored as a file in a temporary folder, never
// held in memory) or copied from an existing version; completing it checks
// the parts, their total size and, when one is sent, the CRC-64/NVME of the
// whole content, then makes a content version over the part files and puts
// it on the node. A create under a key already used answers that session
// (in whatever state it is now); a completed session answers every further
// completion exactly as the first and applies nothing again.
//
// States: "pending" (open), "completed", "aborted", "expired". Requests on a
// session other than status and completion answer 404 once it is no longer
// pending, and every request answers 404 once the service forgot it.
//
// Thread-safe. Part bodies and copies are written and checksummed outside
// the lock; only bookkeeping happens under it.
class UploadSessions {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // How long to wait before the answer goes out.
    std::chrono::milliseconds hold{0};
  };
  // Calls its argument with each piece of a request body in turn; false
  // when the body could not be read whole.
  using BodyReader =
      std::function<bool(const std::function<bool(const char*, std::size_t)>& receiver)>;
  // Waits the given time (cut short when the service stops).
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  struct Part {
    int partNumber = 0;
    std::string etag;
    std::int64_t sizeBytes = 0;
  };
  // One session as tests see it.
  struct SessionInfo {
    std::string id;
    std::string organizationId;
    std::string driveId;
    std::string idempotencyKey;
    std::string state;
    std::int64_t declaredSizeBytes = 0;
    std::vector<Part> parts;  // ascending part numbers
    int partPuts = 0;         // PUTs to the session's part URLs, refused ones included
    int completionsApplied = 0;
    int completionsAnswered = 0;               // 200 answers, replays included
    std::optional<std::string> fileVersionId;  // once completed
    std::optional<std::string> nodeId;         // once completed
  };
  struct Stats {
    int partPuts = 0;  // every PUT to a part URL, refused ones included
    int partsStored = 0;
    int peakPartPutsInFlight = 0;
    int copyRequests = 0;
    int copiedParts = 0;
    int largestCopyRequest = 0;  // parts
    int peakCopyRequestsInFlight = 0;
    int completionsApplied = 0;
    int completionsAnswered = 0;
  };

  explicit UploadSessions(ServiceModel& model);
  ~UploadSessions();
  UploadSessions(const UploadSessions&) = delete;
  UploadSessions& operator=(const UploadSessions&) = delete;

  // ---- The endpoints (bodies as the client sends them) ----

  // `baseURL` is where the signed part URLs point.
  Answer create(const std::string& organizationId, const std::string& body,
                const std::string& baseURL);
  Answer status(const std::string& organizationId, const std::string& uploadId,
                const std::string& driveId);
  Answer signParts(const std::string& organizationId, const std::string& uploadId,
                   const std::string& driveId, const std::string& body, const std::string& baseURL);
  Answer copyParts(const std::string& organizationId, const std::string& uploadId,
                   const std::string& driveId, const std::string& body, const Sleep& sleep);
  Answer sourceChecksum(const std::string& organizationId, const std::string& uploadId,
                        const std::string& driveId, const std::string& body);
  Answer complete(const std::string& organizationId, const std::string& uploadId,
                  const std::string& driveId, const std::string& body);
  Answer abort(const std::string& organizationId, const std::string& uploadId,
               const std::string& driveId);
  // The PUT of a part to its signed URL; `expires` and `signature` from the
  // URL's query.
  Answer putPart(const std::string& uploadId, const std::string& partNumber,
                 const std::string& expires, const std::string& signature, const BodyReader& body,
                 const Sleep& sleep);

  // ---- Switches ----

  // How long new part URLs stay valid (default one hour); 0 or less gives
  // URLs that have already expired.
  void setPartURLLifetime(std::chrono::seconds lifetime);
  // The next `count` part PUTs are refused with `status` (403 or 402, as a
  // storage front does) and store nothing.
  void refuseNextPartPuts(int count, int status);
  // The next `count` part PUTs that are stored are damaged on their way in
  // (their first byte arrives flipped), as a faulty front between client
  // and storage would do: stored and answered as usual, with the ETag of
  // what arrived, so only the completion's content checksum tells.
  void corruptNextPartPuts(int count);
  // Every part PUT waits this long before it is answered (after its bytes
  // are stored, and counted as in flight meanwhile); every copy request
  // waits this long before it is carried out. Setting either delay again
  // releases the requests already waiting, so a test can hold requests in
  // flight for as long as it needs and then let them go.
  void setPartDelay(std::chrono::milliseconds delay);
  void setCopyDelay(std::chrono::milliseconds delay);
  // The next `count` completions that apply wait `hold` before their answer
  // goes out: a client can die between the service's change and its reply.
  void holdAfterComplete(int count, std::chrono::milliseconds hold);
  // While off, the source checksum is answered {} (not reported).
  void setSourceChecksumReported(bool reported);
  // The session expires now (its parts are dropped).
  void expire(const std::string& uploadId);
  // The service forgets the session: every request about it answers 404.
  void forget(const std::string& uploadId);
  // While on, new session and version identifiers hold "/", " ", "+" and
  // "?", which reach the service intact only when the client encodes them.
  void setAwkwardIdentifiers(bool awkward);

  // ---- What happened ----

  std::optional<SessionInfo> session(const std::string& uploadId) const;
  std::optional<SessionInfo> sessionWithKey(const std::string& idempotencyKey) const;
  std::vector<SessionInfo> sessions() const;  // in creation order
  Stats stats() const;
  // Zeroes the totals and the peaks (sessions keep their own counts).
  void resetStats();

 private:
  struct StoredPart {
    std::string etag;
    std::uint64_t checksum = 0;
    StoredContent content;
    std::filesystem::path file;  // empty for a copied part
  };
  struct Session {
    SessionInfo info;
    std::optional<std::string> targetNodeId;
    std::optional<std::string> name;
    std::optional<std::string> parentNodeId;
    std::optional<std::int64_t> baseMetadataVersion;
    std::optional<std::string> baseContentVersionId;
    std::map<int, StoredPart> parts;
    nlohmann::json completion;  // the answer to every completion once applied
  };
  class InFlight;

  Answer sessionAnswer(const Session& session, const std::vector<int>& partNumbers,
                       const std::string& baseURL) const REQUIRES(mu_);
  // The session the request names, pending unless `anyState`; nothing with
  // `refusal` set otherwise.
  Session* find(const std::string& organizationId, const std::string& uploadId,
                const std::string& driveId, bool anyState, Answer& refusal) REQUIRES(mu_);
  // Why the session's change cannot apply to the tree as it is now.
  std::optional<Answer> conflictOf(const Session& session) const;
  Answer apply(Session& session, std::uint64_t checksum) REQUIRES(mu_);
  std::string signedPartURL(const std::string& uploadId, int partNumber,
                            const std::string& baseURL) const REQUIRES(mu_);
  void dropParts(Session& session) REQUIRES(mu_);
  // Waits the delay the member holds, or until a delay is set again.
  void wait(std::chrono::milliseconds UploadSessions::*delay, const Sleep& sleep);
  std::filesystem::path newPartFile() REQUIRES(mu_);
  std::string newIdentifier(const char* prefix) REQUIRES(mu_);
  void store(const std::string& uploadId, int partNumber, StoredPart part);

  ServiceModel& model_;
  mutable Mutex mu_;
  std::filesystem::path folder_ GUARDED_BY(mu_);  // made on first use
  std::map<std::string, Session> sessions_ GUARDED_BY(mu_);
  std::vector<std::string> order_ GUARDED_BY(mu_);
  std::map<std::string, std::string> keys_ GUARDED_BY(mu_);  // idempotency key -> id
  std::map<std::string, int> putsBySession_ GUARDED_BY(mu_);
  std::map<std::string, std::uint64_t> versionChecksums_ GUARDED_BY(mu_);
  Stats stats_ GUARDED_BY(mu_);
  int partPutsInFlight_ GUARDED_BY(mu_) = 0;
  int copiesInFlight_ GUARDED_BY(mu_) = 0;
  std::int64_t nextNumber_ GUARDED_BY(mu_) = 1;
  std::chrono::seconds partURLLifetime_ GUARDED_BY(mu_){3600};
  int refusalsLeft_ GUARDED_BY(mu_) = 0;
  int refusalStatus_ GUARDED_BY(mu_) = 403;
  int corruptionsLeft_ GUARDED_BY(mu_) = 0;
  std::chrono::milliseconds partDelay_ GUARDED_BY(mu_){0};
  std::chrono::milliseconds copyDelay_ GUARDED_BY(mu_){0};
  std::uint64_t delayChanges_ GUARDED_BY(mu_) = 0;
  int holdsLeft_ GUARDED_BY(mu_) = 0;
  std::chrono::milliseconds hold_ GUARDED_BY(mu_){0};
  bool sourceChecksumReported_ GUARDED_BY(mu_) = true;
  bool awkwardIdentifiers_ GUARDED_BY(mu_) = false;
};

}  // namespace varnel::service
