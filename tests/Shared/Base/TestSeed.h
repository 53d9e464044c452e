#pragma once

// The seed of a randomized test. VARNEL_TEST_SEED, when set, replaces the
// test's own choice, so a failure seen once (in CI, under a sanitizer) can be
// run again with the same random choices. The seed in use is written to the
// test's XML record and to stdout, where a failed run's log shows it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>

namespace varnel::testing {

inline constexpr const char* kTestSeedVariable = "VARNEL_TEST_SEED";

// `usual` unless VARNEL_TEST_SEED holds a whole number; a value that is none
// fails the test instead of being read as some other seed.
inline unsigned testSeed(unsigned usual) {
  unsigned seed = usual;
  if (const char* text = std::getenv(kTestSeedVariable); text != nullptr && *text != '\0') {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || *text == '-' ||
        value > std::numeric_limits<unsigned>::max()) {
      ADD_FAILURE() << kTestSeedVariable << "=\"" << text << "\" is not a whole number up to "
                    << std::numeric_limits<unsigned>::max();
    } else {
      seed = static_cast<unsigned>(value);
    }
  }
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  std::cout << "[   SEED   ] " << kTestSeedVariable << "=" << seed << " replays this run"
            << std::endl;
  return seed;
}

}  // namespace varnel::testing
