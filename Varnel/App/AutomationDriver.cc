/*
 * Lets a script drive the app's windows over standard input and output. Each newline-ended line is
 * one command, answered by one line beginning "ok" or "error". Controls are found by object name,
 * accessible name or button text, searching a shown dialog first, then the tray popup, then the
 * main window. Other commands report the model's state, label texts or disabled controls. Clicks
 * and menu triggers are not done inside the command: they are stored and run only after the answer
 * is written and flushed, so a modal loop they open cannot hold back the answer.
 */
#include "Varnel/App/AutomationDriver.h"

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPointer>
#include <QWidget>
#include <cstdio>
#include <optional>
#include <utility>

#include "Varnel/App/TarnWorksStorageApp.h"

namespace varnel {
namespace {

void sendMouse(QWidget* target, QEvent::Type type) {
  // Presses at the widget's centre. The press reports the left button held and the release reports
  // none, as a real click does.
  const QPointF local = QRectF(target->rect()).center();
  const QPointF global = target->mapToGlobal(local);
  QMouseEvent event(type, local, local, global, Qt::LeftButton,
                    type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(target, &event);
}

const char* setupStepName(std::optional<AppModel::SetupStep> step) {
  if (!step) return "none";
  using Step = AppModel::SetupStep;
  switch (*step) {
    case Step::moveToApplications: return "moveToApplications";
    case Step::loading: return "loading";
    case Step::signIn: return "signIn";
    case Step::approveExtension: return "approveExtension";
    case Step::chooseDrive: return "chooseDrive";
    case Step::noDrives: return "noDrives";
  }
  return "none";
}

// Whether `widget` answers to `name` as a person or a script would call it.
bool answersTo(const QWidget& widget, const QString& name) {
  if (widget.objectName() == name || widget.accessibleName() == name) return true;
  const auto* button = qobject_cast<const QAbstractButton*>(&widget);
  // Every ampersand is removed before comparing, so a button labelled "&Sign In" answers to "Sign
  // In".
  return button != nullptr && button->text().remove('&') == name;
}

// The first visible control in `root` that answers to `name`.
QWidget* visibleControl(QWidget& root, const QString& name) {
  // A hidden window yields nothing at once.
  if (!root.isVisible()) return nullptr;
  // findChildren searches all descendants, not only direct children. The first match wins, so of
  // two visible controls with one name, the one found first is used.
  for (QWidget* each : root.findChildren<QWidget*>()) {
    if (each->isVisible() && answersTo(*each, name)) return each;
  }
  return nullptr;
}

}  // namespace

AutomationDriver::AutomationDriver(TarnWorksStorageApp& app, QObject* parent)
    : QObject(parent), app_(app), notifier_(STDIN_FILENO, QSocketNotifier::Read) {
  // The notifier fires when stdin has bytes to read or has reached its end.
  connect(&notifier_, &QSocketNotifier::activated, this, &AutomationDriver::readInput);
}

void AutomationDriver::readInput() {
  char buffer[4096];
  const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
  // Zero means end of input and a negative value a read error. Both disable the notifier, so a
  // closed input does not keep firing it.
  if (n <= 0) {
    // The controlling side went away: nothing more will come.
    notifier_.setEnabled(false);
    return;
  }
  // Bytes are kept until a newline arrives, so a command split across reads runs whole. Text after
  // the last newline waits for the next read.
  pending_.append(buffer, static_cast<std::size_t>(n));
  std::size_t end;
  while ((end = pending_.find('\n')) != std::string::npos) {
    const QString line = QString::fromStdString(pending_.substr(0, end)).trimmed();
    // The line is erased before it runs, because the deliver() below can re-enter readInput, which
    // must not see the same line twice.
    pending_.erase(0, end + 1);
    const QByteArray answer = run(line).toUtf8();
    std::fwrite(answer.constData(), 1, static_cast<std::size_t>(answer.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    // May run a dialog's event loop, in which this is called again for the
    // lines that follow.
    if (std::function<void()> deliver = std::exchange(afterAnswer_, nullptr)) deliver();
  }
}

QString AutomationDriver::run(const QString& line) {
  // The first word is the command, and everything after the first space is its argument, spaces
  // included. "type name Hello world" gives command "type" and argument "name Hello world"; a
  // single word gives an empty argument.
  const QString command = line.section(' ', 0, 0);
  const QString argument = line.section(' ', 1);
  if (command == "open") {
    app_.openMainWindow();
    return "ok";
  }
  if (command == "tab") {
    const std::optional<MainWindowTab> tab = TabSelection::fromRawValue(argument.toStdString());
    if (!tab) return "error no tab " + argument;
    app_.tab().setTab(*tab);
    return "ok";
  }
  if (command == "tray") {
    // As the tray does for a click on its icon.
    emit app_.trayIcon().activated(QSystemTrayIcon::Trigger);
    // The answer is ok only if the popup is already visible when the signal returns.
    QWidget* popup = app_.trayPopup();
    return popup != nullptr && popup->isVisible() ? "ok" : "error no popup";
  }
  if (command == "click") return click(argument);
  if (command == "type") return type(argument);
  if (command == "state") return state();
  if (command == "labels") return labels(argument);
  if (command == "disabled") return disabled(argument);
  if (command == "menu") return menu(argument);
  if (command == "screenshot") return screenshot(argument);
  if (command == "quit") {
    // The quit is queued so that "ok" is written and flushed before the event loop ends.
    QMetaObject::invokeMethod(qApp, &QApplication::quit, Qt::QueuedConnection);
    return "ok";
  }
  // An unknown command still gets exactly one answer line, which keeps answers in step with
  // commands.
  return "error unknown command " + command;
}

QWidget* AutomationDriver::window(const QString& which) const {
  // An empty selector means the main window.
  if (which.isEmpty()) return app_.mainWindow();
  if (which == "popup") {
    QWidget* popup = app_.trayPopup();
    return popup != nullptr && popup->isVisible() ? popup : nullptr;
  }
  if (which == "dialog") {
    // A window-modal question is not always the application's modal
    // widget: any dialog shown counts.
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      // Otherwise the first visible top-level QDialog, in Qt's order, is taken.
      if (top->isVisible() && qobject_cast<QDialog*>(top) != nullptr) return top;
    }
  }
  return nullptr;
}

QString AutomationDriver::screenshot(const QString& argument) const {
  QString which = argument.section(' ', 0, 0);
  QString file = argument.section(' ', 1);
  // Without a window word, the whole argument is the file name. "screenshot /tmp/a b.png" saves
  // the main window to "/tmp/a b.png", while "screenshot popup x.png" saves the popup to "x.png".
  if (which != "popup" && which != "dialog") {
    which.clear();
    file = argument;
  }
  QWidget* shown = window(which);
  if (!shown) return "error no window";
  // grab() renders the widget. With no format given, save picks the image format from the file's
  // suffix.
  return shown->grab().save(file) ? "ok " + file : "error cannot write " + file;
}

QWidget* AutomationDriver::control(const QString& name, QString& error) const {
  QWidget* target = nullptr;
  // The order is dialog, popup, then main window, so a control in a dialog wins over one with the
  // same name behind it. An empty string selects the main window.
  for (const char* which : {"dialog", "popup", ""}) {
    QWidget* shown = window(QString::fromLatin1(which));
    // window() gives null when the popup is hidden or no dialog is shown, and that window is
    // skipped.
    if (shown != nullptr && (target = visibleControl(*shown, name)) != nullptr) break;
  }
  if (!target) {
    error = "error no visible " + name;
  } else if (!target->isEnabled()) {
    error = "error disabled " + name;
    // A disabled control is reported instead of returned, so click and type never act on it.
    target = nullptr;
  }
  return target;
}

QString AutomationDriver::click(const QString& name) {
  QString error;
  QWidget* found = control(name, error);
  if (!found) return error;
  // The widget is held through a QPointer, so if it is destroyed before the stored click is
  // delivered, the click is dropped.
  afterAnswer_ = [target = QPointer<QWidget>(found)] {
    if (target) sendMouse(target, QEvent::MouseButtonPress);
    // The pointer is checked again because the press may have deleted the widget.
    if (target) sendMouse(target, QEvent::MouseButtonRelease);
  };
  return "ok";
}

QString AutomationDriver::type(const QString& argument) {
  const QString name = argument.section(' ', 0, 0);
  const QString text = argument.section(' ', 1);
  QString error;
  QWidget* target = control(name, error);
  if (!target) return error;
  // Focus comes first, then Ctrl+A, so a widget that selects all on that key has its old text
  // replaced by what follows.
  target->setFocus(Qt::OtherFocusReason);
  QKeyEvent selectAll(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier);
  QApplication::sendEvent(target, &selectAll);
  // Each UTF-16 unit is sent as a press and a release with key code 0 and the unit as text. A
  // character outside the Basic Multilingual Plane therefore arrives as two pairs.
  for (const QChar each : text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(each));
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(each));
    QApplication::sendEvent(target, &release);
  }
  return "ok";
}

QString AutomationDriver::state() const {
  AppModel& model = app_.model();
  QString mounted;
  // Mounts are joined as first=second pairs separated by semicolons, e.g. "a=/x;b=/y", and the
  // field is empty when none are connected.
  for (const auto& entry : model.connectedMounts()) {
    if (!mounted.isEmpty()) mounted += ";";
    mounted += QString::fromStdString(entry.first + "=" + entry.second);
  }
  // Each arg() fills the lowest-numbered placeholder still left, and place markers are read with
  // up to two digits, so %10 takes the last value and is not taken for %1. Booleans are written as
  // 1 or 0.
  return QString(
             "ok credentials=%1 loaded=%2 drives=%3 busy=%4 operations=%5 registered=%6 "
             "setup=%7 mounted=%8 signingIn=%9 trayIcon=%10")
      .arg(model.hasCredentials() ? 1 : 0)
      .arg(model.drivesLoaded() ? 1 : 0)
      .arg(model.drives().size())
      .arg(model.busyDriveIds().size())
      .arg(model.activeOperations())
      .arg(model.extensionRegistered() ? 1 : 0)
      .arg(QString::fromLatin1(setupStepName(model.setupStep())))
      .arg(mounted)
      .arg(model.signingIn() ? 1 : 0)
      .arg(QString::fromStdString(app_.trayIconName()));
}

QString AutomationDriver::disabled(const QString& which) const {
  QWidget* window = this->window(which);
  if (!window) return "error no window";
  QStringList names;
  for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
    // isVisibleTo(window) counts a button that would be shown whenever the window is, whether or
    // not the window is on screen now.
    if (button->isVisibleTo(window) && !button->isEnabled()) names << button->text();
  }
  // Menu items are added only for the main window, which owns the menu bar.
  if (which.isEmpty()) {
    for (QAction* action : menuActions()) {
      if (!action->isEnabled()) names << action->text();
    }
  }
  return "ok " + names.join(" | ");
}

QList<QAction*> AutomationDriver::menuActions() const {
  QList<QAction*> found;
  auto* main = qobject_cast<QMainWindow*>(app_.mainWindow());
  if (main == nullptr) return found;
  // Only one level deep: items of each top-level menu are listed, but the items inside a submenu
  // are not.
  for (QAction* top : main->menuBar()->actions()) {
    if (QMenu* menu = top->menu()) {
      for (QAction* action : menu->actions()) {
        if (action->isVisible() && !action->isSeparator()) found << action;
      }
    }
  }
  return found;
}

QString AutomationDriver::menu(const QString& title) {
  for (QAction* action : menuActions()) {
    // Titles must match the action text exactly, ampersands included, unlike answersTo for
    // buttons.
    if (action->text() != title) continue;
    if (!action->isEnabled()) return "error disabled " + title;
    // Triggered only after the answer, as with click, since an action may open a modal dialog.
    afterAnswer_ = [target = QPointer<QAction>(action)] {
      if (target) target->trigger();
    };
    return "ok";
  }
  return "error no menu item " + title;
}

QString AutomationDriver::labels(const QString& which) const {
  QWidget* window = this->window(which);
  if (!window) return "error no window";
  QStringList texts;
  for (QLabel* label : window->findChildren<QLabel*>()) {
    // Labels come first, then buttons in brackets, each group in findChildren order and joined by
    // " | ", e.g. "ok Signed out | [Sign In]".
    if (label->isVisibleTo(window) && !label->text().isEmpty()) texts << label->text();
  }
  for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
    if (button->isVisibleTo(window) && !button->text().isEmpty())
      texts << "[" + button->text() + "]";
  }
  return "ok " + texts.join(" | ");
}

}  // namespace varnel
