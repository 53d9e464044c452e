/*
 * Extended attributes of volume items, kept in the replica store under an owner key: a node id, or
 * a drive-wide key when the item has none. Reading and listing refuse a revoked Drive, and setting
 * also refuses a read-only one. Setting and removing go through one error path that logs before
 * replying. Symbolic links and hard links are not supported.
 */
#include <cerrno>
#include <utility>

#include "Shared/Base/Error.h"
#include "Shared/Process/PosixErrorMapping.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Varnel_Extension/Volume/TarnWorksVolume.h"

namespace varnel {

// Every item whose currentNodeId is empty shares this drive-wide key with the root, so they all
// read and write the same attribute set.
std::string TarnWorksVolume::xattrOwnerKey(const VolumeItem& item) const {
  // The root has no node; its attributes still persist across mounts.
  return currentNodeId(item).value_or("root:" + descriptor_.driveId);
}

void TarnWorksVolume::getXattr(const FSFileName& name, std::shared_ptr<FSItem> item,
                               FSXattrValueReply reply) {
  if (revokedGuard()) return reply(std::nullopt, FSError(EACCES));
  auto volumeItem = std::dynamic_pointer_cast<VolumeItem>(item);
  if (!volumeItem) return reply(std::nullopt, FSError(EINVAL));
  try {
    // A rejected name throws, and the catch below turns it into the POSIX error that posixError
    // maps it to.
    const std::string attributeName = validateName(name, false);
    std::optional<std::string> value =
        store_->attributes().extendedAttribute(xattrOwnerKey(*volumeItem), attributeName);
    // ENODATA is the usual answer for an attribute the item does not have, as opposed to an empty
    // value.
    if (!value) return reply(std::nullopt, FSError(ENODATA));
    reply(FSData(value->begin(), value->end()), FSError());
  } catch (...) {
    reply(std::nullopt, FSError(posixError(std::current_exception())));
  }
}

void TarnWorksVolume::listXattrs(std::shared_ptr<FSItem> item, FSXattrNamesReply reply) {
  if (revokedGuard()) return reply(std::nullopt, FSError(EACCES));
  auto volumeItem = std::dynamic_pointer_cast<VolumeItem>(item);
  if (!volumeItem) return reply(std::nullopt, FSError(EINVAL));
  try {
    std::vector<FSFileName> names;
    for (std::string& name :
         store_->attributes().extendedAttributeNames(xattrOwnerKey(*volumeItem))) {
      names.emplace_back(std::move(name));
    }
    reply(std::move(names), FSError());
  } catch (...) {
    reply(std::nullopt, FSError(posixError(std::current_exception())));
  }
}

void TarnWorksVolume::setXattr(const FSFileName& name, std::optional<FSData> value,
                               std::shared_ptr<FSItem> item, FSSetXattrPolicy policy,
                               FSVolumeReply reply) {
  if (revokedGuard()) return reply(FSError(EACCES));
  if (!writable()) return reply(FSError(EROFS));
  auto volumeItem = std::dynamic_pointer_cast<VolumeItem>(item);
  if (!volumeItem) return reply(FSError(EINVAL));

  const std::string ownerKey = xattrOwnerKey(*volumeItem);
  // Shared by name validation and store failures. The node is logged as a private field, and only
  // the name's length, since the name has not been validated yet.
  const auto failed = [&](const std::exception_ptr& error) {
    logger_.error("xattr_update_failed",
                  {LogField::priv("node", ownerKey),
                   LogField::num("name_bytes", static_cast<std::int64_t>(name.size())),
                   LogField::pub("error", describe(error))});
    reply(FSError(posixError(error)));
  };

  std::string attributeName;
  // A separate try block, so an invalid name is logged and answered before any store access
  // happens.
  try {
    attributeName = validateName(name, false);
  } catch (...) {
    return failed(std::current_exception());
  }

  try {
    switch (policy) {
      case FSSetXattrPolicy::alwaysSet:
      case FSSetXattrPolicy::mustCreate:
      case FSSetXattrPolicy::mustReplace: {
        // The three setting policies need bytes; a missing value is answered with EINVAL and is
        // not logged.
        if (!value) return reply(FSError(EINVAL));
        const std::string bytes(value->begin(), value->end());
        // The existence check and the upsert run in one transaction. A PosixError thrown for the
        // policy leaves through the outer catch, so EEXIST or ENODATA is both logged and returned.
        store_->connection().transaction([&] {
          const bool exists =
              store_->attributes().extendedAttribute(ownerKey, attributeName).has_value();
          if (policy == FSSetXattrPolicy::mustCreate && exists) throw PosixError(EEXIST);
          if (policy == FSSetXattrPolicy::mustReplace && !exists) throw PosixError(ENODATA);
          store_->attributes().upsertExtendedAttribute(ownerKey, attributeName, bytes);
        });
        break;
      }
      case FSSetXattrPolicy::remove:
        // Removal ignores any value and runs without an existence check or a transaction.
        store_->attributes().removeExtendedAttribute(ownerKey, attributeName);
        break;
      default: return reply(FSError(EOPNOTSUPP));
    }
  } catch (...) {
    return failed(std::current_exception());
  }
  // For a removal, bytes is logged as 0 because there is no value.
  logger_.info("xattr_updated",
               {LogField::priv("node", ownerKey), LogField::priv("name", attributeName),
                LogField::num("bytes", static_cast<std::int64_t>(value ? value->size() : 0))});
  reply(FSError());
}

// Reading a link always answers EINVAL, and both link creators answer EOPNOTSUPP.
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
