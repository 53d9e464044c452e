#include <cerrno>

#include "Shared/Support/Error.h"
#include "Varnel_Extension/Volume/TarnWorksVolume.h"

namespace varnel {

void TarnWorksVolume::setAttributes(FSItemSetAttributesRequest, std::shared_ptr<FSItem>,
                                    FSAttributesReply reply) {
  reply.fail(ENOSYS);
}

void TarnWorksVolume::truncate(std::shared_ptr<VolumeItem>, FSItemSetAttributesRequest,
                               FSAttributesReply reply) {
  reply.fail(ENOSYS);
}

void TarnWorksVolume::openItem(std::shared_ptr<FSItem>, FSVolumeOpenModes, FSVolumeReply reply) {
  reply.fail(ENOSYS);
}

void TarnWorksVolume::closeItem(std::shared_ptr<FSItem>, FSVolumeOpenModes, FSVolumeReply reply) {
  reply.fail(ENOSYS);
}

void TarnWorksVolume::finishWrite(const std::shared_ptr<VolumeItem>&) {}

std::string TarnWorksVolume::stagedWritePath(const std::string&) { throw PosixError(ENOSYS); }

}  // namespace varnel
