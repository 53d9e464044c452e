#pragma once

// Which files of a Drive folder have a video proxy, the name each proxy is
// shown under, and how one folder's children split into folders, shown
// proxies and names claimed more than once. Pure functions; any thread.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Records/StorageNode.h"

namespace varnel {

// The proxy name of a file name: everything before its last full stop (a
// whole character: a full stop carrying a combining mark is none) followed
// by ".mp4", when what follows that full stop, fully lower-cased, is one of
// "m4v", "mkv", "mov", "mp4", "mxf". None for any other name, and for a name
// whose only full stop is its first character.
std::optional<std::string> proxyName(std::string_view fileName);

// Whether two names are the same name in a proxies folder: equal once
// canonically composed (case counts).
bool sameProxyFolderName(std::string_view a, std::string_view b);

// The order of a proxies folder: Unicode scalar values of the canonically
// composed forms, one by one ("a.MP4" before "a.mov").
bool proxyFolderNameLess(std::string_view a, std::string_view b);

// The split of one folder's live children.
struct ProxySplit {
  // Child folders, in the order given.
  std::vector<StorageNode> folders;
  // Proxy name to the one file that claims it and may show it.
  std::map<std::string, StorageNode> proxies;
  // Proxy name to the sorted names that claim it (the proxy name itself
  // once more when a folder of that name exists); such a proxy is not shown.
  std::map<std::string, std::vector<std::string>> collisions;
};

// Splits `children` (as the replica lists a folder). Names compare as
// sameProxyFolderName does.
ProxySplit proxyEntries(const std::vector<StorageNode>& children);

}  // namespace varnel
