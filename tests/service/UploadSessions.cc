/*
 * Serves the multipart upload endpoints against a shared ServiceModel. create opens a session
 * under its idempotency key, putPart and copyParts fill its parts, and complete checks them before
 * apply turns them into a content version on a drive node. Every map, counter and test switch is
 * guarded by mu_, while part bodies are written to temporary files and checksummed with the lock
 * released. store then takes the lock again to slot each part in, and deletes the part's file if
 * the session stopped being pending in the meantime. The query methods copy state out under the
 * lock.
 */
#include "tests/service/UploadSessions.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "Shared/Base/Date.h"
#include "Shared/Base/FileDescriptor.h"
#include "Shared/Client/PathEncoding.h"
#include "Varnel_Extension/Checksum/CRC64NVME.h"
#include "tests/service/ServiceModel.h"

namespace varnel::service {
namespace {

using nlohmann::json;
using Answer = UploadSessions::Answer;

// Part numbers run from 1 to kMostParts. A single create or signParts request may name at most
// kMostPartsPerSigning parts. putPart buffers kWriteBytes (1 MiB) before each write and checksum
// step.
constexpr int kMostParts = 10000;
constexpr std::size_t kMostPartsPerSigning = 100;
constexpr std::size_t kWriteBytes = 1 << 20;

// Every answer built here has no extra headers and a zero hold; only putPart adds an ETag header,
// and only apply sets a hold.
Answer jsonAnswer(const json& body) { return {200, body.dump(), "application/json", {}, {}}; }

Answer sessionRefusal(int status, const std::string& message) {
  return {status, json{{"error", {{"message", message}}}}.dump(), "application/json", {}, {}};
}

// The storage front's refusals are XML, as object stores write them.
Answer storageRefusal(int status, const std::string& code, const std::string& message) {
  return {status,
          "<Error><Code>" + code + "</Code><Message>" + message + "</Message></Error>",
          "application/xml",
          {},
          {}};
}

// A JSON object, or nothing with `bad` set.
std::optional<json> parseObject(const std::string& body, Answer& bad) {
  // With exceptions off, malformed JSON comes back as a discarded value rather than throwing, so
  // both bad syntax and a non-object such as "[1]" end in the same 400.
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    bad = sessionRefusal(400, "The request body is not a JSON object.");
    return std::nullopt;
  }
  return value;
}

// Optional members are left out, never null: a null is a client's fault.
std::optional<std::string> optionalBodyText(const json& object, const char* key) {
  // A missing key gives nullopt. A present key must hold a non-empty string, so null, 5 and "" all
  // throw invalid_argument, which each endpoint turns into a 400 carrying the message.
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_string() || it->get<std::string>().empty()) {
    throw std::invalid_argument(std::string(key) + " must be a non-empty string");
  }
  return it->get<std::string>();
}

std::string requiredBodyText(const json& object, const char* key) {
  std::optional<std::string> value = optionalBodyText(object, key);
  if (!value) throw std::invalid_argument(std::string(key) + " is required");
  return *value;
}

std::optional<std::int64_t> optionalInteger(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // Floating values such as 3.0 are refused here, because is_number_integer is false for them.
  if (!it->is_number_integer()) throw std::invalid_argument(std::string(key) + " must be integer");
  return it->get<std::int64_t>();
}

std::int64_t requiredCount(const json& object, const char* key) {
  std::optional<std::int64_t> value = optionalInteger(object, key);
  // Both a missing key and a negative value throw, so {"declaredSizeBytes": -1} and {} get the
  // same message.
  if (!value || *value < 0) throw std::invalid_argument(std::string(key) + " must be 0 or more");
  return *value;
}

int partNumberOf(const json& value) {
  // A missing key reaches this function as a default-constructed null json, which fails the
  // integer test and is refused like an out-of-range number.
  if (!value.is_number_integer() || value.get<std::int64_t>() < 1 ||
      value.get<std::int64_t>() > kMostParts) {
    throw std::invalid_argument("part numbers run from 1 to 10000");
  }
  return value.get<int>();
}

// "partNumbers": 1 to 100 distinct part numbers.
std::vector<int> partNumbersOf(const json& object) {
  auto it = object.find("partNumbers");
  // The array must exist and hold 1 to 100 entries; an empty array or 101 entries is refused
  // before any element is read.
  if (it == object.end() || !it->is_array() || it->empty() || it->size() > kMostPartsPerSigning) {
    throw std::invalid_argument("partNumbers must list 1 to 100 part numbers");
  }
  std::vector<int> numbers;
  std::set<int> seen;
  for (const json& n : *it) {
    numbers.push_back(partNumberOf(n));
    // The set catches repeats while the vector keeps request order, so [1,2,1] is refused when the
    // third entry is reached.
    if (!seen.insert(numbers.back()).second) {
      throw std::invalid_argument("partNumbers lists a part twice");
    }
  }
  return numbers;
}

std::string etagOf(std::uint64_t checksum, std::int64_t size) {
  char text[48];
  // The ETag is the quoted 16-digit hex checksum followed by the byte size. For example, checksum
  // 0x1234 and size 5 give "\"0000000000001234-5\"" (quotes included). 48 bytes is enough for 2
  // quotes, 16 digits, a dash and a 20-character int64.
  std::snprintf(text, sizeof text, "\"%016llx-%lld\"", static_cast<unsigned long long>(checksum),
                static_cast<long long>(size));
  return text;
}

// The checksum of a followed by b, from their checksums.
std::uint64_t combine(std::uint64_t a, std::uint64_t b, std::int64_t bSize) {
  // The running checksum of the earlier parts is advanced as if bSize more bytes had passed
  // through it, then XORed with b's checksum. This is how complete folds part checksums together
  // without rereading any bytes.
  CRC64NVME::advanceRegister(a, bSize);
  return a ^ b;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // A write interrupted by a signal is retried. A zero-byte write is counted as a failure
    // together with errors, so the loop cannot spin without making progress.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

json sessionJson(const UploadSessions::SessionInfo& info) {
  // Tests and clients see only the id and the state here; the part list and the counters are
  // reported elsewhere.
  return {{"id", info.id}, {"state", info.state}};
}

}  // namespace

// Counts a request as in flight from construction to destruction.
class UploadSessions::InFlight {
 public:
  // Both the current count and its peak are chosen by copy_, so copy requests and part PUTs are
  // tracked separately. The peak is raised on every increment, under mu_.
  InFlight(UploadSessions& owner, bool copy) : owner_(owner), copy_(copy) {
    MutexLock lock(owner_.mu_);
    int& now = copy_ ? owner_.copiesInFlight_ : owner_.partPutsInFlight_;
    int& peak = copy_ ? owner_.stats_.peakCopyRequestsInFlight : owner_.stats_.peakPartPutsInFlight;
    peak = std::max(peak, ++now);
  }
  ~InFlight() {
    MutexLock lock(owner_.mu_);
    // The destructor runs on every return path of the endpoint, so refused requests also leave the
    // in-flight count.
    --(copy_ ? owner_.copiesInFlight_ : owner_.partPutsInFlight_);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  UploadSessions& owner_;
  const bool copy_;
};

UploadSessions::UploadSessions(ServiceModel& model) : model_(model) {}

// Removes the whole temporary folder, including part files that back content versions made by
// apply.
UploadSessions::~UploadSessions() {
  MutexLock lock(mu_);
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

// ---- Endpoints ----

Answer UploadSessions::create(const std::string& organizationId, const std::string& body,
                              const std::string& baseURL) {
  // The body is parsed and validated before mu_ is taken. Malformed requests are refused without
  // touching any shared state.
  Answer bad;
  std::optional<json> request = parseObject(body, bad);
  if (!request) return bad;
  Session session;
  std::vector<int> partNumbers;
  try {
    session.info.declaredSizeBytes = requiredCount(*request, "declaredSizeBytes");
    session.info.driveId = requiredBodyText(*request, "driveId");
    session.info.idempotencyKey = requiredBodyText(*request, "idempotencyKey");
    partNumbers = partNumbersOf(*request);
    session.targetNodeId = optionalBodyText(*request, "targetNodeId");
    session.name = optionalBodyText(*request, "name");
    session.parentNodeId = optionalBodyText(*request, "parentNodeId");
    session.baseMetadataVersion = optionalInteger(*request, "baseMetadataVersion");
    session.baseContentVersionId = optionalBodyText(*request, "baseContentVersionId");
  } catch (const std::invalid_argument& e) {
    return sessionRefusal(400, e.what());
  }
  // Exactly one of the two must be given: both absent (false == false) and both present are
  // refused alike.
  if (session.targetNodeId.has_value() == session.name.has_value()) {
    return sessionRefusal(400, "Give either targetNodeId (a new version) or name (a new file).");
  }
  // A new version lives at targetNodeId, so a parent applies only to a new file. Likewise,
  // baseMetadataVersion is checked only against an existing node.
  if (session.targetNodeId && session.parentNodeId) {
    return sessionRefusal(400, "parentNodeId belongs to a new file.");
  }
  if (session.name && session.baseMetadataVersion) {
    return sessionRefusal(400, "baseMetadataVersion belongs to a new version.");
  }
  session.info.organizationId = organizationId;

  MutexLock lock(mu_);
  // A repeated idempotency key answers the stored session in its current state, skipping the
  // drive, permission and conflict checks. Part URLs are signed for the partNumbers of this
  // request, not the first one. The lookup and the insert at the end both happen under one lock,
  // so two concurrent creates with one key make one session.
  if (auto known = keys_.find(session.info.idempotencyKey); known != keys_.end()) {
    return sessionAnswer(sessions_.at(known->second), partNumbers, baseURL);
  }
  std::optional<Drive> drive = model_.driveTree().drive(session.info.driveId);
  if (!drive || drive->organizationId != organizationId)
    return sessionRefusal(404, "Drive not found");
  // The caller's access must be exactly ok and the drive's own permission must allow writes. A
  // readable drive without write permission gets 403, not 404.
  if (model_.driveTree().access(organizationId, session.info.driveId) != DriveTree::Access::ok ||
      !allowsWrites(drive->permission)) {
    return sessionRefusal(403, "You do not have permission to change this Drive.");
  }
  if (model_.commands().quotaExceeded()) {
    return sessionRefusal(402, "The organization's storage is full.");
  }
  // Conflicts are checked here against the tree as it is now, and checked again in apply at
  // completion.
  if (std::optional<Answer> conflict = conflictOf(session)) return *conflict;
  session.info.id = newIdentifier("upl");
  session.info.state = "pending";
  const std::string id = session.info.id;
  keys_[session.info.idempotencyKey] = id;
  order_.push_back(id);
  // The answer is built from the map entry, because session has been moved from.
  const Session& stored = sessions_.emplace(id, std::move(session)).first->second;
  return sessionAnswer(stored, partNumbers, baseURL);
}

Answer UploadSessions::status(const std::string& organizationId, const std::string& uploadId,
                              const std::string& driveId) {
  MutexLock lock(mu_);
  Answer refused;
  // Status works in any state, so a client can see that a session completed, aborted or expired.
  Session* session = find(organizationId, uploadId, driveId, true, refused);
  if (!session) return refused;
  json parts = json::array();
  // parts is a std::map, so uploadedParts come out in ascending part number.
  for (const auto& [number, part] : session->parts) {
    parts.push_back({{"partNumber", number}, {"etag", part.etag}});
  }
  return jsonAnswer({{"upload", sessionJson(session->info)}, {"uploadedParts", parts}});
}

Answer UploadSessions::signParts(const std::string& organizationId, const std::string& uploadId,
                                 const std::string& driveId, const std::string& body,
                                 const std::string& baseURL) {
  Answer bad;
  std::optional<json> request = parseObject(body, bad);
  if (!request) return bad;
  std::vector<int> partNumbers;
  try {
    partNumbers = partNumbersOf(*request);
  } catch (const std::invalid_argument& e) {
    return sessionRefusal(400, e.what());
  }
  MutexLock lock(mu_);
  // Signing is refused once the session is no longer pending, so no new URLs are handed out for a
  // closed upload.
  Session* session = find(organizationId, uploadId, driveId, false, bad);
  if (!session) return bad;
  json urls = json::array();
  for (int n : partNumbers) {
    // Each URL gets a fresh expiry computed from the current part URL lifetime.
    urls.push_back({{"partNumber", n}, {"url", signedPartURL(uploadId, n, baseURL)}});
  }
  return jsonAnswer({{"partUrls", urls}});
}

Answer UploadSessions::copyParts(const std::string& organizationId, const std::string& uploadId,
                                 const std::string& driveId, const std::string& body,
                                 const Sleep& sleep) {
  // Counted as in flight from entry, so the wait for copyDelay_ below raises
  // peakCopyRequestsInFlight.
  InFlight inFlight(*this, true);
  Answer bad;
  std::optional<json> request = parseObject(body, bad);
  if (!request) return bad;
  struct Wanted {
    int partNumber;
    std::int64_t offset;
    std::int64_t length;
  };
  std::vector<Wanted> wanted;
  std::string sourceId;
  try {
    sourceId = requiredBodyText(*request, "sourceFileVersionId");
    auto parts = request->find("parts");
    if (parts == request->end() || !parts->is_array() || parts->empty()) {
      throw std::invalid_argument("parts must list at least one part");
    }
    for (const json& part : *parts) {
      if (!part.is_object()) throw std::invalid_argument("each part must be an object");
      // A copied part takes lengthBytes bytes of the source starting at offsetBytes. Both must be
      // 0 or more, and a zero length is allowed.
      wanted.push_back({partNumberOf(part.value("partNumber", json())),
                        requiredCount(part, "offsetBytes"), requiredCount(part, "lengthBytes")});
    }
  } catch (const std::invalid_argument& e) {
    return sessionRefusal(400, e.what());
  }
  {
    MutexLock lock(mu_);
    // Stats count every well-formed request, including those then refused because the session is
    // not found or not pending.
    ++stats_.copyRequests;
    stats_.largestCopyRequest =
        std::max(stats_.largestCopyRequest, static_cast<int>(wanted.size()));
    if (!find(organizationId, uploadId, driveId, false, bad)) return bad;
  }
  // The delay is waited with mu_ released, so other requests proceed while this one is held.
  wait(&UploadSessions::copyDelay_, sleep);

  std::shared_ptr<const StoredContent> source = model_.contentView(sourceId);
  if (!source) return sessionRefusal(404, "The source version does not exist.");
  std::vector<std::pair<int, StoredPart>> copies;
  for (const Wanted& w : wanted) {
    // The range must end within the source. For a 10-byte source, offset 6 with length 4 is
    // accepted, and offset 6 with length 5 is refused. The request stops at the first bad part,
    // after earlier ones were sliced but before any is stored.
    if (w.offset + w.length > source->size()) {
      return sessionRefusal(400, "Part " + std::to_string(w.partNumber) +
                                     " reaches beyond the end of the source version.");
    }
    StoredPart part;
    part.content = source->slice(w.offset, w.length);
    // A copied part's file stays empty, so dropParts and store never delete the source's bytes.
    part.checksum = part.content.checksum();
    part.etag = etagOf(part.checksum, w.length);
    copies.emplace_back(w.partNumber, std::move(part));
  }
  json reply = json::array();
  for (auto& [number, part] : copies) {
    // The ETag is read into the reply before store moves the part away.
    reply.push_back({{"partNumber", number}, {"etag", part.etag}});
    store(uploadId, number, std::move(part));
  }
  MutexLock lock(mu_);
  // The session is checked again after storing. If it closed during the copy, store has already
  // discarded the parts, and the client gets 404 rather than ETags for parts that no longer exist.
  if (!find(organizationId, uploadId, driveId, false, bad)) return bad;
  stats_.copiedParts += static_cast<int>(copies.size());
  return jsonAnswer({{"parts", reply}});
}

Answer UploadSessions::sourceChecksum(const std::string& organizationId,
                                      const std::string& uploadId, const std::string& driveId,
                                      const std::string& body) {
  Answer bad;
  std::optional<json> request = parseObject(body, bad);
  if (!request) return bad;
  std::string sourceId;
  try {
    sourceId = requiredBodyText(*request, "sourceFileVersionId");
  } catch (const std::invalid_argument& e) {
    return sessionRefusal(400, e.what());
  }
  std::optional<std::uint64_t> known;
  {
    MutexLock lock(mu_);
    if (!find(organizationId, uploadId, driveId, false, bad)) return bad;
    // When reporting is switched off, the answer is an empty object, given before the source's
    // existence is checked.
    if (!sourceChecksumReported_) return jsonAnswer(json::object());
    // Checksums are cached per version id. apply also records each completed version's checksum
    // here, so asking about a version this service made needs no reading.
    if (auto it = versionChecksums_.find(sourceId); it != versionChecksums_.end()) {
      known = it->second;
    }
  }
  std::shared_ptr<const StoredContent> source = model_.contentView(sourceId);
  if (!source) return sessionRefusal(404, "The source version does not exist.");
  if (!known) {
    // Read outside the lock: a generated version of a gigabyte takes a while.
    known = source->checksum();
    MutexLock lock(mu_);
    versionChecksums_[sourceId] = *known;
  }
  // The checksum is sent in the wire form that fromWireForm accepts in complete.
  return jsonAnswer({{"crc64nvme", CRC64NVME::wireForm(*known)}});
}

Answer UploadSessions::complete(const std::string& organizationId, const std::string& uploadId,
                                const std::string& driveId, const std::string& body) {
  Answer bad;
  std::optional<json> request = parseObject(body, bad);
  if (!request) return bad;
  std::vector<std::pair<int, std::string>> listed;
  std::optional<std::string> checksumText;
  try {
    auto parts = request->find("parts");
    if (parts == request->end() || !parts->is_array() || parts->empty()) {
      throw std::invalid_argument("parts must list at least one part");
    }
    for (const json& part : *parts) {
      if (!part.is_object()) throw std::invalid_argument("each part must be an object");
      listed.emplace_back(partNumberOf(part.value("partNumber", json())),
                          requiredBodyText(part, "etag"));
    }
    checksumText = optionalBodyText(*request, "contentCrc64nvme");
  } catch (const std::invalid_argument& e) {
    return sessionRefusal(400, e.what());
  }
  std::optional<std::uint64_t> claimed;
  if (checksumText) {
    // A claimed checksum that does not decode is refused before the lock. A malformed replay of a
    // completed session therefore gets 400, not the stored answer.
    claimed = CRC64NVME::fromWireForm(*checksumText);
    if (!claimed) return sessionRefusal(400, "contentCrc64nvme must be Base64 of 8 bytes.");
  }

  MutexLock lock(mu_);
  Session* session = find(organizationId, uploadId, driveId, true, bad);
  if (!session) return bad;
  // The replay check comes before the pending check, so only a completed session answers again.
  // Aborted and expired sessions fall through to the 404 below.
  if (session->info.state == "completed") {
    // A replay: the client lost the first answer. Nothing applies again.
    ++session->info.completionsAnswered;
    ++stats_.completionsAnswered;
    return jsonAnswer(session->completion);
  }
  if (session->info.state != "pending") return sessionRefusal(404, "The upload is no longer open.");
  std::uint64_t checksum = 0;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& [number, etag] = listed[i];
    // The list must be 1, 2, 3... in order. For [1,3], the second entry (i = 1) expects 2 and is
    // refused.
    if (number != static_cast<int>(i) + 1) {
      return sessionRefusal(400, "The parts must be listed as 1, 2, 3... without a gap.");
    }
    auto part = session->parts.find(number);
    // The ETag must match the part stored now. A part sent again after its ETag was listed has a
    // new ETag, so the older listing is refused.
    if (part == session->parts.end() || part->second.etag != etag) {
      return sessionRefusal(
          400, "Part " + std::to_string(number) + " was not uploaded or its ETag does not match.");
    }
    const std::int64_t size = part->second.content.size();
    // The first part's checksum is taken as is, and each later one is folded in with its own size.
    // For parts of 4 and 6 bytes, the result is combine(c1, c2, 6).
    checksum = i == 0 ? part->second.checksum : combine(checksum, part->second.checksum, size);
    total += size;
  }
  // The listed parts must add up exactly to the declared size, in either direction.
  if (total != session->info.declaredSizeBytes) {
    return sessionRefusal(400, "The parts hold " + std::to_string(total) +
                                   " bytes, not the declared " +
                                   std::to_string(session->info.declaredSizeBytes) + ".");
  }
  if (claimed && *claimed != checksum) {
    return sessionRefusal(400, "The content checksum does not match the uploaded bytes.");
  }
  return apply(*session, checksum);
}

Answer UploadSessions::abort(const std::string& organizationId, const std::string& uploadId,
                             const std::string& driveId) {
  MutexLock lock(mu_);
  Answer refused;
  Session* session = find(organizationId, uploadId, driveId, true, refused);
  if (!session) return refused;
  // An aborted or expired session is left as it is and answered 200 with its current state, so
  // repeating an abort succeeds.
  if (session->info.state == "completed")
    return sessionRefusal(409, "The upload is already completed.");
  if (session->info.state == "pending") {
    session->info.state = "aborted";
    // Discarding the parts deletes their files; later PUTs are refused or discarded by store
    // because the state is no longer pending.
    dropParts(*session);
  }
  return jsonAnswer({{"upload", sessionJson(session->info)}});
}

Answer UploadSessions::putPart(const std::string& uploadId, const std::string& partNumberText,
                               const std::string& expires, const std::string& signature,
                               const BodyReader& body, const Sleep& sleep) {
  InFlight inFlight(*this, false);
  int partNumber = 0;
  // The number must be plain decimal with no trailing characters: "3x" and "" are refused. The
  // check waits until the PUT has been counted under the lock.
  auto [end, error] = std::from_chars(partNumberText.data(),
                                      partNumberText.data() + partNumberText.size(), partNumber);
  std::filesystem::path file;
  bool corrupt = false;
  {
    MutexLock lock(mu_);
    // Counts are kept before any validation, so refused PUTs and PUTs to unknown ids are included.
    ++stats_.partPuts;
    ++putsBySession_[uploadId];
    if (error != std::errc() || end != partNumberText.data() + partNumberText.size() ||
        partNumber < 1 || partNumber > kMostParts) {
      return storageRefusal(400, "InvalidArgument", "Bad part number.");
    }
    // The signature covers the raw number text as signed by signedPartURL. A URL signed for "1"
    // but sent as "01" parses to the same number, yet fails here.
    if (model_.sign(uploadId + "\n" + partNumberText + "\n" + expires) != signature) {
      return storageRefusal(403, "SignatureDoesNotMatch", "The signature does not match.");
    }
    std::int64_t expiresAt = 0;
    // An expiry that does not parse leaves 0, which is in the past, so the PUT is refused as
    // expired.
    std::from_chars(expires.data(), expires.data() + expires.size(), expiresAt);
    if (static_cast<double>(expiresAt) <= Date::now().secondsSince1970()) {
      return storageRefusal(403, "AccessDenied", "Request has expired.");
    }
    auto it = sessions_.find(uploadId);
    if (it == sessions_.end() || it->second.info.state != "pending") {
      return storageRefusal(404, "NoSuchUpload", "The upload does not exist.");
    }
    // Injected refusals are taken only by PUTs that passed every check above. The refusal code
    // follows the status: 402 gets PaymentRequired, and anything else gets AccessDenied.
    if (refusalsLeft_ > 0) {
      --refusalsLeft_;
      return storageRefusal(refusalStatus_,
                            refusalStatus_ == 402 ? "PaymentRequired" : "AccessDenied",
                            "The storage refused the part.");
    }
    // The file name is taken under the lock, because newPartFile shares nextNumber_ and creates
    // the folder on first use.
    file = newPartFile();
    if (corruptionsLeft_ > 0) {
      --corruptionsLeft_;
      corrupt = true;
    }
  }

  // O_EXCL refuses an existing file. If open fails, fd is negative and the body is never read, so
  // the part is refused as incomplete.
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  StoredPart part;
  std::int64_t size = 0;
  std::uint64_t reg = CRC64NVME::kInitialRegister;
  // The server hands the body over a few kilobytes at a time; one write
  // and one checksum step per megabyte instead.
  std::string pending;
  pending.reserve(kWriteBytes);
  // Feeds the buffered bytes to the checksum and the size before writing, so both cover exactly
  // the bytes that reach the file. The buffer is emptied even when the write fails.
  auto flush = [&] {
    CRC64NVME::update(pending, reg);
    size += static_cast<std::int64_t>(pending.size());
    const bool written = writeAll(fd.get(), pending.data(), pending.size());
    pending.clear();
    return written;
  };
  const bool whole = fd.get() >= 0 && body([&](const char* data, std::size_t length) {
                       const std::size_t at = pending.size();
                       pending.append(data, length);
                       // Only the first byte of the first non-empty chunk is flipped, and before
                       // checksumming. The ETag therefore describes the damaged bytes and looks
                       // valid.
                       if (corrupt && length > 0) {
                         pending[at] = static_cast<char>(pending[at] ^ 0x5A);
                         corrupt = false;
                       }
                       // Returning true asks for more of the body. Once the buffer holds 1 MiB or
                       // more, its result is whether the flush wrote everything, so a failed write
                       // stops the read.
                       return pending.size() < kWriteBytes || flush();
                     }) &&
                     flush();
  // A failed read or write, or a failed close, deletes the partial file. Nothing is stored, so an
  // earlier upload of the same part number stays in place.
  if (!whole || fd.close() != 0) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return storageRefusal(400, "IncompleteBody", "The part's bytes did not arrive whole.");
  }
  // The register is inverted at the end to give the final checksum.
  part.checksum = ~reg;
  part.etag = etagOf(part.checksum, size);
  part.content = StoredContent({StoredContent::filePiece(file, size)});
  part.file = file;
  // The wait happens after the bytes are written, but before they are stored and answered, while
  // the PUT still counts as in flight.
  wait(&UploadSessions::partDelay_, sleep);
  Answer answer{200, {}, "text/plain", {{"ETag", part.etag}}, {}};
  // store deletes the new file itself if the session closed while this PUT was writing or waiting.
  store(uploadId, partNumber, std::move(part));
  MutexLock lock(mu_);
  auto it = sessions_.find(uploadId);
  // partsStored counts only parts whose session was still pending after storing, though the check
  // and the store take the lock separately.
  if (it == sessions_.end() || it->second.info.state != "pending") {
    return storageRefusal(404, "NoSuchUpload", "The upload does not exist.");
  }
  ++stats_.partsStored;
  return answer;
}

// ---- Switches ----

void UploadSessions::setPartURLLifetime(std::chrono::seconds lifetime) {
  MutexLock lock(mu_);
  partURLLifetime_ = lifetime;
}

void UploadSessions::refuseNextPartPuts(int count, int status) {
  MutexLock lock(mu_);
  // A later call replaces both the remaining count and the status rather than adding to them.
  refusalsLeft_ = count;
  refusalStatus_ = status;
}

void UploadSessions::corruptNextPartPuts(int count) {
  MutexLock lock(mu_);
  corruptionsLeft_ = count;
}

void UploadSessions::setPartDelay(std::chrono::milliseconds delay) {
  MutexLock lock(mu_);
  partDelay_ = delay;
  // Bumping delayChanges_ lets wait see that a delay was set again, even to the same value.
  ++delayChanges_;
}

void UploadSessions::setCopyDelay(std::chrono::milliseconds delay) {
  MutexLock lock(mu_);
  copyDelay_ = delay;
  ++delayChanges_;
}

void UploadSessions::wait(std::chrono::milliseconds UploadSessions::*delay, const Sleep& sleep) {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds length;
  std::uint64_t changes;
  {
    MutexLock lock(mu_);
    // The delay and the change counter are read together, so a later set is noticed by comparing
    // counters.
    length = this->*delay;
    changes = delayChanges_;
  }
  // In short steps, so that a test that changes the delay releases the
  // requests already waiting; a step that ends early means the service is
  // stopping.
  constexpr std::chrono::milliseconds kStep{20};
  for (const Clock::time_point end = Clock::now() + length; Clock::now() < end;) {
    // Each step is at most 20 ms, and shorter at the end. For a 50 ms delay the steps are 20, 20
    // and 10.
    const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min<Clock::duration>(kStep, end - Clock::now()));
    const Clock::time_point before = Clock::now();
    sleep(step);
    // A sleep shorter than half its step is taken as the service stopping, and the wait ends at
    // once.
    if (Clock::now() - before < step / 2) return;
    MutexLock lock(mu_);
    // Any set of either delay releases every waiter, whichever delay it waits on.
    if (delayChanges_ != changes) return;
  }
}

void UploadSessions::holdAfterComplete(int count, std::chrono::milliseconds hold) {
  MutexLock lock(mu_);
  // Holds are used up by apply only, so replayed completions are never held.
  holdsLeft_ = count;
  hold_ = hold;
}

void UploadSessions::setSourceChecksumReported(bool reported) {
  MutexLock lock(mu_);
  sourceChecksumReported_ = reported;
}

void UploadSessions::expire(const std::string& uploadId) {
  MutexLock lock(mu_);
  auto it = sessions_.find(uploadId);
  // Only a pending session can expire; completed, aborted and already expired ones are unchanged.
  if (it == sessions_.end() || it->second.info.state != "pending") return;
  it->second.info.state = "expired";
  dropParts(it->second);
}

void UploadSessions::forget(const std::string& uploadId) {
  MutexLock lock(mu_);
  auto it = sessions_.find(uploadId);
  if (it == sessions_.end()) return;
  // A completed session's part files back the content version apply made, so only unfinished
  // sessions have their parts deleted.
  if (it->second.info.state != "completed") dropParts(it->second);
  // Removing the key lets a later create with the same key open a new session. putsBySession_
  // keeps its count for the id.
  keys_.erase(it->second.info.idempotencyKey);
  std::erase(order_, uploadId);
  sessions_.erase(it);
}

void UploadSessions::setAwkwardIdentifiers(bool awkward) {
  MutexLock lock(mu_);
  awkwardIdentifiers_ = awkward;
}

// ---- What happened ----

std::optional<UploadSessions::SessionInfo> UploadSessions::session(
    const std::string& uploadId) const {
  MutexLock lock(mu_);
  auto it = sessions_.find(uploadId);
  if (it == sessions_.end()) return std::nullopt;
  // The copy takes the put count and the part list from separate maps under one lock, so the
  // snapshot is consistent.
  SessionInfo info = it->second.info;
  if (auto puts = putsBySession_.find(uploadId); puts != putsBySession_.end()) {
    info.partPuts = puts->second;
  }
  for (const auto& [number, part] : it->second.parts) {
    // The map order gives the ascending part numbers that SessionInfo promises.
    info.parts.push_back({number, part.etag, part.content.size()});
  }
  return info;
}

std::optional<UploadSessions::SessionInfo> UploadSessions::sessionWithKey(
    const std::string& idempotencyKey) const {
  std::string id;
  {
    MutexLock lock(mu_);
    auto it = keys_.find(idempotencyKey);
    if (it == keys_.end()) return std::nullopt;
    // The lock is released before session() takes it again, since that call locks mu_ itself.
    id = it->second;
  }
  return session(id);
}

std::vector<UploadSessions::SessionInfo> UploadSessions::sessions() const {
  std::vector<std::string> ids;
  {
    MutexLock lock(mu_);
    // Ids are copied first, then looked up one by one. A session forgotten in between is skipped,
    // so the list keeps creation order but may be shorter than the copy.
    ids = order_;
  }
  std::vector<SessionInfo> found;
  for (const std::string& id : ids) {
    if (std::optional<SessionInfo> info = session(id)) found.push_back(std::move(*info));
  }
  return found;
}

UploadSessions::Stats UploadSessions::stats() const {
  MutexLock lock(mu_);
  return stats_;
}

void UploadSessions::resetStats() {
  MutexLock lock(mu_);
  stats_ = Stats{};
  // The peaks start from the current in-flight counts, so requests still running after a reset
  // still count toward the next peak.
  stats_.peakPartPutsInFlight = partPutsInFlight_;
  stats_.peakCopyRequestsInFlight = copiesInFlight_;
}

// ---- Helpers ----

Answer UploadSessions::sessionAnswer(const Session& session, const std::vector<int>& partNumbers,
                                     const std::string& baseURL) const {
  json urls = json::array();
  // URLs are signed only while the session is pending. A replayed create for a closed session gets
  // an empty partUrls list.
  if (session.info.state == "pending") {
    for (int n : partNumbers) {
      urls.push_back({{"partNumber", n}, {"url", signedPartURL(session.info.id, n, baseURL)}});
    }
  }
  return jsonAnswer({{"upload", sessionJson(session.info)}, {"partUrls", urls}});
}

UploadSessions::Session* UploadSessions::find(const std::string& organizationId,
                                              const std::string& uploadId,
                                              const std::string& driveId, bool anyState,
                                              Answer& refused) {
  // The checks run in a fixed order: a missing driveId gives 400, an unknown upload or a
  // mismatched organization or drive gives 404, lost access gives 403, and a closed session gives
  // 404 when anyState is false.
  if (driveId.empty()) {
    refused = sessionRefusal(400, "driveId is required");
    return nullptr;
  }
  auto it = sessions_.find(uploadId);
  if (it == sessions_.end() || it->second.info.organizationId != organizationId ||
      it->second.info.driveId != driveId) {
    refused = sessionRefusal(404, "Upload not found");
    return nullptr;
  }
  // Only an explicit forbidden refuses here. create, in contrast, demands access ok, so a session
  // outlives weaker changes in access.
  if (model_.driveTree().access(organizationId, driveId) == DriveTree::Access::forbidden) {
    refused = sessionRefusal(403, "You no longer have access to this Drive.");
    return nullptr;
  }
  if (!anyState && it->second.info.state != "pending") {
    refused = sessionRefusal(404, "The upload is no longer open.");
    return nullptr;
  }
  return &it->second;
}

std::optional<Answer> UploadSessions::conflictOf(const Session& session) const {
  DriveTree& tree = model_.driveTree();
  const std::string& driveId = session.info.driveId;
  if (session.targetNodeId) {
    std::optional<StorageNode> node = tree.node(*session.targetNodeId);
    // The target must still be a file of the session's drive and not be deleted; anything else is
    // reported as the item no longer existing.
    if (!node || node->driveId != driveId || node->deleted || node->kind != StorageNodeKind::file) {
      return sessionRefusal(409, "The item no longer exists.");
    }
    // Each base check runs only when the client sent it. A mismatch in either the metadata version
    // or the content version means the remote item changed.
    if ((session.baseMetadataVersion && *session.baseMetadataVersion != node->metadataVersion) ||
        (session.baseContentVersionId && session.baseContentVersionId != node->contentVersionId)) {
      return sessionRefusal(409, "The remote item changed.");
    }
    return std::nullopt;
  }
  // Without targetNodeId, create ensured name is set. A missing parentNodeId is passed on as
  // nullopt to the name check, without a folder check.
  if (session.parentNodeId) {
    std::optional<StorageNode> parent = tree.node(*session.parentNodeId);
    if (!parent || parent->driveId != driveId || parent->deleted ||
        parent->kind != StorageNodeKind::folder) {
      return sessionRefusal(409, "The parent folder no longer exists.");
    }
  }
  if (model_.commands().nameTaken(driveId, session.parentNodeId, *session.name, {})) {
    return sessionRefusal(409, "An item with this name already exists.");
  }
  return std::nullopt;
}

Answer UploadSessions::apply(Session& session, std::uint64_t checksum) {
  // The tree may have changed since the session opened.
  if (std::optional<Answer> conflict = conflictOf(session)) return *conflict;
  std::vector<StoredContent> parts;
  // Parts are concatenated in ascending part number, the order the map holds them in.
  for (const auto& [number, part] : session.parts) parts.push_back(part.content);
  auto content = std::make_shared<const StoredContent>(StoredContent::concat(parts));
  const std::string versionId = newIdentifier("upv");
  model_.putStoredContentVersion(versionId, content);
  // The checksum is cached so that sourceChecksum can answer for the new version without reading
  // it.
  versionChecksums_[versionId] = checksum;
  DriveTree& tree = model_.driveTree();
  // A new version replaces the target's content, and a new file is added under the parent, or at
  // the drive's top when parentNodeId is absent.
  const StorageNode node =
      session.targetNodeId ? tree.replaceContent(*session.targetNodeId, versionId, content->size())
                           : tree.addFile(session.info.driveId, session.parentNodeId, *session.name,
                                          versionId, content->size());
  session.info.state = "completed";
  session.info.fileVersionId = versionId;
  session.info.nodeId = node.id;
  // The stored completion is what every later replay answers, byte for byte.
  session.completion = {{"file", {{"fileVersionId", versionId}, {"nodeId", node.id}}}};
  ++session.info.completionsApplied;
  ++session.info.completionsAnswered;
  ++stats_.completionsApplied;
  ++stats_.completionsAnswered;
  Answer answer = jsonAnswer(session.completion);
  // A hold is spent only here, and only on a completion that changed the tree.
  if (holdsLeft_ > 0) {
    --holdsLeft_;
    answer.hold = hold_;
  }
  return answer;
}

std::string UploadSessions::signedPartURL(const std::string& uploadId, int partNumber,
                                          const std::string& baseURL) const {
  // Whole seconds, so the expiry survives the round trip through the URL.
  const std::string expires = std::to_string(
      static_cast<std::int64_t>(Date::now().secondsSince1970()) + partURLLifetime_.count());
  const std::string number = std::to_string(partNumber);
  // Only the upload id is encoded, because awkward ids may hold "/", " ", "+" and "?". The number
  // and expiry are plain digits.
  return baseURL + "/upload-parts/" + encodePathSegment(uploadId) + "/" + number +
         "?expires=" + expires + "&sig=" + model_.sign(uploadId + "\n" + number + "\n" + expires);
}

void UploadSessions::store(const std::string& uploadId, int partNumber, StoredPart part) {
  std::filesystem::path stale;
  {
    MutexLock lock(mu_);
    auto it = sessions_.find(uploadId);
    // A part for a missing or closed session is not kept, and its file (empty for a copy) is
    // deleted.
    if (it == sessions_.end() || it->second.info.state != "pending") {
      stale = part.file;
    } else {
      // A part sent again replaces the one before, as object stores do.
      StoredPart& slot = it->second.parts[partNumber];
      // The replaced part's file is collected, and then deleted once the lock is released.
      stale = slot.file;
      slot = std::move(part);
    }
  }
  if (!stale.empty()) {
    std::error_code ignored;
    std::filesystem::remove(stale, ignored);
  }
}

void UploadSessions::dropParts(Session& session) {
  for (auto& [number, part] : session.parts) {
    // Copied parts have no file of their own, so their bytes are left alone.
    if (part.file.empty()) continue;
    std::error_code ignored;
    std::filesystem::remove(part.file, ignored);
  }
  session.parts.clear();
}

std::filesystem::path UploadSessions::newPartFile() {
  if (folder_.empty()) {
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the real folder path. A failure
    // throws from inside putPart's locked block.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "varnel-uploads-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    folder_ = pattern;
  }
  // File numbers share nextNumber_ with session and version ids, so part-1, upl_2 and part-3 can
  // follow one another.
  return folder_ / ("part-" + std::to_string(nextNumber_++));
}

std::string UploadSessions::newIdentifier(const char* prefix) {
  // One counter serves both prefixes, so ids are unique across sessions, versions and part files.
  const std::string number = std::to_string(nextNumber_++);
  return awkwardIdentifiers_ ? std::string(prefix) + "/" + number + " +?x"
                             : std::string(prefix) + "_" + number;
}

}  // namespace varnel::service
