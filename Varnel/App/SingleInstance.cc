#include "Varnel/App/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <cerrno>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileUtil.h"
#include "Shared/Base/LogDestination.h"
#include "Shared/Support/Configuration.h"

namespace varnel {
namespace {

constexpr int kConnectTimeoutMs = 1000;
constexpr int kMessageLimit = 8192;

// `folder` is a real folder (not a link) of this user's own, and, when
// `privateToUser`, one no one else may enter; one that others may change is
// refused either way.
void requireOwnFolder(const QString& folder, bool privateToUser) {
  const QByteArray path = QFile::encodeName(folder);
  struct stat info {};
  if (::lstat(path.constData(), &info) != 0) {
    throw PosixError(errno, "cannot use " + folder.toStdString());
  }
  if (!S_ISDIR(info.st_mode)) {
    throw PosixError(ENOTDIR, folder.toStdString() + " is not a folder");
  }
  if (info.st_uid != ::geteuid()) {
    throw PosixError(EPERM, folder.toStdString() + " belongs to another user");
  }
  if ((info.st_mode & (privateToUser ? 077 : 022)) != 0) {
    throw PosixError(EPERM, folder.toStdString() + " is open to other users");
  }
}

// `folder` made (0700) when missing, parents too, then held to
// requireOwnFolder(): one that was already there keeps its mode, so a folder
// others may enter is refused rather than quietly changed.
void prepareOwnFolder(const QString& folder, bool privateToUser) {
  try {
    makeDirectories(QFile::encodeName(folder).toStdString(), 0700);
  } catch (const PosixError& error) {
    throw PosixError(error.posixCode(), "cannot make " + folder.toStdString());
  }
  requireOwnFolder(folder, privateToUser);
}

}  // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {}

QString SingleInstance::socketPath(const QString& runtimeFolder, const QString& homeFolder) {
  const QString name = QString::fromStdString(logSubsystem());
  if (runtimeFolder.isEmpty()) {
    prepareOwnFolder(homeFolder, true);
    return QDir(homeFolder).filePath(name + ".socket");
  }
  requireOwnFolder(runtimeFolder, true);
  return QDir(runtimeFolder).filePath(name + ".socket");
}

QString SingleInstance::homeFolder() {
  const std::optional<std::filesystem::path> state = LogDestination::stateHome();
  if (!state) throw PosixError(ENOENT, "no home folder for the instance's socket");
  return QString::fromStdString((*state / logSubsystem() / "run").string());
}

QString SingleInstance::defaultSocketPath() {
  return socketPath(QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR")), homeFolder());
}

bool SingleInstance::takeRunningLock(const QString& folder) {
  // Only whether the lock is held is told through it, so others may see it;
  // no one else may replace it.
  prepareOwnFolder(folder, false);
  const QString path = QDir(folder).filePath(QString::fromStdString(logSubsystem()) + ".lock");
  // Closed on exec: a mount daemon this instance starts must not keep it.
  FileDescriptor lock(
      ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) throw PosixError(errno, "cannot open " + path.toStdString());
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    throw PosixError(errno, "cannot lock " + path.toStdString());
  }
  runningLock_.emplace(lock.release());
  return true;
}

bool SingleInstance::handOver(const QString& message) {
  QLocalSocket socket;
  socket.connectToServer(socketPath_);
  if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
  socket.write(message.toUtf8() + '\n');
  socket.flush();
  socket.waitForBytesWritten(kConnectTimeoutMs);
  socket.disconnectFromServer();
  return true;
}

void SingleInstance::listen(Handler handler) {
  handler_ = std::move(handler);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  // Nothing answered handOver(): a socket file left there is stale.
  QLocalServer::removeServer(socketPath_);
  if (!server_.listen(socketPath_)) {
    throw PosixError(EADDRNOTAVAIL, "cannot listen on " + socketPath_.toStdString() + ": " +
                                        server_.errorString().toStdString());
  }
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
        if (!socket->canReadLine()) {
          if (socket->bytesAvailable() > kMessageLimit) socket->abort();
          return;
        }
        const QString message = QString::fromUtf8(socket->readLine(kMessageLimit)).trimmed();
        socket->disconnectFromServer();
        if (handler_) handler_(message);
      });
    }
  });
}

}  // namespace varnel
