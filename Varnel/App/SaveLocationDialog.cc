/*
 * Runs a modal save dialog, parented to the active window, that starts in Documents or home with
 * the proposed file name.
 */
#include "Varnel/App/SaveLocationDialog.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>

namespace varnel {

std::optional<std::filesystem::path> SaveLocationDialog::choose(const std::string& proposedName) {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  // An unset or missing Documents folder falls back to the home folder.
  if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
  QFileDialog dialog(QApplication::activeWindow(), QString(),
                     QDir(folder).filePath(QString::fromStdString(proposedName)));
  dialog.setObjectName(kObjectName);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  // An empty selection counts as a cancel, just like a rejected dialog.
  if (chosen.isEmpty() || chosen.front().isEmpty()) return std::nullopt;
  return std::filesystem::path(chosen.front().toStdString());
}

}  // namespace varnel
