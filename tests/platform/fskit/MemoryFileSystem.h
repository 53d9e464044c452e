#pragma once

#include <memory>

#include "platform/fskit/FSUnaryFileSystem.h"
#include "tests/platform/fskit/MemoryVolume.h"

namespace varnel::testing {

// A file system whose resources are files ending in ".memvol": loading one
// gives a MemoryVolume holding "hello.txt" with the resource's contents. A
// resource whose contents are "fail-mount" gives a volume whose mount fails
// with EHOSTDOWN. Unloading writes one line to stderr saying whether the
// volume was unmounted and deactivated, so a test can read it from the
// daemon's log.
class MemoryFileSystem : public FSUnaryFileSystem {
 public:
  void probeResource(std::shared_ptr<FSResource> resource, FSProbeReply reply) override;
  void loadResource(std::shared_ptr<FSResource> resource, const FSTaskOptions& options,
                    FSLoadReply reply) override;
  void unloadResource(std::shared_ptr<FSResource> resource, const FSTaskOptions& options,
                      FSVolumeReply reply) override;

 private:
  std::shared_ptr<MemoryVolume> volume_;
};

}  // namespace varnel::testing
