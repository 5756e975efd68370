// Entropy gathering: health tests, start-up tests, conditioning and the
// enable/disable discipline around the noise source.
#include <gtest/gtest.h>

#include "core/crypto/hash_df.h"
#include "core/crypto/entropy.h"
#include "core/errors.h"
#include "tests/host/fake_entropy.h"
#include "tests/host/hex.h"

using namespace zuvo;
using zuvo_test::fake_entropy;
using zuvo_test::to_hex;

namespace {

const int repetition_failure = error(ZEPIPE, MC_OTHER, 38, 1);
const int adaptive_failure = error(ZEPIPE, MC_OTHER, 38, 2);

class Entropy : public ::testing::Test {
 protected:
  zuvo_test::fresh_entropy entropy_;
};

TEST(HashDf, MatchesTheDerivationFunction) {
  uint8_t out[40];
  hash_df("abc", 3, out, 40);
  EXPECT_EQ(to_hex(out, 40),
            "7a1a2c0bc28d8340b6ba3258f7ed816077b38afa102a6bf8fd562a71d86b489d7f4ae3b9b6bd801a");
  hash_df("", 0, out, 32);
  EXPECT_EQ(to_hex(out, 32), "00294d7f4cd010c52fcb674e5b72f31f49c8ed8fd1343e7b397268fd14f0d7ae");
}

// After the 51 start-up samples each sample is conditioned by Hash_df into
// the output length and XORed in.
TEST_F(Entropy, StartupSamplesThenConditionedXor) {
  fake_entropy().sample = [](uint64_t i) { return static_cast<uint8_t>(i); };
  uint8_t out[32];
  ASSERT_EQ(get_entropy_input(2, out, sizeof(out)), 0);
  EXPECT_EQ(fake_entropy().samples, 53u);
  EXPECT_EQ(to_hex(out, 32), "7f36040e13a71750076675958dc7bf38be49f9e6ace4c6007b4c74c87770c184");
  EXPECT_EQ(fake_entropy().enables, 1);
  EXPECT_EQ(fake_entropy().disables, 1);
  EXPECT_FALSE(fake_entropy().enabled);

  // The start-up tests run once per program run.
  ASSERT_EQ(get_entropy_input(3, out, sizeof(out)), 0);
  EXPECT_EQ(fake_entropy().samples, 56u);
}

TEST_F(Entropy, StuckSourceFailsRepetitionCountAtThe24thSample) {
  fake_entropy().sample = [](uint64_t) { return uint8_t{0x5a}; };
  uint8_t out[32];
  EXPECT_EQ(get_entropy_input(10, out, sizeof(out)), repetition_failure);
  EXPECT_EQ(fake_entropy().samples, 24u);
  EXPECT_EQ(fake_entropy().disables, 1);
  EXPECT_FALSE(fake_entropy().enabled);
}

TEST_F(Entropy, RunsJustBelowTheCutoffPass) {
  // Runs of 23 equal samples never reach the repetition cutoff, and two
  // alternating values never dominate a window.
  fake_entropy().sample = [](uint64_t i) { return static_cast<uint8_t>((i / 23) & 1 ? 7 : 9); };
  uint8_t out[32];
  EXPECT_EQ(get_entropy_input(200, out, sizeof(out)), 0);
}

TEST_F(Entropy, DominantValueFailsAdaptiveProportion) {
  // Value 1 everywhere but every 20th sample: no run reaches 24, but the
  // window's reference repeats for the 52nd time at sample 55.
  fake_entropy().sample = [](uint64_t i) { return static_cast<uint8_t>(i % 20 == 19 ? 2 : 1); };
  uint8_t out[32];
  EXPECT_EQ(get_entropy_input(10, out, sizeof(out)), adaptive_failure);
  EXPECT_EQ(fake_entropy().samples, 55u);
}

TEST_F(Entropy, HealthFailureIsSticky) {
  fake_entropy().sample = [](uint64_t) { return uint8_t{0}; };
  uint8_t out[32];
  ASSERT_EQ(get_entropy_input(1, out, sizeof(out)), repetition_failure);
  fake_entropy().sample = nullptr;  // a healthy source from now on
  uint64_t drawn = fake_entropy().samples;
  EXPECT_EQ(get_entropy_input(1, out, sizeof(out)), repetition_failure);
  EXPECT_EQ(fake_entropy().samples, drawn);
  EXPECT_EQ(fake_entropy().enables, fake_entropy().disables);
}

TEST_F(Entropy, SourceFailuresAreReturnedButNotRemembered) {
  uint8_t out[32];
  fake_entropy().enable_result = error(ZENODEV, MC_OTHER, 1);
  EXPECT_EQ(get_entropy_input(1, out, sizeof(out)), error(ZENODEV, MC_OTHER, 1));
  EXPECT_EQ(fake_entropy().samples, 0u);
  EXPECT_EQ(fake_entropy().disables, 0);  // a failed enable leaves nothing to undo

  fake_entropy().enable_result = 0;
  fake_entropy().sample_result = error(ZEIO, MC_OTHER, 1);
  EXPECT_EQ(get_entropy_input(1, out, sizeof(out)), error(ZEIO, MC_OTHER, 1));
  EXPECT_EQ(fake_entropy().disables, 1);

  fake_entropy().sample_result = 0;
  EXPECT_EQ(get_entropy_input(1, out, sizeof(out)), 0);
}

TEST_F(Entropy, OversizedRequestIsRefused) {
  uint8_t out[ENTROPY_MAX_INPUT + 1];
  EXPECT_EQ(get_entropy_input(1, out, sizeof(out)), error(ZERANGE, MC_OTHER, 38));
  EXPECT_EQ(fake_entropy().enables, 0);
}

}  // namespace
