// The local stand-in of the service for the demo: prints its base URL and
// the CA file to trust, then serves until interrupted.
//
//   varnel-service [--large-file-mib N] [--keep-alive-seconds N]
//
// --large-file-mib adds "Large.bin" of N MiB to the sample Drive and prints
// a signed URL of its content, for read benchmarks. --keep-alive-seconds is
// how long an idle connection is kept (default 60, as production fronts do).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/service/LocalService.h"
#include "tests/service/SampleOrganization.h"

namespace {

int usage() {
  std::cerr << "usage: varnel-service [--large-file-mib N] [--keep-alive-seconds N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t largeFileMiB = 0;
  unsigned long long keepAliveSeconds = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg != "--large-file-mib" && arg != "--keep-alive-seconds") || i + 1 >= argc) {
      return usage();
    }
    const std::string value = argv[++i];
    char* end = nullptr;
    const unsigned long long number = std::strtoull(value.c_str(), &end, 10);
    const bool whole = !value.empty() && value[0] != '-' && *end == '\0';
    if (arg == "--keep-alive-seconds") {
      if (!whole || number == 0 || number > 3600) {
        std::cerr << "varnel-service: --keep-alive-seconds wants a time from 1 to 3600\n";
        return 2;
      }
      keepAliveSeconds = number;
      continue;
    }
    // Bounded so a typo cannot ask for more memory than a test machine has.
    if (!whole || number == 0 || number > 16384) {
      std::cerr << "varnel-service: --large-file-mib wants a size from 1 to 16384\n";
      return 2;
    }
    largeFileMiB = static_cast<std::size_t>(number);
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  varnel::service::LocalService service;
  const varnel::service::SampleOrganization sample =
      varnel::service::seedSampleOrganization(service.model(), largeFileMiB << 20);
  service.setKeepAliveTimeout(std::chrono::seconds(keepAliveSeconds));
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
            << "drive_id=" << sample.driveId << "\n";
  if (!sample.largeFileVersionId.empty()) {
    std::cout << "large_file_path=" << sample.largeFilePath << "\n"
              << "large_file_url=" << service.baseURL()
              << service.model().signedContentPath(sample.largeFileVersionId, nullptr) << "\n";
  }
  std::cout << std::flush;
  int received = 0;
  sigwait(&signals, &received);
  service.stop();
  return 0;
}
