#include "platform/fskit/FSUnaryFileSystem.h"

namespace varnel {

std::string FSPathURLResource::pathExtension() const {
  const auto slash = path_.find_last_of('/');
  const std::string last = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  const auto dot = last.find_last_of('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot == 0) return {};
  return last.substr(dot + 1);
}

void FSUnaryFileSystem::setContainerStatus(FSContainerStatus status) { containerStatus_ = status; }

FSContainerStatus FSUnaryFileSystem::containerStatus() const { return containerStatus_; }

}  // namespace varnel
