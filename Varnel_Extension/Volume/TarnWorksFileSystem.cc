/*
 * Probes, loads and unloads a path resource holding a "twdrive" mount descriptor. Probe and load
 * both read it through readDescriptor while security-scoped access is open. A probe reports the
 * volume identifier and releases the access at once. A successful load keeps the access open by
 * storing the resource in resource_, and replies with a volume that makeVolume picks by the
 * descriptor's kind. An unload takes the stored resource out under the lock and ends its access.
 */
#include "Varnel_Extension/Volume/TarnWorksFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileDescriptor.h"
#include "Shared/Support/Configuration.h"
#include "Varnel_Extension/Volume/TarnWorksVolume.h"
#include "Varnel_Extension/Volume/VolumeIdentifier.h"

namespace varnel {

namespace {

// A descriptor holds three identifiers and a name: a few hundred bytes.
constexpr std::size_t kMaxDescriptorBytes = 64 * 1024;

// The volume is named after the mount name, and the host makes a folder of
// it: it must name one folder, never a path.
bool isSingleFolderName(const std::string& name) {
  // 255 bytes is the usual limit for one folder name; a NUL would cut the name short in any C call
  // that gets it.
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

const Logger& fileSystemLogger() {
  // A function-local static is built once, even when several threads call this first at the same
  // time.
  static const Logger logger("filesystem");
  return logger;
}

TarnWorksFileSystem::TarnWorksFileSystem(VolumeServices services)
    : services_(std::move(services)) {}

std::shared_ptr<FSPathURLResource> TarnWorksFileSystem::resource() const {
  MutexLock lock(lock_);
  return resource_;
}

MountDescriptor TarnWorksFileSystem::readDescriptor(const std::string& path) {
  // Non-blocking, so a FIFO in the descriptor's place cannot hold the open
  // until someone writes to it; it is refused below as not a regular file.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  const int fd = file.get();
  if (fd < 0) throw PosixError(errno, "the mount descriptor cannot be opened");
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw PosixError(errno, "the mount descriptor cannot be read");
  // Checked on the open descriptor itself, so the file cannot be swapped between the check and the
  // reads.
  if (!S_ISREG(st.st_mode)) throw PosixError(EINVAL, "the mount descriptor is not a regular file");
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than failing the load.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw PosixError(errno, "the mount descriptor cannot be read");
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each append, so at most one more 4096-byte buffer is read past the limit; a
    // file of exactly 65536 bytes passes.
    if (text.size() > kMaxDescriptorBytes) {
      throw PosixError(EFBIG, "the mount descriptor is larger than " +
                                  std::to_string(kMaxDescriptorBytes / 1024) + " KiB");
    }
  }
  MountDescriptor descriptor = MountDescriptor::decode(text);
  if (!isSingleFolderName(descriptor.mountName)) {
    throw PosixError(EINVAL, "the mount descriptor's mountName is not a single folder name");
  }
  return descriptor;
}

void TarnWorksFileSystem::probeResource(std::shared_ptr<FSResource> resource, FSProbeReply reply) {
  auto path = std::dynamic_pointer_cast<FSPathURLResource>(resource);
  // Anything other than a path ending in "twdrive" is reported as not this file system's.
  if (!path || path->pathExtension() != "twdrive") return reply(std::nullopt, FSError(ENODEV));
  if (!path->startAccessingSecurityScopedResource()) return reply(std::nullopt, FSError(EACCES));
  std::optional<FSProbeResult> result;
  FSError error;
  try {
    const MountDescriptor descriptor = readDescriptor(path->url());
    checkDescriptor(descriptor);
    result = FSProbeResult::usable(appDisplayName(),
                                   volumeIdentifier(descriptor.organizationId, descriptor.driveId,
                                                    descriptor.effectiveKind()));
  } catch (...) {
    // Kept rather than rethrown, so the access opened above is always released before the reply.
    error = FSError(std::current_exception());
  }
  path->stopAccessingSecurityScopedResource();
  reply(std::move(result), error);
}

std::shared_ptr<FSVolume> TarnWorksFileSystem::makeVolume(const MountDescriptor& descriptor) {
  // The proxies kind needs a maker from the services; every other kind gets the Drive's own
  // volume.
  if (descriptor.effectiveKind() == MountDescriptor::Kind::proxies) {
    if (!services_.makeProxyVolume) {
      throw PosixError(EOPNOTSUPP, "the proxies volume is not available in this build");
    }
    return services_.makeProxyVolume(descriptor);
  }
  return std::make_shared<TarnWorksVolume>(descriptor, services_);
}

void TarnWorksFileSystem::loadResource(std::shared_ptr<FSResource> resource, const FSTaskOptions&,
                                       FSLoadReply reply) {
  auto path = std::dynamic_pointer_cast<FSPathURLResource>(resource);
  if (!path) return reply(nullptr, FSError(EINVAL));
  if (!path->startAccessingSecurityScopedResource()) return reply(nullptr, FSError(EACCES));
  MountDescriptor descriptor;
  std::shared_ptr<FSVolume> volume;
  try {
    descriptor = readDescriptor(path->url());
    volume = makeVolume(descriptor);
  } catch (...) {
    // On failure nothing is stored, so the access opened here must end now.
    path->stopAccessingSecurityScopedResource();
    return reply(nullptr, FSError(std::current_exception()));
  }
  {
    MutexLock lock(lock_);
    // A second load replaces the first; the earlier resource's access ends so that only one stays
    // open.
    if (resource_) resource_->stopAccessingSecurityScopedResource();
    resource_ = path;
  }
  setContainerStatus(FSContainerStatus::ready);
  fileSystemLogger().info(
      "resource_loaded",
      {LogField::priv("drive", descriptor.driveId),
       LogField::flag("proxies", descriptor.effectiveKind() == MountDescriptor::Kind::proxies)});
  reply(std::move(volume), FSError());
}

void TarnWorksFileSystem::unloadResource(std::shared_ptr<FSResource>, const FSTaskOptions&,
                                         FSVolumeReply reply) {
  std::shared_ptr<FSPathURLResource> held;
  {
    MutexLock lock(lock_);
    held = std::move(resource_);
    resource_ = nullptr;
  }
  // EINVAL when nothing was loaded; the resource passed in is never compared with the stored one.
  if (!held) return reply(FSError(EINVAL));
  held->stopAccessingSecurityScopedResource();
  reply(FSError());
}

}  // namespace varnel
