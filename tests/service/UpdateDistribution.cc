/*
 * Keeps the published feed, files, one-shot replacement bytes and per-name download counts under
 * one mutex, which tests write and two open GET handlers read. A download is counted and may be
 * replaced only when the name has been published. A replacement is removed after its first use, so
 * later downloads get the published bytes again.
 */
#include "tests/service/UpdateDistribution.h"

namespace varnel::service {

void UpdateDistribution::publishFeed(std::string json) {
  MutexLock lock(mu_);
  feed_ = std::move(json);
}

void UpdateDistribution::publishFile(const std::string& name, std::string bytes) {
  MutexLock lock(mu_);
  files_[name] = std::move(bytes);
}

void UpdateDistribution::replaceNextDownload(const std::string& name, std::string bytes) {
  MutexLock lock(mu_);
  replacements_[name] = std::move(bytes);
}

// A name never downloaded counts 0.
int UpdateDistribution::downloads(const std::string& name) const {
  MutexLock lock(mu_);
  auto it = downloads_.find(name);
  return it == downloads_.end() ? 0 : it->second;
}

void UpdateDistribution::registerRoutes(Router& router) {
  router.add("GET", "/updates/feed.json", Router::Access::open,
             [this](const RouteRequest&, httplib::Response& response) {
               MutexLock lock(mu_);
               // Until publishFeed is called, the feed answers 404.
               if (!feed_) return replyError(response, 404, "No feed.");
               response.set_content(*feed_, "application/json");
             });
  router.add("GET", "/updates/files/{name}", Router::Access::open,
             [this](const RouteRequest& request, httplib::Response& response) {
               const std::string& name = request.params.at("name");
               MutexLock lock(mu_);
               auto file = files_.find(name);
               if (file == files_.end()) return replyError(response, 404, "No such file.");
               // The count rises before a replacement is chosen, so a replaced download still
               // counts. A replacement for an unpublished name is never served and stays queued.
               ++downloads_[name];
               auto replaced = replacements_.find(name);
               if (replaced != replacements_.end()) {
                 response.set_content(replaced->second, "application/octet-stream");
                 replacements_.erase(replaced);
                 return;
               }
               response.set_content(file->second, "application/octet-stream");
             });
}

}  // namespace varnel::service
