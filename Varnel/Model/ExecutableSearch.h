#pragma once

// Finding tools on the PATH, as the shell would, without running a shell.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace varnel {

// Every regular file named `name` that this user may execute, in the order
// of the folders of `pathVariable` (colon-separated; empty entries and
// relative folders are skipped), each real file once.
std::vector<std::filesystem::path> executablesOnPath(std::string_view name,
                                                     std::string_view pathVariable);

// The first of them for this process's PATH.
std::optional<std::filesystem::path> findExecutable(std::string_view name);

}  // namespace varnel
