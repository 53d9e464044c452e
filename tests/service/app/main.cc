// The local stand-in of the service for the demo: prints its base URL and
// the CA file to trust, then serves until interrupted.
//
//   varnel-service [--large-file-mib N] [--seed-files N] [--seed-tree FOLDERSxFILES]
//                  [--keep-alive-seconds N] [--seed-proxies N]
//
// --large-file-mib adds "Large.bin" of N MiB to the sample Drive and prints
// a signed URL of its content, for read benchmarks.
// --seed-files adds the folder "Seeded" of N small files to the sample
// Drive; --seed-tree adds "Tree", FILES small files spread over FOLDERS
// subfolders: for listing benchmarks against files from the service.
// --seed-proxies adds "Videos", N video files whose proxies are ready, for
// proxies-folder benchmarks.
// SIGUSR1 prints "proxy_requests=N versions=M": the proxy status requests
// answered so far and the versions they asked about.
// --keep-alive-seconds is how long an idle connection is kept (default 60,
// as production fronts do).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tests/service/LocalService.h"
#include "tests/service/ProxySeeding.h"
#include "tests/service/SampleOrganization.h"

namespace {

int usage() {
  std::cerr << "usage: varnel-service [--large-file-mib N] [--seed-files N]"
               " [--seed-tree FOLDERSxFILES] [--keep-alive-seconds N] [--seed-proxies N]\n";
  return 2;
}

// A whole number from 1 to `limit`, or nothing.
std::optional<std::size_t> count(const std::string& text, unsigned long long limit) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || value == 0 ||
      value > limit) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(value);
}

// Bounded so a typo cannot ask for more memory than a test machine has.
constexpr unsigned long long kMaximumMiB = 16384;
constexpr unsigned long long kMaximumSeededFiles = 1'000'000;
constexpr unsigned long long kMaximumSeededFolders = 100'000;
constexpr unsigned long long kMaximumKeepAliveSeconds = 3600;

}  // namespace

int main(int argc, char** argv) {
  std::size_t largeFileMiB = 0;
  std::size_t seededFiles = 0;
  std::size_t treeFolders = 0;
  std::size_t treeFiles = 0;
  std::size_t keepAliveSeconds = 60;
  std::size_t proxyVideos = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--large-file-mib") {
      const auto mib = count(value, kMaximumMiB);
      if (!mib) {
        std::cerr << "varnel-service: --large-file-mib wants a size from 1 to 16384\n";
        return 2;
      }
      largeFileMiB = *mib;
    } else if (arg == "--seed-files") {
      const auto files = count(value, kMaximumSeededFiles);
      if (!files) {
        std::cerr << "varnel-service: --seed-files wants a count from 1 to 1000000\n";
        return 2;
      }
      seededFiles = *files;
    } else if (arg == "--seed-tree") {
      const std::size_t x = value.find('x');
      const auto folders =
          x == std::string::npos ? std::nullopt : count(value.substr(0, x), kMaximumSeededFolders);
      const auto files =
          x == std::string::npos ? std::nullopt : count(value.substr(x + 1), kMaximumSeededFiles);
      if (!folders || !files) {
        std::cerr << "varnel-service: --seed-tree wants FOLDERSxFILES, such as 200x2000, with "
                     "1 to 100000 folders and 1 to 1000000 files\n";
        return 2;
      }
      treeFolders = *folders;
      treeFiles = *files;
    } else if (arg == "--seed-proxies") {
      const auto videos = count(value, kMaximumSeededFiles);
      if (!videos) {
        std::cerr << "varnel-service: --seed-proxies wants a count from 1 to 1000000\n";
        return 2;
      }
      proxyVideos = *videos;
    } else if (arg == "--keep-alive-seconds") {
      const auto seconds = count(value, kMaximumKeepAliveSeconds);
      if (!seconds) {
        std::cerr << "varnel-service: --keep-alive-seconds wants a time from 1 to 3600\n";
        return 2;
      }
      keepAliveSeconds = *seconds;
    } else {
      return usage();
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  // Blocked before any thread starts, so only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  varnel::service::LocalService service;
  const varnel::service::SampleOrganization sample =
      varnel::service::seedSampleOrganization(service.model(), largeFileMiB << 20);
  if (seededFiles > 0) {
    varnel::service::seedBulkFolder(service.model(), sample.driveId, "Seeded", seededFiles);
  }
  if (treeFiles > 0) {
    varnel::service::seedBulkFolder(service.model(), sample.driveId, "Tree", treeFiles,
                                    treeFolders);
  }
  if (proxyVideos > 0) {
    varnel::service::seedReadyProxyFolder(service.model(), sample.driveId, "Videos", proxyVideos);
  }
  service.setKeepAliveTimeout(std::chrono::seconds(keepAliveSeconds));
  try {
    service.start();
  } catch (const std::exception& e) {
    std::cerr << "varnel-service: " << e.what() << "\n";
    return 1;
  }
  auto grant = service.model().issueTokens();
  // A grant of its own for scripted clients (curl baselines), so they never
  // use up the refresh token the programs sign in with.
  auto scriptGrant = service.model().issueTokens();
  std::cout << "base_url=" << service.baseURL() << "\n"
            << "ca_file=" << service.caFile().string() << "\n"
            << "refresh_token=" << grant.refreshToken << "\n"
            << "script_access_token=" << scriptGrant.accessToken << "\n"
            << "organization_id=" << sample.organizationId << "\n"
            << "drive_id=" << sample.driveId << "\n";
  if (!sample.largeFileVersionId.empty()) {
    std::cout << "large_file_path=" << sample.largeFilePath << "\n"
              << "large_file_url=" << service.baseURL()
              << service.model().signedContentPath(sample.largeFileVersionId, nullptr) << "\n";
  }
  if (seededFiles > 0) std::cout << "seeded_folder=Seeded\n";
  if (treeFiles > 0) std::cout << "seeded_tree=Tree\n";
  if (proxyVideos > 0) std::cout << "seeded_proxies=Videos\n";
  std::cout << std::flush;
  int received = 0;
  // SIGUSR1 prints how many proxy status requests have been answered, and
  // for how many versions, for the benchmarks.
  while (sigwait(&signals, &received) == 0 && received == SIGUSR1) {
    std::size_t requests = 0;
    std::size_t versions = 0;
    for (const varnel::service::RecordedRequest& request : service.requests()) {
      if (request.method != "POST" ||
          request.target.find("/storage/proxies") == std::string::npos) {
        continue;
      }
      ++requests;
      const auto body = nlohmann::json::parse(request.body, nullptr, false);
      if (body.is_object() && body.contains("fileVersionIds") &&
          body["fileVersionIds"].is_array()) {
        versions += body["fileVersionIds"].size();
      }
    }
    std::cout << "proxy_requests=" << requests << " versions=" << versions << "\n" << std::flush;
  }
  service.stop();
  return 0;
}
