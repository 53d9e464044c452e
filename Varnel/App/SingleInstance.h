#pragma once

// One `varnel` per user. The first one listens on a local socket that only
// its user can reach; a later one hands its message (a sign-in callback URL,
// or nothing: "show yourself") to the first and ends. The socket carries
// sign-in codes, so it lives only in a folder no other user can hold: the
// session's $XDG_RUNTIME_DIR, or else a folder of the user's own in their
// state home, refused when its owner or mode is wrong. A folder any user
// could take first (one under /tmp) is never used.
//
// Every instance that runs holds a lock in that folder of the user's home,
// wherever its socket lives (a start without $XDG_RUNTIME_DIR, as over ssh
// or in a `su` shell, looks for another socket than one with it), and also
// where no socket can be had: a later start that cannot reach it learns it
// runs and ends instead of running beside it.
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "Shared/Base/FileDescriptor.h"

namespace varnel {

class SingleInstance final : public QObject {
  Q_OBJECT

 public:
  using Handler = std::function<void(const QString& message)>;

  explicit SingleInstance(QString socketPath, QObject* parent = nullptr);

  // The socket's path: "<runtimeFolder>/<name>.socket" when `runtimeFolder`
  // is not empty, else "<homeFolder>/<name>.socket", `homeFolder` made
  // (0700, with its parents) when missing. Either folder must be a real
  // folder (not a link) owned by this user that no one else may enter;
  // throws PosixError naming the folder and what is wrong otherwise.
  static QString socketPath(const QString& runtimeFolder, const QString& homeFolder);
  // The folder of the user's own for the socket and the lock without a
  // runtime folder: "<state home>/<name>/run" ($XDG_STATE_HOME when
  // absolute, else ~/.local/state). Throws PosixError without a home.
  static QString homeFolder();
  // socketPath() for $XDG_RUNTIME_DIR and homeFolder().
  static QString defaultSocketPath();

  // Takes the lock "<name>.lock" in `folder` (made as socketPath() makes
  // its home folder) for the life of this object. The folder must be a real
  // folder owned by this user that no one else may change; others may enter
  // it, as the lock tells nothing private. False when another process holds
  // it: a Varnel that runs already. Throws PosixError when the lock cannot
  // be had at all.
  bool takeRunningLock(const QString& folder);

  // True when another instance took the message: this one should end.
  bool handOver(const QString& message);
  // Becomes the instance others hand over to. Throws PosixError with the
  // reason when the socket cannot be made (then the application runs on its
  // own all the same).
  void listen(Handler handler);

 private:
  QString socketPath_;
  QLocalServer server_;
  std::optional<FileDescriptor> runningLock_;
  Handler handler_;
};

}  // namespace varnel
