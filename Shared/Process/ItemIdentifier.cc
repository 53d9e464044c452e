/*
 * Hashes a node identifier byte by byte, xor then multiply, so the same identifier gives the same
 * item identifier in every process.
 */
#include "Shared/Process/ItemIdentifier.h"

namespace varnel {

std::uint64_t itemIdentifier(std::string_view nodeId) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : nodeId) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash < 4 ? 3 : hash;
}

}  // namespace varnel
