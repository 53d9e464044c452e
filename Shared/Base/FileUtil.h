#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnel {

// Writes `bytes` to `path` so that a reader sees the old file or the new one
// whole: a temporary file in the same folder, synchronized, then renamed over
// the target. Throws PosixError.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         mode_t mode = 0644);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

// Creates the folder and its missing parents with `mode`; throws PosixError.
void makeDirectories(const std::filesystem::path& path, mode_t mode = 0700);

}  // namespace varnel
