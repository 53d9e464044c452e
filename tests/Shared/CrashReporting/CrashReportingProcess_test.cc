// The crash reporter end to end, each run in a process of its own: a real
// crash of one run, its report sent by the next run of the same kind to an
// HTTPS server on loopback that trusts only a CA made for the test.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "Shared/Base/JsonFields.h"
#include "tests/Shared/CrashReporting/HelperProcess.h"

extern char** environ;

namespace varnel {
namespace {

namespace fs = std::filesystem;

using testing_support::HelperProcess;
using testing_support::HelperRun;

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class CrashProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varnel-crash-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "data");
  }

  void TearDown() override {
    stopServer();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path container() const { return dir_ / "data" / "group.test.varnel"; }

  void writeInfo(Json extra) {
    Json info = {{"TWAppGroupIdentifier", "group.test.varnel"},
                 {"CFBundleShortVersionString", "1.4"},
                 {"CFBundleVersion", "87"}};
    info.update(extra);
    writeFile(dir_ / "Info.json", info.dump());
  }

  // The helper with its own HOME, data home and bundle information.
  std::unique_ptr<HelperProcess> spawnHelper(const std::string& mode, const std::string& process) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v = *e;
      if (v.starts_with("HOME=") || v.starts_with("XDG_DATA_HOME=") ||
          v.starts_with("VARNEL_BUNDLE_INFO=") || v.starts_with("VARNEL_LOG=")) {
        continue;
      }
      env.emplace_back(v);
    }
    env.push_back("HOME=" + (dir_ / "home").string());
    env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
    env.push_back("VARNEL_BUNDLE_INFO=" + (dir_ / "Info.json").string());
    return std::make_unique<HelperProcess>(
        std::vector<std::string>{VARNEL_CRASH_HELPER, mode, process}, std::move(env));
  }

  HelperRun runHelper(const std::string& mode, const std::string& process) {
    return spawnHelper(mode, process)->finish();
  }

  // A CA and a certificate for 127.0.0.1 signed by it, made with openssl.
  void makeCertificates() {
    const std::string d = dir_.string();
    writeFile(dir_ / "server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    const std::string script =
        "set -e; cd '" + d +
        "';"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key"
        " -out ca.pem -days 2 -subj '/CN=Varnel Test CA' 2>/dev/null;"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key"
        " -out server.csr -subj '/CN=127.0.0.1' 2>/dev/null;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out server.pem -days 2 -extfile server.ext 2>/dev/null";
    ASSERT_EQ(std::system(("/bin/sh -c \"" + script + "\"").c_str()), 0);
  }

  void startServer() {
    makeCertificates();
    server_ = std::make_unique<httplib::SSLServer>((dir_ / "server.pem").c_str(),
                                                   (dir_ / "server.key").c_str());
    ASSERT_TRUE(server_->is_valid());
    server_->Post("/api/42/store/", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      received_.push_back({req.body, req.get_header_value("X-Sentry-Auth")});
      res.status = replyStatus_.load();
      res.set_content("{}", "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    serverThread_ = std::thread([this] { server_->listen_after_bind(); });
  }

  void stopServer() {
    if (!server_) return;
    server_->stop();
    if (serverThread_.joinable()) serverThread_.join();
    server_.reset();
  }

  std::string dsn() const { return "https://pubkey123@127.0.0.1:" + std::to_string(port_) + "/42"; }

  std::vector<std::pair<std::string, std::string>> received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

  std::vector<fs::path> outbox(const std::string& process) const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e :
         fs::directory_iterator(container() / "Crash Reports" / process / "outbox", ec)) {
      files.push_back(e.path());
    }
    return files;
  }

  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread serverThread_;
  std::atomic<int> replyStatus_{200};
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> received_;
};

TEST_F(CrashProcessTest, OffReasonsAndStart) {
  // Nothing listens on port 1; with no report queued nothing is sent anyway.
  const std::string dsn = "https://pubkey123@127.0.0.1:1/42";
  struct Case {
    const char* name;
    const char* process;
    Json info;
    std::optional<std::string> settings;
    const char* expectedLine;
    bool running;
  };
  const std::vector<Case> cases = {
      {"no key", "extension", Json::object(), std::nullopt,
       "crash_reporting_off process=extension reason=no_dsn", false},
      {"not text", "host", Json{{"TWCrashReportingDSN", 7}}, std::nullopt,
       "crash_reporting_off process=host reason=no_dsn", false},
      {"white space", "host", Json{{"TWCrashReportingDSN", " \n "}}, std::nullopt,
       "crash_reporting_off process=host reason=no_dsn", false},
      {"user turned it off", "extension", Json{{"TWCrashReportingDSN", dsn}},
       R"({"crashReportingEnabled":false})",
       "crash_reporting_off process=extension reason=user_setting", false},
      {"user turned it on", "host", Json{{"TWCrashReportingDSN", dsn}},
       R"({"crashReportingEnabled":true})",
       "crash_reporting_started process=host release=varnel-linux@1.4+87 environment=production",
       true},
      {"key absent", "extension", Json{{"TWCrashReportingDSN", " " + dsn + "\n"}},
       R"({"cacheLimitBytes":6000000000})",
       "crash_reporting_started process=extension release=varnel-linux@1.4+87 "
       "environment=production",
       true},
      // Another key of the wrong type does not undo the opt-out.
      {"turned off beside a bad limit", "host", Json{{"TWCrashReportingDSN", dsn}},
       R"({"crashReportingEnabled":false,"cacheLimitBytes":"50 GB"})",
       "crash_reporting_off process=host reason=user_setting", false},
      {"turned off beside a bad name", "extension", Json{{"TWCrashReportingDSN", dsn}},
       R"({"accountName":7,"crashReportingEnabled":false})",
       "crash_reporting_off process=extension reason=user_setting", false},
      {"settings not JSON", "extension", Json{{"TWCrashReportingDSN", dsn}}, "{nope",
       "crash_reporting_started process=extension", true},
      {"no settings file", "host", Json{{"TWCrashReportingDSN", dsn}}, std::nullopt,
       "crash_reporting_started process=host", true},
      {"not HTTPS", "host", Json{{"TWCrashReportingDSN", "http://k@127.0.0.1:1/42"}}, std::nullopt,
       "crash_reporting_off process=host reason=invalid_dsn", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeInfo(c.info);
    std::error_code ec;
    fs::remove(container() / "settings.json", ec);
    if (c.settings) writeFile(container() / "settings.json", *c.settings);
    HelperRun run = runHelper("start", c.process);
    ASSERT_TRUE(run.exitedOK()) << run.err;
    EXPECT_NE(run.err.find(c.expectedLine), std::string::npos) << run.err;
    EXPECT_NE(run.out.find(c.running ? "running=1" : "running=0"), std::string::npos) << run.out;
    // The connection string never reaches the log.
    EXPECT_EQ(run.err.find("pubkey123"), std::string::npos) << run.err;
  }
}

std::string sentEventId(const std::string& log) {
  const std::string marker = "crash_report_sent process=";
  std::size_t at = log.find(marker);
  if (at == std::string::npos) return {};
  std::size_t id = log.find("event_id=", at);
  std::size_t end = log.find('\n', id);
  return log.substr(id + 9, end - id - 9);
}

TEST_F(CrashProcessTest, ACrashIsScrubbedAndSentByTheNextStartOfTheSameKind) {
  startServer();
  writeInfo({{"TWCrashReportingDSN", dsn()}, {"TWExtraCAFile", (dir_ / "ca.pem").string()}});

  HelperRun crashed = runHelper("crash", "extension");
  ASSERT_TRUE(crashed.killedBy(SIGSEGV)) << crashed.status << crashed.err;
  EXPECT_NE(
      crashed.err.find("crash_reporting_started process=extension release=varnel-linux@1.4+87"),
      std::string::npos);

  // Another kind of process does not take the extension's report.
  HelperRun host = runHelper("start", "host");
  ASSERT_TRUE(host.exitedOK()) << host.err;
  EXPECT_EQ(host.err.find("crash_report_sent"), std::string::npos) << host.err;
  EXPECT_TRUE(received().empty());

  HelperRun next = runHelper("start", "extension");
  ASSERT_TRUE(next.exitedOK()) << next.err;
  EXPECT_NE(next.out.find("flushed=1"), std::string::npos);
  const std::string eventId = sentEventId(next.err);
  ASSERT_EQ(eventId.size(), 32u) << next.err;

  auto requests = received();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].second.find("sentry_key=pubkey123"), std::string::npos);
  Json body = Json::parse(requests[0].first);
  EXPECT_EQ(body["event_id"], eventId);
  EXPECT_EQ(body["tags"]["process"], "extension");
  EXPECT_EQ(body["release"], "varnel-linux@1.4+87");
  EXPECT_EQ(body["dist"], "87");
  EXPECT_EQ(body["environment"], "production");
  EXPECT_EQ(body["exception"]["values"][0]["type"], "SIGSEGV");
  EXPECT_EQ(body["exception"]["values"][0]["mechanism"]["meta"]["signal"]["number"], SIGSEGV);
  const Json& frames = body["exception"]["values"][0]["stacktrace"]["frames"];
  ASSERT_FALSE(frames.empty());
  for (const Json& frame : frames) EXPECT_TRUE(frame.contains("instruction_addr")) << frame.dump();
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const Json& f) {
    return f.value("package", "") == VARNEL_CRASH_HELPER;
  }));
  for (const char* gone : {"user", "breadcrumbs", "request", "server_name", "extra"}) {
    EXPECT_FALSE(body.contains(gone)) << gone;
  }
  for (const auto& [name, _] : body["contexts"].items()) {
    EXPECT_TRUE(name == "app" || name == "device" || name == "os" || name == "runtime") << name;
  }
  EXPECT_TRUE(outbox("extension").empty());

  // Sent once: the run after that has nothing to report.
  HelperRun after = runHelper("start", "extension");
  ASSERT_TRUE(after.exitedOK()) << after.err;
  EXPECT_EQ(after.err.find("crash_report_sent"), std::string::npos) << after.err;
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(CrashProcessTest, AStartLeavesTheFilesOfRunningProcessesAlone) {
  startServer();
  writeInfo({{"TWCrashReportingDSN", dsn()}, {"TWExtraCAFile", (dir_ / "ca.pem").string()}});
  auto running = spawnHelper("wait", "extension");
  ASSERT_TRUE(running->waitForOutput("ready", std::chrono::seconds(60)));

  // Another extension process starts and ends while the first one runs.
  HelperRun other = runHelper("start", "extension");
  ASSERT_TRUE(other.exitedOK()) << other.err;
  EXPECT_EQ(other.err.find("crash_report_sent"), std::string::npos) << other.err;

  running->send("crash\n");
  HelperRun crashed = running->finish();
  ASSERT_TRUE(crashed.killedBy(SIGSEGV)) << crashed.status << crashed.err;

  HelperRun next = runHelper("start", "extension");
  ASSERT_TRUE(next.exitedOK()) << next.err;
  EXPECT_EQ(sentEventId(next.err).size(), 32u) << next.err;
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(CrashProcessTest, AnUnsentReportWaitsForALaterStart) {
  startServer();
  // Without the test CA the server is not trusted: verification stays on.
  writeInfo({{"TWCrashReportingDSN", dsn()}});
  ASSERT_TRUE(runHelper("throw", "host").killedBy(SIGABRT));

  HelperRun untrusted = runHelper("start", "host");
  ASSERT_TRUE(untrusted.exitedOK()) << untrusted.err;
  const std::string eventId = sentEventId(untrusted.err);
  ASSERT_EQ(eventId.size(), 32u) << untrusted.err;
  EXPECT_NE(untrusted.err.find("crash_report_send_failed"), std::string::npos) << untrusted.err;
  EXPECT_TRUE(received().empty());
  ASSERT_EQ(outbox("host").size(), 1u);

  writeInfo({{"TWCrashReportingDSN", dsn()}, {"TWExtraCAFile", (dir_ / "ca.pem").string()}});
  replyStatus_ = 503;
  ASSERT_TRUE(runHelper("start", "host").exitedOK());
  EXPECT_EQ(received().size(), 1u);
  ASSERT_EQ(outbox("host").size(), 1u);

  replyStatus_ = 200;
  HelperRun later = runHelper("start", "host");
  ASSERT_TRUE(later.exitedOK()) << later.err;
  // The crash belongs to an earlier run than the previous one: not logged again.
  EXPECT_EQ(later.err.find("crash_report_sent"), std::string::npos) << later.err;
  auto requests = received();
  ASSERT_EQ(requests.size(), 2u);
  Json body = Json::parse(requests[1].first);
  EXPECT_EQ(body["event_id"], eventId);
  EXPECT_EQ(body["tags"]["process"], "host");
  EXPECT_EQ(body["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(body["exception"]["values"][0]["value"], "disk gone at /home/alice/file");
  EXPECT_TRUE(outbox("host").empty());
}

}  // namespace
}  // namespace varnel
