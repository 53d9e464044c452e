#include "tests/service/LocalService.h"

#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <stdexcept>

#include "tests/service/Router.h"
#include "tests/service/ServiceRoutes.h"

namespace varnel::service {
namespace {

std::filesystem::path makeTemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "varnel-service-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
  return pattern;
}

}  // namespace

LocalService::LocalService()
    : context_(std::make_unique<ServiceContext>(ServiceContext{model_, faults_, {}})),
      router_(std::make_unique<Router>()) {
  registerAuthRoutes(*router_, *context_);
  registerContentRoutes(*router_, *context_);
  registerEchoRoutes(*router_, *context_);
  registerDesktopRoutes(*router_, *context_);
  registerProxyRoutes(*router_, *context_);
  updates_.registerRoutes(*router_);
  registerUploadRoutes(*router_, *context_);
  registerAccountRoutes(*router_, *context_);
}

LocalService::~LocalService() { stop(); }

void LocalService::start() {
  folder_ = makeTemporaryFolder();
  certificates_ = TestCertificates::generate(folder_);
  listen(0);
}

void LocalService::refuseConnections() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

void LocalService::acceptConnections() {
  if (!server_) listen(port_);
}

void LocalService::listen(int port) {
  server_ = std::make_unique<httplib::SSLServer>(certificates_->serverCertificate(),
                                                 certificates_->serverKey());
  if (!server_->is_valid()) throw std::runtime_error("TLS server setup failed");
  // Many clients keep connections alive at once; the default pool of eight
  // workers would make the tenth wait for a keep-alive to end.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Idle keep-alive connections hold a worker each until they time out.
  server_->set_keep_alive_timeout(static_cast<time_t>(keepAliveTimeout_.count()));
  // As a production front end does, a connection serves many requests; the
  // library's default closes it after five, which would make clients pay a
  // TLS handshake every fifth block.
  server_->set_keep_alive_max_count(1000);
  // A reply's head and body go out in separate writes; without this the
  // body waits for the client's delayed acknowledgement (40 ms on Linux),
  // which production fronts avoid the same way.
  server_->set_tcp_nodelay(true);
  // The library gives up on a client silent for 5 s mid-request or mid-reply;
  // a sanitizer run on two loaded cores can be that slow, so the stand-in
  // waits as patiently as the tests' clients wait for it. Stalls and a
  // stopping service still end at once.
  server_->set_read_timeout(60);
  server_->set_write_timeout(60);
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  // Part uploads stream their bodies to disk: gigabytes in flight must not
  // sit in memory first (nor in the request record).
  server_->Put("/upload-parts/.*",
               [this](const httplib::Request& request, httplib::Response& response,
                      const httplib::ContentReader& body) {
                 bool read = false;
                 httplib::ContentReader once(
                     [&](httplib::ContentReceiver receiver) {
                       read = true;
                       return body(std::move(receiver));
                     },
                     body.multipart_reader_);
                 handle(request, response, &once);
                 // A refused body is still read off the connection, so the next request
                 // on it starts where it should.
                 if (!read) body([](const char*, std::size_t) { return true; });
               });
  server_->Put(".*", handler);
  server_->Delete(".*", handler);

  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
  } else if (!server_->bind_to_port("127.0.0.1", port)) {
    throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port) + " again");
  }
  context_->baseURL = "https://127.0.0.1:" + std::to_string(port_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 1000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!server_->is_running()) {
    stop();
    throw std::runtime_error("the service did not start");
  }
}

void LocalService::stop() {
  faults_.shutdown();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
  }
}

const std::string& LocalService::baseURL() const { return context_->baseURL; }

const std::filesystem::path& LocalService::caFile() const {
  static const std::filesystem::path kNone;
  return certificates_ ? certificates_->caFile() : kNone;
}

std::vector<RecordedRequest> LocalService::requests() const {
  MutexLock lock(mu_);
  return requests_;
}

std::size_t LocalService::requestCount(std::string_view pathPrefix) const {
  MutexLock lock(mu_);
  std::size_t count = 0;
  for (const RecordedRequest& r : requests_) {
    if (std::string_view(r.target).substr(0, pathPrefix.size()) == pathPrefix) ++count;
  }
  return count;
}

void LocalService::clearRequests() {
  MutexLock lock(mu_);
  requests_.clear();
  peakInFlight_ = inFlight_;
}

int LocalService::peakRequestsInFlight() const {
  MutexLock lock(mu_);
  return peakInFlight_;
}

void LocalService::handle(const httplib::Request& http, httplib::Response& response,
                          const httplib::ContentReader* bodyReader) {
  // The stand-in answers ranges itself (so it can misbehave on purpose); the
  // server library must not slice bodies behind its back. The request object
  // is the library's own mutable one, handed to handlers as const.
  const_cast<httplib::Request&>(http).ranges.clear();

  {
    MutexLock lock(mu_);
    requests_.push_back({http.method,
                         http.target,
                         {http.headers.begin(), http.headers.end()},
                         http.body,
                         http.remote_port});
    peakInFlight_ = std::max(peakInFlight_, ++inFlight_);
  }
  struct Leave {
    LocalService* self;
    ~Leave() {
      MutexLock lock(self->mu_);
      --self->inFlight_;
    }
  } leave{this};

  FaultSwitches::Decision fault = faults_.take(http.target);
  switch (fault.action) {
    case FaultSwitches::Action::fail:
      response.status = fault.status;
      response.set_content(fault.body, "application/json");
      return;
    case FaultSwitches::Action::drop:
      response.status = 200;
      response.set_chunked_content_provider("application/json",
                                            [](std::size_t, httplib::DataSink&) { return false; });
      return;
    case FaultSwitches::Action::redirect:
      response.status = fault.status;
      response.set_header("Location", fault.location);
      return;
    case FaultSwitches::Action::stall: faults_.sleepFor(fault.stall); break;
    case FaultSwitches::Action::endless:
      response.status = 200;
      response.set_chunked_content_provider("application/json",
                                            [this](std::size_t, httplib::DataSink& sink) {
                                              const std::string piece(64 * 1024, '[');
                                              while (!faults_.stopping()) {
                                                if (!sink.write(piece.data(), piece.size()))
                                                  return false;
                                              }
                                              return false;
                                            });
      return;
    case FaultSwitches::Action::none: break;
  }

  std::string_view target = http.target;
  std::size_t question = target.find('?');
  RouteRequest request{http, http.method, std::string(target.substr(0, question)), {}, {},
                       {},   bodyReader};
  if (question != std::string_view::npos) {
    request.query = Router::parseQuery(target.substr(question + 1));
  }
  std::string authorization = http.get_header_value("Authorization");
  if (authorization.rfind("Bearer ", 0) == 0) request.bearerToken = authorization.substr(7);

  Router::Match match = router_->match(request);
  if (!match.handler) return replyError(response, 404, "Not found");
  if (match.access == Router::Access::bearer && !model_.isAccessTokenValid(request.bearerToken)) {
    return replyError(response, 401, "The access token is missing, unknown or expired.");
  }
  (*match.handler)(request, response);
}

}  // namespace varnel::service
