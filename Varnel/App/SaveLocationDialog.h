#pragma once

// Where to save a file the application writes for the user, asked with the
// desktop's save dialog (QFileDialog): the model's save-location hook. GUI
// thread only; modal: returns once the person has chosen or cancelled.
#include <QString>
#include <filesystem>
#include <optional>
#include <string>

namespace varnel {

class SaveLocationDialog final {
 public:
  // The chosen file, or nothing when cancelled. The dialog starts in the
  // user's Documents folder (home when there is none) with `proposedName`.
  static std::optional<std::filesystem::path> choose(const std::string& proposedName);

  static constexpr char kObjectName[] = "save-location-dialog";
};

}  // namespace varnel
