#pragma once

// One `varnel` per user. The first one listens on a local socket in
// $XDG_RUNTIME_DIR that only its user can open; a later one hands its
// message (a sign-in callback URL, or nothing: "show yourself") to the
// first and ends.
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>

namespace varnel {

class SingleInstance final : public QObject {
  Q_OBJECT

 public:
  using Handler = std::function<void(const QString& message)>;

  explicit SingleInstance(QString socketPath, QObject* parent = nullptr);

  // "$XDG_RUNTIME_DIR/<name>.socket", or under the temporary folder when
  // the session has no runtime folder.
  static QString defaultSocketPath();

  // True when another instance took the message: this one should end.
  bool handOver(const QString& message);
  // Becomes the instance others hand over to. False when the socket cannot
  // be made (then the application runs on its own all the same).
  bool listen(Handler handler);

 private:
  QString socketPath_;
  QLocalServer server_;
  Handler handler_;
};

}  // namespace varnel
