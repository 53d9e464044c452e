// The browser sign-in against the stand-in's authorize and token endpoints,
// with the headless web session; then the extension's client, in another
// process, signs its requests with what the sign-in stored.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "Shared/Base/FileUtil.h"
#include "Shared/Base/Logger.h"
#include "Shared/Client/APIClient.h"
#include "Shared/Client/MakeAPIClient.h"
#include "Shared/Client/PathEncoding.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Support/CancellationError.h"
#include "Shared/Support/Configuration.h"
#include "Varnel/Model/BrowserWebSession.h"
#include "Varnel/Model/HeadlessWebSession.h"
#include "Varnel/Model/OAuthController.h"
#include "Varnel/Model/SignInDeadlineError.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"
#include "tests/Varnel/Model/ChildTestRun.h"
#include "tests/service/LocalService.h"

namespace varnel {
namespace {

// Gives "" for an unset variable, so the result can be turned into a std::string or passed on
// without a null check.
const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A session that hands the controller the callbacks it is given (built from
// the authorize URL's own state unless `forge` says otherwise), then, when
// `then` is set, runs that real session. Keeps the interface's rules: the
// handler may run before start() returns; nothing runs after cancel().
class ScriptedSession final : public WebAuthenticationSession {
 public:
  using Script = std::function<std::vector<std::string>(const std::string& state)>;
  // `delivered` is not owned and is set once in each start(), so a session given a promise must be
  // started at most once.
  ScriptedSession(Script script, std::unique_ptr<WebAuthenticationSession> then,
                  std::promise<void>* delivered)
      : script_(std::move(script)), then_(std::move(then)), delivered_(delivered) {}

  // The state is read from the authorize URL so that a script can build callbacks that carry it or
  // leave it out. Scripted callbacks reach the handler before start() returns; then the real
  // session gets the same handler, so its redirect arrives after them. The promise is set last, so
  // a waiting test knows that both have been handed over.
  bool start(const std::string& url, const std::string& scheme, Handler handler) override {
    std::string state;
    for (const auto& [key, value] : OAuthController::queryItems(url)) {
      // If state appears more than once, the last one with a value wins; with no state the script
      // gets "".
      if (key == "state" && value) state = *value;
    }
    for (const std::string& callback : script_(state)) handler.callback(callback);
    // Without a real session it claims to have started, though no further callback will come.
    bool started = then_ ? then_->start(url, scheme, handler) : true;
    if (delivered_) delivered_->set_value();
    return started;
  }
  void cancel() override {
    if (then_) then_->cancel();
  }

 private:
  Script script_;
  std::unique_ptr<WebAuthenticationSession> then_;
  std::promise<void>* delivered_;
};

// The child process: the extension's own client factory on the container
// the parent signed in to.
TEST(SignInChild, ExtensionClientUsesTheStoredTokens) {
  // The test is also found in a normal run; it does work only when the parent passes
  // VARNEL_CHILD_RESULT.
  if (std::string(env("VARNEL_CHILD_RESULT")).empty()) GTEST_SKIP() << "parent-only helper";
  // No argument is given: the child's settings are the environment the parent set, the bundle
  // information file and the data folder.
  std::unique_ptr<APIClient> client = makeAPIClient();
  Json reply = Json::parse(client->send("/api/echo", "GET"));
  // The echo endpoint sends back the request's headers; the child writes out the Authorization
  // value it sent for the parent to compare.
  std::ofstream(env("VARNEL_CHILD_RESULT")) << reply["headers"]["Authorization"].get<std::string>();
}

class OAuthSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // signIn runs on other threads in several tests, so the captured lines are guarded by logMu_.
    Logger::setSinkForTesting([this](LogLevel, const std::string& line) {
      MutexLock lock(logMu_);
      logLines_.push_back(line);
    });
    service_.start();
    // The container is named by the app group under the temp folder, the same place a child with
    // XDG_DATA_HOME set to that folder resolves.
    container_ = dir_.path() / appGroupIdentifier();
    file_ = std::make_shared<TarnWorksCredentialFile>(container_ / "auth.json",
                                                      std::optional<LegacyKeychainStore>());
    SessionConfiguration configuration;
    configuration.extraCAFile = service_.caFile();
    http_ = std::make_shared<HttpSession>(configuration);
  }
  void TearDown() override {
    // The controller goes first, while the service it talks to still runs; the sink that captures
    // `this` is removed last, before the fixture's members are gone.
    controller_.reset();
    service_.stop();
    Logger::setSinkForTesting(nullptr);
  }

  std::unique_ptr<WebAuthenticationSession> headless() {
    return std::make_unique<HeadlessWebSession>(http_);
  }
  // The controller with a session factory; the headless one by default.
  OAuthController& controller(OAuthController::SessionFactory sessions = {}) {
    // The default factory makes a new headless session each time one is asked for.
    if (!sessions) sessions = [this] { return headless(); };
    // Assigning destroys any controller made before.
    controller_ =
        std::make_unique<OAuthController>(service_.baseURL(), file_, std::move(sessions), http_);
    return *controller_;
  }

  // Returns the error of type E from signIn. A success or any other exception records a test
  // failure and gives no value.
  template <typename E = StorageClientError>
  std::optional<E> failure() {
    try {
      controller_->signIn();
    } catch (const E& e) {
      return e;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected error: " << e.what();
      return std::nullopt;
    }
    ADD_FAILURE() << "signed in";
    return std::nullopt;
  }

  std::size_t logged(const std::string& text) {
    MutexLock lock(logMu_);
    std::size_t n = 0;
    // Counts lines that contain the text, not how many times it appears.
    for (const std::string& line : logLines_) n += line.find(text) != std::string::npos;
    return n;
  }

  service::RecordedRequest lastRequest(const std::string& prefix) {
    service::RecordedRequest last;
    for (const auto& r : service_.requests()) {
      // rfind at position 0 is a prefix test; the last request that matches is kept, and a default
      // one is returned when none does.
      if (r.target.rfind(prefix, 0) == 0) last = r;
    }
    return last;
  }

  testing_support::TempDir dir_;
  service::LocalService service_;
  std::filesystem::path container_;
  std::shared_ptr<TarnWorksCredentialFile> file_;
  std::shared_ptr<HttpSession> http_;
  std::unique_ptr<OAuthController> controller_;
  Mutex logMu_;
  std::vector<std::string> logLines_ GUARDED_BY(logMu_);
};

TEST(OAuthPieces, ChallengeTokensAndAuthorizeURL) {
  // RFC 7636, appendix B.
  EXPECT_EQ(OAuthController::codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Token lengths match unpadded base64url: 64 bytes are 21 groups of three, 84 characters, plus
  // one byte giving 2, so 86. 32 bytes are 10 groups, 40 characters, plus two bytes giving 3, so
  // 43.
  std::string verifier = OAuthController::randomURLSafeToken(64);
  std::string state = OAuthController::randomURLSafeToken(32);
  EXPECT_EQ(verifier.size(), 86u);
  EXPECT_EQ(state.size(), 43u);
  EXPECT_NE(state, OAuthController::randomURLSafeToken(32));
  EXPECT_EQ(verifier.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  // The trailing slash of the base is not doubled. The redirect URI is put in as it is, while the
  // spaces in scope become %20, and the parameters come in a fixed order.
  EXPECT_EQ(OAuthController::authorizationURL("https://h.test/", "tarn-works://oauth/callback",
                                              "CH", "ST"),
            "https://h.test/api/auth/oauth2/authorize?client_id=tarn-works-desktop"
            "&redirect_uri=tarn-works://oauth/callback&response_type=code"
            "&scope=openid%20profile%20email%20offline_access&code_challenge=CH"
            "&code_challenge_method=S256&state=ST");

  // Repeated keys are kept in order, "flag" with no "=" has no value, "empty=" has the empty
  // value, %41%20 decodes to "A ", and the fragment is dropped. A URL with no "?" gives no items.
  OAuthController::QueryItems items =
      OAuthController::queryItems("x://cb?a=1&flag&empty=&a=2&enc=%41%20b#frag");
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0], (std::pair<std::string, std::optional<std::string>>{"a", "1"}));
  EXPECT_EQ(items[1].second, std::nullopt);
  EXPECT_EQ(items[2].second, "");
  EXPECT_EQ(items[4].second, "A b");
  EXPECT_TRUE(OAuthController::queryItems("x://cb").empty());
}

TEST_F(OAuthSignInTest, HeadlessSignInStoresTokensTheExtensionCanUse) {
  controller().signIn();
  std::optional<OAuthCredentials> stored = file_->load();
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->refreshToken);
  EXPECT_TRUE(service_.model().isAccessTokenValid(stored->accessToken));
  EXPECT_GT(stored->expiresAt, Date::now().adding(3000));
  // After a finished sign-in the controller holds no session.
  EXPECT_FALSE(controller_->hasSession());
  EXPECT_EQ(logged("oauth_sign_in_succeeded"), 1u);

  service::RecordedRequest authorize = lastRequest("/api/auth/oauth2/authorize?");
  std::vector<std::string> names;
  for (const auto& [key, value] : OAuthController::queryItems(authorize.target)) {
    names.push_back(key);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope",
                                             "code_challenge", "code_challenge_method", "state"}));
  service::RecordedRequest token = lastRequest("/api/auth/oauth2/token");
  // Five '&' means six form fields, and the client sends no Authorization header to the token
  // endpoint.
  EXPECT_EQ(std::count(token.body.begin(), token.body.end(), '&'), 5);
  EXPECT_EQ(token.headers.find("Authorization"), token.headers.end());
  // No log line carries the code or a token.
  EXPECT_EQ(logged(stored->accessToken), 0u);

  // The extension's client, in a process of its own, reads the same file.
  Json info = Json::parse(*readWholeFile(BundleInfo::mainFilePath()));
  info["TWServiceBaseURL"] = service_.baseURL();
  info["TWExtraCAFile"] = service_.caFile().string();
  const std::filesystem::path infoFile = dir_.path() / "Info.json";
  const std::filesystem::path result = dir_.path() / "child-result";
  std::ofstream(infoFile) << info.dump();
  // The child runs only SignInChild.*; XDG_DATA_HOME points it at dir_, under which container_
  // lies.
  const int status = testing_support::runThisTestAsChild(
      "SignInChild.*",
      {"VARNEL_BUNDLE_INFO=" + infoFile.string(), "VARNEL_CHILD_RESULT=" + result.string(),
       "XDG_DATA_HOME=" + dir_.path().string()});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readWholeFile(result), "Bearer " + stored->accessToken);
  // The single token request is the sign-in's own: the child used the stored access token as it
  // was.
  EXPECT_EQ(service_.requestCount("/api/auth/oauth2/token"), 1u);  // no refresh was needed
}

// The stand-in keeps the rules a real server keeps: a code is bound to its
// redirect URI and challenge, and redeemed at most once, a failed attempt
// included.
TEST_F(OAuthSignInTest, StandInCodesAreSingleUseAndBoundToTheChallenge) {
  const std::string verifier = OAuthController::randomURLSafeToken(64);
  const std::string redirect = "tarn-works://oauth/callback";
  // Asks the authorize endpoint directly; the session returns the 302 without following it, and
  // the code is read from Location, or "" if there is none.
  auto newCode = [&] {
    HttpRequest request;
    request.url = OAuthController::authorizationURL(service_.baseURL(), redirect,
                                                    OAuthController::codeChallenge(verifier), "s");
    HttpResponse response = http_->perform(request);
    EXPECT_EQ(response.status, 302);
    for (const auto& [key, value] : OAuthController::queryItems(*response.header("Location"))) {
      if (key == "code" && value) return *value;
    }
    return std::string();
  };
  auto exchange = [&](const std::string& code, const std::string& codeVerifier,
                      const std::string& redirectURI) {
    HttpRequest request;
    request.url = service_.baseURL() + "/api/auth/oauth2/token";
    request.method = "POST";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // The form body is built by hand so that the verifier and redirect URI can be varied one at a
    // time.
    request.body = "grant_type=authorization_code&client_id=tarn-works-desktop&redirect_uri=" +
                   percentEncode(redirectURI) + "&code=" + code + "&code_verifier=" + codeVerifier +
                   "&resource=" + percentEncode(service_.baseURL());
    return http_->perform(request).status;
  };
  std::string code = newCode();
  EXPECT_EQ(exchange(code, verifier, redirect), 200);
  EXPECT_EQ(exchange(code, verifier, redirect), 400);  // used
  code = newCode();
  // A wrong verifier is refused, and the code is then gone for the right one too.
  EXPECT_EQ(exchange(code, OAuthController::randomURLSafeToken(64), redirect), 400);
  EXPECT_EQ(exchange(code, verifier, redirect), 400);  // the failed attempt used it up
  // A fresh code with the right verifier but another redirect URI is also refused.
  EXPECT_EQ(exchange(newCode(), verifier, "tarn-works://other"), 400);

  HttpRequest plain;
  plain.url = OAuthController::authorizationURL(service_.baseURL(), redirect, "too-short", "s");
  std::optional<std::string> location = http_->perform(plain).header("Location");
  ASSERT_TRUE(location);
  EXPECT_NE(location->find("error=invalid_request"), std::string::npos);
}

TEST_F(OAuthSignInTest, RefusedAuthorizations) {
  controller();
  service_.model().denyNextAuthorization();
  // With no description the error code is shown with '_' as a space; a description is shown as
  // given, underscores kept.
  EXPECT_EQ(failure()->message(), "access denied");
  service_.model().denyNextAuthorization("You said no_thanks");
  EXPECT_EQ(failure()->message(), "You said no_thanks");
  EXPECT_FALSE(std::filesystem::exists(container_ / "auth.json"));
  EXPECT_FALSE(controller_->hasSession());

  // A client that the server does not know gets no redirect at all.
  service_.model().setExpectedRedirectURI("other://oauth/callback");
  EXPECT_EQ(failure()->kind(), StorageClientError::Kind::unauthorized);
  EXPECT_EQ(service_.model().authorizationCodesIssued(), 0u);
}

TEST_F(OAuthSignInTest, BadCallbacks) {
  struct Case {
    const char* what;
    std::string query;  // after the right state
    std::string message;
  };
  // Each case gets a new controller whose session delivers one callback with the right state and
  // no real session after it. An error wins over a code, and a missing, valueless or empty code
  // all give the same message.
  const Case cases[] = {
      {"error without description", "&error=access_denied", "access denied"},
      {"error with description", "&error=server_error&error_description=Down_for%20now",
       "Down_for now"},
      {"error before code", "&error=x_y&code=abc", "x y"},
      {"no code", "", "The authorization server did not return a sign-in code."},
      {"code without a value", "&code", "The authorization server did not return a sign-in code."},
      {"empty code", "&code=", "The authorization server did not return a sign-in code."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    controller([&] {
      return std::make_unique<ScriptedSession>(
          [&](const std::string& state) {
            return std::vector<std::string>{"tarn-works://oauth/callback?state=" + state + c.query};
          },
          nullptr, nullptr);
    });
    std::optional<StorageClientError> error = failure();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), StorageClientError::Kind::authentication);
    EXPECT_EQ(error->message(), c.message);
    EXPECT_FALSE(controller_->hasSession());
  }
  // No case got as far as the token endpoint.
  EXPECT_EQ(service_.requestCount("/api/auth/oauth2/token"), 0u);
  EXPECT_FALSE(std::filesystem::exists(container_ / "auth.json"));
}

// Any local program can open a tarn-works:// URL. Callbacks that do not
// carry this sign-in's state neither end it nor reach the user.
TEST_F(OAuthSignInTest, ForgedCallbacksAreIgnored) {
  // Wrong state, no state, empty state, no query at all, and another scheme.
  const std::vector<std::string> forged = {
      "tarn-works://oauth/callback?state=forged&code=evil",
      "tarn-works://oauth/callback?error=access_denied&error_description=Phish%20text",
      "tarn-works://oauth/callback?error=access_denied&state=",
      "tarn-works://oauth/callback",
      "other-scheme://oauth/callback?code=evil",
  };
  // Alone, they leave the sign-in waiting until it is cancelled.
  std::promise<void> delivered;
  controller([&] {
    return std::make_unique<ScriptedSession>([&](const std::string&) { return forged; }, nullptr,
                                             &delivered);
  });
  // Without a real session signIn waits, so it runs on its own thread; the promise says when the
  // forged callbacks have been delivered.
  auto waiting = std::async(std::launch::async, [&] { controller_->signIn(); });
  delivered.get_future().wait();
  EXPECT_TRUE(controller_->hasSession());
  // A forged callback given to the controller directly is ignored too, and only cancelling ends
  // the wait.
  controller_->handleCallback("tarn-works://oauth/callback?state=forged&code=evil2");
  controller_->cancelSignIn();
  EXPECT_THROW(waiting.get(), CancellationError);
  // The description of an ignored callback is never logged.
  EXPECT_EQ(logged("Phish"), 0u);

  // Before the real redirect, they change nothing.
  controller([&] {
    return std::make_unique<ScriptedSession>([&](const std::string&) { return forged; }, headless(),
                                             nullptr);
  });
  controller_->signIn();
  ASSERT_TRUE(file_->load());
  EXPECT_TRUE(service_.model().isAccessTokenValid(file_->load()->accessToken));
  EXPECT_EQ(service_.requestCount("/api/auth/oauth2/token"), 1u);
  // At least four of the five forged callbacks are logged as ignored.
  EXPECT_GE(logged("oauth_callback_ignored"), forged.size() - 1);
}

TEST_F(OAuthSignInTest, ASecondSignInAnswersTheFirst) {
  std::promise<void> firstStarted;
  int made = 0;
  // The first session delivers nothing and keeps the first sign-in waiting; the second is headless
  // and finishes.
  controller([&]() -> std::unique_ptr<WebAuthenticationSession> {
    if (made++ == 0) {
      return std::make_unique<ScriptedSession>(
          [](const std::string&) { return std::vector<std::string>{}; }, nullptr, &firstStarted);
    }
    return headless();
  });
  auto first = std::async(std::launch::async, [&] { controller_->signIn(); });
  firstStarted.get_future().wait();
  // A new sign-in cancels the one still waiting and completes on its own.
  controller_->signIn();
  EXPECT_THROW(first.get(), CancellationError);
  EXPECT_TRUE(file_->load());
}

// A browser closed without finishing sends nothing: at the deadline the
// sign-in ends, and says so, its session cancelled, nothing stored, and a
// callback that comes later finds no sign-in.
TEST_F(OAuthSignInTest, ASignInWithoutCallbackEndsAtTheDeadline) {
  EXPECT_EQ(OAuthController::kCallbackDeadline, std::chrono::minutes(10));
  EXPECT_EQ(SignInDeadlineError(OAuthController::kCallbackDeadline).description(),
            "The browser did not come back within 10 minutes.");
  std::atomic<int> cancelled{0};
  class Silent final : public WebAuthenticationSession {
   public:
    explicit Silent(std::atomic<int>& cancelled) : cancelled_(cancelled) {}
    bool start(const std::string&, const std::string&, Handler) override { return true; }
    void cancel() override { ++cancelled_; }

   private:
    std::atomic<int>& cancelled_;
  };
  const auto deadline = std::chrono::milliseconds(300);
  // A deadline of 300 ms in place of the default keeps the test short.
  controller_ = std::make_unique<OAuthController>(
      service_.baseURL(), file_, [&] { return std::make_unique<Silent>(cancelled); }, http_,
      std::nullopt, deadline);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(controller_->signIn(), SignInDeadlineError);
  EXPECT_GE(std::chrono::steady_clock::now() - started, deadline) << "ended before its deadline";
  EXPECT_FALSE(controller_->hasSession());
  // At the deadline the session is cancelled exactly once.
  EXPECT_EQ(cancelled.load(), 1);
  EXPECT_EQ(logged("oauth_sign_in_timed_out"), 1u);
  // A callback after the deadline finds no sign-in and causes no token request.
  controller_->handleCallback("tarn-works://oauth/callback?state=late&code=late");
  EXPECT_EQ(service_.requestCount("/api/auth/oauth2/token"), 0u);
  EXPECT_FALSE(file_->load());
}

// Cancel can come between the model's announcing a sign-in and the worker's
// reaching its wait: that sign-in still ends, at once and without a
// browser, and the next one is not touched by it.
TEST_F(OAuthSignInTest, ACancelBeforeTheSignInWaitsStillEndsIt) {
  std::atomic<int> started{0};
  class Counting final : public WebAuthenticationSession {
   public:
    explicit Counting(std::atomic<int>& started) : started_(started) {}
    bool start(const std::string&, const std::string&, Handler) override {
      ++started_;
      return true;
    }
    void cancel() override {}

   private:
    std::atomic<int>& started_;
  };
  controller_ = std::make_unique<OAuthController>(
      service_.baseURL(), file_, [&] { return std::make_unique<Counting>(started); }, http_,
      std::nullopt, std::chrono::milliseconds(300));
  // expectSignIn marks a sign-in as coming, so the cancel that follows is held for it and ends it
  // before a session is started.
  controller_->expectSignIn();
  controller_->cancelSignIn();
  EXPECT_THROW(controller_->signIn(), CancellationError);
  EXPECT_EQ(started.load(), 0) << "no browser opens for a cancelled sign-in";

  // Not expected, a cancel has nothing to end later: the next sign-in runs
  // to its own deadline.
  controller_->cancelSignIn();
  EXPECT_THROW(controller_->signIn(), SignInDeadlineError);
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(logged("oauth_sign_in_timed_out"), 1u);
}

TEST_F(OAuthSignInTest, BadTokenAnswers) {
  file_->save(OAuthCredentials{"old", "old-refresh", Date::now().adding(100)});
  // As read back: the file keeps the expiry in reference-date seconds, which
  // need not give the same last bit of the time that was saved.
  const auto previous = file_->load();
  // The answer for any 200 reply whose body is JSON of the wrong shape.
  const std::string invalid = "The authorization server returned an invalid token response.";
  struct Case {
    const char* what;
    int status;
    const char* body;
    std::string message;  // empty: another error than authentication
  };
  const Case cases[] = {
      {"400 with error only", 400, R"({"error":"invalid_grant"})", "invalid_grant"},
      {"400 with description", 400, R"({"error":"e","error_description":"Code used"})",
       "Code used"},
      {"400 with an error that is not text", 400, R"({"error":7})",
       "The authorization server returned HTTP 400."},
      {"502 not JSON", 502, "<html>bad gateway</html>",
       "The authorization server returned HTTP 502."},
      {"200 without access_token", 200, R"({"expires_in":3600,"refresh_token":"r"})", invalid},
      {"200 expires_in as text", 200, R"({"access_token":"a","expires_in":"3600"})", invalid},
      {"200 not an object", 200, R"(["a"])", invalid},
  };
  controller();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service_.model().queueTokenReply({c.status, c.body});
    std::optional<StorageClientError> error = failure();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), StorageClientError::Kind::authentication);
    EXPECT_EQ(error->message(), c.message);
    // No failed exchange replaces the stored credentials.
    EXPECT_EQ(file_->load(), previous);
  }
  // Three of the cases are 400s and one a 502; the 200 cases are not logged with a status.
  EXPECT_EQ(logged("oauth_token_exchange_failed status=400"), 3u);
  EXPECT_EQ(logged("oauth_token_exchange_failed status=502"), 1u);

  service_.model().queueTokenReply({200, "not json"});
  // A 200 body that is not JSON fails as a decoding error rather than an authentication error.
  EXPECT_TRUE(failure<DecodingError>());
  // Without a refresh token the file refuses the credentials.
  service_.model().queueTokenReply({200, R"({"access_token":"a","expires_in":60})"});
  EXPECT_EQ(failure()->kind(), StorageClientError::Kind::unauthorized);
  EXPECT_EQ(file_->load(), previous);
}

TEST_F(OAuthSignInTest, TokenLifetimesAreClamped) {
  struct Case {
    const char* expiresIn;
    double low;
    double high;
  };
  // Lifetimes are measured from just before signIn, so each window leaves room for the sign-in
  // itself. A fractional lifetime gives 0 to 60 seconds; a negative one no less than -1; 1e300 and
  // a 20-digit integer, too big for 64 bits, end within 60 seconds below kLongestTokenLifetime and
  // at most 1 above it.
  const Case cases[] = {
      {"1.5", 0, 60},
      {"-50", -1, 60},
      {"1e300", OAuthController::kLongestTokenLifetime - 60,
       OAuthController::kLongestTokenLifetime + 1},
      {"99999999999999999999", OAuthController::kLongestTokenLifetime - 60,
       OAuthController::kLongestTokenLifetime + 1},
  };
  controller();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiresIn);
    service_.model().queueTokenReply(
        {200, std::string(R"({"access_token":"a","refresh_token":"r","expires_in":)") +
                  c.expiresIn + "}"});
    const Date before = Date::now();
    controller_->signIn();
    double lifetime = file_->load()->expiresAt.secondsSince(before);
    EXPECT_GE(lifetime, c.low);
    EXPECT_LE(lifetime, c.high);
  }
}

// The system browser is opened with xdg-open; here a stand-in on the PATH
// records what it was asked to open.
TEST_F(OAuthSignInTest, BrowserSessionOpensTheAuthorizeURL) {
  const std::filesystem::path bin = dir_.path() / "bin";
  std::filesystem::create_directories(bin);
  const std::filesystem::path opened = dir_.path() / "opened";
  {
    std::ofstream script(bin / "xdg-open");
    // The script writes to a .tmp file and renames it, so the wait below never reads half a URL.
    script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << ".tmp' && mv '"
           << opened.string() << ".tmp' '" << opened.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string path = env("PATH");
  setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  controller([] { return std::make_unique<BrowserWebSession>(); });
  auto signingIn = std::async(std::launch::async, [&] { controller_->signIn(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(opened) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // PATH is restored once the file appears or the minute runs out.
  setenv("PATH", path.c_str(), 1);
  std::optional<std::string> url = readWholeFile(opened);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->rfind(service_.baseURL() + "/api/auth/oauth2/authorize?", 0), 0u);

  // The redirect comes back through the scheme hand-off: fetch it as the
  // browser would and hand it over.
  HttpRequest request;
  request.url = *url;
  // The authorize redirect's Location is the callback with this sign-in's code and state.
  std::optional<std::string> location = http_->perform(request).header("Location");
  ASSERT_TRUE(location);
  controller_->handleCallback(*location);
  // get() rethrows any error from the sign-in thread.
  signingIn.get();
  EXPECT_TRUE(file_->load());
}

}  // namespace
}  // namespace varnel
