#pragma once

// The browser sign-in: the OAuth 2.0 authorization-code grant with PKCE
// (S256) in a web authentication session, the code exchanged at the token
// endpoint, and the tokens stored in the shared credential file, where both
// programs pick them up.
//
// Thread safety: signIn() blocks its caller (a worker thread, never the GUI
// thread) until the sign-in ends; handleCallback(), cancelSignIn() and
// hasSession() may be called from any thread meanwhile. The controller must
// outlive every signIn() call; destroying it cancels a sign-in's session.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Client/HttpSession.h"
#include "Shared/Credentials/TarnWorksCredentialFile.h"
#include "Varnel/Model/WebAuthenticationSession.h"

namespace varnel {

class OAuthController {
 public:
  using SessionFactory = std::function<std::unique_ptr<WebAuthenticationSession>()>;

  static constexpr char kClientId[] = "tarn-works-desktop";
  static constexpr char kScope[] = "openid profile email offline_access";
  // Token lifetimes outside [0, this] are taken as the nearest bound, so no
  // answer can push the expiry past what a date can hold.
  static constexpr double kLongestTokenLifetime = 10.0 * 365 * 24 * 3600;
  // How long a sign-in waits for the browser to come back. A browser closed
  // without finishing cannot be seen from here, and a sign-in that waits
  // holds the controls that need no operation running.
  static constexpr std::chrono::steady_clock::duration kCallbackDeadline = std::chrono::minutes(10);

  // `baseURL`: the service's API address. `http` carries the token request
  // (not the service client's session: no bearer token). `redirectURI` and
  // `callbackScheme` default to the configured OAuth scheme's.
  // `callbackDeadline`: how long signIn() waits for the callback before it
  // ends with SignInDeadlineError.
  OAuthController(std::string baseURL, std::shared_ptr<TarnWorksCredentialFile> credentials,
                  SessionFactory sessions, std::shared_ptr<HttpSession> http,
                  std::optional<std::string> callbackScheme = std::nullopt,
                  std::chrono::steady_clock::duration callbackDeadline = kCallbackDeadline);
  ~OAuthController();
  OAuthController(const OAuthController&) = delete;
  OAuthController& operator=(const OAuthController&) = delete;

  // Runs the whole flow and returns once the credentials are stored.
  // Throws: PosixError(EIO) without random bytes; StorageClientError
  // (invalidResponse, unauthorized, authentication with the server's or a
  // fixed message); the session's own error (CancellationError when the
  // sign-in was cancelled or replaced by a newer one); SignInDeadlineError
  // when no callback came by the deadline; the token request's
  // TransportError; DecodingError for a 200 answer that is not JSON; the
  // credential file's errors. Nothing is stored on any failure.
  void signIn();

  // A URL of the callback scheme, from the session or handed over by a
  // second launch of the application. A callback whose state is not the
  // sign-in's is ignored and the sign-in keeps waiting: any local program
  // can open such a URL.
  void handleCallback(const std::string& callbackURL);
  // A signIn() is about to start on another thread: a cancelSignIn() that
  // comes before it has set up its wait still ends it, at once.
  void expectSignIn();
  // Ends the sign-in under way, or the one expected, if any, with
  // CancellationError.
  void cancelSignIn();
  // Whether a web session is held (a sign-in waits for its callback).
  bool hasSession() const;

  // ---- The flow's pieces, public for tests ----

  // `byteCount` secure random bytes as base64url; PosixError(EIO) when the
  // random source fails.
  static std::string randomURLSafeToken(std::size_t byteCount);
  // Base64 with "-" for "+", "_" for "/" and no "=".
  static std::string base64url(std::string_view bytes);
  // base64url of the SHA-256 of the verifier's UTF-8 bytes.
  static std::string codeChallenge(std::string_view verifier);
  // The authorize URL with its seven query items in order.
  static std::string authorizationURL(const std::string& baseURL, const std::string& redirectURI,
                                      const std::string& challenge, const std::string& state);
  // The query items of a URL in order: (name, value or nothing for an item
  // written without "=").
  using QueryItems = std::vector<std::pair<std::string, std::optional<std::string>>>;
  static QueryItems queryItems(std::string_view url);
  // The token answer's credentials; throws as signIn() does for the answer.
  struct TokenAnswer {
    std::string accessToken;
    std::optional<std::string> refreshToken;
    double expiresIn = 0;  // clamped to [0, kLongestTokenLifetime]
  };
  TokenAnswer decodeTokenAnswer(long status, const std::string& body) const;

 private:
  struct Pending;

  void finish(std::uint64_t generation, std::optional<std::string> code, std::exception_ptr error);
  // Sends the token request for the code and decodes its answer.
  TokenAnswer decodeTokenAnswerFrom(const std::string& code, const std::string& verifier);

  const std::string baseURL_;
  const std::shared_ptr<TarnWorksCredentialFile> credentials_;
  const SessionFactory sessions_;
  const std::shared_ptr<HttpSession> http_;
  const std::string callbackScheme_;
  const std::string redirectURI_;
  const std::chrono::steady_clock::duration callbackDeadline_;
  Logger logger_{"auth"};

  mutable Mutex mu_;
  CondVar changed_;
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
  std::unique_ptr<Pending> pending_ GUARDED_BY(mu_);
  // Between expectSignIn() and the signIn() it announces; `cancelled_`
  // once a cancel came in that time.
  bool expected_ GUARDED_BY(mu_) = false;
  bool cancelled_ GUARDED_BY(mu_) = false;
  std::shared_ptr<WebAuthenticationSession> session_ GUARDED_BY(mu_);
};

}  // namespace varnel
