#include "Varnel/App/SingleInstance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <cerrno>

#include "Shared/Base/Error.h"
#include "Shared/Support/Configuration.h"

namespace varnel {
namespace {

constexpr int kConnectTimeoutMs = 1000;
constexpr int kMessageLimit = 8192;

// `folder` is a folder of this user's own that no one else may enter or
// change; a link, another owner or any access for others is refused.
void requirePrivateFolder(const QString& folder) {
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
  if ((info.st_mode & 077) != 0) {
    throw PosixError(EPERM, folder.toStdString() + " is open to other users");
  }
}

}  // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {}

QString SingleInstance::socketPath(const QString& runtimeFolder, const QString& temporaryFolder) {
  const QString name = QString::fromStdString(logSubsystem());
  QString folder = runtimeFolder;
  if (folder.isEmpty()) {
    // A fixed name another user could take first: made here when missing,
    // and used only when it turns out to be ours.
    folder = QDir(temporaryFolder).filePath(name + "-" + QString::number(::geteuid()));
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
      throw PosixError(errno, "cannot make " + folder.toStdString());
    }
  }
  requirePrivateFolder(folder);
  return QDir(folder).filePath(name + ".socket");
}

QString SingleInstance::defaultSocketPath() {
  return socketPath(QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR")), QDir::tempPath());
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
