#pragma once

#include <filesystem>

namespace varnel {

// The exclusive lock that makes a process the one serving a Drive: an flock
// on a lock file, held while the object lives (and by the kernel only while
// the process lives, so a killed daemon never leaves the Drive locked).
// Two daemons of one Drive would each treat the other's staging files as
// their own: the start-up cleanup of the second would remove files the
// first is still writing. The holder writes its process id into the file,
// so that a refused mount can say which process holds the Drive.
//
// Not thread-safe; owned by the Drive's volume.
class DriveMountLock {
 public:
  // Takes the lock at `path`, creating the file (mode 0600) when missing.
  // Throws PosixError(EEXIST) when another open of the file holds it (the
  // Drive is served elsewhere), its text kStillServedText followed by the
  // holder's process ("process <pid> (<name>)"); else PosixError with the
  // failed call's errno.
  explicit DriveMountLock(const std::filesystem::path& path);
  ~DriveMountLock();
  DriveMountLock(const DriveMountLock&) = delete;
  DriveMountLock& operator=(const DriveMountLock&) = delete;

  // How a refusal's text starts; the host application words its alert for
  // a Drive still served by one of its daemons by these words.
  static constexpr char kStillServedText[] = "the Drive is still served by an earlier mount";

 private:
  int fd_ = -1;
};

}  // namespace varnel
