#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "Shared/Base/Mutex.h"
#include "Shared/Base/ThreadAnnotations.h"

namespace varnel {

// The block files that reads are using at this moment, by path. Eviction
// leaves a pinned file in place: the block a read has found on disk is never
// the one a scan takes away from under it.
//
// Thread-safe. Pins nest: a path stays pinned until each pin of it is
// released.
class BlockPins {
 public:
  BlockPins() = default;
  BlockPins(const BlockPins&) = delete;
  BlockPins& operator=(const BlockPins&) = delete;

  // The registry of the process, shared by every cache and every scan; made
  // on first use and never destroyed.
  static BlockPins& shared();

  // Holds a pin of one path until destroyed. Movable.
  class Pin {
   public:
    Pin() = default;
    Pin(BlockPins& pins, std::string path);
    ~Pin();
    Pin(Pin&& other) noexcept;
    Pin& operator=(Pin&& other) noexcept;
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

   private:
    void release();
    BlockPins* pins_ = nullptr;
    std::string path_;
  };

  bool contains(const std::string& path) const;
  std::size_t size() const;

 private:
  void add(const std::string& path);
  void remove(const std::string& path);

  mutable Mutex mu_;
  std::unordered_map<std::string, std::size_t> counts_ GUARDED_BY(mu_);
};

}  // namespace varnel
