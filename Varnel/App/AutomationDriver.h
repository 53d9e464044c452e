#pragma once

// A line protocol on standard input that drives the running application
// the way a person would, for the demo on a machine without a display and
// the end-to-end test: it opens the window, picks tabs, clicks controls by
// their object name (a real press and release on the control), reads the
// visible texts, the model's state and screenshots. Present only when the
// environment asks for it (VARNEL_AUTOMATION=1); each command gets one
// answer line on standard output beginning "ok" or "error".
//
//   open | tab <Drives|Activity|Settings> | tray | click <name>
//   type <name> <text> | menu <item> | state
//   labels [popup|dialog] | disabled [popup|dialog]
//   screenshot [popup|dialog] <file> | quit
//
// "menu" chooses the shown item of that title in the main window's menus;
// like a click, it is answered before the item runs.
// "disabled" names the visible buttons that take no click, and for the
// main window also the shown menu items that are greyed out.
//
// "tray" is a click on the tray icon: it opens the tray popup. "click"
// looks first in an open dialog, then in the tray popup while it shows,
// then in the main window, for a visible control whose object name,
// accessible name or text is <name>. A click is answered before it is
// delivered: a click that opens a modal dialog (which runs its own event
// loop until it closes) answers at once, and the commands after it are
// read within that dialog's loop. "type" replaces the text of the control
// found as for a click with <text>, typed key by key. "labels" and
// "screenshot" read the main window unless told to read the popup or the
// dialog.
#include <QAction>
#include <QList>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <functional>
#include <string>

namespace varnel {

class TarnWorksStorageApp;

class AutomationDriver final : public QObject {
  Q_OBJECT

 public:
  explicit AutomationDriver(TarnWorksStorageApp& app, QObject* parent = nullptr);

 private:
  void readInput();
  // The answer to one command line; a click or a menu item leaves its
  // delivery in `afterAnswer_`, for after the answer is out.
  QString run(const QString& line);
  QString state() const;
  QString labels(const QString& which) const;
  QString disabled(const QString& which) const;
  QString menu(const QString& title);
  // The shown items of the main window's menus.
  QList<QAction*> menuActions() const;
  QString screenshot(const QString& argument) const;
  QString click(const QString& name);
  QString type(const QString& argument);
  // The visible control a click or typing goes to, or the error answer.
  QWidget* control(const QString& name, QString& error) const;
  // The window "labels" and "screenshot" read: the main window for "", the
  // tray popup for "popup", the open dialog for "dialog"; null when it is
  // not shown.
  QWidget* window(const QString& which) const;

  TarnWorksStorageApp& app_;
  QSocketNotifier notifier_;
  std::string pending_;
  std::function<void()> afterAnswer_;
};

}  // namespace varnel
