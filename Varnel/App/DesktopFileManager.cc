/*
 * Implements the desktop file-manager hooks. show() either selects one item or opens a folder.
 * showItems() sends one asynchronous ShowItems call on the session bus with every item's encoded
 * file URL; when the bus is not connected, or the call errors or times out, it opens each distinct
 * parent folder instead. openFolder() hands a file URL to QDesktopServices and only logs when that
 * fails.
 */
#include "Varnel/App/DesktopFileManager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>
#include <set>

#include "Shared/Base/Logger.h"

namespace varnel {
namespace {

QUrl fileUrl(const std::filesystem::path& path) {
  return QUrl::fromLocalFile(QString::fromStdString(path.string()));
}

void openHoldingFolders(const std::vector<std::filesystem::path>& items) {
  std::set<std::filesystem::path> folders;
  // A std::set drops repeats, so three items in /a and one in /b open exactly two folders, /a then
  // /b, in path order.
  for (const std::filesystem::path& item : items) folders.insert(item.parent_path());
  for (const std::filesystem::path& folder : folders) DesktopFileManager::openFolder(folder);
}

const Logger& logger() {
  static const Logger log("host");
  return log;
}

}  // namespace

void DesktopFileManager::show(const std::filesystem::path& path, bool select) {
  if (select) {
    showItems({path});
  } else {
    openFolder(path);
  }
}

void DesktopFileManager::openFolder(const std::filesystem::path& folder) {
  if (!QDesktopServices::openUrl(fileUrl(folder))) {
    logger().error("file_manager_open_failed", {LogField::priv("folder", folder.string())});
  }
}

void DesktopFileManager::showItems(const std::vector<std::filesystem::path>& items) {
  if (items.empty()) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    openHoldingFolders(items);
    return;
  }
  QStringList uris;
  for (const std::filesystem::path& item : items) {
    // toEncoded() percent-encodes the URL, so a space in a name travels as %20 in the URI list.
    uris << QString::fromUtf8(fileUrl(item).toEncoded());
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"),
      QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  // ShowItems takes the URI list and a startup id; the id is sent empty.
  call << uris << QString();
  // The watcher owns itself: it goes once the answer (or the time-out) is in.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kShowItemsTimeoutMs));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [items](QDBusPendingCallWatcher* finished) {
                     // An empty reply type: the call carries no values, only success or an error,
                     // and a time-out also arrives as an error.
                     const QDBusPendingReply<> reply = *finished;
                     if (reply.isError()) {
                       logger().info("file_manager_show_items_unanswered",
                                     {LogField::pub("error", reply.error().name().toStdString())});
                       // `items` was captured by value, so the fallback still has the list long
                       // after showItems() returned.
                       openHoldingFolders(items);
                     }
                     finished->deleteLater();
                   });
}

}  // namespace varnel
