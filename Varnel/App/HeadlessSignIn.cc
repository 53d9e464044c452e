/*
 * Runs the model's sign-in on a worker thread and reports back through a queued finished() signal
 * on the GUI thread. The destructor cancels any sign-in in progress before the std::jthread member
 * is joined.
 */
#include "Varnel/App/HeadlessSignIn.h"

#include <QMetaObject>
#include <exception>

#include "Varnel/Model/AppModel.h"

namespace varnel {

HeadlessSignIn::HeadlessSignIn(AppModel& model, QObject* parent) : QObject(parent), model_(model) {}

HeadlessSignIn::~HeadlessSignIn() {
  if (OAuthController* oauth = model_.oauth()) oauth->cancelSignIn();
}

void HeadlessSignIn::start() {
  TarnWorksCredentialFile* file = model_.credentials();
  OAuthController* oauth = model_.oauth();
  if (!file || !oauth) {
    emit finished(QStringLiteral("no credential file"));
    return;
  }
  worker_ = std::jthread([this, file, oauth] {
    QString error;
    try {
      // Only when load() finds nothing stored does signIn() run; any exception becomes the error
      // text instead of escaping the thread.
      if (!file->load()) oauth->signIn();
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    } catch (...) {
      error = QStringLiteral("unknown error");
    }
    // Queued onto this object's thread, so finished() is emitted on the GUI thread rather than the
    // worker.
    QMetaObject::invokeMethod(
        this, [this, error] { emit finished(error); }, Qt::QueuedConnection);
  });
}

}  // namespace varnel
