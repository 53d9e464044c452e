#pragma once

struct fuse_lowlevel_ops;

namespace varnel {

// The libfuse low-level callbacks that serve a FuseSession (whose address is
// the session's user data). Every callback is noexcept and replies exactly
// once, now or from the thread the volume replies on.
const fuse_lowlevel_ops& fuseOperations();

}  // namespace varnel
