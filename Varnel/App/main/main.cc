// The `varnel` executable: one per user. A second start hands its argument
// (a sign-in callback URL) or a request to show the window to the first one
// and ends.
#include <QApplication>
#include <cstdlib>
#include <memory>
#include <string>

#include "Shared/Base/Error.h"
#include "Shared/Base/Logger.h"
#include "Shared/Support/Configuration.h"
#include "Varnel/App/AutomationDriver.h"
#include "Varnel/App/HeadlessSignIn.h"
#include "Varnel/App/SingleInstance.h"
#include "Varnel/App/TarnWorksStorageApp.h"
#include "Varnel/Model/AppConfiguration.h"
#include "Varnel/Model/HeadlessWebSession.h"

namespace {

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// The application goes on alone: a later start runs beside it, and a
// browser sign-in cannot come back to it.
void reportSingleInstanceUnavailable(const varnel::Logger& logger, const varnel::Error& error) {
  logger.error("single_instance_unavailable",
               {varnel::LogField::pub("error", error.description())});
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QString::fromStdString(varnel::appDisplayName()));
  QApplication::setOrganizationDomain("tarn.works");

  const QString message = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
  const varnel::Logger logger("app");
  // Without a private place for the socket no message goes out and none
  // comes in: a sign-in code must not reach another user's program.
  std::unique_ptr<varnel::SingleInstance> instance;
  try {
    instance =
        std::make_unique<varnel::SingleInstance>(varnel::SingleInstance::defaultSocketPath());
  } catch (const varnel::Error& error) {
    reportSingleInstanceUnavailable(logger, error);
  }
  if (instance && instance->handOver(message)) return EXIT_SUCCESS;

  // VARNEL_HEADLESS_SIGN_IN (the demo and the end-to-end tests against the
  // local service): sign in without a browser, at once with "1", or only
  // when the person asks with "button" (the first-run setup's Sign In).
  const std::string headlessMode = environmentValue("VARNEL_HEADLESS_SIGN_IN");
  const bool headless = headlessMode == "1" || headlessMode == "button";
  varnel::TarnWorksStorageApp::Options options;
  if (headless) {
    options.makeModel = [] {
      varnel::AppModel::Environment environment =
          varnel::TarnWorksStorageApp::standardEnvironment();
      environment.webSessions = [http = environment.http] {
        return std::make_unique<varnel::HeadlessWebSession>(http);
      };
      return std::make_unique<varnel::AppModel>(std::move(environment));
    };
  }
  varnel::TarnWorksStorageApp app(std::move(options));

  const QString callbackPrefix = QString::fromStdString(varnel::oauthScheme()) + ":";
  try {
    if (instance) {
      instance->listen([&app, callbackPrefix](const QString& received) {
        if (received.startsWith(callbackPrefix)) {
          if (varnel::OAuthController* oauth = app.model().oauth()) {
            oauth->handleCallback(received.toStdString());
          }
          return;
        }
        app.openMainWindow();
      });
    }
  } catch (const varnel::Error& error) {
    reportSingleInstanceUnavailable(logger, error);
  }
  if (message.startsWith(callbackPrefix)) {
    // A callback with no sign-in waiting for it: nothing to hand it to.
  }
  app.openMainWindow();

  std::unique_ptr<varnel::HeadlessSignIn> signIn;
  if (headlessMode == "1") {
    signIn = std::make_unique<varnel::HeadlessSignIn>(app.model());
    QObject::connect(signIn.get(), &varnel::HeadlessSignIn::finished, [](const QString& error) {
      if (!error.isEmpty())
        std::fprintf(stderr, "headless sign-in failed: %s\n", qPrintable(error));
    });
    signIn->start();
  }
  std::unique_ptr<varnel::AutomationDriver> driver;
  if (environmentValue("VARNEL_AUTOMATION") == "1") {
    driver = std::make_unique<varnel::AutomationDriver>(app);
  }
  const int status = QApplication::exec();
  driver.reset();
  signIn.reset();
  return status;
}
