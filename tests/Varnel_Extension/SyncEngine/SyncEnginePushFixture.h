#pragma once

// A started engine over the stand-in whose local changes are made through
// the replica as the volume makes them, with readers of the queue rows and
// of the commands the stand-in applied.
#include <optional>
#include <string>
#include <vector>

#include "Shared/Base/Base64.h"
#include "tests/Varnel_Extension/SyncEngine/SyncEngineFixture.h"

namespace varnel::testing_support {

class SyncEnginePushFixture : public SyncEngineFixture {
 protected:
  struct Row {
    std::string id;
    std::string state;
    std::int64_t attempts = 0;
    std::string errorCode;
    bool quotaPaused = false;
    double dueIn = 0;  // seconds from now
    std::string idempotencyKey;
  };

  SyncEngine& startedEngine(SyncEngine::Options options = {}) {
    options.idleSleep = std::chrono::milliseconds(50);
    SyncEngine& engine = makeEngine(std::move(options));
    engine.startUp();
    return engine;
  }

  // The engine's remap callback records here.
  SyncEngine& startedEngineRecordingRemaps(
      SyncEngine::Options options = {},
      std::chrono::milliseconds idleSleep = std::chrono::milliseconds(50)) {
    options.idleSleep = idleSleep;
    options.clock = [this] { return clock(); };
    engine_ = std::make_unique<SyncEngine>(
        *store_, *transport_, kOrg, kDrive,
        [this](const std::string& from, const std::string& to) {
          MutexLock lock(remapMu_);
          remaps_.emplace_back(from, to);
        },
        std::move(options));
    engine_->startUp();
    return *engine_;
  }

  std::vector<std::pair<std::string, std::string>> remaps() {
    MutexLock lock(remapMu_);
    return remaps_;
  }

  std::vector<Row> rows() {
    std::vector<Row> found;
    sql().forEachRow(
        "SELECT id, state, attempt_count, COALESCE(last_error_code, ''), quota_paused,\n"
        "       next_attempt_at, idempotency_key\n"
        "FROM pending_operation ORDER BY created_at, id",
        {}, [&](const SQLiteStatement& s) {
          found.push_back({s.text(0), s.text(1), s.int64(2), s.text(3), s.int64(4) != 0,
                           s.real(5) - Date::now().secondsSince1970(), s.text(6)});
        });
    return found;
  }

  // Drains the queue one claim at a time, as the run loop does.
  int drain(SyncEngine& engine, int most = 100) {
    int committed = 0;
    while (committed < most && engine.claimNextOperation({})) ++committed;
    return committed;
  }

  std::vector<Json> applied() { return service_.model().commands().applied(); }

  static Json payloadOf(const Json& envelope) {
    return Json::parse(*base64::decode(envelope.at("payload").get<std::string>()));
  }

  // Makes every queued operation due now.
  void makeDue() { sql().execute("UPDATE pending_operation SET next_attempt_at = 0"); }

  std::string commandsPrefix() {
    return "/api/organizations/" + std::string(kOrg) + "/storage/desktop/commands";
  }

  std::string offlineFlag() {
    return metadata(std::string(metadata_keys::kConnectivityKnownOffline)).value_or("");
  }

 private:
  Mutex remapMu_;
  std::vector<std::pair<std::string, std::string>> remaps_ GUARDED_BY(remapMu_);
};

}  // namespace varnel::testing_support
