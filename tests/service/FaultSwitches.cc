#include "tests/service/FaultSwitches.h"

#include <algorithm>

namespace varnel::service {

void FaultSwitches::failNext(int count, int status, std::string body, std::string pathPrefix) {
  MutexLock lock(mu_);
  armed_.push_back({{Action::fail, status, std::move(body), {}, {}}, count, std::move(pathPrefix)});
}

void FaultSwitches::failNextContaining(int count, int status, std::string body,
                                       std::string fragment) {
  MutexLock lock(mu_);
  // The trailing true sets anywhere, so take() looks for the fragment in the whole target rather
  // than at its start.
  armed_.push_back(
      {{Action::fail, status, std::move(body), {}, {}}, count, std::move(fragment), true});
}

void FaultSwitches::dropNext(int count, std::string pathPrefix) {
  MutexLock lock(mu_);
  armed_.push_back({{Action::drop, 0, {}, {}, {}}, count, std::move(pathPrefix)});
}

void FaultSwitches::redirectNext(int count, std::string location, std::string pathPrefix) {
  MutexLock lock(mu_);
  armed_.push_back(
      {{Action::redirect, 302, {}, {}, std::move(location)}, count, std::move(pathPrefix)});
}

void FaultSwitches::stallNext(int count, std::chrono::milliseconds duration,
                              std::string pathPrefix) {
  MutexLock lock(mu_);
  armed_.push_back({{Action::stall, 0, {}, duration, {}}, count, std::move(pathPrefix)});
}

void FaultSwitches::stallNextContaining(int count, std::chrono::milliseconds duration,
                                        std::string fragment) {
  MutexLock lock(mu_);
  armed_.push_back({{Action::stall, 0, {}, duration, {}}, count, std::move(fragment), true});
}

void FaultSwitches::endlessNext(int count, std::string pathPrefix) {
  MutexLock lock(mu_);
  armed_.push_back({{Action::endless, 200, {}, {}, {}}, count, std::move(pathPrefix)});
}

void FaultSwitches::setChangeFeedCreeping(bool creeping, EndlessPageItems items) {
  MutexLock lock(mu_);
  changeFeedCreeping_ = creeping;
  // Both endless modes share this setting, so the last setter decides the items for either mode
  // that is on.
  endlessPageItems_ = items;
}

bool FaultSwitches::changeFeedCreeping() const {
  MutexLock lock(mu_);
  return changeFeedCreeping_;
}

void FaultSwitches::setSnapshotWithoutEnd(bool on, EndlessPageItems items) {
  MutexLock lock(mu_);
  snapshotWithoutEnd_ = on;
  endlessPageItems_ = items;
}

bool FaultSwitches::snapshotWithoutEnd() const {
  MutexLock lock(mu_);
  return snapshotWithoutEnd_;
}

EndlessPageItems FaultSwitches::endlessPageItems() const {
  MutexLock lock(mu_);
  return endlessPageItems_;
}

void FaultSwitches::misreportNodeSizeNext(int count) {
  MutexLock lock(mu_);
  nodeSizeMisreports_ = count;
}

bool FaultSwitches::takeNodeSizeMisreport() {
  MutexLock lock(mu_);
  if (nodeSizeMisreports_ <= 0) return false;
  --nodeSizeMisreports_;
  return true;
}

void FaultSwitches::setRandomFaults(int percent, std::chrono::milliseconds longestStall,
                                    unsigned seed, std::string pathPrefix,
                                    std::chrono::milliseconds shortestStall) {
  MutexLock lock(mu_);
  randomPercent_ = percent;
  shortestRandomStall_ = std::max(std::chrono::milliseconds(1), shortestStall);
  longestRandomStall_ = longestStall;
  randomPrefix_ = std::move(pathPrefix);
  // Reseeding makes the draws repeat for the same seed and order of requests; random conflicts
  // draw from this generator too.
  random_.seed(seed);
}

void FaultSwitches::setRandomConflicts(int percent, std::vector<std::string> suffixes) {
  MutexLock lock(mu_);
  conflictPercent_ = percent;
  conflictSuffixes_ = std::move(suffixes);
}

void FaultSwitches::setRangeMisbehaviour(RangeMisbehaviour misbehaviour) {
  MutexLock lock(mu_);
  misbehaviour_ = misbehaviour;
}

RangeMisbehaviour FaultSwitches::rangeMisbehaviour() const {
  MutexLock lock(mu_);
  return misbehaviour_;
}

void FaultSwitches::setTrickleGap(std::chrono::milliseconds gap) {
  MutexLock lock(mu_);
  trickleGap_ = gap;
}

std::chrono::milliseconds FaultSwitches::trickleGap() const {
  MutexLock lock(mu_);
  return trickleGap_;
}

void FaultSwitches::reset() {
  MutexLock lock(mu_);
  // Keeps stopping_, the generator, the random prefix, stall bounds and conflict suffixes; the
  // zero percentages alone switch both random paths off.
  armed_.clear();
  misbehaviour_ = RangeMisbehaviour::none;
  trickleGap_ = std::chrono::milliseconds(250);
  changeFeedCreeping_ = false;
  snapshotWithoutEnd_ = false;
  endlessPageItems_ = EndlessPageItems::none;
  nodeSizeMisreports_ = 0;
  randomPercent_ = 0;
  conflictPercent_ = 0;
}

int FaultSwitches::armedLeft() const {
  MutexLock lock(mu_);
  int left = 0;
  // Sums the counts left, so failNext(3) and dropNext(2) with one failure already met give 4.
  for (const Armed& armed : armed_) left += armed.remaining;
  return left;
}

FaultSwitches::Decision FaultSwitches::take(std::string_view target) {
  MutexLock lock(mu_);
  // Entries are tried in the order armed, so the earlier of two covering one target answers first.
  for (auto it = armed_.begin(); it != armed_.end(); ++it) {
    const bool matches = it->anywhere ? target.find(it->pathPrefix) != std::string_view::npos
                                      : target.substr(0, it->pathPrefix.size()) == it->pathPrefix;
    if (!matches) continue;
    Decision decision = it->decision;
    // The decision is copied before the erase and the return follows at once; an entry armed with
    // a count of zero or less still answers one request.
    if (--it->remaining <= 0) armed_.erase(it);
    return decision;
  }
  // Short-circuiting draws from the generator only when conflicts are on and a suffix matches; at
  // 30 percent, draws 1 to 30 give the 409.
  if (conflictPercent_ > 0 &&
      std::any_of(conflictSuffixes_.begin(), conflictSuffixes_.end(),
                  [&](const std::string& suffix) { return target.ends_with(suffix); }) &&
      std::uniform_int_distribution<int>(1, 100)(random_) <= conflictPercent_) {
    return {Action::fail, 409, R"({"error":{"message":"The remote item changed."}})", {}, {}};
  }
  if (randomPercent_ <= 0 || target.substr(0, randomPrefix_.size()) != randomPrefix_) return {};
  // One draw decides whether to fault, a second picks one of five outcomes with equal chance.
  if (std::uniform_int_distribution<int>(1, 100)(random_) > randomPercent_) return {};
  switch (std::uniform_int_distribution<int>(0, 4)(random_)) {
    case 0: return {Action::fail, 500, {}, {}, {}};
    case 1: return {Action::fail, 502, {}, {}, {}};
    case 2: return {Action::fail, 503, {}, {}, {}};
    case 3: return {Action::drop, 0, {}, {}, {}};
    default: {
      const auto least = shortestRandomStall_.count();
      // Clamping keeps the range valid when the longest stall is below the shortest: shortest 5 ms
      // and longest 0 always stall 5 ms.
      const auto most = std::max<std::int64_t>(least, longestRandomStall_.count());
      return {Action::stall,
              0,
              {},
              std::chrono::milliseconds(
                  std::uniform_int_distribution<std::int64_t>(least, most)(random_)),
              {}};
    }
  }
}

void FaultSwitches::sleepFor(std::chrono::milliseconds duration) {
  // The deadline is fixed before taking the lock, and the loop rechecks both conditions after each
  // wake, spurious or from shutdown().
  const auto deadline = std::chrono::steady_clock::now() + duration;
  MutexLock lock(mu_);
  while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
    wake_.waitUntil(mu_, deadline);
  }
}

bool FaultSwitches::stopping() const {
  MutexLock lock(mu_);
  return stopping_;
}

void FaultSwitches::shutdown() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notifyAll();
}

}  // namespace varnel::service
