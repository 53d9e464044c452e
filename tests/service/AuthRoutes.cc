#include <nlohmann/json.hpp>

#include "tests/service/ServiceRoutes.h"

namespace varnel::service {

void registerAuthRoutes(Router& router, ServiceContext& context) {
  router.add("POST", "/api/auth/oauth2/token", Router::Access::open,
             [&context](const RouteRequest& request, httplib::Response& response) {
               auto delay = context.model.tokenDelay();
               if (delay.count() > 0) context.faults.sleepFor(delay);
               if (auto canned = context.model.takeTokenReply()) {
                 response.status = canned->status;
                 response.set_content(canned->body, "application/json");
                 return;
               }
               auto oauthError = [&](int status, const char* code) {
                 response.status = status;
                 response.set_content(nlohmann::json{{"error", code}}.dump(), "application/json");
               };
               if (request.header("Content-Type") != "application/x-www-form-urlencoded") {
                 return oauthError(400, "invalid_request");
               }
               auto form = Router::parseQuery(request.http.body);
               if (form["client_id"] != "tarn-works-desktop") {
                 return oauthError(401, "invalid_client");
               }
               if (form["grant_type"] != "refresh_token") {
                 return oauthError(400, "unsupported_grant_type");
               }
               if (form["resource"] != context.baseURL) return oauthError(400, "invalid_target");
               auto grant = context.model.redeemRefreshToken(form["refresh_token"]);
               if (!grant) return oauthError(400, "invalid_grant");
               nlohmann::json reply = {{"access_token", grant->accessToken},
                                       {"token_type", "Bearer"},
                                       {"expires_in", grant->expiresIn},
                                       {"refresh_token", grant->refreshToken}};
               response.status = 200;
               response.set_content(reply.dump(), "application/json");
             });
}

}  // namespace varnel::service
