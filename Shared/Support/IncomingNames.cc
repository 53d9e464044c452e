/*
 * Builds and recognizes the incoming names of one mount. fresh() draws 16 random bytes from
 * getrandom and writes them as 32 lowercase hex digits. fromMountOptions() takes such a token back
 * from an "incoming=" option, and mountOption() writes it in that form. A name is the prefix, the
 * token, a dash and a decimal serial.
 */
#include "Shared/Support/IncomingNames.h"

#include <sys/random.h>

#include <cerrno>

#include "Shared/Base/Error.h"

namespace varnel {

namespace {

constexpr std::string_view kOptionKey = "incoming=";
constexpr std::size_t kTokenBytes = 16;

// Accepts only the form fresh() writes: exactly 32 characters, each a lowercase hex digit, so an
// uppercase or shortened token is refused.
bool isToken(std::string_view text) {
  return text.size() == 2 * kTokenBytes &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

IncomingNames IncomingNames::fresh() {
  unsigned char bytes[kTokenBytes];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    // A signal interrupting the call only retries the same read. A result of zero bytes is raised
    // as EIO instead of looping forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw PosixError(n < 0 ? errno : EIO, "no random bytes for the incoming names");
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char byte : bytes) {
    token.push_back(kDigits[byte >> 4]);
    token.push_back(kDigits[byte & 0x0f]);
  }
  return IncomingNames(std::move(token));
}

std::optional<IncomingNames> IncomingNames::fromMountOptions(
    const std::vector<std::string>& options) {
  for (const std::string& option : options) {
    const std::string_view text(option);
    if (!text.starts_with(kOptionKey)) continue;
    const std::string_view token = text.substr(kOptionKey.size());
    // An option with a malformed token is skipped, and a later well-formed one can still match.
    if (isToken(token)) return IncomingNames(std::string(token));
  }
  return std::nullopt;
}

std::string IncomingNames::mountOption() const { return std::string(kOptionKey) + token_; }

bool IncomingNames::owns(std::string_view name) const {
  if (!isIncoming(name)) return false;
  const std::string_view rest = name.substr(kPrefix.size());
  // With token T, ".tw-incoming-T-7" is owned. ".tw-incoming-T-" is not, because nothing follows
  // the dash, and neither is a name carrying another mount's token.
  return rest.size() > token_.size() + 1 && rest.starts_with(token_) && rest[token_.size()] == '-';
}

std::string IncomingNames::name(std::uint64_t serial) const {
  std::string text(kPrefix);
  text.append(token_).append("-").append(std::to_string(serial));
  return text;
}

}  // namespace varnel
