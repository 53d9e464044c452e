#pragma once

#include <fuse_lowlevel.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "platform/fskit/FSDirectoryEntryPacker.h"

namespace varnel::fuse_ops {

// A page of a plain directory listing, in the kernel's dirent format, of at
// most `size` bytes. Packing is not thread-safe; close() may come from any
// thread.
class FusePacker final : public FSDirectoryEntryPacker {
 public:
  FusePacker(fuse_req_t req, std::size_t size) : req_(req), buffer_(size) {}

  bool packEntry(const FSFileName& name, FSItemType type, FSItemIdentifier itemID,
                 FSDirectoryCookie nextCookie, const FSItemAttributes*) override;

  // After the reply the page belongs to the kernel; late packs are refused.
  void close() { closed_ = true; }
  const char* data() const { return buffer_.data(); }
  std::size_t size() const { return used_; }

 private:
  fuse_req_t req_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace varnel::fuse_ops
