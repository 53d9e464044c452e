#include <cerrno>

#include "Varnel_Extension/Volume/TarnWorksVolume.h"

namespace varnel {

void TarnWorksVolume::write(FSData, std::shared_ptr<FSItem>, std::int64_t,
                            FSByteCountReply reply) {
  reply.fail(ENOSYS);
}

void TarnWorksVolume::write(FSData, const std::string&, std::int64_t, FSByteCountReply reply) {
  reply.fail(ENOSYS);
}

}  // namespace varnel
