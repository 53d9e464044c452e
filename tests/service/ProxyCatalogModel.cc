/*
 * Keeps each scripted version's poll count beside its script under one mutex, so poll() reads the
 * count, advances it and picks the answer in one step; concurrent polls of one version each see a
 * different count.
 */
#include "tests/service/ProxyCatalogModel.h"

#include <utility>

namespace varnel::service {

void ProxyCatalogModel::script(const std::string& versionId, Script script) {
  MutexLock lock(mu_);
  // Assigning a fresh Scripted resets the count to zero, so a replaced script starts again from
  // its first queued answer.
  versions_[versionId] = Scripted{std::move(script), 0};
}

std::optional<ProxyCatalogModel::Answer> ProxyCatalogModel::poll(const std::string& versionId) {
  MutexLock lock(mu_);
  auto found = versions_.find(versionId);
  if (found == versions_.end()) return std::nullopt;
  const Script& script = found->second.script;
  // The count before this poll picks the stage: with queuedPolls 2 and processingPolls 1, polls 0
  // and 1 answer queued, poll 2 processing, and poll 3 on give the final outcome.
  const int seen = found->second.polls++;
  Answer answer;
  if (seen < script.queuedPolls) {
    answer.status = "queued";
  } else if (seen < script.queuedPolls + script.processingPolls) {
    answer.status = "processing";
  } else if (script.outcome == Outcome::failed) {
    answer.status = "failed";
    answer.failureCode = script.failureCode;
  } else {
    answer.status = "ready";
    answer.manifestId = script.manifestId;
    answer.byteSize = script.byteSize;
  }
  return answer;
}

int ProxyCatalogModel::polls(const std::string& versionId) const {
  MutexLock lock(mu_);
  auto found = versions_.find(versionId);
  return found == versions_.end() ? 0 : found->second.polls;
}

void ProxyCatalogModel::setURLLifetime(std::chrono::seconds lifetime) {
  MutexLock lock(mu_);
  urlLifetime_ = lifetime;
}

std::chrono::seconds ProxyCatalogModel::urlLifetime() const {
  MutexLock lock(mu_);
  return urlLifetime_;
}

}  // namespace varnel::service
