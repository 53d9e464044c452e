/*
 * Matches requests against routes in the order they were added, comparing raw path segments so
 * that decoding happens per parameter only after the split. parseQuery decodes query pairs the
 * same way, and replyError writes the JSON error body that every route shares.
 */
#include "tests/service/Router.h"

#include <nlohmann/json.hpp>

#include "Shared/Client/PathEncoding.h"

namespace varnel::service {

void Router::add(std::string method, std::string pattern, Access access, RouteHandler handler) {
  routes_.push_back({std::move(method), splitPath(pattern), access, std::move(handler)});
}

std::vector<std::string> Router::splitPath(std::string_view rawPath) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  if (!rawPath.empty() && rawPath.front() == '/') start = 1;
  // Looping while start <= size keeps a final empty segment: "/api/a/" gives api, a and an empty
  // one, and both "" and "/" give one empty segment.
  while (start <= rawPath.size()) {
    std::size_t slash = rawPath.find('/', start);
    if (slash == std::string_view::npos) slash = rawPath.size();
    segments.emplace_back(rawPath.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

std::map<std::string, std::string> Router::parseQuery(std::string_view rawQuery) {
  std::map<std::string, std::string> query;
  std::size_t start = 0;
  while (start < rawQuery.size()) {
    std::size_t amp = rawQuery.find('&', start);
    if (amp == std::string_view::npos) amp = rawQuery.size();
    std::string_view pair = rawQuery.substr(start, amp - start);
    std::size_t eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Form bodies write spaces as "+"; a literal "+" always arrives as %2B.
    for (char& c : value) {
      if (c == '+') c = ' ';
    }
    // Pluses become spaces before decoding, so %2B still yields "+". "a=1&b=x+y&c" gives a "1", b
    // "x y" and c empty; an empty key is dropped, and a repeated key keeps its last value.
    if (!key.empty()) query[percentDecode(key)] = percentDecode(value);
    start = amp + 1;
  }
  return query;
}

Router::Match Router::match(RouteRequest& request) const {
  std::vector<std::string> segments = splitPath(request.rawPath);
  for (const Route& route : routes_) {
    // The first route in add order with the same method and segment count whose literals all match
    // wins; literal segments are compared still encoded.
    if (route.method != request.method || route.segments.size() != segments.size()) continue;
    std::map<std::string, std::string> params;
    bool matched = true;
    for (std::size_t i = 0; i < segments.size() && matched; ++i) {
      const std::string& want = route.segments[i];
      // Only "{...}" with a name inside is a parameter, so "{}" is matched literally.
      if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
        params[want.substr(1, want.size() - 2)] = percentDecode(segments[i]);
      } else {
        matched = want == segments[i];
      }
    }
    if (matched) {
      request.params = std::move(params);
      return {&route.handler, route.access};
    }
  }
  // With no match, request.params stays as it was and the handler is null.
  return {};
}

void replyError(httplib::Response& response, int status, const std::string& message) {
  response.status = status;
  response.set_content(nlohmann::json{{"error", {{"message", message}}}}.dump(),
                       "application/json");
}

}  // namespace varnel::service
