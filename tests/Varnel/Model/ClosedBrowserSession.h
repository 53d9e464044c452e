#pragma once

#include "Varnel/Model/WebAuthenticationSession.h"

namespace varnel::testing_support {

// A browser that was closed without finishing: it opens the page and never
// comes back, so the sign-in waits until it is cancelled or times out.
class ClosedBrowserSession final : public WebAuthenticationSession {
 public:
  bool start(const std::string&, const std::string&, Handler) override { return true; }
  void cancel() override {}
};

}  // namespace varnel::testing_support
