// Runs the host's model with its real two-second polling loop for a while
// (60 s by default) without a display, against the local stand-in with two
// organizations, while a second replica connection plays the extension and
// queues a change every five seconds. Prints what the model ended with and
// every error event it logged; exits non-zero when it logged an error, did
// not load the Drives, fell behind on passes, or missed queued changes.
//
//   model_poll_run [seconds]
#include <sys/resource.h>

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Credentials/TarnWorksCredentialFile.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Varnel/Model/AppModel.h"
#include "tests/service/LocalService.h"
#include "tests/service/SampleOrganization.h"

using namespace varnel;

namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  QCoreApplication app(argc, argv);

  Mutex mu;
  std::vector<std::string> errors;
  Logger::setSinkForTesting([&](LogLevel level, const std::string& line) {
    if (level < LogLevel::error) return;
    MutexLock lock(mu);
    errors.push_back(line);
  });

  char pattern[] = "/tmp/model-poll-XXXXXX";
  const std::filesystem::path folder = mkdtemp(pattern);
  const std::filesystem::path container = folder / "container";
  std::filesystem::create_directories(container);

  service::LocalService service;
  service.start();
  service::SampleOrganization sample = service::seedSampleOrganization(service.model());
  service.model().accountDirectory().addOrganization("org_second", "Second");
  service.model().driveTree().addDrive(
      {"drv_second", "org_second", "Second", "Studio", DrivePermission::manage});
  service::TokenGrant grant = service.model().issueTokens();
  TarnWorksCredentialFile(container / "auth.json", std::optional<LegacyKeychainStore>())
      .save({grant.accessToken, grant.refreshToken,
             Date::now().adding(static_cast<double>(grant.expiresIn))});

  AppModel::Environment environment;
  environment.appGroupContainer = container;
  environment.descriptorDirectory = folder / "drives";
  environment.apiBaseURL = service.baseURL();
  SessionConfiguration configuration;
  configuration.extraCAFile = service.caFile();
  environment.http = std::make_shared<HttpSession>(configuration);
  environment.defaults = std::make_shared<QSettings>(
      QString::fromStdString((folder / "defaults.ini").string()), QSettings::IniFormat);
  environment.clock = ModelClock::system();
  environment.legacyKeychain = false;
  environment.bundlePath = "/usr/bin/varnel";
  environment.homeDirectory = folder / "home";

  std::int64_t passes = 0;
  int queued = 0;
  const double cpuBefore = cpuSeconds();
  {
    AppModel model(environment);
    QObject::connect(&model, &AppModel::pollingPassEnded, [&](qint64 tick) { passes = tick; });

    // The extension's side of the replica: a change queued every 5 s.
    ReplicaStore extension(container / "replica.sqlite");
    extension.health().setPermission(sample.driveId, DrivePermission::edit);
    QTimer queue;
    QObject::connect(&queue, &QTimer::timeout, [&] {
      extension.nodes().createItem(sample.driveId, std::nullopt,
                                   "Folder " + std::to_string(++queued), StorageNodeKind::folder,
                                   {});
    });
    queue.start(5000);
    QTimer::singleShot(std::chrono::seconds(seconds), &app, &QCoreApplication::quit);
    app.exec();
    queue.stop();

    std::printf("seconds: %d\n", seconds);
    std::printf("periodic passes: %lld (expected about %d)\n", static_cast<long long>(passes),
                seconds / 2);
    std::printf("drives loaded: %s, drives: %zu, organizations: %zu\n",
                model.drivesLoaded() ? "yes" : "no", model.drives().size(),
                model.organizationIds().size());
    std::printf("queued changes: written %d, model shows %lld\n", queued,
                static_cast<long long>(model.pendingOperationCount()));
    std::printf("service requests: %zu\n", service.requestCount());
    std::printf("cpu seconds: %.2f\n", cpuSeconds() - cpuBefore);

    const bool behind = passes < seconds / 2 - 3;
    // The last change may have been queued after the last pass read.
    const bool missed = model.pendingOperationCount() < queued - 1;
    MutexLock lock(mu);
    std::printf("error events: %zu\n", errors.size());
    for (const std::string& line : errors) std::printf("  %s\n", line.c_str());
    const bool failed = !errors.empty() || !model.drivesLoaded() || behind || missed;
    std::printf("%s\n", failed ? "FAILED" : "OK");
    service.stop();
    std::filesystem::remove_all(folder);
    Logger::setSinkForTesting(nullptr);
    return failed ? 1 : 0;
  }
}
