/*
 * Reads back a binding's variant: each accessor returns its own kind's value, or empty bytes or
 * zero for any other kind.
 */
#include "Shared/Replica/ReplicaBinding.h"

namespace varnel {

ReplicaBinding::Kind ReplicaBinding::kind() const {
  // Cases follow the order of the Value variant's alternatives; index 4 is std::monostate, so
  // null.
  switch (value_.index()) {
    case 0: return Kind::text;
    case 1: return Kind::blob;
    case 2: return Kind::int64;
    case 3: return Kind::real;
    default: return Kind::null;
  }
}

const std::string& ReplicaBinding::bytes() const {
  static const std::string kEmpty;
  if (const auto* t = std::get_if<Text>(&value_)) return t->value;
  if (const auto* b = std::get_if<Blob>(&value_)) return b->value;
  return kEmpty;
}

std::int64_t ReplicaBinding::int64Value() const {
  const auto* v = std::get_if<std::int64_t>(&value_);
  return v != nullptr ? *v : 0;
}

double ReplicaBinding::realValue() const {
  const auto* v = std::get_if<double>(&value_);
  return v != nullptr ? *v : 0;
}

}  // namespace varnel
