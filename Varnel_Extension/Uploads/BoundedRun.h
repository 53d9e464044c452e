#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "Shared/Base/Mutex.h"

namespace varnel {

// Runs `work` for each item on threads of its own, at most `limit` at once,
// in item order. Once an item has failed nothing new is started; items
// already running are not cancelled but run to their end, and their
// successes are still handed to `onSuccess` (on the calling thread, one at
// a time). When every started item has ended, the first failure is thrown.
template <typename Item, typename Result>
void runBounded(const std::vector<Item>& items, std::size_t limit,
                const std::function<Result(const Item&)>& work,
                const std::function<void(const Item&, Result&)>& onSuccess) {
  struct Done {
    std::size_t index;
    std::optional<Result> result;
    std::exception_ptr error;
  };
  Mutex mu;
  CondVar finished;
  std::deque<Done> done;
  std::map<std::size_t, std::jthread> running;
  std::exception_ptr firstError;
  std::size_t next = 0;
  for (;;) {
    while (!firstError && running.size() < limit && next < items.size()) {
      const std::size_t index = next++;
      running.emplace(index, std::jthread([&, index] {
                        Done outcome{index, std::nullopt, nullptr};
                        try {
                          outcome.result.emplace(work(items[index]));
                        } catch (...) {
                          outcome.error = std::current_exception();
                        }
                        {
                          MutexLock lock(mu);
                          done.push_back(std::move(outcome));
                        }
                        finished.notifyAll();
                      }));
    }
    if (running.empty()) break;
    Done outcome;
    {
      MutexLock lock(mu);
      while (done.empty()) finished.wait(mu);
      outcome = std::move(done.front());
      done.pop_front();
    }
    // Its last act was to report: joining it now waits for no work.
    running.erase(outcome.index);
    if (outcome.error) {
      if (!firstError) firstError = outcome.error;
    } else {
      onSuccess(items[outcome.index], *outcome.result);
    }
  }
  if (firstError) std::rethrow_exception(firstError);
}

}  // namespace varnel
