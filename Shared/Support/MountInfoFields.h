#pragma once

// The fields of a line of a mount table as the kernel gives it
// (/proc/<pid>/mountinfo), which both programs read: the host to tell its
// Drives' mounts, the daemon to notice its own mount going.
//   id parent major:minor root mount-point options [optional...] - type source super-options
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// "\040", "\011", "\012" and "\134" (and any other backslash and three
// octal digits) become the byte they stand for.
std::string unescapeMountInfoField(std::string_view field);

// The space-separated fields of each line of `table`, in table order,
// still escaped; they point into `table`.
std::vector<std::vector<std::string_view>> mountInfoLines(std::string_view table);

}  // namespace varnel
