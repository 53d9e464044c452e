#pragma once

#include <cstdint>
#include <string>

#include "Shared/Base/Error.h"

namespace varnel {

// An update cycle's failure. The codes are the framework's own; callers tell
// "no update" and "cancelled by the user" apart by them and only log the rest.
class UpdateError : public Error {
 public:
  static constexpr const char* kDomain = "VarnelUpdateErrorDomain";

  enum Code : std::int64_t {
    noUpdate = 1001,
    feedFailed = 2001,
    downloadFailed = 2002,
    validationFailed = 3001,
    extractionFailed = 3002,
    installationFailed = 4005,
    installationCanceled = 4007,
  };

  UpdateError(Code code, std::string detail) : code_(code), detail_(std::move(detail)) {}

  Code code() const { return code_; }
  std::string errorDomain() const override { return kDomain; }
  std::int64_t errorCode() const override { return code_; }
  std::string description() const override { return detail_; }

 private:
  Code code_;
  std::string detail_;
};

}  // namespace varnel
