#pragma once

// Brings what lies beneath a mount into the volume mounted there, entry by
// entry (EntryMover), from a process that holds no descriptor of the
// mount's session: should the daemon die, every request the copy waits on
// ends with it, instead of waiting for a reply that nobody can give.
// Not thread-safe.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Shared/Support/IncomingNames.h"
#include "platform/fskit/BareMountPoint.h"
#include "platform/fskit/EntryMover.h"

namespace varnel {

class BringIn {
 public:
  // `bare` is the folder beneath the mount at `mountPoint`; it outlives this.
  BringIn(BareMountPoint& bare, std::string mountPoint, IncomingNames names,
          EntryMover::Policy policy);

  struct Result {
    std::size_t broughtIn = 0;
    // What another program may still write to, or what changed while it
    // was copied: still beneath, nothing of it in the volume.
    std::vector<std::string> waiting;
  };
  // Brings in what lies beneath, pass after pass. Each entry a pass removes
  // leaves the folder writable for a moment, in which a program holding a
  // descriptor of it may save another; so passes follow until one brings
  // nothing in. Its listing, taken with the folder back at its mode, is the
  // last word: once a chmod returned, no create can land (a create checks
  // the folder's mode under the lock the chmod takes). `volumeRoot` is a
  // descriptor of the volume's root through the mount. Throws PosixError
  // naming the first entry that cannot come in, or the volume's failure
  // (ENOTCONN, ECONNABORTED once its daemon is gone).
  Result run(int volumeRoot);

  // Brings in what `run` left waiting once nothing may write to it any
  // more, and whatever else lands beneath meanwhile, for as long as the
  // daemon `daemon` serves the mount whose root's device is `mountDevice`
  // (looked at a few times a second: a program may keep a file open for
  // hours). Returns once nothing is left beneath or the mount is gone. A
  // failure is logged and tried again, less and less often; what fails
  // stays beneath, where the next mount finds it.
  void bringInWhenClosed(pid_t daemon, dev_t mountDevice);

 private:
  BareMountPoint& bare_;
  const std::string mountPoint_;
  const IncomingNames names_;
  const EntryMover::Policy policy_;
  std::uint64_t serial_ = 0;
};

}  // namespace varnel
