#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// One upload of a queued change that is not paused for storage quota.
struct ActiveTransfer {
  // The upload row's state; any other stored text reads as `open`.
  enum class State { open, staged, uploading };

  std::string id;  // the pending operation that owns the upload
  std::string driveId;
  std::string name;             // the node's, else the staging file's last component
  std::int64_t totalBytes = 0;  // the staging file's size now; 0 when unreadable
  State state = State::open;
  std::int64_t attemptCount = 0;
  std::int64_t uploadedBytes = 0;
  bool isInFlight = false;

  bool operator==(const ActiveTransfer&) const = default;
  std::size_t hashValue() const;
  // The share of the file sent, from 0 to 1: 0 while the file is empty or
  // unreadable, 1 when more was sent than it holds now. Every view of an
  // upload's progress reads this one figure.
  double sentFraction() const;
  // The uploads as a short list shows them: those in flight first, as
  // they are the ones moving, each group in the given order.
  static std::vector<ActiveTransfer> movingFirst(std::vector<ActiveTransfer> transfers);
};

std::string_view toText(ActiveTransfer::State state);
ActiveTransfer::State transferStateFromText(std::string_view text);

}  // namespace varnel

template <>
struct std::hash<varnel::ActiveTransfer> {
  std::size_t operator()(const varnel::ActiveTransfer& t) const noexcept { return t.hashValue(); }
};
