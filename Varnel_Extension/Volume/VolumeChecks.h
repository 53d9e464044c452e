#pragma once

#include <string>
#include <string_view>

#include "Shared/Records/MountDescriptor.h"
#include "platform/fskit/FSFileName.h"

namespace varnel {

// The checks every volume of the extension makes of what the kernel and the
// service hand it, free of any one volume.

// Throws PosixError(EINVAL) for a descriptor whose identifiers cannot name
// a Drive's folders and requests: a Drive identifier that is not a
// well-formed "drv" identifier, or an organization identifier that is empty,
// "." or "..", or holds "/" or NUL. Probe and load both check it.
void checkDescriptor(const MountDescriptor& descriptor);

// Decodes a name from the kernel. Lenient: EILSEQ for bytes that are not
// UTF-8, EINVAL for an empty name or one with U+0000. Strict (namespace
// names) also: ENAMETOOLONG above 255 bytes (checked first), EINVAL for "."
// or ".." or a name with "/". Throws PosixError.
std::string validateName(const FSFileName& name, bool strict);

// Whether a name that came from the service is safe to hand the kernel as
// one path component (valid UTF-8, 1 to 255 bytes, no "/" or NUL, not "." or
// ".."). Entries with other names are never listed or looked up.
bool isServableName(std::string_view name);

// Names that the system's own indexers and metadata helpers make (".DS_Store",
// "._*", and in a Drive's root ".Trashes" and the like): they never belong in
// a Drive, and a create of one is refused with EACCES.
bool isRefusedName(std::string_view name, bool inRoot);

// Why the Drive would not keep a new item of `name` made by another program
// than the mount helper (in its root when `inRoot`): an errno (EILSEQ,
// EINVAL, ENAMETOOLONG as validateName; EACCES for a refused name, an
// incoming name, or a file named as a Finder refresh marker, which is never
// stored), or 0 when it would.
int newItemNameRefusal(std::string_view name, bool inRoot, bool isFolder);

}  // namespace varnel
