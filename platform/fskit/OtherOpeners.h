#pragma once

// Whether a program other than this one may still write to a file: what it
// writes after the file was copied would be lost with the file, so the
// file is neither copied nor removed while one may.
//
// Asked through a write lease, which the kernel grants only while no other
// descriptor of the file is open for writing (nor mapped so). A lease
// refused for another reason (a file system without leases, a file of
// another owner) answers nothing: then the descriptors and mappings of
// every process this one may look at (its user's, all for root) are read
// in /proc, and a process it may not look at may be a writer: nothing
// rules one out there. Not thread-safe for one descriptor.
#include <functional>

namespace varnel {

class OtherOpeners {
 public:
  // Whether, while a change runs, still nothing but its descriptor may
  // write to the file.
  using StillNone = std::function<bool()>;

  // True while another descriptor of the file behind `fd` (a regular file)
  // may write to it.
  static bool present(int fd);
  // Runs `change` unless another descriptor of the file may write to it,
  // with every other open of the file held back until `change` returned
  // where a lease can be had; returns whether it ran. Such an open, once
  // `change` returned, gets the file that `fd` is open on, whatever became
  // of its name: `change` asks `stillNone` before what such an open must
  // not find (false once one waits on the lease; without a lease, once a
  // writer is found after all).
  static bool whileNone(int fd, const std::function<void(const StillNone& stillNone)>& change);
};

}  // namespace varnel
