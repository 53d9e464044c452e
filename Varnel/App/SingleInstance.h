#pragma once

// One `varnel` per user. The first one listens on a local socket that only
// its user can reach; a later one hands its message (a sign-in callback URL,
// or nothing: "show yourself") to the first and ends. The socket carries
// sign-in codes, so it lives only in a folder no other user can hold: the
// session's $XDG_RUNTIME_DIR, or else a folder of the user's own under the
// temporary folder, refused when its owner or mode is wrong.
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

  // The socket's path: "<runtimeFolder>/<name>.socket" when `runtimeFolder`
  // is not empty, else "<temporaryFolder>/<name>-<uid>/<name>.socket", the
  // folder made (0700) when missing. Either folder must be a real folder
  // (not a link) owned by this user that no one else may enter; throws
  // PosixError naming the folder and what is wrong otherwise.
  static QString socketPath(const QString& runtimeFolder, const QString& temporaryFolder);
  // socketPath() for $XDG_RUNTIME_DIR and the system's temporary folder.
  static QString defaultSocketPath();

  // True when another instance took the message: this one should end.
  bool handOver(const QString& message);
  // Becomes the instance others hand over to. Throws PosixError with the
  // reason when the socket cannot be made (then the application runs on its
  // own all the same).
  void listen(Handler handler);

 private:
  QString socketPath_;
  QLocalServer server_;
  Handler handler_;
};

}  // namespace varnel
