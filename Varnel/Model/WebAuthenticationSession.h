#pragma once

// A browser session that presents the authorization page and hands back the
// redirect to the callback scheme. The sign-in owns one per attempt.
#include <exception>
#include <functional>
#include <string>

namespace varnel {

class WebAuthenticationSession {
 public:
  struct Handler {
    // A URL of the callback scheme reached the session. May come more than
    // once (any local program can open such a URL); the receiver decides
    // which one it believes.
    std::function<void(const std::string& callbackURL)> callback;
    // The session ended without a callback it could deliver (the user
    // closed the browser, the page failed).
    std::function<void(std::exception_ptr error)> failed;
  };

  virtual ~WebAuthenticationSession() = default;

  // Starts presenting `url`; false when the session could not start. The
  // handler may run on any thread, also before start() returns.
  virtual bool start(const std::string& url, const std::string& callbackScheme,
                     Handler handler) = 0;
  // Ends the session: no handler call begins after cancel() returns.
  virtual void cancel() = 0;
};

}  // namespace varnel
