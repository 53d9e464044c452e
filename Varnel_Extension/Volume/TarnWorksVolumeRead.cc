#include <cerrno>

#include "Shared/Support/Error.h"
#include "Varnel_Extension/Volume/TarnWorksVolume.h"

namespace varnel {

void TarnWorksVolume::read(std::shared_ptr<FSItem>, std::int64_t, std::int64_t,
                           std::shared_ptr<FSMutableFileDataBuffer>, FSByteCountReply reply) {
  reply.fail(ENOSYS);
}

void TarnWorksVolume::read(const std::string&, std::int64_t, std::int64_t,
                           std::shared_ptr<FSMutableFileDataBuffer>, FSByteCountReply reply) {
  reply.fail(ENOSYS);
}

std::string TarnWorksVolume::readStaged(const StagedUpload&, std::int64_t, std::int64_t) {
  throw PosixError(ENOSYS);
}

}  // namespace varnel
