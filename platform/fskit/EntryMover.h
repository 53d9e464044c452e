#pragma once

// Moves one entry from beneath a mount into the volume mounted there.
//
// A file is copied under one of the mount's incoming names, which the
// volume neither lists nor sends, and takes its own name (or a conflicted
// copy's, when the volume's folder holds that name: nothing is replaced)
// only once it is whole and synced. A folder is copied whole under an
// incoming name the same way and renamed into place, so it comes in whole
// or not at all. Only then does the entry leave the folder beneath, and
// only what is still what was copied (the same file, unchanged since the
// copy began) and that no other program may write to: set aside first
// (EntryRemover), so that nothing that takes its name meanwhile goes with
// it, and removed only while no open waits on its lease (such an open gets
// the file once the lease is given back: it is put back for it instead).
//
// Entries that another program may still write to, or that changed while
// they were copied, are left where they are for a later try, with nothing
// of them in the volume. Must not run in a process that serves the volume:
// a copy waits on the volume's replies.
#include <cstdint>
#include <functional>
#include <string>

#include "Shared/Support/IncomingNames.h"
#include "platform/fskit/BareMountPoint.h"
#include "platform/fskit/EntryRemover.h"

namespace varnel {

class EntryMover {
 public:
  struct Policy {
    BareMountPoint::ConflictedName conflictedName;
    BareMountPoint::RefusedName refusedName;
  };
  enum class Outcome {
    // In the volume; gone from beneath unless it changed or was opened
    // again meanwhile (then a later try brings that in too).
    broughtIn,
    // Another program may still write to it, or it changed during the
    // copy: nothing of it is in the volume.
    waiting,
    // No longer beneath.
    gone,
    // What an earlier removal set aside and left there: back under its
    // names beneath, for the next try to bring in.
    putBack,
  };

  // `volumeRoot` is a descriptor of the volume's root through the mount;
  // `serial` counts the incoming names taken so far. All outlive this.
  EntryMover(BareMountPoint& bare, int volumeRoot, const IncomingNames& names,
             std::uint64_t& serial, const Policy& policy);
  EntryMover(const EntryMover&) = delete;
  EntryMover& operator=(const EntryMover&) = delete;

  // Moves the entry `name` of the folder beneath. Throws PosixError naming
  // the entry when it can never come in (BareMountPoint::checkEntry) or
  // its copy failed; what was copied of it is then removed from the volume
  // (where the volume still answers; else its next mount drops it). A
  // file's removal from beneath reaches the sync points
  // "EntryMover::AfterLease", "EntryMover::AfterComparison" and
  // "EntryMover::BeforeRemoval", in that order.
  Outcome move(const std::string& name);

 private:
  Outcome moveFile(const std::string& name, const std::string& shownPath);
  Outcome moveFolder(const std::string& name, const std::string& shownPath);
  // A new incoming name in the volume's root made by `make` (which returns
  // -1 with errno set on failure), trying the next one while taken.
  int makeIncoming(std::string& made, const std::function<int(const std::string&)>& make);
  // Runs `copy`, which fills the incoming `made` of the volume's root and
  // answers whether the copy is of the entry as it still is; then gives it
  // its name (place). False, with `made` discarded, when it is not; throws,
  // with `made` discarded, what either throws.
  bool placeWhole(const std::string& made, const std::string& name, const std::string& shownPath,
                  const std::function<bool()>& copy);
  // Renames the incoming `made` in the volume's root to `name`, or to a
  // conflicted copy's name when taken; returns the name it took.
  std::string place(const std::string& made, const std::string& name, const std::string& shownPath);

  BareMountPoint& bare_;
  const int root_;
  const IncomingNames& names_;
  std::uint64_t& serial_;
  const Policy& policy_;
  EntryRemover remover_;
};

}  // namespace varnel
