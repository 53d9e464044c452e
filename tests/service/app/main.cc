// The local stand-in of the service for the demo: prints its base URL and
// the CA file to trust, then serves until interrupted.
#include <csignal>
#include <cstdio>
#include <iostream>

#include "tests/service/LocalService.h"
#include "tests/service/SampleOrganization.h"

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  varnel::service::LocalService service;
  const varnel::service::SampleOrganization sample =
      varnel::service::seedSampleOrganization(service.model());
  try {
    service.start();
  } catch (const std::exception& e) {
    std::cerr << "varnel-service: " << e.what() << "\n";
    return 1;
  }
  auto grant = service.model().issueTokens();
  std::cout << "base_url=" << service.baseURL() << "\n"
            << "ca_file=" << service.caFile().string() << "\n"
            << "refresh_token=" << grant.refreshToken << "\n"
            << "organization_id=" << sample.organizationId << "\n"
            << "drive_id=" << sample.driveId << "\n"
            << std::flush;
  int received = 0;
  sigwait(&signals, &received);
  service.stop();
  return 0;
}
