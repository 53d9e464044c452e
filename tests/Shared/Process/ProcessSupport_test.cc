/*
 * Checks two process helpers: itemIdentifier, compared against a local FNV-1a hash, and the
 * mapping from exceptions to POSIX error numbers. posixError turns only the offline, interrupted
 * and unsupported client errors into ENETDOWN, ETIMEDOUT and EOPNOTSUPP, and returns every other
 * exception as it was. errnoFor then reads a PosixError's code and gives EIO for anything else.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

#include "Shared/Process/ItemIdentifier.h"
#include "Shared/Process/PosixErrorMapping.h"
#include "Shared/Records/StorageClientError.h"

namespace varnel {
namespace {

// Reference hash: each byte is XORed into h, then h is multiplied, wrapping modulo 2^64. An empty
// string returns the start value unchanged.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

TEST(ItemIdentifier, IsStableFnv1aAndNeverBelowThree) {
  // The loop never runs for "", so the identifier equals the start value, far above three.
  EXPECT_EQ(itemIdentifier(""), 14695981039346656037ULL);
  EXPECT_EQ(itemIdentifier("tw:finder-refresh-marker"), fnv1a("tw:finder-refresh-marker"));
  EXPECT_EQ(itemIdentifier("nod_01hwrq6w00e008000000000000"),
            itemIdentifier("nod_01hwrq6w00e008000000000000"));
  // "a" has a known value; a literal keeps the hash identical across runs.
  EXPECT_EQ(itemIdentifier("a"), 0xaf63dc4c8601ec8cULL);
  // Every one of 100000 decimal strings must map to 3 or more.
  for (int i = 0; i < 100000; ++i) EXPECT_GE(itemIdentifier(std::to_string(i)), 3u);
}

// Chains the two steps: posixError maps the exception and errnoFor reads its number.
int mappedErrno(std::exception_ptr e) { return errnoFor(posixError(e)); }

TEST(PosixErrorMapping, MapsOnlyTheThreeClientErrors) {
  EXPECT_EQ(mappedErrno(std::make_exception_ptr(StorageClientError::offline())), ENETDOWN);
  EXPECT_EQ(mappedErrno(std::make_exception_ptr(StorageClientError::interrupted())), ETIMEDOUT);
  EXPECT_EQ(mappedErrno(std::make_exception_ptr(StorageClientError::unsupported("x"))), EOPNOTSUPP);

  const std::exception_ptr unchanged[] = {
      std::make_exception_ptr(StorageClientError::server(500, "x")),
      std::make_exception_ptr(StorageClientError::conflict("x")),
      std::make_exception_ptr(StorageClientError::unauthorized()),
      std::make_exception_ptr(StorageClientError::invalidResponse()),
      std::make_exception_ptr(StorageClientError::authentication("x")),
      std::make_exception_ptr(PosixError(EROFS)),
      std::make_exception_ptr(std::runtime_error("x")),
  };
  // Unmapped exceptions come back as the same exception_ptr, compared by identity.
  for (const auto& e : unchanged) EXPECT_EQ(posixError(e), e);
  EXPECT_EQ(mappedErrno(std::make_exception_ptr(PosixError(EROFS))), EROFS);
  EXPECT_EQ(mappedErrno(std::make_exception_ptr(std::runtime_error("x"))), EIO);
}

}  // namespace
}  // namespace varnel
