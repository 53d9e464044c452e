// Throughput of BlockCache::read over the HTTPS stand-in on loopback: a
// 256 MiB version read in 1 MiB sequential viewer reads, cold (every block
// downloaded) and warm (every block from its block file), next to the
// physical limits: the same bytes in one direct range GET, and a local file
// of the same size read in 1 MiB reads. Prints MB/s and the ratios
// cold/direct and warm/local-file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "Shared/Base/FileUtil.h"
#include "Shared/Base/Logger.h"
#include "Shared/Client/APIClient.h"
#include "Varnel_Extension/BlockCache/BlockCache.h"
#include "tests/Shared/Client/TestCredentialStores.h"
#include "tests/service/LocalService.h"

namespace varnel {
namespace {

// 268,435,456 bytes in 1,048,576-byte steps, so every sequential pass makes exactly 256 reads.
constexpr std::int64_t kSize = 256LL << 20;
constexpr std::int64_t kStep = 1LL << 20;
const char* const kVersion = "ver_bench";

struct Setup {
  service::LocalService service;
  std::shared_ptr<APIClient> api;
  std::filesystem::path folder;
  std::string content;

  Setup() {
    // Discards every log line so logging does not run during the timed loops.
    Logger::setSinkForTesting([](LogLevel, const std::string&) {});
    service.start();
    content.resize(static_cast<std::size_t>(kSize));
    for (std::size_t i = 0; i < content.size(); ++i) {
      content[i] = static_cast<char>((i * 31 + i / 4093) & 0xff);
    }
    service.model().putContentVersion(kVersion, content);
    auto store = std::make_shared<testing_support::InMemoryCredentialStore>();
    service::TokenGrant grant = service.model().issueTokens();
    // The access token is stored with an expiry an hour ahead.
    store->save(OAuthCredentials{grant.accessToken, grant.refreshToken, Date::now().adding(3600)});
    SessionConfiguration configuration;
    configuration.extraCAFile = service.caFile();
    api = std::make_shared<APIClient>(service.baseURL(), store,
                                      std::make_shared<HttpSession>(configuration));
    // mkdtemp rewrites the XXXXXX in place; without a folder nothing can run, so the run aborts.
    char pattern[] = "/tmp/varnel-blockcache-bench-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    folder = pattern;
    writeFileAtomically(folder / "local.bin", content);
  }
  ~Setup() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // Each cache gets its own root, so a fresh root starts with no block files. The read-URL
  // callback ignores its second argument, and the limit callback returns the default constant.
  std::shared_ptr<BlockCache> makeCache(const std::filesystem::path& root) {
    return BlockCache::create(
        root, api,
        [this](const std::string& versionId, const std::optional<std::string>&) {
          return BlockCache::fetchReadURL(*api, "org_1", "drv_1", versionId);
        },
        NetworkReadActivity::shared(), DownloadScheduler::shared(), "drv_1",
        [] { return BlockCache::kDefaultCacheLimitBytes; });
  }
};

// Built on the first call and then reused, so the service starts and the content is built only
// once per process.
Setup& setup() {
  static Setup* instance = new Setup();
  return *instance;
}

// Counts kSize bytes per iteration; with three iterations that is 805,306,368 bytes.
void record(benchmark::State& state) { state.SetBytesProcessed(state.iterations() * kSize); }

void readSequentially(BlockCache& cache) {
  for (std::int64_t offset = 0; offset < kSize; offset += kStep) {
    std::string bytes = cache.read(kVersion, kSize, offset, kStep, /*viewer=*/true);
    // A short read would inflate the rate, so it aborts the run instead.
    if (static_cast<std::int64_t>(bytes.size()) != kStep) std::abort();
    benchmark::DoNotOptimize(bytes.data());
  }
}

void BM_DirectRangeGET(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    // A signed URL is fetched in every iteration, inside the timed region.
    SignedReadURL url = BlockCache::fetchReadURL(*s.api, "org_1", "drv_1", kVersion);
    std::string bytes = s.api->readRange(url.url, 0, kSize);
    if (bytes != s.content) std::abort();
  }
  record(state);
}

// The cache is built with timing paused under a new root each round ("cold-0", "cold-1",
// "cold-2"), so every block is downloaded again.
void BM_BlockCacheCold(benchmark::State& state) {
  Setup& s = setup();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto cache = s.makeCache(s.folder / ("cold-" + std::to_string(round++)));
    state.ResumeTiming();
    readSequentially(*cache);
  }
  record(state);
}

void BM_BlockCacheWarm(benchmark::State& state) {
  Setup& s = setup();
  auto cache = s.makeCache(s.folder / "warm");
  // One untimed pass fills the block files; the timed passes then read only from them.
  readSequentially(*cache);
  for (auto _ : state) readSequentially(*cache);
  record(state);
}

void BM_LocalFile(benchmark::State& state) {
  Setup& s = setup();
  const std::filesystem::path path = s.folder / "local.bin";
  std::string buffer(static_cast<std::size_t>(kStep), '\0');
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    for (std::int64_t offset = 0; offset < kSize; offset += kStep) {
      // A fresh buffer per read, as each cache read returns one.
      std::string bytes(static_cast<std::size_t>(kStep), '\0');
      // pread returns a signed count; anything other than a full step aborts.
      if (::pread(fd, bytes.data(), bytes.size(), offset) != kStep) std::abort();
      benchmark::DoNotOptimize(bytes.data());
    }
    ::close(fd);
  }
  record(state);
}

// Exactly three iterations each, timed by wall clock because the work includes network transfer.
BENCHMARK(BM_DirectRangeGET)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BlockCacheCold)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BlockCacheWarm)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LocalFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Keeps the real time of each run, so the summary can print MB/s.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Keys each run by a substring of its benchmark name. The rate is kSize × iterations /
  // accumulated real seconds / 1e6; for example, three iterations in 2 s give about 402.7 MB/s.
  // Runs with no time are skipped.
  void ReportRuns(const std::vector<Run>& runs) override {
    const std::pair<const char*, const char*> keys[] = {
        {"Direct", "direct"}, {"Cold", "cold"}, {"Warm", "warm"}, {"LocalFile", "local"}};
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      const double seconds = run.real_accumulated_time;
      if (seconds <= 0) continue;
      for (const auto& [marker, key] : keys) {
        if (name.find(marker) == std::string::npos) continue;
        megabytesPerSecond_[key] =
            static_cast<double>(kSize) * static_cast<double>(run.iterations) / seconds / 1e6;
      }
    }
    // The console reporter still prints its usual table.
    ConsoleReporter::ReportRuns(runs);
  }

  void printSummary() const {
    // A missing rate reads as 0.0.
    auto rate = [&](const char* key) {
      auto found = megabytesPerSecond_.find(key);
      return found == megabytesPerSecond_.end() ? 0.0 : found->second;
    };
    std::printf("\n256 MiB version, 1 MiB sequential reads, loopback HTTPS stand-in\n");
    std::printf("  direct range GET   %9.1f MB/s\n", rate("direct"));
    std::printf("  BlockCache cold    %9.1f MB/s\n", rate("cold"));
    std::printf("  BlockCache warm    %9.1f MB/s\n", rate("warm"));
    std::printf("  local file         %9.1f MB/s\n", rate("local"));
    // Each ratio is printed only when its divisor is positive, which avoids dividing by zero.
    if (rate("direct") > 0)
      std::printf("  cold/direct        %9.2f\n", rate("cold") / rate("direct"));
    if (rate("local") > 0)
      std::printf("  warm/local file    %9.2f\n", rate("warm") / rate("local"));
  }

 private:
  std::map<std::string, double> megabytesPerSecond_;
};

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  varnel::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Printed after every benchmark has reported.
  reporter.printSummary();
  benchmark::Shutdown();
  return 0;
}
