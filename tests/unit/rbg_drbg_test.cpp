// HMAC_DRBG, the system DRBG and the "rbg" start-up record. Expected bytes
// come from an independent implementation of SP 800-90A over the same
// inputs (the host's default noise stream, see tests/host/fake_entropy.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/crypto/drbg.h"
#include "core/crypto/entropy.h"
#include "core/errors.h"
#include "core/init.h"
#include "core/crypto/rbg.h"
#include "tests/host/fake_entropy.h"
#include "tests/host/hex.h"

using namespace zuvo;
using zuvo_test::fake_entropy;
using zuvo_test::to_hex;

namespace {

// Tests three layers of random generation. The bare HMAC_DRBG is given its entropy as bytes and
// never reseeds itself; the drbg_state layer draws samples from the entropy source and reseeds
// when needed; the start-up record manages the single rbg_state behind rbg_random_bytes and
// rbg_generate. The fake source's counters show when entropy was drawn, and the hex strings show
// which bytes resulted. Generating or reseeding before a successful instantiate returns this
// error.
const int not_instantiated = error(ZEINVAL, MC_OTHER, 37);
// Returned for more than 65535 bytes of output in one request and for input lengths that do not
// fit in 32 bits.
const int too_long = error(ZERANGE, MC_OTHER, 37);

// Gives from, from + 1 and so on, wrapping after 255: counting(0, 32) is 00 to 1f, and
// counting(32, 32) goes on from there.
std::vector<uint8_t> counting(uint8_t from, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(from + i);
  return v;
}

TEST(HmacDrbg, InstantiateGenerateReseed) {
  hmac_drbg_state s;
  auto entropy = counting(0, 32);
  uint8_t out[64];
  hmac_drbg_instantiate(&sha256_algorithm, &s, entropy.data(), 32, nullptr, 0);
  ASSERT_EQ(hmac_drbg_generate(&sha256_algorithm, &s, nullptr, 0, out, 64), 0);
  // Overwrites the first output, so the compared bytes also depend on the state update that ends
  // the first call.
  ASSERT_EQ(hmac_drbg_generate(&sha256_algorithm, &s, nullptr, 0, out, 64), 0);
  EXPECT_EQ(to_hex(out, 64),
            "8bec53ca34d241938d1dc9ae54c03b1fa39c05ed269fe1cfc3f16409513a308d10d879bfd965c8de240c"
            "f528abe7ccd75f946f6c3902eb83df2569e57c3e25d4");

  // Instantiating again replaces the old state entirely, this time with a personalisation string.
  hmac_drbg_instantiate(&sha256_algorithm, &s, entropy.data(), 32, "zuvo", 4);
  // 40 bytes is one whole 32-byte HMAC-SHA-256 block and 8 bytes of a second, so the cut-off last
  // block is covered.
  ASSERT_EQ(hmac_drbg_generate(&sha256_algorithm, &s, "more", 4, out, 40), 0);
  EXPECT_EQ(to_hex(out, 40),
            "295b5b50a0158d1edf3a6cabfb32b8aea82112301e7cafdd55101a9dada5b2fd6ed31def0187cd6e");
  auto entropy2 = counting(32, 32);
  hmac_drbg_reseed(&sha256_algorithm, &s, entropy2.data(), 32, "add", 3);
  EXPECT_EQ(s.reseed_counter, 1u);
  ASSERT_EQ(hmac_drbg_generate(&sha256_algorithm, &s, nullptr, 0, out, 32), 0);
  EXPECT_EQ(to_hex(out, 32), "782eab1cb16b38a9795ec2e1bbcd71c1b385126e8103416ee09e75b478d447c5");
}

TEST(HmacDrbg, RefusesAfterTheReseedInterval) {
  hmac_drbg_state s;
  auto entropy = counting(0, 32);
  hmac_drbg_instantiate(&sha256_algorithm, &s, entropy.data(), 32, nullptr, 0);
  uint8_t out[8];
  // Uses up the 1024 requests allowed after one seeding; this layer leaves reseeding to its
  // caller, so request 1025 is refused.
  for (int i = 0; i < 1024; i++) ASSERT_EQ(hmac_drbg_generate(&sha256_algorithm, &s, nullptr, 0, out, 8), 0);
  // A marker that shows whether the refused call wrote to the buffer.
  memset(out, 0xcc, sizeof(out));
  EXPECT_EQ(hmac_drbg_generate(&sha256_algorithm, &s, nullptr, 0, out, 8),
            error(ZESTALE, MC_OTHER, 36));
  EXPECT_EQ(out[0], 0xcc);  // nothing generated
}

class Drbg : public ::testing::Test {
 protected:
  // Renews the fake source for each test, so the sample counts below start from zero.
  zuvo_test::fresh_entropy entropy_;
  // All zero means not instantiated, which the refusal tests rely on.
  drbg_state state{};
};

TEST_F(Drbg, InstantiatesFromHealthTestedEntropy) {
  ASSERT_EQ(drbg_instantiate(&state, nullptr, 0), 0);
  EXPECT_EQ(state.valid, 1u);
  EXPECT_EQ(state.reseed_required, 0u);
  // 51 start-up samples, then 147 for the seed; a later reseed takes 98.
  EXPECT_EQ(fake_entropy().samples, 51u + 147u);
  uint8_t out[32];
  ASSERT_EQ(drbg_generate(&state, nullptr, 0, 0, out, 32), 0);
  EXPECT_EQ(to_hex(out, 32), "70b337e5f93803c112bb6a160bca8f9c3ab71075fc965b6e0017f7b6cdabecbb");
}

TEST_F(Drbg, PersonalisationChangesTheStream) {
  // The noise is the same as in the test above, so the different output comes from these 16 bytes
  // alone.
  auto uuid = counting(0xa0, 16);
  ASSERT_EQ(drbg_instantiate(&state, uuid.data(), uuid.size()), 0);
  uint8_t out[32];
  ASSERT_EQ(drbg_generate(&state, nullptr, 0, 0, out, 32), 0);
  EXPECT_EQ(to_hex(out, 32), "047d38d107f2b54ff6cf210ad7a732182553827e21f357701f37fcf67df633e1");
}

TEST_F(Drbg, RefusalsBeforeAndBeyondLimits) {
  uint8_t out[16];
  EXPECT_EQ(drbg_generate(&state, nullptr, 0, 0, out, 16), not_instantiated);
  EXPECT_EQ(drbg_reseed(&state, nullptr, 0), not_instantiated);
  // The refusals come before the noise source is switched on.
  EXPECT_EQ(fake_entropy().enables, 0);

  ASSERT_EQ(drbg_instantiate(&state, nullptr, 0), 0);
  std::vector<uint8_t> big(65536);
  // One byte over the limit. The refusal leaves the state usable, as the next request for 65535
  // bytes shows.
  EXPECT_EQ(drbg_generate(&state, nullptr, 0, 0, big.data(), 65536), too_long);
  EXPECT_EQ(drbg_generate(&state, nullptr, 0, 0, big.data(), 65535), 0);
  // Lengths are checked before any input is read.
  EXPECT_EQ(drbg_generate(&state, out, 0x100000000ULL, 0, out, 16), too_long);
  // The length is 2^32, which would become 0 if cut to 32 bits and slip past the check. Only 16
  // bytes stand behind the pointer.
  EXPECT_EQ(drbg_reseed(&state, out, 0x100000000ULL), too_long);
  EXPECT_EQ(drbg_instantiate(&state, out, 0x100000000ULL), too_long);
}

TEST_F(Drbg, ReseedsTransparentlyAfter1024Requests) {
  ASSERT_EQ(drbg_instantiate(&state, nullptr, 0), 0);
  uint8_t out[16];
  for (int i = 0; i < 1024; i++) ASSERT_EQ(drbg_generate(&state, nullptr, 0, 0, out, 16), 0);
  // Still 51 + 147: none of the 1024 requests drew entropy. The next one reseeds first and adds
  // 98.
  EXPECT_EQ(fake_entropy().samples, 198u);
  ASSERT_EQ(drbg_generate(&state, nullptr, 0, 0, out, 16), 0);
  EXPECT_EQ(fake_entropy().samples, 198u + 98u);
  EXPECT_EQ(state.reseed_required, 0u);
  EXPECT_EQ(to_hex(out, 16), "85b2e35e8667fab2c814e492d7252997");
}

TEST_F(Drbg, PredictionResistanceReseedsEveryRequest) {
  ASSERT_EQ(drbg_instantiate(&state, nullptr, 0), 0);
  uint8_t a[32], b[32];
  // The argument after the input length asks for prediction resistance, which forces a reseed
  // before output.
  ASSERT_EQ(drbg_generate(&state, "x", 1, 1, a, 32), 0);
  ASSERT_EQ(drbg_generate(&state, "x", 1, 1, b, 32), 0);
  EXPECT_EQ(fake_entropy().samples, 198u + 2 * 98u);
  EXPECT_NE(to_hex(a, 32), to_hex(b, 32));
}

TEST_F(Drbg, FailedReseedAtTheIntervalIsRetriedNextTime) {
  ASSERT_EQ(drbg_instantiate(&state, nullptr, 0), 0);
  uint8_t out[16];
  for (int i = 0; i < 1024; i++) ASSERT_EQ(drbg_generate(&state, nullptr, 0, 0, out, 16), 0);
  // Makes the reseed due at request 1025 fail; the caller gets the source's own error.
  fake_entropy().sample_result = error(ZEIO, MC_OTHER, 1);
  EXPECT_EQ(drbg_generate(&state, nullptr, 0, 0, out, 16), error(ZEIO, MC_OTHER, 1));
  // The flag stays set, so the next request has to reseed before it may produce anything.
  EXPECT_EQ(state.reseed_required, 1u);
  fake_entropy().sample_result = 0;
  EXPECT_EQ(drbg_generate(&state, nullptr, 0, 0, out, 16), 0);
  EXPECT_EQ(state.reseed_required, 0u);
}

TEST_F(Drbg, FailedEntropyLeavesItUninstantiated) {
  // A source stuck on one value trips the repetition health test, and the state must stay invalid.
  fake_entropy().sample = [](uint64_t) { return uint8_t{3}; };
  EXPECT_EQ(drbg_instantiate(&state, nullptr, 0), error(ZEPIPE, MC_OTHER, 38, 1));
  uint8_t out[16];
  EXPECT_EQ(drbg_generate(&state, nullptr, 0, 0, out, 16), not_instantiated);
}

TEST_F(Drbg, UninstantiateZeroesTheState) {
  ASSERT_EQ(drbg_instantiate(&state, nullptr, 0), 0);
  drbg_uninstantiate(&state);
  drbg_state zero{};
  EXPECT_EQ(std::memcmp(&state, &zero, sizeof(state)), 0);
}

// Finds the record by name in the program's start-up table, or returns nullptr if it is not there.
const startup_record* rbg_record() {
  for (auto* rec : startup_fns_table)
    if (std::strcmp(rec->name, "rbg") == 0) return rec;
  return nullptr;
}

TEST_F(Drbg, StartupRecordInstantiatesAndShutdownUninstantiates) {
  const startup_record* rec = rbg_record();
  ASSERT_NE(rec, nullptr);
  ASSERT_NE(rec->startup, nullptr);
  ASSERT_NE(rec->shutdown, nullptr);
  uint8_t out[16];
  EXPECT_EQ(rbg_random_bytes(out, sizeof(out)), not_instantiated);

  rec->startup();
  EXPECT_EQ(rbg_state.valid, 1u);
  ASSERT_EQ(rbg_random_bytes(out, sizeof(out)), 0);
  uint8_t more[16];
  ASSERT_EQ(rbg_generate("n", 1, 1, more, sizeof(more)), 0);
  EXPECT_NE(to_hex(out, 16), to_hex(more, 16));

  // Also leaves the global state uninstantiated for the next test, which expects its requests to
  // be refused.
  rec->shutdown(SHUTDOWN_BOOT);
  EXPECT_EQ(rbg_state.valid, 0u);
  EXPECT_EQ(rbg_random_bytes(out, sizeof(out)), not_instantiated);
}

TEST_F(Drbg, StartupWithBrokenEntropyRefusesLaterRequests) {
  // The failure at start-up shows only later, when a request finds no valid state.
  fake_entropy().enable_result = error(ZENODEV, MC_OTHER, 1);
  rbg_record()->startup();
  uint8_t out[16];
  EXPECT_EQ(rbg_random_bytes(out, sizeof(out)), not_instantiated);
}

}  // namespace
