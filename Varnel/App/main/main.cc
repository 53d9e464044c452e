// The `varnel` executable: one per user. A second start hands its argument
// (a sign-in callback URL) or a request to show the window to the first one
// and ends; one that cannot reach the first says why and ends all the same.
#include <QApplication>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "Varnel/Model/DesktopEntry.h"
#include "Varnel/Model/HeadlessWebSession.h"

namespace {

// How long a start that finds the lock held keeps trying the socket.
constexpr int kHandOverRetries = 5;
constexpr unsigned long kHandOverRetryIntervalMs = 200;

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

void printUsage() {
  const std::string& name = varnel::appDisplayName();
  std::printf(
      "Usage: varnel [LINK]\n\n"
      "Starts %s, or shows the window of the %s that is already running.\n"
      "With a %s: sign-in link (the browser hands it over through the desktop\n"
      "entry), passes the link to the running %s.\n\n"
      "  -h, --help  show this help and exit\n",
      name.c_str(), name.c_str(), varnel::oauthScheme().c_str(), name.c_str());
}

// Without the socket a browser sign-in cannot come back to this instance.
void reportSingleInstanceUnavailable(const varnel::Logger& logger, const std::string& why) {
  logger.error("single_instance_unavailable", {varnel::LogField::pub("error", why)});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    printUsage();
    return EXIT_SUCCESS;
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName(QString::fromStdString(varnel::appDisplayName()));
  QApplication::setOrganizationDomain("tarn.works");

  const QString message = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
  const varnel::Logger logger("app");
  const QString callbackPrefix = QString::fromStdString(varnel::oauthScheme()) + ":";
  // Without a private place for the socket no message goes out and none
  // comes in: a sign-in code must not reach another user's program.
  std::string unavailable;
  QString socketPath;
  try {
    socketPath = varnel::SingleInstance::defaultSocketPath();
  } catch (const varnel::Error& error) {
    unavailable = error.description();
  }
  varnel::SingleInstance instance(socketPath);
  if (unavailable.empty() && instance.handOver(message)) return EXIT_SUCCESS;
  if (!unavailable.empty()) reportSingleInstanceUnavailable(logger, unavailable);

  // The lock, not the socket, decides whether this start runs: a start with
  // another $XDG_RUNTIME_DIR, or none, looks for the socket elsewhere.
  try {
    if (!instance.takeRunningLock(varnel::SingleInstance::homeFolder())) {
      // The one that holds it may not listen yet: it takes the lock first.
      for (int attempt = 0; unavailable.empty() && attempt < kHandOverRetries; ++attempt) {
        QThread::msleep(kHandOverRetryIntervalMs);
        if (instance.handOver(message)) return EXIT_SUCCESS;
      }
      const std::string why =
          unavailable.empty() ? "nothing answers on " + socketPath.toStdString() : unavailable;
      logger.error("already_running_unreachable", {varnel::LogField::pub("error", why)});
      std::fprintf(stderr,
                   "%s is already running, and this start cannot reach it (%s), so it ends "
                   "rather than run a second %s.%s\n",
                   varnel::appDisplayName().c_str(), why.c_str(), varnel::appDisplayName().c_str(),
                   message.startsWith(callbackPrefix)
                       ? " The sign-in link did not reach it: sign in again."
                       : "");
      return EXIT_FAILURE;
    }
  } catch (const varnel::Error& error) {
    // Nothing tells a later start without this socket that this one runs.
    logger.error("single_instance_lock_unavailable",
                 {varnel::LogField::pub("error", error.description())});
  }

  // Listening before the application is made, so a start that finds the
  // socket hands over at once. Messages are taken only once the event loop
  // runs, when the application exists.
  varnel::TarnWorksStorageApp* running = nullptr;
  if (unavailable.empty()) {
    try {
      instance.listen([&running, callbackPrefix](const QString& received) {
        if (!running) return;
        if (received.startsWith(callbackPrefix)) {
          if (varnel::OAuthController* oauth = running->model().oauth()) {
            oauth->handleCallback(received.toStdString());
          }
          return;
        }
        running->openMainWindow();
      });
    } catch (const varnel::Error& error) {
      reportSingleInstanceUnavailable(logger, error.description());
    }
  }
  if (const std::optional<varnel::DesktopEntry::Places> places =
          varnel::DesktopEntry::Places::current()) {
    varnel::DesktopEntry::ensure(QCoreApplication::applicationFilePath().toStdString(), *places,
                                 logger);
  }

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

  running = &app;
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
