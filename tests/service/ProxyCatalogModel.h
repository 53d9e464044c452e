#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "Shared/Base/Mutex.h"

namespace varnel::service {

// The video proxies the stand-in makes of content versions. Each version a
// test scripts answers "queued" for its first `queuedPolls` answers, then
// "processing" for `processingPolls` more, then "ready" (or "failed")
// for good; a version without a script is left out of every answer, as the
// service does for one it makes no proxy of. Thread-safe.
class ProxyCatalogModel {
 public:
  enum class Outcome { ready, failed };
  struct Script {
    int queuedPolls = 0;
    int processingPolls = 0;
    Outcome outcome = Outcome::ready;
    std::string failureCode = "unsupported_codec";
    // The proxy's content: its bytes are the content version of this
    // identifier (put with ServiceModel::putContentVersion).
    std::string manifestId;
    std::int64_t byteSize = 0;
  };
  // One answer entry, already advanced by the poll that asked.
  struct Answer {
    std::string status;
    std::optional<std::string> failureCode;
    std::optional<std::string> manifestId;
    std::optional<std::int64_t> byteSize;
  };

  // Sets (or replaces, starting its polls again) the script of a version.
  void script(const std::string& versionId, Script script);
  // Takes one answer for the version, counting the poll; none without a
  // script.
  std::optional<Answer> poll(const std::string& versionId);
  // How many answers covered the version.
  int polls(const std::string& versionId) const;

  // How long the signed URLs of proxies stay valid (default 120 s).
  void setURLLifetime(std::chrono::seconds lifetime);
  std::chrono::seconds urlLifetime() const;

 private:
  struct Scripted {
    Script script;
    int polls = 0;
  };
  mutable Mutex mu_;
  std::map<std::string, Scripted> versions_ GUARDED_BY(mu_);
  std::chrono::seconds urlLifetime_ GUARDED_BY(mu_){120};
};

}  // namespace varnel::service
