/*
 * Registers bearer-protected routes that answer with a JSON picture of the request as it reached
 * the handler, with its method, raw path, path parameters, query, headers and body, so tests can
 * check what a client sent.
 */
#include <nlohmann/json.hpp>

#include "tests/service/ServiceRoutes.h"

namespace varnel::service {
namespace {

void echo(const RouteRequest& request, httplib::Response& response) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : request.http.headers) headers[name] = value;
  nlohmann::json reply = {{"method", request.method}, {"rawPath", request.rawPath},
                          {"params", request.params}, {"query", request.query},
                          {"headers", headers},       {"body", request.http.body}};
  response.status = 200;
  response.set_content(reply.dump(), "application/json");
}

}  // namespace

void registerEchoRoutes(Router& router, ServiceContext&) {
  // Each of the four methods gets the bare path, a path with one captured segment, and one with a
  // segment before a fixed tail, so path parameter binding can be checked.
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    router.add(method, "/api/echo", Router::Access::bearer, echo);
    router.add(method, "/api/echo/{segment}", Router::Access::bearer, echo);
    router.add(method, "/api/echo/{segment}/tail", Router::Access::bearer, echo);
  }
  // An empty 2xx reply.
  router.add("GET", "/api/empty", Router::Access::bearer,
             [](const RouteRequest&, httplib::Response& response) { response.status = 204; });
}

}  // namespace varnel::service
