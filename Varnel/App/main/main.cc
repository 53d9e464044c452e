// The `varnel` executable: one per user. A second start hands its argument
// (a sign-in callback URL) or a request to show the window to the first one
// and ends.
#include <QApplication>
#include <cstdlib>
#include <memory>

#include "Shared/Support/Configuration.h"
#include "Varnel/App/AutomationDriver.h"
#include "Varnel/App/HeadlessSignIn.h"
#include "Varnel/App/SingleInstance.h"
#include "Varnel/App/TarnWorksStorageApp.h"
#include "Varnel/Model/AppConfiguration.h"
#include "Varnel/Model/HeadlessWebSession.h"

namespace {

bool environmentFlag(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string(value) == "1";
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QString::fromStdString(varnel::appDisplayName()));
  QApplication::setOrganizationDomain("tarn.works");

  const QString message = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
  varnel::SingleInstance instance(varnel::SingleInstance::defaultSocketPath());
  if (instance.handOver(message)) return EXIT_SUCCESS;

  // VARNEL_HEADLESS_SIGN_IN=1 (the demo and the end-to-end test against
  // the local service): sign in without a browser.
  const bool headless = environmentFlag("VARNEL_HEADLESS_SIGN_IN");
  varnel::TarnWorksStorageApp::Options options;
  if (headless) {
    options.makeModel = [] {
      varnel::AppModel::Environment environment = varnel::AppModel::Environment::standard();
      environment.webSessions = [http = environment.http] {
        return std::make_unique<varnel::HeadlessWebSession>(http);
      };
      return std::make_unique<varnel::AppModel>(std::move(environment));
    };
  }
  varnel::TarnWorksStorageApp app(std::move(options));

  const QString callbackPrefix = QString::fromStdString(varnel::oauthScheme()) + ":";
  instance.listen([&app, callbackPrefix](const QString& received) {
    if (received.startsWith(callbackPrefix)) {
      if (varnel::OAuthController* oauth = app.model().oauth()) {
        oauth->handleCallback(received.toStdString());
      }
      return;
    }
    app.openMainWindow();
  });
  if (message.startsWith(callbackPrefix)) {
    // A callback with no sign-in waiting for it: nothing to hand it to.
  }
  app.openMainWindow();

  std::unique_ptr<varnel::HeadlessSignIn> signIn;
  if (headless) {
    signIn = std::make_unique<varnel::HeadlessSignIn>(app.model());
    QObject::connect(signIn.get(), &varnel::HeadlessSignIn::finished, [](const QString& error) {
      if (!error.isEmpty())
        std::fprintf(stderr, "headless sign-in failed: %s\n", qPrintable(error));
    });
    signIn->start();
  }
  std::unique_ptr<varnel::AutomationDriver> driver;
  if (environmentFlag("VARNEL_AUTOMATION")) {
    driver = std::make_unique<varnel::AutomationDriver>(app);
  }
  const int status = QApplication::exec();
  driver.reset();
  signIn.reset();
  return status;
}
