#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Shared/Base/Mutex.h"
#include "tests/service/FaultSwitches.h"
#include "tests/service/ServiceModel.h"
#include "tests/service/TestCertificates.h"
#include "tests/service/UpdateDistribution.h"

namespace httplib {
class ContentReader;
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace varnel::service {

struct RecordedRequest {
  std::string method;
  std::string target;  // raw path and query, as sent
  std::multimap<std::string, std::string> headers;
  std::string body;
  int remotePort = -1;  // tells the client's connections apart
};

class Router;
struct ServiceContext;

// The local stand-in of the service: HTTPS on 127.0.0.1 with a port chosen
// by the system and a test CA made for it. Tests run it in-process; the
// demo runs it through the varnel-service executable.
//
// Every "/api/" path except the token endpoint needs a valid bearer token
// (401 otherwise). Thread-safe; stop() (or the destructor) wakes stalled
// requests, stops the server and removes its temporary folder.
class LocalService {
 public:
  LocalService();
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // How long an idle kept-alive connection stays open; set before start().
  // Stopping waits up to this long for a client that holds one idle, so the
  // in-process default is short; the executable keeps them as long as a
  // production front end does.
  void setKeepAliveTimeout(std::chrono::seconds timeout) { keepAliveTimeout_ = timeout; }

  // Throws std::runtime_error when the server cannot start.
  void start();
  void stop();
  // While refused, nothing listens on the port, as when the service is
  // down: a client's connection is refused (refusing waits for the
  // requests being answered). Accepting again serves the same address,
  // certificate and model.
  void refuseConnections();
  void acceptConnections();

  // "https://127.0.0.1:<port>", no path.
  const std::string& baseURL() const;
  int port() const { return port_; }
  // The test CA to trust as the client's extra CA file.
  const std::filesystem::path& caFile() const;

  ServiceModel& model() { return model_; }
  FaultSwitches& faults() { return faults_; }
  UpdateDistribution& updates() { return updates_; }

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount(std::string_view pathPrefix = {}) const;
  // Clears the record and restarts the peak count.
  void clearRequests();
  // The most requests that were being answered at one time.
  int peakRequestsInFlight() const;

 private:
  // `bodyReader` is set for a request whose body is streamed to its route.
  void handle(const httplib::Request& http, httplib::Response& response,
              const httplib::ContentReader* bodyReader = nullptr);
  // Serves on `port` (0: one the system chooses) with the certificates made.
  void listen(int port);

  ServiceModel model_;
  FaultSwitches faults_;
  UpdateDistribution updates_;
  std::unique_ptr<ServiceContext> context_;
  std::unique_ptr<Router> router_;
  std::optional<TestCertificates> certificates_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::filesystem::path folder_;
  int port_ = 0;
  std::chrono::seconds keepAliveTimeout_{1};

  mutable Mutex mu_;
  std::vector<RecordedRequest> requests_ GUARDED_BY(mu_);
  int inFlight_ GUARDED_BY(mu_) = 0;
  int peakInFlight_ GUARDED_BY(mu_) = 0;
};

}  // namespace varnel::service
