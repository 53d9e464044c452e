#include "Varnel_Extension/Volume/VolumeChecks.h"

#include <cerrno>
#include <cstddef>

#include "Shared/Base/Error.h"
#include "Shared/Records/TypedIdentifier.h"
#include "Shared/Support/IncomingNames.h"
#include "Shared/Support/Text.h"
#include "Varnel_Extension/Volume/VolumeItem.h"

namespace varnel {

namespace {

constexpr std::size_t kMaximumNameBytes = 255;

}  // namespace

void checkDescriptor(const MountDescriptor& descriptor) {
  // The Drive identifier names the staging and block folders, so anything
  // but a well-formed "drv" identifier is refused before a path is built
  // from it. The organization identifier goes into request paths and
  // replica keys: it must at least be one plain path component.
  if (!isWellFormedIdentifier(descriptor.driveId, "drv")) {
    throw PosixError(EINVAL, "the mount descriptor names no valid Drive identifier");
  }
  const std::string& organization = descriptor.organizationId;
  if (organization.empty() || organization == "." || organization == ".." ||
      organization.find('/') != std::string::npos || organization.find('\0') != std::string::npos) {
    throw PosixError(EINVAL, "the mount descriptor names no valid organization identifier");
  }
}

std::string validateName(const FSFileName& name, bool strict) {
  const std::string& bytes = name.data();
  if (!text::isValidUTF8(bytes)) throw PosixError(EILSEQ, "the name is not UTF-8");
  if (bytes.empty() || bytes.find('\0') != std::string::npos) {
    throw PosixError(EINVAL, "the name is empty or holds U+0000");
  }
  if (!strict) return bytes;
  if (bytes.size() > kMaximumNameBytes) throw PosixError(ENAMETOOLONG);
  if (bytes == "." || bytes == ".." || bytes.find('/') != std::string::npos) {
    throw PosixError(EINVAL, "the name is not a single path component");
  }
  return bytes;
}

bool isServableName(std::string_view name) {
  // Past kMaximumNameBytes the kernel refuses the name in every call that takes it,
  // so a listed entry could never be opened, renamed or removed.
  return !name.empty() && name.size() <= kMaximumNameBytes && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         text::isValidUTF8(name);
}

bool isRefusedName(std::string_view name, bool inRoot) {
  if (name == ".DS_Store" || name.starts_with("._")) return true;
  if (!inRoot) return false;
  return name == ".fseventsd" || name == ".Spotlight-V100" || name == ".TemporaryItems" ||
         name == ".Trashes";
}

int newItemNameRefusal(std::string_view name, bool inRoot, bool isFolder) {
  try {
    validateName(FSFileName::fromString(name), true);
  } catch (const PosixError& error) {
    return error.posixCode();
  }
  if (isRefusedName(name, inRoot) || IncomingNames::isIncoming(name)) return EACCES;
  if (!isFolder && name.starts_with(kFinderRefreshPrefix)) return EACCES;
  return 0;
}

}  // namespace varnel
