#pragma once

#include <memory>

#include "Varnel_Extension/Volume/TarnWorksFileSystem.h"

namespace varnel {

// The extension's entry: made once per extension process, it starts crash
// reporting and hands out the file system. It holds no state.
class TarnWorksStorageExtension {
 public:
  // Starts crash reporting for the process "extension". Call it in the
  // process that serves (after the mount helper's fork): the reporter may
  // start threads.
  TarnWorksStorageExtension();

  // A new file system on every call, over the services of this build.
  std::unique_ptr<TarnWorksFileSystem> fileSystem() const;
};

}  // namespace varnel
