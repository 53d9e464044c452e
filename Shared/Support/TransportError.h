#pragma once

#include <string>

#include "Shared/Base/Error.h"

namespace varnel {

// A failure of a URL transfer, with the URL-loading codes the rest of the
// system classifies by. The HTTP layer maps its library's failures onto these.
class TransportError : public Error {
 public:
  enum Code : int {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    notConnectedToInternet = -1009,
    badServerResponse = -1011,
    secureConnectionFailed = -1200,
    serverCertificateUntrusted = -1202,
  };

  TransportError(Code code, std::string detail) : code_(code), detail_(std::move(detail)) {}

  Code transportCode() const { return code_; }
  std::string errorDomain() const override { return "NSURLErrorDomain"; }
  std::int64_t errorCode() const override { return code_; }
  std::string description() const override { return detail_; }

 private:
  Code code_;
  std::string detail_;
};

}  // namespace varnel
