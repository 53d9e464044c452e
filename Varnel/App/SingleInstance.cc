#include "Varnel/App/SingleInstance.h"

#include <unistd.h>

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>

#include "Shared/Support/Configuration.h"

namespace varnel {
namespace {

constexpr int kConnectTimeoutMs = 1000;
constexpr int kMessageLimit = 8192;

}  // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {}

QString SingleInstance::defaultSocketPath() {
  QString folder = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
  QString name = QString::fromStdString(logSubsystem()) + ".socket";
  if (folder.isEmpty()) {
    folder = QDir::tempPath();
    name = QString::fromStdString(logSubsystem()) + "-" + QString::number(getuid()) + ".socket";
  }
  return QDir(folder).filePath(name);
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

bool SingleInstance::listen(Handler handler) {
  handler_ = std::move(handler);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  // Nothing answered handOver(): a socket file left there is stale.
  QLocalServer::removeServer(socketPath_);
  if (!server_.listen(socketPath_)) return false;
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
  return true;
}

}  // namespace varnel
