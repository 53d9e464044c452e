#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::service {

// A request as a route sees it. Path parameters and query values are split
// from the raw request target first and decoded after, so an encoded "/" or
// "?" inside an identifier stays inside its parameter.
struct RouteRequest {
  const httplib::Request& http;
  std::string method;
  std::string rawPath;
  std::map<std::string, std::string> params;
  std::map<std::string, std::string> query;
  std::string bearerToken;  // empty when none was sent
  // The body still on the connection, for routes that stream it (part
  // uploads); otherwise nothing, and the body is in http.body.
  const httplib::ContentReader* bodyReader = nullptr;

  std::string header(const char* name) const { return http.get_header_value(name); }
};

using RouteHandler = std::function<void(const RouteRequest&, httplib::Response&)>;

// Routes on the raw target. Patterns are "/"-separated literal segments and
// "{name}" parameters.
class Router {
 public:
  enum class Access { bearer, open };

  void add(std::string method, std::string pattern, Access access, RouteHandler handler);

  struct Match {
    const RouteHandler* handler = nullptr;
    Access access = Access::open;
  };
  // Fills request.params on a match.
  Match match(RouteRequest& request) const;

  static std::vector<std::string> splitPath(std::string_view rawPath);
  static std::map<std::string, std::string> parseQuery(std::string_view rawQuery);

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Access access;
    RouteHandler handler;
  };
  std::vector<Route> routes_;
};

// Writes {"error":{"message":...}} with the status.
void replyError(httplib::Response& response, int status, const std::string& message);

}  // namespace varnel::service
