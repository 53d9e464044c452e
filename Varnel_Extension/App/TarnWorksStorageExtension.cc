/*
 * Starts crash reporting on construction and builds each file system from the production services,
 * with proxy volumes swapped in.
 */
#include "Varnel_Extension/App/TarnWorksStorageExtension.h"

#include <utility>

#include "Shared/CrashReporting/CrashReporting.h"
#include "Varnel_Extension/Proxies/ProxyVolume.h"

namespace varnel {

TarnWorksStorageExtension::TarnWorksStorageExtension() {
  CrashReporting::start(CrashReporting::Process::extension);
}

std::unique_ptr<TarnWorksFileSystem> TarnWorksStorageExtension::fileSystem() const {
  VolumeServices services = VolumeServices::production();
  // Each mount descriptor gets its own ProxyVolume, shared through the FSVolume interface.
  services.makeProxyVolume = [](const MountDescriptor& descriptor) -> std::shared_ptr<FSVolume> {
    return std::make_shared<ProxyVolume>(descriptor);
  };
  return std::make_unique<TarnWorksFileSystem>(std::move(services));
}

}  // namespace varnel
