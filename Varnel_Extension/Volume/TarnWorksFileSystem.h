#pragma once

#include <memory>

#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Records/MountDescriptor.h"
#include "Varnel_Extension/Volume/VolumeServices.h"
#include "platform/fskit/FSUnaryFileSystem.h"

namespace varnel {

// The extension's file system: probes a ".twdrive" mount descriptor, loads
// it into the Drive's volume and unloads it.
//
// Each operation replies before it returns, on the calling thread. The held
// resource is guarded by a lock, so the operations may come from any thread.
// The file system keeps no reference to the volumes it builds.
class TarnWorksFileSystem final : public FSUnaryFileSystem {
 public:
  explicit TarnWorksFileSystem(VolumeServices services);

  void probeResource(std::shared_ptr<FSResource> resource, FSProbeReply reply) override;
  void loadResource(std::shared_ptr<FSResource> resource, const FSTaskOptions& options,
                    FSLoadReply reply) override;
  void unloadResource(std::shared_ptr<FSResource> resource, const FSTaskOptions& options,
                      FSVolumeReply reply) override;

  // The loaded resource, or nullptr.
  std::shared_ptr<FSPathURLResource> resource() const;

  // Reads and decodes the descriptor at `path`; throws PosixError with the
  // file's errno, or the decoding error. Refuses (PosixError) a file that is
  // not a regular file, one larger than 64 KiB, and a `mountName` that is
  // not a single folder name.
  static MountDescriptor readDescriptor(const std::string& path);

 private:
  std::shared_ptr<FSVolume> makeVolume(const MountDescriptor& descriptor);

  const VolumeServices services_;
  mutable Mutex lock_;
  std::shared_ptr<FSPathURLResource> resource_ GUARDED_BY(lock_);
};

// The file system's logger (category "filesystem"), made once per process.
const Logger& fileSystemLogger();

}  // namespace varnel
