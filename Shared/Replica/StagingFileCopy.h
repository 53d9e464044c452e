#pragma once

// File steps of staged writes: cloning a staging file for a fork and
// synchronizing staging files to storage. Stateless; safe from any thread.
#include <filesystem>

namespace varnel {

// Makes `to` (which must not exist) a copy of `from`: a copy-on-write clone
// where the file system has one, else a copy that keeps holes as holes.
// The new file is synchronized to storage. Throws PosixError; on a throw
// nothing is left at `to`.
void cloneStagingFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace varnel
