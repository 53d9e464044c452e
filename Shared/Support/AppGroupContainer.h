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

// The same, or nothing instead of the error.
std::optional<std::filesystem::path> appGroupContainer();

// The user's data home: $XDG_DATA_HOME when absolute, else $HOME/.local/share.
std::optional<std::filesystem::path> dataHome();

}  // namespace varnel
