#include "Shared/CrashReporting/CrashReporting.h"

#include <gtest/gtest.h>

#include "platform/crashreporter/CrashDsn.h"
#include "platform/crashreporter/RawCrashReport.h"

namespace varnel {
namespace {

TEST(CrashReportingTest, ScrubUserPathsReplacesOnlyTheUserFolderName) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/Users/alice/Library/Caches/x", "/Users/[user]/Library/Caches/x"},
      {"/Users/alice/src/a.c", "/Users/[user]/src/a.c"},
      {"/home/bob/.local/share/varnel/x", "/home/[user]/.local/share/varnel/x"},
      {"/Users/", "/Users/[user]"},
      {"/home/", "/home/[user]"},
      {"/Users/alice", "/Users/[user]"},
      {"/Users", "/Users"},
      {"/private/var/x", "/private/var/x"},
      {"Users/alice/x", "Users/alice/x"},
      {"home/alice/x", "home/alice/x"},
      {"/usr/home/alice", "/usr/home/alice"},
      {"/Users//x", "/Users/[user]/x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CrashReporting::scrubUserPaths(c.in), c.out);
  }
}

CrashEvent::StackTrace traceWithPaths(const std::string& user) {
  CrashEvent::StackTrace t;
  t.frames.push_back(
      {"/home/" + user + "/bin/varnel", "/Users/" + user + "/src/a.c", "main", "0x10"});
  t.frames.push_back({std::nullopt, std::nullopt, "start", "0x20"});
  t.frames.push_back({"/usr/lib/libc.so.6", "Users/" + user + "/x.c", std::nullopt, std::nullopt});
  return t;
}

TEST(CrashReportingTest, ScrubStripsPersonalDataAndKeepsEverythingElse) {
  CrashEvent event;
  event.eventId = "0123456789abcdef0123456789abcdef";
  event.message = "failed at /home/alice/x";
  event.tags = {{"process", "host"}};
  event.user = Json{{"id", "alice"}};
  event.breadcrumbs = Json::array({Json{{"message", "hi"}}});
  event.request = Json{{"url", "https://x"}};
  event.serverName = "alice-laptop";
  event.extra = Json{{"k", "v"}};
  event.contexts = std::map<std::string, Json>{
      {"app", {{"device_app_hash", "h"}, {"app_version", "1.4"}}},
      {"device", {{"locale", "de_CH"}, {"arch", "x86_64"}}},
      {"os", {{"name", "Linux"}}},
      {"culture", {{"timezone", "CET"}}},
      {"trace", {{"trace_id", "t"}}},
  };
  event.debugImages = {{"/Users/bob/Applications/Tool.app/Contents/MacOS/Tool"},
                       {std::nullopt},
                       {"/home/bob/lib/libx.so"}};
  event.threads = {{1, true, traceWithPaths("carol")}, {2, false, std::nullopt}};
  event.exceptions = {{"SIGSEGV", "Segmentation fault", 11, traceWithPaths("dave")},
                      {"E", "v", std::nullopt, std::nullopt}};

  CrashEvent out = CrashReporting::scrub(event);

  EXPECT_FALSE(out.user);
  EXPECT_FALSE(out.breadcrumbs);
  EXPECT_FALSE(out.request);
  EXPECT_FALSE(out.serverName);
  EXPECT_FALSE(out.extra);
  ASSERT_TRUE(out.contexts);
  EXPECT_EQ(*out.contexts, (std::map<std::string, Json>{
                               {"app", {{"app_version", "1.4"}}},
                               {"device", {{"arch", "x86_64"}}},
                               {"os", {{"name", "Linux"}}},
                           }));
  EXPECT_EQ(out.debugImages, (std::vector<CrashEvent::DebugImage>{
                                 {"/Users/[user]/Applications/Tool.app/Contents/MacOS/Tool"},
                                 {std::nullopt},
                                 {"/home/[user]/lib/libx.so"}}));
  const std::vector<CrashEvent::Frame> scrubbedFrames = {
      {"/home/[user]/bin/varnel", "/Users/[user]/src/a.c", "main", "0x10"},
      {std::nullopt, std::nullopt, "start", "0x20"},
      {"/usr/lib/libc.so.6", "Users/carol/x.c", std::nullopt, std::nullopt},
  };
  ASSERT_TRUE(out.threads[0].stacktrace);
  EXPECT_EQ(out.threads[0].stacktrace->frames, scrubbedFrames);
  EXPECT_FALSE(out.threads[1].stacktrace);
  ASSERT_TRUE(out.exceptions[0].stacktrace);
  EXPECT_EQ(out.exceptions[0].stacktrace->frames[0], scrubbedFrames[0]);
  EXPECT_EQ(*out.exceptions[0].stacktrace->frames[2].filename, "Users/dave/x.c");
  EXPECT_FALSE(out.exceptions[1].stacktrace);

  // Nothing else changes: message, tags, exception texts go out as they are.
  EXPECT_EQ(out.message, event.message);
  EXPECT_EQ(out.tags, event.tags);
  EXPECT_EQ(out.exceptions[0].type, "SIGSEGV");
  EXPECT_EQ(out.exceptions[0].value, "Segmentation fault");
  EXPECT_EQ(out.eventId, event.eventId);
}

TEST(CrashReportingTest, ScrubLeavesAnEventWithoutContextsWithout) {
  CrashEvent event;
  event.user = Json{{"id", "x"}};
  CrashEvent out = CrashReporting::scrub(event);
  EXPECT_FALSE(out.contexts);
  EXPECT_FALSE(out.toJson().contains("contexts"));
  EXPECT_FALSE(out.toJson().contains("user"));
}

TEST(CrashReportingTest, ConnectionStringCountsOnlyNonEmptyText) {
  struct Case {
    const char* name;
    Json info;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"missing", Json::object(), std::nullopt},
      {"not text", Json{{"TWCrashReportingDSN", 42}}, std::nullopt},
      {"only white space", Json{{"TWCrashReportingDSN", " \n\t \n"}}, std::nullopt},
      {"trimmed", Json{{"TWCrashReportingDSN", "\n https://k@h/1 \n"}}, "https://k@h/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CrashReporting::connectionString(BundleInfo(c.info)), c.expected);
  }
}

TEST(CrashReportingTest, OptionsCarryReleaseSwitchesAndHooks) {
  CrashReporterOptions host = CrashReporting::makeOptions(
      CrashReporting::Process::host, "https://k@h/1",
      BundleInfo(Json{{"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", "87"}}));
  EXPECT_EQ(host.releaseName, "varnel-linux@1.4+87");
  EXPECT_EQ(host.dist, "87");
  EXPECT_EQ(host.environment, "production");
  EXPECT_TRUE(host.enableCrashHandler);
  EXPECT_TRUE(host.enableUncaughtExceptionReporting);
  EXPECT_FALSE(host.enableSigtermReporting);
  CrashScope scope;
  host.initialScope(scope);
  EXPECT_EQ(scope.tags, (std::map<std::string, std::string>{{"process", "host"}}));

  CrashReporterOptions ext =
      CrashReporting::makeOptions(CrashReporting::Process::extension, "https://k@h/1",
                                  BundleInfo(Json{{"CFBundleShortVersionString", 1.4}}));
  EXPECT_EQ(ext.releaseName, "varnel-linux@0+0");
  EXPECT_EQ(ext.dist, "0");
  EXPECT_FALSE(ext.enableUncaughtExceptionReporting);
  ext.initialScope(scope);
  EXPECT_EQ(scope.tags.at("process"), "extension");

  CrashEvent event;
  event.serverName = "x";
  EXPECT_FALSE(ext.beforeSend(event).serverName);
}

TEST(CrashDsnTest, ParsesTheCommonFormAndRefusesTheRest) {
  struct Case {
    const char* dsn;
    const char* storeURL;  // nullptr: refused
    const char* key;
  };
  const Case cases[] = {
      {"https://abc123@o1.ingest.example.com/42", "https://o1.ingest.example.com/api/42/store/",
       "abc123"},
      {"https://abc:secret@127.0.0.1:8443/7", "https://127.0.0.1:8443/api/7/store/", "abc"},
      {"https://abc@host/prefix/path/7/", "https://host/prefix/path/api/7/store/", "abc"},
      {"http://abc@host/7", nullptr, ""},
      {"https://host/7", nullptr, ""},
      {"https://@host/7", nullptr, ""},
      {"https://abc@host/", nullptr, ""},
      {"https://abc@host", nullptr, ""},
      {"https://a\r\nX: y@host/7", nullptr, ""},
      {"https://abc@ho st/7", nullptr, ""},
      {"https://abc@host/7?x=1", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    std::optional<CrashDsn> dsn = CrashDsn::parse(c.dsn);
    if (!c.storeURL) {
      EXPECT_FALSE(dsn);
      continue;
    }
    ASSERT_TRUE(dsn);
    EXPECT_EQ(dsn->storeURL, c.storeURL);
    EXPECT_EQ(dsn->publicKey, c.key);
  }
}

TEST(RawCrashReportTest, ParsesWhatTheHandlerWrites) {
  CrashEvent prototype;
  prototype.eventId = "00112233445566778899aabbccddeeff";
  prototype.release = "varnel-linux@1.4+87";
  prototype.dist = "87";
  prototype.environment = "production";
  prototype.tags = {{"process", "extension"}};
  prototype.contexts = std::map<std::string, Json>{{"os", {{"name", "Linux"}}}};
  const std::string raw = "varnel-crash-report 1\nheader " + RawCrashReport::header(prototype) +
                          "\nsignal 11\ncode 1\naddress 0x0\ntime 1700000000\nframes\n"
                          "/home/alice/bin/varnel(crash+0x1a)[0x5555]\n"
                          "/lib/x86_64-linux-gnu/libc.so.6(+0x271ca) [0x7f00]\n"
                          "[0x1234]\n"
                          "end\n";
  std::optional<CrashEvent> event = RawCrashReport::parse(raw);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->eventId, prototype.eventId);
  EXPECT_EQ(event->release, prototype.release);
  EXPECT_EQ(event->tags, prototype.tags);
  EXPECT_EQ(event->contexts, prototype.contexts);
  EXPECT_EQ(event->timestamp, 1700000000);
  ASSERT_EQ(event->exceptions.size(), 1u);
  EXPECT_EQ(event->exceptions[0].type, "SIGSEGV");
  EXPECT_EQ(event->exceptions[0].signal, 11);
  ASSERT_TRUE(event->exceptions[0].stacktrace);
  // Outermost first, the crashing frame last.
  EXPECT_EQ(event->exceptions[0].stacktrace->frames,
            (std::vector<CrashEvent::Frame>{
                {std::nullopt, std::nullopt, std::nullopt, "0x1234"},
                {"/lib/x86_64-linux-gnu/libc.so.6", std::nullopt, std::nullopt, "0x7f00"},
                {"/home/alice/bin/varnel", std::nullopt, "crash", "0x5555"},
            }));
  EXPECT_EQ(event->debugImages.size(), 2u);

  // Cut short after the header: still a report. Anything else: none.
  EXPECT_TRUE(RawCrashReport::parse(raw.substr(0, raw.find("signal"))));
  EXPECT_FALSE(RawCrashReport::parse("varnel-crash-report 1\n"));
  EXPECT_FALSE(RawCrashReport::parse("garbage"));
  EXPECT_FALSE(RawCrashReport::parse(""));
  // An identifier that could name another file is replaced.
  prototype.eventId = "../../x";
  auto renamed = RawCrashReport::parse("varnel-crash-report 1\nheader " +
                                       RawCrashReport::header(prototype) + "\n");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->eventId.size(), 32u);
  EXPECT_EQ(renamed->eventId.find('/'), std::string::npos);
}

}  // namespace
}  // namespace varnel
