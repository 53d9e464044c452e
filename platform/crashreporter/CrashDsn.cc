#include "platform/crashreporter/CrashDsn.h"

#include <algorithm>

namespace varnel {
namespace {

// Accepts only ASCII letters, digits and the characters in `extra`; an empty string passes, so a
// DSN with no path prefix is allowed.
bool isPlain(std::string_view s, std::string_view extra) {
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

}  // namespace

std::optional<CrashDsn> CrashDsn::parse(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (!text.starts_with(kScheme)) return std::nullopt;
  text.remove_prefix(kScheme.size());
  std::size_t at = text.find('@');
  std::size_t slash = text.find('/');
  // The '@' must come before the first '/', so an '@' inside the path is never read as the key
  // separator.
  if (at == std::string_view::npos || slash == std::string_view::npos || at > slash)
    return std::nullopt;

  CrashDsn dsn;
  std::string_view user = text.substr(0, at);
  // Everything from the first ':' in the user part on (a secret) is dropped; with no ':' the whole
  // user part is the key.
  dsn.publicKey = std::string(user.substr(0, user.find(':')));
  std::string_view host = text.substr(at + 1, slash - at - 1);
  std::string_view path = text.substr(slash + 1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::size_t last = path.rfind('/');
  std::string_view project = last == std::string_view::npos ? path : path.substr(last + 1);
  std::string_view prefix =
      last == std::string_view::npos ? std::string_view() : path.substr(0, last + 1);

  // Everything here ends up in a URL or a header; anything beyond the plain
  // characters of a key, host and path is refused rather than escaped.
  if (dsn.publicKey.empty() || !isPlain(dsn.publicKey, "-_.") || host.empty() ||
      !isPlain(host, "-.:[]") || project.empty() || !isPlain(project, "-_.") ||
      !isPlain(prefix, "-_./") || path.find('?') != std::string_view::npos) {
    return std::nullopt;
  }
  dsn.host = std::string(host);
  dsn.projectId = std::string(project);
  dsn.storeURL =
      "https://" + dsn.host + "/" + std::string(prefix) + "api/" + dsn.projectId + "/store/";
  return dsn;
}

}  // namespace varnel
