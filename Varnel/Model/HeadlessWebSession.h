#pragma once

#include <memory>
#include <string>
#include <thread>

#include "Shared/Base/Mutex.h"
#include "Shared/Client/HttpSession.h"
#include "Varnel/Model/WebAuthenticationSession.h"

namespace varnel {

// A session without a browser, for tests and the demo: it requests the
// authorization URL once, without following redirects, and delivers the
// Location of the answer as the callback when it is a URL of the callback
// scheme. Any other answer ends the session with
// StorageClientError::unauthorized(); a transport failure with its
// TransportError. The request runs on a thread of its own; cancel() stops
// and joins it.
class HeadlessWebSession final : public WebAuthenticationSession {
 public:
  explicit HeadlessWebSession(std::shared_ptr<HttpSession> http);
  ~HeadlessWebSession() override;

  bool start(const std::string& url, const std::string& callbackScheme, Handler handler) override;
  void cancel() override;

 private:
  const std::shared_ptr<HttpSession> http_;
  Mutex mu_;
  std::jthread worker_ GUARDED_BY(mu_);
};

}  // namespace varnel
