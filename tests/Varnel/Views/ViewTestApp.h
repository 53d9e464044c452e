#pragma once

// What every view test needs: one QApplication for the process, drawn
// offscreen unless the environment chose a display, and screenshots
// written where a reader of the build finds them.
#include <QApplication>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace varnel::view_test {

inline QApplication& viewTestApp() {
  static int argc = 1;
  static char name[] = "varnel-view-tests";
  static char* argv[] = {name, nullptr};
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Never destroyed: Qt's own statics may already be gone at exit.
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Writes `widget` as "<name>.png" into the build's screenshots folder and
// returns the path; an empty path when it could not be written.
inline std::filesystem::path saveScreenshot(QWidget& widget, const std::string& name) {
  std::filesystem::path folder = VARNEL_SCREENSHOT_DIR;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const std::filesystem::path file = folder / (name + ".png");
  if (!widget.grab().save(QString::fromStdString(file.string()))) return {};
  return file;
}

}  // namespace varnel::view_test
