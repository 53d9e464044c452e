#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace varnel {

// One statement parameter of the replica: text, blob, 64-bit integer, double
// or null. Text and blobs are bound with their exact byte length, so text
// with an embedded NUL (a name as the service sent it) round-trips whole.
class ReplicaBinding {
 public:
  enum class Kind { text, blob, int64, real, null };

  static ReplicaBinding text(std::string value) { return ReplicaBinding(Text{std::move(value)}); }
  static ReplicaBinding text(std::string_view value) { return text(std::string(value)); }
  static ReplicaBinding text(const char* value) { return text(std::string(value)); }
  static ReplicaBinding blob(std::string bytes) { return ReplicaBinding(Blob{std::move(bytes)}); }
  static ReplicaBinding int64(std::int64_t value) { return ReplicaBinding(value); }
  static ReplicaBinding real(double value) { return ReplicaBinding(value); }
  static ReplicaBinding null() { return ReplicaBinding(std::monostate{}); }

  // The value, or null when absent.
  static ReplicaBinding text(const std::optional<std::string>& value) {
    return value ? text(*value) : null();
  }
  static ReplicaBinding int64(const std::optional<std::int64_t>& value) {
    return value ? int64(*value) : null();
  }

  Kind kind() const;
  // The bytes of a text or blob; empty for the other kinds.
  const std::string& bytes() const;
  std::int64_t int64Value() const;
  double realValue() const;

  bool operator==(const ReplicaBinding&) const = default;

 private:
  struct Text {
    std::string value;
    bool operator==(const Text&) const = default;
  };
  struct Blob {
    std::string value;
    bool operator==(const Blob&) const = default;
  };
  using Value = std::variant<Text, Blob, std::int64_t, double, std::monostate>;

  explicit ReplicaBinding(Value value) : value_(std::move(value)) {}

  Value value_;
};

}  // namespace varnel
