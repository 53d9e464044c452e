#pragma once

#include <filesystem>
#include <optional>

namespace varnel {

// The shared app-group container of `appGroupIdentifier()`:
// $XDG_DATA_HOME/<identifier>/ (default ~/.local/share/<identifier>/), made
// with mode 0700 when missing. Throws PosixError(EACCES) when there is no
// data home to put it in or it cannot be made. Nothing inside it is created
// or checked.
std::filesystem::path appGroupContainerURL();

// Makes the container and everything in it private to the user (group and
// other permission bits cleared: folders 0700, files at most 0700/0600 as
// they were), without following symbolic links, and checks that the
// container is writable. Throws PosixError (EROFS or EACCES, "the app-group
// container is not writable") when it is not. For the daemon's start: an
// existing container may have been made by hand or by an older build.
void makeAppGroupContainerPrivate(const std::filesystem::path& container);

// The same, or nothing instead of the error.
std::optional<std::filesystem::path> appGroupContainer();

// The user's data home: $XDG_DATA_HOME when absolute, else $HOME/.local/share.
std::optional<std::filesystem::path> dataHome();

}  // namespace varnel
