#pragma once

// Whether a mounted volume still has its daemon. The mount table keeps
// listing a FUSE volume whose daemon died (killed, crashed): its folder
// then answers every call with ENOTCONN ("Transport endpoint is not
// connected") until it is unmounted. Nothing restarts such a daemon for
// us, so the host looks.
#include <chrono>
#include <string>
#include <vector>

namespace varnel {

// The mount points of `mountPoints` whose folder answers ENOTCONN, in the
// given order. Blocking; for a worker. A volume whose daemon is alive but
// does not answer within `wait` counts as alive: its probe is left to end
// on its own thread, so a hung daemon never holds the caller, and until it
// ends that folder is not probed again (it counts as alive meanwhile).
std::vector<std::string> disconnectedMountPoints(const std::vector<std::string>& mountPoints,
                                                 std::chrono::milliseconds wait);

}  // namespace varnel
