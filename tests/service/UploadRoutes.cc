// The upload endpoints: sessions under "/storage/uploads", the PUT of a part
// to its signed URL, and the node fetch after a completion.
#include <nlohmann/json.hpp>

#include "tests/service/ServiceRoutes.h"

namespace varnel::service {
namespace {

// Copies the answer's status, each header and the body with its content type onto the response.
void reply(httplib::Response& response, const UploadSessions::Answer& answer) {
  response.status = answer.status;
  for (const auto& [name, value] : answer.headers) response.set_header(name, value);
  response.set_content(answer.body, answer.contentType);
}

// A missing key gives an empty string. For example, serveNode rejects an empty driveId with 400.
std::string queryValue(const RouteRequest& request, const char* key) {
  auto it = request.query.find(key);
  return it == request.query.end() ? std::string() : it->second;
}

// Every session path names the organization, the upload and the Drive.
using SessionCall = UploadSessions::Answer (*)(ServiceContext&, const RouteRequest&,
                                               const std::string& org, const std::string& upload,
                                               const std::string& drive);

// The route path is the session prefix plus the suffix, e.g. "/part-urls" gives
// ".../uploads/{upload}/part-urls". The handler captures context by reference, so context must
// outlive the router. driveId comes from the query and is empty when absent.
void addSessionRoute(Router& router, ServiceContext& context, const char* method,
                     const std::string& suffix, SessionCall call) {
  router.add(method, "/api/organizations/{org}/storage/uploads/{upload}" + suffix,
             Router::Access::bearer,
             [&context, call](const RouteRequest& request, httplib::Response& response) {
               UploadSessions::Answer answer =
                   call(context, request, request.params.at("org"), request.params.at("upload"),
                        queryValue(request, "driveId"));
               // A positive hold delays the reply, after the answer has been computed, through the
               // fault switches.
               if (answer.hold.count() > 0) context.faults.sleepFor(answer.hold);
               reply(response, answer);
             });
}

// Checks run in order: driveId required (400), then drive access (404 or 403), then the node. A
// node belonging to another Drive gets the same 404 as a missing one.
void serveNode(ServiceContext& context, const RouteRequest& request, httplib::Response& response) {
  DriveTree& tree = context.model.driveTree();
  const std::string driveId = queryValue(request, "driveId");
  if (driveId.empty()) return replyError(response, 400, "driveId is required");
  switch (tree.access(request.params.at("org"), driveId)) {
    case DriveTree::Access::unknownDrive: return replyError(response, 404, "Drive not found");
    case DriveTree::Access::forbidden:
      return replyError(response, 403, "You no longer have access to this Drive.");
    case DriveTree::Access::ok: break;
  }
  std::optional<StorageNode> node = tree.node(request.params.at("node"));
  if (!node || node->driveId != driveId) return replyError(response, 404, "Node not found");
  // node is a local copy, so the size reported one byte too large does not change the tree. The
  // switch is consulted only for nodes that have a size.
  if (node->sizeBytes && context.faults.takeNodeSizeMisreport()) ++*node->sizeBytes;
  response.status = 200;
  response.set_content(nlohmann::json{{"node", node->toJson()}}.dump(), "application/json");
}

}  // namespace

void registerUploadRoutes(Router& router, ServiceContext& context) {
  // The reference is captured by the POST handler and the PUT handler below, so the model must
  // outlive the router.
  UploadSessions& uploads = context.model.uploads();
  router.add("POST", "/api/organizations/{org}/storage/uploads", Router::Access::bearer,
             [&context, &uploads](const RouteRequest& request, httplib::Response& response) {
               reply(response,
                     uploads.create(request.params.at("org"), request.http.body, context.baseURL));
             });
  // These lambdas capture nothing, so they convert to the SessionCall function pointer. That is
  // why they reach the model through the context argument.
  addSessionRoute(
      router, context, "GET", "",
      [](ServiceContext& c, const RouteRequest&, const std::string& org, const std::string& upload,
         const std::string& drive) { return c.model.uploads().status(org, upload, drive); });
  addSessionRoute(router, context, "POST", "/part-urls",
                  [](ServiceContext& c, const RouteRequest& r, const std::string& org,
                     const std::string& upload, const std::string& drive) {
                    return c.model.uploads().signParts(org, upload, drive, r.http.body, c.baseURL);
                  });
  addSessionRoute(router, context, "POST", "/copy-parts",
                  [](ServiceContext& c, const RouteRequest& r, const std::string& org,
                     const std::string& upload, const std::string& drive) {
                    // Delays that copyParts asks for run through the fault switches, like a hold.
                    return c.model.uploads().copyParts(
                        org, upload, drive, r.http.body,
                        [&c](std::chrono::milliseconds delay) { c.faults.sleepFor(delay); });
                  });
  addSessionRoute(router, context, "POST", "/source-checksum",
                  [](ServiceContext& c, const RouteRequest& r, const std::string& org,
                     const std::string& upload, const std::string& drive) {
                    return c.model.uploads().sourceChecksum(org, upload, drive, r.http.body);
                  });
  addSessionRoute(router, context, "POST", "/complete",
                  [](ServiceContext& c, const RouteRequest& r, const std::string& org,
                     const std::string& upload, const std::string& drive) {
                    return c.model.uploads().complete(org, upload, drive, r.http.body);
                  });
  addSessionRoute(
      router, context, "POST", "/abort",
      [](ServiceContext& c, const RouteRequest&, const std::string& org, const std::string& upload,
         const std::string& drive) { return c.model.uploads().abort(org, upload, drive); });
  router.add("GET", "/api/organizations/{org}/storage/desktop/nodes/{node}", Router::Access::bearer,
             [&context](const RouteRequest& request, httplib::Response& response) {
               serveNode(context, request, response);
             });
  // The storage front: signed, no bearer token.
  router.add(
      "PUT", "/upload-parts/{upload}/{part}", Router::Access::open,
      [&context, &uploads](const RouteRequest& request, httplib::Response& response) {
        UploadSessions::BodyReader body =
            [&request](const std::function<bool(const char*, std::size_t)>& receiver) {
              // Without a streaming reader, the whole buffered body goes to the receiver in one
              // call. Otherwise each chunk is forwarded as it arrives, and the receiver's result
              // is returned either way.
              if (!request.bodyReader) {
                return receiver(request.http.body.data(), request.http.body.size());
              }
              return (*request.bodyReader)(
                  [&receiver](const char* data, std::size_t size) { return receiver(data, size); });
            };
        reply(response, uploads.putPart(request.params.at("upload"), request.params.at("part"),
                                        queryValue(request, "expires"), queryValue(request, "sig"),
                                        body, [&context](std::chrono::milliseconds delay) {
                                          context.faults.sleepFor(delay);
                                        }));
      });
}

}  // namespace varnel::service
