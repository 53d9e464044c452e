#include <cerrno>

#include "Shared/Support/Error.h"
#include "Varnel_Extension/Volume/TarnWorksVolume.h"

namespace varnel {

void TarnWorksVolume::createItem(const FSFileName&, FSItemType, std::shared_ptr<FSItem>,
                                 const FSItemSetAttributesRequest&, FSItemAndNameReply reply) {
  reply.fail(ENOSYS);
}

void TarnWorksVolume::removeItem(std::shared_ptr<FSItem>, const FSFileName&,
                                 std::shared_ptr<FSItem>, FSVolumeReply reply) {
  reply.fail(ENOSYS);
}

void TarnWorksVolume::renameItem(std::shared_ptr<FSItem>, std::shared_ptr<FSItem>,
                                 const FSFileName&, const FSFileName&, std::shared_ptr<FSItem>,
                                 std::shared_ptr<FSItem>, FSNameReply reply) {
  reply.fail(ENOSYS);
}

bool TarnWorksVolume::acceptSafeSaveReplacement(const std::string&) {
  throw PosixError(ENOSYS);
}

void TarnWorksVolume::removeStagingFileIfUncommitted(bool, bool, const std::filesystem::path&) {}

}  // namespace varnel
