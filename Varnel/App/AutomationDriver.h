#pragma once

// A line protocol on standard input that drives the running application
// the way a person would, for the demo on a machine without a display and
// the end-to-end test: it opens the window, picks tabs, clicks controls by
// their object name (a real press and release on the control), reads the
// visible texts, the model's state and screenshots. Present only when the
// environment asks for it (VARNEL_AUTOMATION=1); each command gets one
// answer line on standard output beginning "ok" or "error".
//
//   open | tab <Drives|Activity|Settings> | click <object name>
//   state | labels | screenshot <file> | quit
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <string>

namespace varnel {

class TarnWorksStorageApp;

class AutomationDriver final : public QObject {
  Q_OBJECT

 public:
  explicit AutomationDriver(TarnWorksStorageApp& app, QObject* parent = nullptr);

  // The answer to one command line.
  QString run(const QString& line);

 private:
  void readInput();
  QString state() const;
  QString labels() const;
  QString click(const QString& name);

  TarnWorksStorageApp& app_;
  QSocketNotifier notifier_;
  std::string pending_;
};

}  // namespace varnel
