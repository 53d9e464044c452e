#include "platform/fskit/FusePacker.h"

#include <sys/stat.h>

#include <string>

#include "platform/fskit/FuseAttributes.h"

namespace varnel::fuse_ops {

bool FusePacker::packEntry(const FSFileName& name, FSItemType type, FSItemIdentifier itemID,
                           FSDirectoryCookie nextCookie, const FSItemAttributes*) {
  if (closed_) return false;
  const std::string& bytes = name.data();
  // A name the kernel could not take as one path component is left out
  // rather than handed on as something else.
  if (bytes.empty() || bytes.find('/') != std::string::npos ||
      bytes.find('\0') != std::string::npos) {
    return true;
  }
  struct stat st {};
  st.st_ino = kernelInodeFor(itemID);
  st.st_mode = typeBits(type);
  const std::size_t needed = fuse_add_direntry(req_, nullptr, 0, bytes.c_str(), nullptr, 0);
  if (used_ + needed > buffer_.size()) return false;
  fuse_add_direntry(req_, buffer_.data() + used_, buffer_.size() - used_, bytes.c_str(), &st,
                    static_cast<off_t>(nextCookie));
  used_ += needed;
  return true;
}

}  // namespace varnel::fuse_ops
