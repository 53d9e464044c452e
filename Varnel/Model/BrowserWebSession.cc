/*
 * Opens the sign-in URL in a detached xdg-open process and returns whether it started; the scheme
 * and handler are unused.
 */
#include "Varnel/Model/BrowserWebSession.h"

#include <QProcess>
#include <QString>
#include <QStringList>

namespace varnel {

bool BrowserWebSession::start(const std::string& url, const std::string&, Handler) {
  return QProcess::startDetached(QStringLiteral("xdg-open"),
                                 QStringList{QString::fromStdString(url)});
}

}  // namespace varnel
