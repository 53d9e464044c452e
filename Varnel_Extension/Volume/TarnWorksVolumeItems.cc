#include <cerrno>

#include "Shared/Support/Error.h"
#include "Varnel_Extension/Volume/TarnWorksVolume.h"

namespace varnel {

std::shared_ptr<VolumeItem> TarnWorksVolume::item(const std::string& nodeId) {
  auto& slot = items_[nodeId];
  if (!slot) slot = std::make_shared<VolumeItem>(nodeId);
  return slot;
}

std::shared_ptr<VolumeItem> TarnWorksVolume::registeredItem(const std::string& nodeId) const {
  MutexLock lock(itemLock_);
  auto found = items_.find(nodeId);
  return found == items_.end() ? nullptr : found->second;
}

std::string TarnWorksVolume::validateName(const FSFileName&, bool) { throw PosixError(ENOSYS); }
bool TarnWorksVolume::isServableName(std::string_view) { return false; }
bool TarnWorksVolume::revokedGuard() const { return false; }
bool TarnWorksVolume::writable() const { return false; }
FSItemAttributes TarnWorksVolume::attributes(const StorageNode&) const { throw PosixError(ENOSYS); }
FSItemAttributes TarnWorksVolume::rootAttributes() const { return {}; }
FSItemAttributes TarnWorksVolume::refreshMarkerAttributes() const { return {}; }

void TarnWorksVolume::getAttributes(const FSItemGetAttributesRequest&, std::shared_ptr<FSItem>,
                                    FSAttributesReply reply) {
  reply.fail(ENOSYS);
}

void TarnWorksVolume::lookupItem(const FSFileName&, std::shared_ptr<FSItem>,
                                 FSItemAndNameReply reply) {
  reply.fail(ENOSYS);
}

void TarnWorksVolume::reclaimItem(std::shared_ptr<FSItem>, FSVolumeReply reply) { reply(FSError()); }

void TarnWorksVolume::enumerateDirectory(std::shared_ptr<FSItem>, FSDirectoryCookie,
                                         FSDirectoryVerifier verifier,
                                         std::optional<FSItemGetAttributesRequest>,
                                         std::shared_ptr<FSDirectoryEntryPacker>,
                                         FSEnumerateReply reply) {
  reply(verifier, FSError(ENOSYS));
}

}  // namespace varnel
