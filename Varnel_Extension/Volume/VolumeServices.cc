#include "Varnel_Extension/Volume/VolumeServices.h"

#include <cerrno>

#include "Shared/Support/Error.h"

namespace varnel {

namespace {

constexpr const char* kNoSyncEngine = "the sync engine is not available in this build";

// Refuses every read: this build has no block cache yet, and a volume must
// never hand the kernel bytes it did not fetch.
class UnavailableContentCache final : public VolumeContentCache {
 public:
  using VolumeContentCache::read;
  std::string read(const std::string&, std::int64_t, std::int64_t, std::int64_t, bool) override {
    throw PosixError(ENOSYS, "the block cache is not available in this build");
  }
};

}  // namespace

VolumeServices VolumeServices::production() {
  VolumeServices services;
  services.makeContentCache = [](const VolumeCacheInputs&) -> std::shared_ptr<VolumeContentCache> {
    return std::make_shared<UnavailableContentCache>();
  };
  services.makeSyncEngine = [](const VolumeEngineInputs&) -> std::shared_ptr<VolumeSyncEngine> {
    throw PosixError(ENOSYS, kNoSyncEngine);
  };
  return services;
}

std::optional<std::string> VolumeServices::productionShortfall() { return kNoSyncEngine; }

}  // namespace varnel
