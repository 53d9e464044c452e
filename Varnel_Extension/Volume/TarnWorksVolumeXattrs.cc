#include <cerrno>

#include "Varnel_Extension/Volume/TarnWorksVolume.h"

namespace varnel {

std::string TarnWorksVolume::xattrOwnerKey(const VolumeItem& item) const {
  return item.storedNodeId().value_or("root:" + descriptor_.driveId);
}

void TarnWorksVolume::getXattr(const FSFileName&, std::shared_ptr<FSItem>,
                               FSXattrValueReply reply) {
  reply.fail(ENOSYS);
}

void TarnWorksVolume::setXattr(const FSFileName&, std::optional<FSData>, std::shared_ptr<FSItem>,
                               FSSetXattrPolicy, FSVolumeReply reply) {
  reply.fail(ENOSYS);
}

void TarnWorksVolume::listXattrs(std::shared_ptr<FSItem>, FSXattrNamesReply reply) {
  reply.fail(ENOSYS);
}

void TarnWorksVolume::readSymbolicLink(std::shared_ptr<FSItem>, FSNameReply reply) {
  reply(std::nullopt, FSError(EINVAL));
}

void TarnWorksVolume::createSymbolicLink(const FSFileName&, std::shared_ptr<FSItem>,
                                         const FSItemSetAttributesRequest&, const FSFileName&,
                                         FSItemAndNameReply reply) {
  reply(nullptr, std::nullopt, FSError(EOPNOTSUPP));
}

void TarnWorksVolume::createLink(std::shared_ptr<FSItem>, const FSFileName&,
                                 std::shared_ptr<FSItem>, FSNameReply reply) {
  reply(std::nullopt, FSError(EOPNOTSUPP));
}

}  // namespace varnel
