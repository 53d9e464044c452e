#pragma once

// The stand-in's endpoints, one registration function per area of the API.
#include <string>

#include "tests/service/FaultSwitches.h"
#include "tests/service/Router.h"
#include "tests/service/ServiceModel.h"

namespace varnel::service {

struct ServiceContext {
  ServiceModel& model;
  FaultSwitches& faults;
  std::string baseURL;  // "https://127.0.0.1:<port>", set before any request
};

// "/api/auth/oauth2/authorize" and "/api/auth/oauth2/token": the
// authorization-code grant with PKCE, and the refresh-token grant.
void registerAuthRoutes(Router& router, ServiceContext& context);
// Signed read URLs of content versions and the content they point at.
void registerContentRoutes(Router& router, ServiceContext& context);
// The desktop sync endpoints: Drive list, usage, snapshot pages, change feed,
// commands.
void registerDesktopRoutes(Router& router, ServiceContext& context);
// "/api/organizations/{org}/storage/proxies": the scripted proxy states of
// content versions, with short-lived signed URLs of the ready ones' bytes
// (served by the content routes, ranges included).
void registerProxyRoutes(Router& router, ServiceContext& context);
// "/api/organizations" and "/api/account".
void registerAccountRoutes(Router& router, ServiceContext& context);
// "/api/echo[/{segment}]": answers what it received, for client tests.
void registerEchoRoutes(Router& router, ServiceContext& context);
// Multipart upload sessions, the signed part URLs they hand out, and the
// node fetch that follows a completion.
void registerUploadRoutes(Router& router, ServiceContext& context);

}  // namespace varnel::service
