#pragma once

// The application's side of an update, made controllable: a main thread the
// test turns by hand, a clock it advances, the model's turn-off answers it
// scripts and the alert it answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Shared/Base/Logger.h"
#include "Varnel/Model/AppUpdater.h"
#include "Varnel/Model/UpdateModelAccess.h"

namespace varnel::update_test {

// Jobs for "the main thread", run when the test says so.
class ManualMainThread {
 public:
  void post(std::function<void()> job) { jobs_.push_back(std::move(job)); }
  std::function<void(std::function<void()>)> poster() {
    return [this](std::function<void()> job) { post(std::move(job)); };
  }
  void runUntilIdle() {
    while (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      job();
    }
  }

 private:
  std::deque<std::function<void()>> jobs_;
};

// A monotonic clock that moves only when the test advances it; a sleep that
// ends posts its continuation to the main thread.
class ManualClock {
 public:
  explicit ManualClock(ManualMainThread& main) : main_(main) {}

  std::function<void(std::chrono::milliseconds, std::function<void()>)> sleeper() {
    return [this](std::chrono::milliseconds delay, std::function<void()> then) {
      sleeps_.push_back({now_ + delay, std::move(then)});
      requested_.push_back(delay);
    };
  }

  void advance(std::chrono::milliseconds by) {
    now_ += by;
    std::vector<Sleep> due;
    auto it = std::stable_partition(sleeps_.begin(), sleeps_.end(),
                                    [&](const Sleep& s) { return s.until > now_; });
    std::move(it, sleeps_.end(), std::back_inserter(due));
    sleeps_.erase(it, sleeps_.end());
    for (Sleep& s : due) main_.post(std::move(s.then));
    main_.runUntilIdle();
  }

  std::size_t pendingSleeps() const { return sleeps_.size(); }
  const std::vector<std::chrono::milliseconds>& requested() const { return requested_; }

 private:
  struct Sleep {
    std::chrono::milliseconds until;
    std::function<void()> then;
  };
  ManualMainThread& main_;
  std::chrono::milliseconds now_{0};
  std::vector<Sleep> sleeps_;
  std::vector<std::chrono::milliseconds> requested_;
};

// The model as the updater sees it. A turn-off succeeds from the
// `freeFromAttempt`-th attempt on (1-based; 0: never) and answers later, on
// the main thread, as the real one does.
class ScriptedModel : public UpdateModelAccess {
 public:
  // `post` runs a job later on the main thread.
  explicit ScriptedModel(std::function<void(std::function<void()>)> post)
      : post_(std::move(post)) {}

  int freeFromAttempt = 1;
  bool unmountNowSucceeds = true;
  std::vector<std::string> mounted{"Team"};
  std::int64_t pending = 0;
  int attempts = 0;
  int unmountNowCalls = 0;

  void disconnectAllForUpdate(std::function<void(bool)> done) override {
    attempts += 1;
    const bool allOff = freeFromAttempt != 0 && attempts >= freeFromAttempt;
    post_([done = std::move(done), allOff] { done(allOff); });
  }
  bool unmountAllNow() override {
    unmountNowCalls += 1;
    return unmountNowSucceeds;
  }
  std::vector<std::string> mountedDrivesForUpdate() const override { return mounted; }
  std::int64_t pendingOperationCount() const override { return pending; }

 private:
  std::function<void(std::function<void()>)> post_;
};

// Every log line of the test, for the events it looks for; lines may come
// from any thread.
class CapturedLog {
 public:
  CapturedLog() {
    Logger::setSinkForTesting([this](LogLevel level, const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back({level, line});
    });
  }
  ~CapturedLog() { Logger::setSinkForTesting(nullptr); }

  // The lines that hold `event` as a word.
  std::vector<std::pair<LogLevel, std::string>> withEvent(const std::string& event) const {
    std::vector<std::pair<LogLevel, std::string>> found;
    for (const auto& entry : lines()) {
      const std::string& line = entry.second;
      const std::size_t at = line.find(event);
      if (at == std::string::npos) continue;
      const std::size_t end = at + event.size();
      if (end < line.size() && line[end] != ' ') continue;
      found.push_back(entry);
    }
    return found;
  }
  bool has(const std::string& event) const { return !withEvent(event).empty(); }
  std::vector<std::pair<LogLevel, std::string>> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

}  // namespace varnel::update_test
