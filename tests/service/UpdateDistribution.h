#pragma once

#include <map>
#include <optional>
#include <string>

#include "Shared/Base/Mutex.h"
#include "tests/service/Router.h"

namespace varnel::service {

// Where the application's update feed and release archives are served from:
// "/updates/feed.json" and "/updates/files/{name}", open to anyone as a
// release site is. Nothing is served until a test publishes it.
class UpdateDistribution {
 public:
  void publishFeed(std::string json);
  void publishFile(const std::string& name, std::string bytes);
  // The next download of `name` sends these bytes instead (a corrupted or
  // swapped archive on the way).
  void replaceNextDownload(const std::string& name, std::string bytes);
  int downloads(const std::string& name) const;

  void registerRoutes(Router& router);

 private:
  mutable Mutex mu_;
  std::optional<std::string> feed_ GUARDED_BY(mu_);
  std::map<std::string, std::string> files_ GUARDED_BY(mu_);
  std::map<std::string, std::string> replacements_ GUARDED_BY(mu_);
  std::map<std::string, int> downloads_ GUARDED_BY(mu_);
};

}  // namespace varnel::service
