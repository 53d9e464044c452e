/*
 * Plays the OAuth 2 authorization server for the desktop client. The authorize route checks the
 * browser's request and redirects back with a one-time code, and the token route exchanges that
 * code, or a refresh token, for a grant that the service model issues. The model also holds
 * switches that tests set: a queued authorization denial, a canned token reply and a token delay.
 * These drive the client's error paths. Client id, scope, resource and redirect URI must match
 * fixed values exactly, or the request is refused with the matching OAuth error.
 */
#include <nlohmann/json.hpp>

#include "Shared/Client/PathEncoding.h"
#include "tests/service/ServiceRoutes.h"

namespace varnel::service {
namespace {

// True for the empty string too; the caller's length check is what rejects an empty challenge.
bool isBase64url(const std::string& text) {
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void tokenReply(httplib::Response& response, const TokenGrant& grant) {
  nlohmann::json reply = {{"access_token", grant.accessToken},
                          {"token_type", "Bearer"},
                          {"expires_in", grant.expiresIn},
                          {"refresh_token", grant.refreshToken}};
  response.status = 200;
  response.set_content(reply.dump(), "application/json");
}

// The authorization endpoint, as a browser meets it: a redirect to the
// client's redirect URI carrying the code (or the error) and the state.
// A request that names the wrong client or redirect URI is answered here
// and never redirected, as a real server must.
void authorize(ServiceContext& context, const RouteRequest& request, httplib::Response& response) {
  // A missing parameter reads as empty, so it fails the exact comparisons below instead of
  // throwing.
  auto value = [&](const char* key) {
    auto it = request.query.find(key);
    return it == request.query.end() ? std::string() : it->second;
  };
  if (value("client_id") != "tarn-works-desktop") {
    return replyError(response, 400, "unknown client");
  }
  const std::string redirectURI = value("redirect_uri");
  if (redirectURI != context.model.expectedRedirectURI()) {
    return replyError(response, 400, "redirect URI not registered");
  }
  // "?" starts the query directly after the redirect URI, and the URL-encoded state is always
  // appended last, even when the client sent none.
  std::string location = redirectURI + "?";
  const std::string state = "&state=" + encodeQueryValue(value("state"));
  auto redirect = [&](std::string query) {
    response.status = 302;
    response.set_header("Location", location + query + state);
  };
  if (value("response_type") != "code") return redirect("error=unsupported_response_type");
  const std::string challenge = value("code_challenge");
  // An S256 challenge is an unpadded base64url SHA-256 digest: 32 bytes give ceil(32*8/6) = 43
  // characters, so any other length or alphabet is malformed.
  if (value("code_challenge_method") != "S256" || challenge.size() != 43 ||
      !isBase64url(challenge)) {
    return redirect("error=invalid_request");
  }
  if (value("scope") != "openid profile email offline_access") {
    return redirect("error=invalid_scope");
  }
  // The denial is taken, so it affects one request only; an empty inner value sends access_denied
  // without an error_description.
  if (auto denial = context.model.takeAuthorizationDenial()) {
    std::string query = "error=access_denied";
    if (*denial) query += "&error_description=" + encodeQueryValue(**denial);
    return redirect(query);
  }
  redirect("code=" + context.model.issueAuthorizationCode(redirectURI, challenge));
}

}  // namespace

void registerAuthRoutes(Router& router, ServiceContext& context) {
  router.add("GET", "/api/auth/oauth2/authorize", Router::Access::open,
             [&context](const RouteRequest& request, httplib::Response& response) {
               authorize(context, request, response);
             });
  router.add("POST", "/api/auth/oauth2/token", Router::Access::open,
             [&context](const RouteRequest& request, httplib::Response& response) {
               // The delay comes before every check, so even a canned reply or a rejected request
               // waits; the sleep goes through the fault switches.
               auto delay = context.model.tokenDelay();
               if (delay.count() > 0) context.faults.sleepFor(delay);
               // A queued canned reply is consumed and sent verbatim with its own status, skipping
               // every check below.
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
               const std::string grantType = form["grant_type"];
               if (grantType != "refresh_token" && grantType != "authorization_code") {
                 return oauthError(400, "unsupported_grant_type");
               }
               // The resource must equal this service's base URL exactly; any other spelling, such
               // as one with a trailing slash, fails with invalid_target.
               if (form["resource"] != context.baseURL) return oauthError(400, "invalid_target");
               std::optional<TokenGrant> grant;
               if (grantType == "authorization_code") {
                 grant = context.model.redeemAuthorizationCode(form["code"], form["redirect_uri"],
                                                               form["code_verifier"]);
               } else {
                 grant = context.model.redeemRefreshToken(form["refresh_token"]);
               }
               // Both redemption paths report failure as an empty optional, which is answered with
               // invalid_grant.
               if (!grant) return oauthError(400, "invalid_grant");
               tokenReply(response, *grant);
             });
}

}  // namespace varnel::service
