#pragma once

#include "Varnel/Model/WebAuthenticationSession.h"

namespace varnel {

// The user's own browser, opened with xdg-open. The redirect to the
// callback scheme comes back through the desktop entry that registers the
// scheme: a second launch of the application hands the URL to the running
// one, which passes it to OAuthController::handleCallback(); this session
// therefore never calls its handler itself. Closing a browser tab cannot be
// seen from here: the sign-in waits until a callback comes, another sign-in
// starts, the person cancels it or the controller's deadline passes.
class BrowserWebSession final : public WebAuthenticationSession {
 public:
  bool start(const std::string& url, const std::string& callbackScheme, Handler handler) override;
  void cancel() override {}
};

}  // namespace varnel
