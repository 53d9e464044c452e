#pragma once

// The sign-in without a browser, for the demo and the end-to-end test: the
// model's own sign-in controller, given a web session that asks the
// service's authorize address itself (HeadlessWebSession). Runs only when
// the credential file holds nothing; the model's polling of that file then
// signs the application in as after any other sign-in.
#include <QObject>
#include <atomic>
#include <thread>

namespace varnel {

class AppModel;

class HeadlessSignIn final : public QObject {
  Q_OBJECT

 public:
  explicit HeadlessSignIn(AppModel& model, QObject* parent = nullptr);
  ~HeadlessSignIn() override;

  // Starts the sign-in on a thread of its own unless credentials are
  // stored already.
  void start();

 signals:
  // On the GUI thread; `error` is empty on success.
  void finished(QString error);

 private:
  AppModel& model_;
  std::jthread worker_;
};

}  // namespace varnel
