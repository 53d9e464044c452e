// The signed-in person's profile and the organizations' storage usage.
// Both only log their failures: neither is worth an alert.
#include "Shared/Base/Error.h"
#include "Shared/Base/JsonFields.h"
#include "Shared/Client/PathEncoding.h"
#include "Varnel/Model/AppModel.h"

namespace varnel {
namespace {

using namespace json_fields;

// Returns a reference into `object`, so `object` must outlive it; an absent key or a non-object
// value throws DecodingError.
const Json& requiredObject(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) {
    throw DecodingError(std::string(key) + " must be an object");
  }
  return *it;
}

}  // namespace

// Only the document and its "account" member must be objects; a missing name or email leaves that
// field unset.
AppModel::AccountProfile AppModel::decodeAccount(const std::string& body) {
  const Json document = parse(body);
  requireObject(document, "account answer");
  const Json& account = requiredObject(document, "account");
  return {optionalString(account, "name"), optionalString(account, "email")};
}

AppModel::Usage AppModel::decodeUsage(const std::string& body) {
  const Json document = parse(body);
  requireObject(document, "usage answer");
  const Json& usage = requiredObject(document, "usage");
  return {requiredInt64(usage, "limitBytes"), requiredInt64(usage, "usedBytes")};
}

// Any failure, from the request or from decoding, is only logged, and the current account stays as
// it was because setAccount is never reached.
ModelTask<> AppModel::refreshAccount() {
  std::exception_ptr failure;
  try {
    auto request = offMain([api = api_] { return api->send("/api/account", "GET"); });
    const std::string body = co_await request;
    setAccount(decodeAccount(body));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logger_.error("account_profile_refresh_failed", {LogField::priv("error", describe(failure))});
  }
}

ModelTask<> AppModel::refreshUsage() {
  // A copy, because each co_await below lets other work run, and that work could change
  // organizationIds_ while the loop still walks it.
  const std::vector<std::string> organizations = organizationIds_;
  for (const std::string& organizationId : organizations) {
    std::optional<Usage> usage;
    std::exception_ptr failure;
    try {
      const std::string path =
          "/api/organizations/" + encodePathSegment(organizationId) + "/storage/usage";
      auto request = offMain([api = api_, path] { return api->send(path, "GET"); });
      usage = decodeUsage(co_await request);
    } catch (...) {
      failure = std::current_exception();
    }
    // One organization's failure skips only that organization; the others are still fetched.
    if (failure) {
      logger_.error("usage_refresh_failed", {LogField::priv("organization", organizationId),
                                             LogField::priv("error", describe(failure))});
      continue;
    }
    // Every organization writes the same two properties, so with organizations A and B both
    // answering, B's numbers are the ones left showing.
    setStorageUsedBytes(usage->usedBytes);
    setStorageLimitBytes(usage->limitBytes);
    // Without an app-group container there is no replica, so the usage is kept only in the
    // properties.
    if (!replica_.valid()) continue;
    try {
      auto write =
          offReplica([organizationId, u = *usage](const std::shared_ptr<AppReplicaStore>& store) {
            // A null store means the replica failed to open, and the write is skipped.
            if (store) store->health().setStorageUsage(organizationId, u.usedBytes, u.limitBytes);
          });
      co_await write;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      logger_.error("usage_persist_failed", {LogField::priv("error", describe(failure))});
    }
  }
}

}  // namespace varnel
