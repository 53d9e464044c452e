#pragma once

// The desktop's file manager, as the application reaches it. Showing items
// selected asks the file manager on the session bus
// (org.freedesktop.FileManager1 ShowItems); where none answers there, the
// folders holding them open instead. A folder opens with the desktop's
// default handler (QDesktopServices, which runs xdg-open). GUI thread only;
// nothing here waits for the file manager: the bus call answers later and
// only a failed one falls back.
#include <filesystem>
#include <vector>

namespace varnel {

class DesktopFileManager final {
 public:
  // The model's file-manager hook: `select` shows the folder holding
  // `path` with it selected, else `path` itself opens.
  static void show(const std::filesystem::path& path, bool select);
  // Shows each item selected in its folder.
  static void showItems(const std::vector<std::filesystem::path>& items);
  static void openFolder(const std::filesystem::path& folder);

  // How long the bus call may take before the folders open instead.
  static constexpr int kShowItemsTimeoutMs = 10'000;
};

}  // namespace varnel
