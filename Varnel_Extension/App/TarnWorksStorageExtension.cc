#include "Varnel_Extension/App/TarnWorksStorageExtension.h"

#include "Shared/CrashReporting/CrashReporting.h"

namespace varnel {

TarnWorksStorageExtension::TarnWorksStorageExtension() {
  CrashReporting::start(CrashReporting::Process::extension);
}

std::unique_ptr<TarnWorksFileSystem> TarnWorksStorageExtension::fileSystem() const {
  return std::make_unique<TarnWorksFileSystem>(VolumeServices::production());
}

}  // namespace varnel
