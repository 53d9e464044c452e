/*
 * Runs an OAuth authorization-code sign-in with a PKCE S256 challenge. signIn makes a verifier, a
 * challenge and a state, starts a web authentication session on the authorize URL, and blocks on
 * changed_. It resumes when handleCallback, finish, cancelSignIn, a newer signIn or its deadline
 * marks the Pending record done. It then exchanges the code at the token endpoint and stores the
 * credentials. pending_, generation_, session_, expected_ and cancelled_ are shared under mu_.
 * Calling expectSignIn before signIn lets a cancel that arrives before the wait still end it.
 */
#include "Varnel/Model/OAuthController.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cmath>

#include "Shared/Base/Base64.h"
#include "Shared/Base/JsonFields.h"
#include "Shared/Client/PathEncoding.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Support/CancellationError.h"
#include "Shared/Support/Configuration.h"
#include "Varnel/Model/AppConfiguration.h"
#include "Varnel/Model/SignInDeadlineError.h"

namespace varnel {

// One sign-in waiting for its callback. Guarded by the controller's mutex.
struct OAuthController::Pending {
  // signIn compares this with the generation it captured. A newer sign-in replaces pending_, and
  // the older one sees the mismatch.
  std::uint64_t generation = 0;
  // handleCallback accepts a callback only when its "state" item equals this.
  std::string state;
  // Once set, handleCallback and finish leave the record unchanged, so the first outcome wins.
  bool done = false;
  std::optional<std::string> code;
  std::exception_ptr error;
};

namespace {

constexpr char kNoCode[] = "The authorization server did not return a sign-in code.";
constexpr char kInvalidTokenAnswer[] =
    "The authorization server returned an invalid token response.";

// Query values as a URL's query allows them: what the query may hold
// literally stays, everything else (space, "&", "=", "+", "#", "%") is
// percent-encoded, as the platform's query items are.
std::string encodeQueryItem(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Each other byte becomes "%" and two upper-case hex digits. For example, "a b&c" gives
  // "a%20b%26c", and byte 0xC3 gives "%C3" (0xC3 >> 4 is 12, giving 'C'; 0xC3 & 0x0f is 3).
  for (unsigned char c : value) {
    bool literal =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~!$'()*,;:@/?").find(static_cast<char>(c)) != std::string_view::npos;
    if (literal) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::string appendingPath(const std::string& base, std::string_view path) {
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + std::string(path);
}

// Returns the first item with the name, or nullptr. The pointed-to optional is empty when the item
// had no "=".
const std::optional<std::string>* firstItem(const OAuthController::QueryItems& items,
                                            std::string_view name) {
  for (const auto& [key, value] : items) {
    if (key == name) return &value;
  }
  return nullptr;
}

}  // namespace

OAuthController::OAuthController(std::string baseURL,
                                 std::shared_ptr<TarnWorksCredentialFile> credentials,
                                 SessionFactory sessions, std::shared_ptr<HttpSession> http,
                                 std::optional<std::string> callbackScheme,
                                 std::chrono::steady_clock::duration callbackDeadline)
    : baseURL_(std::move(baseURL)),
      credentials_(std::move(credentials)),
      sessions_(std::move(sessions)),
      http_(std::move(http)),
      callbackScheme_(callbackScheme.value_or(oauthScheme())),
      redirectURI_(callbackScheme ? *callbackScheme + "://oauth/callback" : oauthRedirectURI()),
      callbackDeadline_(callbackDeadline) {}

// Answers a sign-in still waiting and cancels its session, so no thread is left blocked on a
// destroyed controller.
OAuthController::~OAuthController() { cancelSignIn(); }

std::string OAuthController::base64url(std::string_view bytes) { return base64::encodeURL(bytes); }

std::string OAuthController::randomURLSafeToken(std::size_t byteCount) {
  std::string bytes(byteCount, '\0');
  // RAND_bytes returns 1 only on success. Any other result throws rather than using weak bytes.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(byteCount)) !=
      1) {
    throw PosixError(EIO, "no secure random bytes");
  }
  return base64url(bytes);
}

// The S256 challenge: SHA-256 of the verifier text, base64url-encoded. The verifier itself is sent
// only in the token exchange.
std::string OAuthController::codeChallenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string OAuthController::authorizationURL(const std::string& baseURL,
                                              const std::string& redirectURI,
                                              const std::string& challenge,
                                              const std::string& state) {
  std::string url = appendingPath(baseURL, "/api/auth/oauth2/authorize");
  // The items are appended after "?", so a base without a scheme, or one that already has a query,
  // fragment or space, is refused.
  if (url.find("://") == std::string::npos || url.find_first_of("?# ") != std::string::npos) {
    throw StorageClientError::invalidResponse();
  }
  const std::pair<const char*, std::string> items[] = {
      {"client_id", kClientId}, {"redirect_uri", redirectURI}, {"response_type", "code"},
      {"scope", kScope},        {"code_challenge", challenge}, {"code_challenge_method", "S256"},
      {"state", state}};
  char separator = '?';
  for (const auto& [name, value] : items) {
    url += separator;
    url += name;
    url += '=';
    url += encodeQueryItem(value);
    separator = '&';
  }
  return url;
}

OAuthController::QueryItems OAuthController::queryItems(std::string_view url) {
  QueryItems items;
  auto question = url.find('?');
  if (question == std::string_view::npos) return items;
  std::string_view query = url.substr(question + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  std::size_t start = 0;
  // The "<=" lets a trailing item without "&" be read. Empty items are dropped: "a&&b=1" gives
  // ("a", nothing) and ("b", "1"), while "c=" gives ("c", "").
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view item = query.substr(start, amp - start);
    if (!item.empty()) {
      std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        items.emplace_back(percentDecode(item), std::nullopt);
      } else {
        items.emplace_back(percentDecode(item.substr(0, eq)), percentDecode(item.substr(eq + 1)));
      }
    }
    start = amp + 1;
  }
  return items;
}

void OAuthController::signIn() {
  const std::string verifier = randomURLSafeToken(64);
  const std::string challenge = codeChallenge(verifier);
  const std::string state = randomURLSafeToken(32);
  const std::string url = authorizationURL(baseURL_, redirectURI_, challenge, state);

  std::shared_ptr<WebAuthenticationSession> replaced;
  std::uint64_t generation;
  {
    MutexLock lock(mu_);
    // A sign-in still waiting gets an answer instead of waiting forever.
    if (pending_ && !pending_->done) {
      pending_->done = true;
      pending_->error = std::make_exception_ptr(CancellationError());
    }
    // A cancelSignIn that came between expectSignIn and this point ends the sign-in here. Both
    // flags are cleared so the next sign-in starts fresh.
    const bool cancelledBeforeStart = expected_ && cancelled_;
    expected_ = false;
    cancelled_ = false;
    if (cancelledBeforeStart) throw CancellationError();
    generation = ++generation_;
    pending_ = std::make_unique<Pending>();
    pending_->generation = generation;
    pending_->state = state;
    // The previous session is cancelled after the lock is released, so its callbacks can take mu_
    // without deadlock.
    replaced = std::move(session_);
    changed_.notifyAll();
  }
  if (replaced) replaced->cancel();

  // Made outside the lock. A null session counts as not started.
  std::shared_ptr<WebAuthenticationSession> session = sessions_();
  {
    MutexLock lock(mu_);
    // Stored only if no newer sign-in began meanwhile. Otherwise the session is not kept, and
    // SessionRelease does not cancel it.
    if (generation_ == generation) session_ = session;
  }
  // Whatever way this sign-in ends, the session it started goes with it.
  struct SessionRelease {
    OAuthController& controller;
    const std::shared_ptr<WebAuthenticationSession>& session;
    // Cancels the session only if the controller still holds this one. If cancelSignIn or a newer
    // sign-in already took it, that caller handles it.
    ~SessionRelease() {
      std::shared_ptr<WebAuthenticationSession> mine;
      {
        MutexLock lock(controller.mu_);
        if (controller.session_ == session) mine = std::move(controller.session_);
      }
      if (mine) mine->cancel();
    }
  } release{*this, session};

  // The session may call back before start() returns, so no lock is held.
  bool started = session != nullptr &&
                 session->start(url, callbackScheme_,
                                {[this](const std::string& callback) { handleCallback(callback); },
                                 [this, generation](std::exception_ptr error) {
                                   // Errors carry the generation, so a late error from an old
                                   // session cannot end a newer sign-in. handleCallback relies on
                                   // the state check instead.
                                   finish(generation, std::nullopt, std::move(error));
                                 }});
  if (!started) {
    // A session that could not start ends the sign-in with an unauthorized error instead of
    // waiting out the deadline.
    finish(generation, std::nullopt, std::make_exception_ptr(StorageClientError::unauthorized()));
  }

  std::optional<std::string> code;
  {
    MutexLock lock(mu_);
    // The deadline is fixed before the loop, so wake-ups without an answer do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + callbackDeadline_;
    while (pending_ && pending_->generation == generation && !pending_->done) {
      if (std::chrono::steady_clock::now() >= deadline) {
        // The person asked for nothing: they are told why it ended.
        pending_->error = std::make_exception_ptr(SignInDeadlineError(callbackDeadline_));
        pending_->done = true;
        logger_.notice("oauth_sign_in_timed_out");
        break;
      }
      changed_.waitUntil(mu_, deadline);
    }
    if (!pending_ || pending_->generation != generation) {
      // A newer sign-in took over (and answered this one) while it waited.
      throw CancellationError();
    }
    std::exception_ptr error = pending_->error;
    code = pending_->code;
    // Clearing pending_ makes any later callback log "no_sign_in" and be ignored.
    pending_.reset();
    if (error) std::rethrow_exception(error);
  }

  // The token exchange runs without the lock.
  TokenAnswer answer = decodeTokenAnswerFrom(*code, verifier);
  // The expiry is the current time plus the (clamped) lifetime in seconds.
  OAuthCredentials credentials{answer.accessToken, answer.refreshToken,
                               Date::now().adding(answer.expiresIn)};
  // Replaces whatever credentials were stored before.
  credentials_->update([&](const std::optional<OAuthCredentials>&) { return credentials; });
  logger_.info("oauth_sign_in_succeeded");
}

void OAuthController::handleCallback(const std::string& callbackURL) {
  // A prefix test: URLs of other schemes are ignored without touching the pending sign-in.
  if (callbackURL.rfind(callbackScheme_ + ":", 0) != 0) return;
  const QueryItems items = queryItems(callbackURL);
  MutexLock lock(mu_);
  if (!pending_ || pending_->done) {
    logger_.notice("oauth_callback_ignored", {LogField::pub("reason", "no_sign_in")});
    return;
  }
  // Never log the URL: it may carry a code.
  const std::optional<std::string>* state = firstItem(items, "state");
  // A missing, valueless or different state leaves the sign-in waiting for a matching callback.
  if (!state || !*state || **state != pending_->state) {
    logger_.notice("oauth_callback_ignored", {LogField::pub("reason", "state_mismatch")});
    return;
  }
  const std::optional<std::string>* error = firstItem(items, "error");
  const std::optional<std::string>* code = firstItem(items, "code");
  // An "error" item wins over any code. Its description is preferred; otherwise underscores become
  // spaces, so "access_denied" reads "access denied".
  if (error && *error) {
    const std::optional<std::string>* description = firstItem(items, "error_description");
    std::string message;
    if (description && *description) {
      message = **description;
    } else {
      message = **error;
      for (char& c : message) {
        if (c == '_') c = ' ';
      }
    }
    pending_->error = std::make_exception_ptr(StorageClientError::authentication(message));
  } else if (!code || !*code || (*code)->empty()) {
    pending_->error = std::make_exception_ptr(StorageClientError::authentication(kNoCode));
  } else {
    pending_->code = **code;
  }
  pending_->done = true;
  changed_.notifyAll();
}

void OAuthController::finish(std::uint64_t generation, std::optional<std::string> code,
                             std::exception_ptr error) {
  MutexLock lock(mu_);
  // Only the first outcome for the current generation counts.
  if (!pending_ || pending_->generation != generation || pending_->done) return;
  pending_->code = std::move(code);
  pending_->error = std::move(error);
  pending_->done = true;
  changed_.notifyAll();
}

void OAuthController::expectSignIn() {
  MutexLock lock(mu_);
  // Marks a sign-in as about to start, so that cancelSignIn can record a cancel before pending_
  // exists.
  expected_ = true;
  cancelled_ = false;
}

void OAuthController::cancelSignIn() {
  std::shared_ptr<WebAuthenticationSession> session;
  {
    MutexLock lock(mu_);
    // A waiting sign-in is answered with CancellationError.
    if (pending_ && !pending_->done) {
      pending_->error = std::make_exception_ptr(CancellationError());
      pending_->done = true;
      changed_.notifyAll();
    } else if (expected_) {
      // The person pressed Cancel before the worker reached its wait.
      cancelled_ = true;
    }
    // The session is taken under the lock and cancelled outside it, as in signIn.
    session = std::move(session_);
  }
  if (session) session->cancel();
}

bool OAuthController::hasSession() const {
  MutexLock lock(mu_);
  return session_ != nullptr;
}

OAuthController::TokenAnswer OAuthController::decodeTokenAnswerFrom(const std::string& code,
                                                                    const std::string& verifier) {
  // The pairs as the platform's form encoding writes them: keys as they
  // are, values percent-encoded except letters, digits and "-._~".
  const std::pair<const char*, std::string> pairs[] = {
      {"grant_type", "authorization_code"}, {"client_id", kClientId},
      {"redirect_uri", redirectURI_},       {"code", code},
      {"code_verifier", verifier},          {"resource", baseURL_}};
  std::string body;
  // Gives "grant_type=authorization_code&client_id=…", with each value encoded by percentEncode.
  for (const auto& [key, value] : pairs) {
    if (!body.empty()) body += '&';
    body += key;
    body += '=';
    body += percentEncode(value);
  }
  HttpRequest request;
  request.url = appendingPath(baseURL_, "/api/auth/oauth2/token");
  request.method = "POST";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"User-Agent", userAgent()}};
  request.body = std::move(body);
  request.idleTimeout = std::chrono::seconds(15);
  // The body is capped at 1 MiB. A larger answer is reported as tooLarge and refused as invalid.
  request.maxBodyBytes = 1 << 20;
  HttpResponse response = http_->perform(request);
  if (response.status < 100 || response.tooLarge) throw StorageClientError::invalidResponse();
  return decodeTokenAnswer(response.status, response.body);
}

OAuthController::TokenAnswer OAuthController::decodeTokenAnswer(long status,
                                                                const std::string& body) const {
  if (status != 200) {
    // The non-throwing parse yields a discarded value on bad JSON. The message then falls back to
    // the HTTP status, for example "The authorization server returned HTTP 400.".
    Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    std::string message;
    if (j.is_object() && j.contains("error_description") && j["error_description"].is_string()) {
      message = j["error_description"].get<std::string>();
    } else if (j.is_object() && j.contains("error") && j["error"].is_string()) {
      message = j["error"].get<std::string>();
    } else {
      message = "The authorization server returned HTTP " + std::to_string(status) + ".";
    }
    logger_.error("oauth_token_exchange_failed",
                  {LogField::num("status", status), LogField::priv("error", message)});
    throw StorageClientError::authentication(message);
  }
  Json j = json_fields::parse(body);
  // access_token and a numeric expires_in are required. refresh_token is taken only when it is a
  // string.
  if (!j.is_object() || !j.contains("access_token") || !j["access_token"].is_string() ||
      !j.contains("expires_in") || !j["expires_in"].is_number()) {
    throw StorageClientError::authentication(kInvalidTokenAnswer);
  }
  TokenAnswer answer;
  answer.accessToken = j["access_token"].get<std::string>();
  if (j.contains("refresh_token") && j["refresh_token"].is_string()) {
    answer.refreshToken = j["refresh_token"].get<std::string>();
  }
  double seconds = j["expires_in"].get<double>();
  // A negative, huge or non-finite lifetime must not become a date beyond
  // what the credential file and the clients can hold.
  if (std::isnan(seconds) || seconds < 0) {
    seconds = 0;
  } else if (seconds > kLongestTokenLifetime) {
    seconds = kLongestTokenLifetime;
  }
  answer.expiresIn = seconds;
  return answer;
}

}  // namespace varnel
