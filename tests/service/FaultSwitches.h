#pragma once

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Base/Mutex.h"

namespace varnel::service {

// How the signed content URLs misbehave, for the range-read refusals.
enum class RangeMisbehaviour {
  none,
  ignoreRange,          // 200 with the whole resource and its Content-Length
  ignoreRangeNoLength,  // 200 with the whole resource, chunked
  wrongFirstByte,       // 206 whose Content-Range starts one byte late
  totalEqualsLast,      // 206 whose Content-Range total is the last byte
  totalUnknown,         // 206 whose Content-Range total is "*"
  noContentLength,      // 206, chunked, exactly the range
  longBody,             // 206, chunked, the range then 1 MiB more
  shortBody,            // 206, chunked, the range without its last byte
  wrongContentLength,   // 206 with one byte too many and a Content-Length saying so
  missingContentRange,  // 206 without Content-Range
  largeErrorBody,       // 404 with 10 000 bytes of text
  trickle,              // 206, the range in 12 pieces a trickle gap apart: slow but never idle
  crawl,                // 206, the range 5 bytes at a time 200 ms apart: never idle, never done
};

// What each page of a feed without end (a change feed creeping by one, a
// snapshot without end) brings besides its cursors.
enum class EndlessPageItems {
  none,       // no items
  knownNode,  // the Drive's first node as it is, on every page
  freshNode,  // the Drive's first node at a version no page gave before
};

// Faults a test switches on. Each countdown applies to the next matching
// requests (path prefix of the raw target; empty matches all). Thread-safe.
class FaultSwitches {
 public:
  enum class Action { none, fail, drop, stall, redirect, endless };
  struct Decision {
    Action action = Action::none;
    int status = 0;
    std::string body;
    std::chrono::milliseconds stall{0};
    std::string location;
  };

  // The next `count` requests get `status` with `body`.
  void failNext(int count, int status, std::string body = {}, std::string pathPrefix = {});
  // The same for the next `count` requests whose target holds `fragment`
  // anywhere (a route with an identifier before its last segment).
  void failNextContaining(int count, int status, std::string body, std::string fragment);
  // The next `count` requests lose their connection after the reply head.
  void dropNext(int count, std::string pathPrefix = {});
  // The next `count` requests get a 302 to `location`.
  void redirectNext(int count, std::string location, std::string pathPrefix = {});
  // The next `count` requests wait `duration` before they are answered.
  void stallNext(int count, std::chrono::milliseconds duration, std::string pathPrefix = {});
  // The same for the next `count` requests whose target holds `fragment`.
  void stallNextContaining(int count, std::chrono::milliseconds duration, std::string fragment);
  // The next `count` requests get a 200 whose JSON body never ends ("[" on
  // and on) until the client lets go or the service stops.
  void endlessNext(int count, std::string pathPrefix = {});
  // While on, every change-feed page moves the cursor on by one with
  // `items`, toward a latest cursor it never reaches.
  void setChangeFeedCreeping(bool creeping, EndlessPageItems items = EndlessPageItems::none);
  bool changeFeedCreeping() const;
  // While on, every snapshot page brings `items` and a next cursor never
  // given before: a snapshot without end.
  void setSnapshotWithoutEnd(bool on, EndlessPageItems items = EndlessPageItems::none);
  bool snapshotWithoutEnd() const;
  // What the pages of whichever of the two is on bring.
  EndlessPageItems endlessPageItems() const;
  // The next `count` node lookups report a size one byte larger than the
  // node's.
  void misreportNodeSizeNext(int count);
  // Takes one misreport; true when one was armed.
  bool takeNodeSizeMisreport();
  // While set, a request whose target starts with `pathPrefix` and that no
  // armed fault took meets a fault with probability `percent` / 100: a 500,
  // 502 or 503, a dropped connection, or a stall of `shortestStall` up to
  // `longestStall`, drawn from a generator seeded with `seed`. `percent` 0
  // turns it off.
  void setRandomFaults(int percent, std::chrono::milliseconds longestStall, unsigned seed,
                       std::string pathPrefix = "/api/organizations/",
                       std::chrono::milliseconds shortestStall = std::chrono::milliseconds(1));
  // While set, a request whose target ends with one of `suffixes` and that
  // no armed fault took is refused as a conflict (409, as the service
  // answers a change whose item changed meanwhile) with probability
  // `percent` / 100, drawn from the random faults' generator. `percent` 0
  // turns it off.
  void setRandomConflicts(int percent, std::vector<std::string> suffixes);
  void setRangeMisbehaviour(RangeMisbehaviour misbehaviour);
  RangeMisbehaviour rangeMisbehaviour() const;
  // The pause between the pieces of a trickle; a test sets it relative to the
  // idle timeout it tests.
  void setTrickleGap(std::chrono::milliseconds gap);
  std::chrono::milliseconds trickleGap() const;
  void reset();
  // How many armed faults no request has met yet.
  int armedLeft() const;

  // Takes the first armed fault that matches `target`.
  Decision take(std::string_view target);
  // Sleeps for a stall, cut short when the service stops.
  void sleepFor(std::chrono::milliseconds duration);
  // Wakes every stall; later stalls return at once.
  void shutdown();
  bool stopping() const;

 private:
  struct Armed {
    Decision decision;
    int remaining;
    std::string pathPrefix;
    bool anywhere = false;  // pathPrefix may stand anywhere in the target
  };

  mutable Mutex mu_;
  CondVar wake_;
  std::vector<Armed> armed_ GUARDED_BY(mu_);
  RangeMisbehaviour misbehaviour_ GUARDED_BY(mu_) = RangeMisbehaviour::none;
  std::chrono::milliseconds trickleGap_ GUARDED_BY(mu_){250};
  bool stopping_ GUARDED_BY(mu_) = false;
  bool changeFeedCreeping_ GUARDED_BY(mu_) = false;
  bool snapshotWithoutEnd_ GUARDED_BY(mu_) = false;
  EndlessPageItems endlessPageItems_ GUARDED_BY(mu_) = EndlessPageItems::none;
  int nodeSizeMisreports_ GUARDED_BY(mu_) = 0;
  int randomPercent_ GUARDED_BY(mu_) = 0;
  std::chrono::milliseconds shortestRandomStall_ GUARDED_BY(mu_){1};
  std::chrono::milliseconds longestRandomStall_ GUARDED_BY(mu_){0};
  std::string randomPrefix_ GUARDED_BY(mu_);
  int conflictPercent_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> conflictSuffixes_ GUARDED_BY(mu_);
  std::mt19937 random_ GUARDED_BY(mu_);
};

}  // namespace varnel::service
