#include "Shared/Tls/TlsPolicy.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Shared/Base/Logger.h"
#include "Shared/Client/HttpSession.h"
#include "Shared/Support/TransportError.h"
#include "platform/crashreporter/CrashReportSender.h"
#include "platform/updates/UpdateDownloader.h"
#include "platform/updates/UpdateError.h"
#include "tests/service/LocalService.h"

namespace varnel {
namespace {

using CAFile = std::optional<std::filesystem::path>;

enum class Verdict { answered, untrusted, otherFailure };

const char* nameOf(Verdict v) {
  switch (v) {
    case Verdict::answered: return "answered";
    case Verdict::untrusted: return "untrusted";
    case Verdict::otherFailure: return "other failure";
  }
  return "?";
}

// libcurl's own words for a peer its store does not trust, as the crash
// sender logs them and the update downloader reports them.
std::string untrustedText() { return curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION); }

Verdict throughServiceClient(const CAFile& ca, const std::string& base) {
  SessionConfiguration trusting;
  trusting.extraCAFile = ca;
  HttpRequest request;
  request.url = base + "/api/empty";
  try {
    HttpSession(trusting).perform(request);
    return Verdict::answered;
  } catch (const TransportError& e) {
    return e.transportCode() == TransportError::serverCertificateUntrusted ? Verdict::untrusted
                                                                           : Verdict::otherFailure;
  }
}

Verdict throughCrashReportSender(const CAFile& ca, const std::string& base) {
  const std::optional<CrashDsn> dsn =
      CrashDsn::parse("https://key@" + base.substr(std::string("https://").size()) + "/7");
  if (!dsn) return Verdict::otherFailure;
  std::string failure;
  Logger::setSinkForTesting([&](LogLevel, const std::string& line) {
    if (line.starts_with("crash_report_send_failed")) failure = line;
  });
  const CrashReportSender sender(*dsn, ca ? std::optional<std::string>(ca->string()) : std::nullopt,
                                 "varnel-test");
  const CrashReportSender::Outcome outcome = sender.send("{}");
  Logger::setSinkForTesting(nullptr);
  // The stand-in has no crash-report route: any answer of its own is a
  // refusal, and only a failed connection leaves the report for later.
  if (outcome != CrashReportSender::Outcome::retryLater) return Verdict::answered;
  return failure.find(untrustedText()) != std::string::npos ? Verdict::untrusted
                                                            : Verdict::otherFailure;
}

Verdict throughUpdateDownloader(const CAFile& ca, const std::string& base) {
  const UpdateDownloader downloader(ca ? std::optional<std::string>(ca->string()) : std::nullopt);
  try {
    downloader.fetchFeed(base + "/updates/feed.json", {});
    return Verdict::answered;
  } catch (const UpdateError& e) {
    // Nothing is published: the stand-in answers, with a 404.
    if (e.description().find("the server answered") != std::string::npos) {
      return Verdict::answered;
    }
    return e.description().find(untrustedText()) != std::string::npos ? Verdict::untrusted
                                                                      : Verdict::otherFailure;
  }
}

// The service client, the crash-report sender and the update downloader
// make their connections under one policy: each trusts a server signed by
// the extra CA it is given (beside the system's), and no other.
TEST(TlsPolicy, EveryClientTrustsTheConfiguredCAAndNoOther) {
  service::LocalService service;
  service.start();
  service::LocalService other;
  other.start();
  struct Client {
    const char* name;
    std::function<Verdict(const CAFile&, const std::string&)> reach;
  };
  const Client clients[] = {
      {"service client", throughServiceClient},
      {"crash-report sender", throughCrashReportSender},
      {"update downloader", throughUpdateDownloader},
  };
  struct Case {
    const char* name;
    CAFile ca;
    const std::string& base;
    Verdict expected;
  };
  const Case cases[] = {
      {"its CA", service.caFile(), service.baseURL(), Verdict::answered},
      {"the system's CAs alone", std::nullopt, service.baseURL(), Verdict::untrusted},
      {"another stand-in's CA", other.caFile(), service.baseURL(), Verdict::untrusted},
      {"that stand-in with its CA", other.caFile(), other.baseURL(), Verdict::answered},
      {"an unreadable CA file", service.caFile().string() + ".missing", service.baseURL(),
       Verdict::untrusted},
  };
  for (const Client& client : clients) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(client.name) + ", " + c.name);
      const Verdict verdict = client.reach(c.ca, c.base);
      EXPECT_EQ(verdict, c.expected) << nameOf(verdict);
    }
  }
}

// The idle time-out is the policy's: a transfer that needs its own takes it
// without touching the trust, and a connect time-out set apart stays.
TEST(TlsPolicy, IdleTimeoutIsAParameterOfThePolicy) {
  const TlsPolicy policy(std::nullopt, std::chrono::seconds(60));
  EXPECT_EQ(policy.idleTimeout(), std::chrono::seconds(60));
  EXPECT_EQ(policy.connectTimeout(), std::chrono::seconds(60));
  const TlsPolicy shorter = policy.withIdleTimeout(std::chrono::seconds(5));
  EXPECT_EQ(shorter.idleTimeout(), std::chrono::seconds(5));
  EXPECT_EQ(shorter.connectTimeout(), std::chrono::seconds(5));
  const TlsPolicy apart(std::nullopt, std::chrono::seconds(30), std::chrono::seconds(15));
  EXPECT_EQ(apart.connectTimeout(), std::chrono::seconds(15));
  EXPECT_EQ(apart.withIdleTimeout(std::chrono::seconds(90)).connectTimeout(),
            std::chrono::seconds(15));
}

}  // namespace
}  // namespace varnel
