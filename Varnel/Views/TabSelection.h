#pragma once

#include <QObject>
#include <optional>
#include <string>

namespace varnel {

// The main window's tabs, in the order of their segments.
enum class MainWindowTab { drives, activity, settings };

// The one tab selection of the process: owned by the application, written
// by the main window and the tray popup, outliving every window.
class TabSelection final : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  MainWindowTab tab() const { return tab_; }
  void setTab(MainWindowTab tab);

  // "Drives", "Activity", "Settings": the segment title and identity.
  static std::string rawValue(MainWindowTab tab);
  // Exactly one of the three raw values, else nothing ("drives" is none).
  static std::optional<MainWindowTab> fromRawValue(const std::string& raw);

 signals:
  void tabChanged();

 private:
  MainWindowTab tab_ = MainWindowTab::drives;
};

}  // namespace varnel
