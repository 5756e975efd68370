// The linear congruential generator.
#include <gtest/gtest.h>

#include "core/random.h"
#include "tests/host/host_timer.h"

namespace {

// Checks the generator's recurrence, its replacement for seed zero and its seeding from the clock
// on first use. SetUp clears the stored seed and the fake clock, so a test that sets no seed
// really starts unseeded.
class Random : public ::testing::Test {
 protected:
  void SetUp() override {
    zuvo::random_reset_for_test();
    zuvo_test::fake_time_reset();
  }
};

TEST_F(Random, ZeroSeedIsStoredAsFour) {
  zuvo::random_seed(0);
  // Zero times the multiplier stays zero, so a stored zero would repeat for ever.
  EXPECT_EQ(zuvo::random(), 40014 * 4);
}

TEST_F(Random, SequenceIsMultiplicationModuloThePrime) {
  // seed := 40014 x seed mod 2147483563, including seeds whose product
  // overflows 32 bits and negative seeds.
  struct row {
    int32_t seed;
    // For seed 2147483647 the remainder is 84, and 84 x 40014 = 3361176; a negative product has
    // the modulus added.
    int32_t first;
  } rows[] = {{1, 40014},
              {123456789, 787760146},
              {2147483647, 3361176},
              {-5, 2147483563 - 5 * 40014}};
  for (const auto& r : rows) {
    zuvo::random_seed(r.seed);
    EXPECT_EQ(zuvo::random(), r.first) << r.seed;
  }
  zuvo::random_seed(1);
  EXPECT_EQ(zuvo::random(), 40014);
  EXPECT_EQ(zuvo::random(), 1601120196);
  EXPECT_EQ(zuvo::random(), 1346387765);
}

TEST_F(Random, SameSeedSameSequence) {
  zuvo::random_seed(77);
  int32_t a[5];
  for (auto& v : a) v = zuvo::random();
  zuvo::random_seed(77);
  for (auto v : a) {
    int32_t b = zuvo::random();
    EXPECT_EQ(b, v);
    EXPECT_GE(b, 0);
  }
}

TEST_F(Random, UnseededGeneratorSeedsFromTheTicks) {
  zuvo_test::fake_time_advance_ticks(1000);
  EXPECT_EQ(zuvo::random(), 40014000);
  // The clock moves on, but the second value follows from the first: ticks seed the generator only
  // once.
  zuvo_test::fake_time_advance_ticks(1000);
  EXPECT_EQ(zuvo::random(), static_cast<int32_t>(40014000LL * 40014 % 2147483563));
}

}  // namespace
