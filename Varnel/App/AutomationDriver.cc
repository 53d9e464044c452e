#include "Varnel/App/AutomationDriver.h"

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QWidget>
#include <cstdio>

#include "Varnel/App/TarnWorksStorageApp.h"

namespace varnel {
namespace {

void sendMouse(QWidget* target, QEvent::Type type) {
  const QPointF local = QRectF(target->rect()).center();
  const QPointF global = target->mapToGlobal(local);
  QMouseEvent event(type, local, local, global, Qt::LeftButton,
                    type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(target, &event);
}

}  // namespace

AutomationDriver::AutomationDriver(TarnWorksStorageApp& app, QObject* parent)
    : QObject(parent), app_(app), notifier_(STDIN_FILENO, QSocketNotifier::Read) {
  connect(&notifier_, &QSocketNotifier::activated, this, &AutomationDriver::readInput);
}

void AutomationDriver::readInput() {
  char buffer[4096];
  const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (n <= 0) {
    // The controlling side went away: nothing more will come.
    notifier_.setEnabled(false);
    return;
  }
  pending_.append(buffer, static_cast<std::size_t>(n));
  std::size_t end;
  while ((end = pending_.find('\n')) != std::string::npos) {
    const QString line = QString::fromStdString(pending_.substr(0, end)).trimmed();
    pending_.erase(0, end + 1);
    const QByteArray answer = run(line).toUtf8();
    std::fwrite(answer.constData(), 1, static_cast<std::size_t>(answer.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

QString AutomationDriver::run(const QString& line) {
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
  if (command == "click") return click(argument);
  if (command == "state") return state();
  if (command == "labels") return labels();
  if (command == "screenshot") {
    QMainWindow* window = app_.mainWindow();
    if (!window) return "error no window";
    return window->grab().save(argument) ? "ok " + argument : "error cannot write " + argument;
  }
  if (command == "quit") {
    QMetaObject::invokeMethod(qApp, &QApplication::quit, Qt::QueuedConnection);
    return "ok";
  }
  return "error unknown command " + command;
}

QString AutomationDriver::click(const QString& name) {
  QMainWindow* window = app_.mainWindow();
  if (!window) return "error no window";
  auto* target = window->findChild<QWidget*>(name);
  if (!target || !target->isVisible()) return "error no visible " + name;
  if (!target->isEnabled()) return "error disabled " + name;
  sendMouse(target, QEvent::MouseButtonPress);
  sendMouse(target, QEvent::MouseButtonRelease);
  return "ok";
}

QString AutomationDriver::state() const {
  AppModel& model = app_.model();
  QString mounted;
  for (const auto& entry : model.connectedMounts()) {
    if (!mounted.isEmpty()) mounted += ";";
    mounted += QString::fromStdString(entry.first + "=" + entry.second);
  }
  return QString(
             "ok credentials=%1 loaded=%2 drives=%3 busy=%4 operations=%5 registered=%6 "
             "mounted=%7")
      .arg(model.hasCredentials() ? 1 : 0)
      .arg(model.drivesLoaded() ? 1 : 0)
      .arg(model.drives().size())
      .arg(model.busyDriveIds().size())
      .arg(model.activeOperations())
      .arg(model.extensionRegistered() ? 1 : 0)
      .arg(mounted);
}

QString AutomationDriver::labels() const {
  QMainWindow* window = app_.mainWindow();
  if (!window) return "error no window";
  QStringList texts;
  for (QLabel* label : window->findChildren<QLabel*>()) {
    if (label->isVisibleTo(window) && !label->text().isEmpty()) texts << label->text();
  }
  for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
    if (button->isVisibleTo(window) && !button->text().isEmpty())
      texts << "[" + button->text() + "]";
  }
  return "ok " + texts.join(" | ");
}

}  // namespace varnel
