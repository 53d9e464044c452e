/*
 * Serves the proxy lookup. A POST body names a Drive and 1 to 100 content versions, and the
 * Drive's access is checked for the path's organization. Each scripted version is then polled once
 * in ProxyCatalogModel, and its answer becomes a JSON entry that carries a signed URL once it is
 * ready. The route is registered as needing a bearer token.
 */
#include <nlohmann/json.hpp>

#include "tests/service/ServiceRoutes.h"

namespace varnel::service {
namespace {

constexpr std::size_t kMostVersionsPerRequest = 100;

void answerProxies(ServiceContext& context, const RouteRequest& request,
                   httplib::Response& response) {
  // Parsing without exceptions yields a discarded value on malformed JSON; it is not an object, so
  // it gets the same 400 as a missing field.
  nlohmann::json body = nlohmann::json::parse(request.http.body, nullptr, false);
  if (!body.is_object() || !body.contains("driveId") || !body["driveId"].is_string() ||
      !body.contains("fileVersionIds") || !body["fileVersionIds"].is_array()) {
    return replyError(response, 400, "driveId and fileVersionIds are required");
  }
  const nlohmann::json& ids = body["fileVersionIds"];
  // The shape is checked before the Drive, so a malformed request answers 400 even for an unknown
  // Drive.
  if (ids.empty() || ids.size() > kMostVersionsPerRequest) {
    return replyError(response, 400, "fileVersionIds holds 1 to 100 identifiers");
  }
  for (const nlohmann::json& id : ids) {
    if (!id.is_string()) return replyError(response, 400, "fileVersionIds holds strings");
  }
  switch (context.model.driveTree().access(request.params.at("org"),
                                           body["driveId"].get<std::string>())) {
    case DriveTree::Access::unknownDrive: return replyError(response, 404, "Drive not found");
    case DriveTree::Access::forbidden: return replyError(response, 403, "Forbidden");
    case DriveTree::Access::ok: break;
  }
  ProxyCatalogModel& proxies = context.model.proxies();
  nlohmann::json entries = nlohmann::json::array();
  // Every listed id is polled, so each request advances that version's script; an id listed twice
  // is polled twice, and versions without a script add no entry.
  for (const nlohmann::json& id : ids) {
    const std::string versionId = id.get<std::string>();
    std::optional<ProxyCatalogModel::Answer> answer = proxies.poll(versionId);
    if (!answer) continue;
    nlohmann::json entry = {{"fileVersionId", versionId}, {"status", answer->status}};
    if (answer->failureCode) entry["failureCode"] = *answer->failureCode;
    if (answer->manifestId) {
      // Only a ready answer carries a manifest. Its URL is absolute, prefixed with the service's
      // base URL, and uses the proxies' own lifetime rather than the read URL lifetime.
      Date expiresAt;
      const std::string path =
          context.model.signedContentPath(*answer->manifestId, proxies.urlLifetime(), &expiresAt);
      entry["proxyManifestId"] = *answer->manifestId;
      entry["url"] = context.baseURL + path;
      entry["expiresAt"] = expiresAt.iso8601();
    }
    if (answer->byteSize) entry["byteSize"] = *answer->byteSize;
    entries.push_back(std::move(entry));
  }
  response.status = 200;
  response.set_content(nlohmann::json{{"proxies", entries}}.dump(), "application/json");
}

}  // namespace

void registerProxyRoutes(Router& router, ServiceContext& context) {
  router.add("POST", "/api/organizations/{org}/storage/proxies", Router::Access::bearer,
             [&context](const RouteRequest& request, httplib::Response& response) {
               answerProxies(context, request, response);
             });
}

}  // namespace varnel::service
