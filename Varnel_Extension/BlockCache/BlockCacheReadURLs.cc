// Signed read URLs of BlockCache: one lookup per version at a time, reuse
// while more than 60 s of validity is left, one fresh URL after storage
// refuses one.
#include <string_view>

#include "Shared/Base/JsonFields.h"
#include "Shared/Client/PathEncoding.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Support/SyncPoint.h"
#include "Varnel_Extension/BlockCache/BlockCache.h"
#include "Varnel_Extension/BlockCache/Completion.h"

namespace varnel {
namespace {

// A URL is reused only while strictly more than this is left of it.
constexpr double kMinimumValiditySeconds = 60;

bool isURLCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool isParsableURL(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isURLCharacter(text[i])) return false;
    if (text[i] == '%' &&
        (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2]))) {
      return false;
    }
  }
  return true;
}

// One lookup under way for one version; every caller that arrives while it
// runs waits for its result.
class BlockCache::URLLookup : public Completion<SignedReadURL> {};

std::string BlockCache::signedReadURL(const std::string& versionId,
                                      const std::optional<std::string>& replacing) {
  const Date now = clocks_.wallClock();
  std::shared_ptr<URLLookup> lookup;
  bool owner = false;
  {
    MutexLock lock(mu_);
    auto known = readURLs_.find(versionId);
    if (known != readURLs_.end() &&
        known->second.expiresAt.secondsSince(now) > kMinimumValiditySeconds) {
      return known->second.url;
    }
    auto running = readURLLookups_.find(versionId);
    if (running != readURLLookups_.end()) {
      lookup = running->second;
    } else {
      lookup = std::make_shared<URLLookup>();
      readURLLookups_.emplace(versionId, lookup);
      owner = true;
    }
  }
  // A joiner's own URL to replace is not passed on: the running lookup was
  // started with another caller's.
  if (!owner) {
    lookup->wait();
    if (std::exception_ptr error = lookup->error()) std::rethrow_exception(error);
    return lookup->value().url;
  }

  try {
    SignedReadURL result = signReadURL_(versionId, replacing);
    {
      MutexLock lock(mu_);
      // Kept even when it expires within 60 s: this caller uses it now, and
      // the next one looks up a fresh one.
      readURLs_[versionId] = result;
      readURLLookups_.erase(versionId);
    }
    lookup->complete(result, nullptr);
    return result.url;
  } catch (...) {
    // A failure is not remembered; the next caller asks again.
    {
      MutexLock lock(mu_);
      readURLLookups_.erase(versionId);
    }
    lookup->complete({}, std::current_exception());
    throw;
  }
}

APIClient::RangeRead BlockCache::fetchBytes(const std::string& versionId, std::int64_t offset,
                                            std::int64_t length,
                                            const RangeReadCollector::BodyConsumer& consume) {
  const std::string url = signedReadURL(versionId, std::nullopt);
  // A URL the client refuses for its form (http://, file://) would fail every
  // read until it expired: it is dropped and replaced like a refused one.
  if (APIClient::isReadableSignedURL(url)) {
    try {
      // A refused reply's body is not the content's, so `consume` has seen
      // nothing of it and the retry below starts it afresh.
      return api_->readRangeOfContent(url, offset, length, {}, consume);
    } catch (const StorageClientError& e) {
      const bool refused =
          e.kind() == StorageClientError::Kind::server && (e.status() == 401 || e.status() == 403);
      if (!refused) throw;
    }
  }
  TEST_SYNC_POINT("BlockCache::SignatureRefused");
  forgetReadURL(versionId, url);
  const std::string fresh = signedReadURL(versionId, url);
  if (!APIClient::isReadableSignedURL(fresh)) {
    forgetReadURL(versionId, fresh);
    logger_.error("read_url_refused", {LogField::priv("version", versionId)});
    throw StorageClientError::invalidResponse();
  }
  return api_->readRangeOfContent(fresh, offset, length, {}, consume);
}

void BlockCache::forgetReadURL(const std::string& versionId, const std::string& url) {
  // A URL that another fetch has already replaced stays.
  MutexLock lock(mu_);
  auto known = readURLs_.find(versionId);
  if (known != readURLs_.end() && known->second.url == url) readURLs_.erase(known);
}

SignedReadURL BlockCache::fetchReadURL(StorageTransport& api, const std::string& organizationId,
                                       const std::string& driveId, const std::string& versionId) {
  // Identifiers are encoded so that none can change which endpoint or which
  // parameter it reaches.
  const std::string path = "/api/organizations/" + encodePathSegment(organizationId) +
                           "/storage/versions/" + encodePathSegment(versionId) +
                           "/read-url?driveId=" + encodeQueryValue(driveId) +
                           "&disposition=attachment";
  const std::string body = api.send(path, "GET");

  const Json reply = json_fields::parse(body);
  json_fields::requireObject(reply, "read-url reply");
  auto read = reply.find("read");
  if (read == reply.end()) throw DecodingError("missing key read");
  json_fields::requireObject(*read, "read");
  const Date expiresAt = json_fields::requiredDate(*read, "expiresAt", DateForm::iso8601);
  const std::optional<std::string> url = json_fields::optionalString(*read, "url");
  if (!url || !isParsableURL(*url)) throw StorageClientError::invalidResponse();
  return SignedReadURL{*url, expiresAt};
}

}  // namespace varnel
