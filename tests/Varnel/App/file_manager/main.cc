// A stand-in for the desktop's file manager on the session bus, for the
// end-to-end tests: it owns org.freedesktop.FileManager1 and answers its
// three methods (ShowFolders, ShowItems, ShowItemProperties: each takes the
// URIs and a startup id) as a file manager does, with an empty reply,
// writing one line per call to the log file it is given: the method, then
// each URI, separated by spaces (URIs carry no spaces). Prints "ready" on
// standard output once the name is its own; ends on SIGTERM.
//
//   varnel-file-manager-standin <log file>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QStringList>
#include <cstdio>
#include <cstdlib>

namespace {

const QString kName = QStringLiteral("org.freedesktop.FileManager1");
const QString kPath = QStringLiteral("/org/freedesktop/FileManager1");

class FileManager final : public QDBusVirtualObject {
 public:
  explicit FileManager(QString logFile) : logFile_(std::move(logFile)) {}

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    if (message.interface() != kName ||
        (member != "ShowFolders" && member != "ShowItems" && member != "ShowItemProperties")) {
      return false;
    }
    const QList<QVariant> arguments = message.arguments();
    if (message.signature() != "ass" || arguments.size() != 2) {
      connection.send(message.createErrorReply(QDBusError::InvalidArgs, "expected (as, s)"));
      return true;
    }
    QFile log(logFile_);
    if (log.open(QIODevice::Append)) {
      const QStringList uris = arguments.at(0).toStringList();
      log.write((member + ' ' + uris.join(' ') + '\n').toUtf8());
    }
    connection.send(message.createReply());
    return true;
  }

  QString introspect(const QString&) const override {
    QString methods;
    for (const char* member : {"ShowFolders", "ShowItems", "ShowItemProperties"}) {
      methods += QStringLiteral(
                     "<method name=\"%1\"><arg type=\"as\" name=\"URIs\" direction=\"in\"/>"
                     "<arg type=\"s\" name=\"StartupId\" direction=\"in\"/></method>")
                     .arg(QLatin1String(member));
    }
    return "<interface name=\"" + kName + "\">" + methods + "</interface>";
  }

 private:
  QString logFile_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: varnel-file-manager-standin <log file>\n");
    return EXIT_FAILURE;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  FileManager manager(QString::fromLocal8Bit(argv[1]));
  if (!bus.isConnected() || !bus.registerVirtualObject(kPath, &manager) ||
      !bus.registerService(kName)) {
    std::fprintf(stderr, "cannot serve %s on the session bus: %s\n", qPrintable(kName),
                 qPrintable(bus.lastError().message()));
    return EXIT_FAILURE;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return QCoreApplication::exec();
}
