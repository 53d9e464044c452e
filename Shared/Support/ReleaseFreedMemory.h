#pragma once

namespace varnel {

// Hands the heap's free pages back to the system. After a burst that
// allocated much and freed it again (a Drive's snapshot bootstrap), the C
// library keeps the freed pages for later allocations, and a daemon that then
// serves the Drive for days would hold them all that time. It walks the whole
// heap: call it once at the end of such a burst, never per request or page.
void releaseFreedMemory() noexcept;

}  // namespace varnel
