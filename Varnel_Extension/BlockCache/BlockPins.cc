/*
 * Counts pins per path under one lock: a Pin adds one when made and removes one when released, and
 * the entry is erased at zero, so contains() is true only while some pin of that path is held. A
 * move hands the pin over by nulling the source's registry pointer, so the moved-from Pin releases
 * nothing.
 */
#include "Varnel_Extension/BlockCache/BlockPins.h"

#include <utility>

namespace varnel {

BlockPins& BlockPins::shared() {
  // Never destroyed: reads and scans on other threads may still run while
  // static destructors do.
  static BlockPins* pins = new BlockPins();
  return *pins;
}

BlockPins::Pin::Pin(BlockPins& pins, std::string path) : pins_(&pins), path_(std::move(path)) {
  pins_->add(path_);
}

BlockPins::Pin::~Pin() { release(); }

BlockPins::Pin::Pin(Pin&& other) noexcept
    : pins_(std::exchange(other.pins_, nullptr)), path_(std::move(other.path_)) {}

BlockPins::Pin& BlockPins::Pin::operator=(Pin&& other) noexcept {
  if (this != &other) {
    release();
    pins_ = std::exchange(other.pins_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

void BlockPins::Pin::release() {
  if (pins_) pins_->remove(path_);
  pins_ = nullptr;
}

bool BlockPins::contains(const std::string& path) const {
  MutexLock lock(mu_);
  return counts_.contains(path);
}

std::size_t BlockPins::size() const {
  MutexLock lock(mu_);
  return counts_.size();
}

void BlockPins::add(const std::string& path) {
  MutexLock lock(mu_);
  ++counts_[path];
}

void BlockPins::remove(const std::string& path) {
  MutexLock lock(mu_);
  auto found = counts_.find(path);
  // A path with no entry is ignored. Erasing at zero keeps size() equal to the number of distinct
  // pinned paths.
  if (found != counts_.end() && --found->second == 0) counts_.erase(found);
}

}  // namespace varnel
