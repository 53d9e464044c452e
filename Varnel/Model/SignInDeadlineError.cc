#include "Varnel/Model/SignInDeadlineError.h"

#include "Shared/Base/Concat.h"

namespace varnel {
namespace {

std::string countedUnits(std::int64_t count, const char* unit) {
  return concat(std::to_string(count), " ", unit, count == 1 ? "" : "s");
}

}  // namespace

std::string SignInDeadlineError::description() const {
  using std::chrono::ceil;
  // Whole minutes for the deadline people meet; a shorter one (as tests
  // set) in seconds, never as "0 minutes".
  const auto minutes = ceil<std::chrono::minutes>(waited_);
  const std::string span =
      waited_ >= std::chrono::minutes(1) && minutes == waited_
          ? countedUnits(minutes.count(), "minute")
          : countedUnits(ceil<std::chrono::seconds>(waited_).count(), "second");
  return concat("The browser did not come back within ", span, ".");
}

}  // namespace varnel
