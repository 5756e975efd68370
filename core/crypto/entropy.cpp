// Health-tested entropy gathering.
#include "core/crypto/entropy.h"
#include "core/crypto/crypto_util.h"
#include "core/crypto/hash_df.h"
#include "core/errors.h"
#include "core/lib/string.h"

namespace zuvo {

namespace {

struct entropy_state {
  uint8_t repetition_sample;  // most recent sample
  uint32_t repetition_count;
  uint8_t window_sample;      // first sample of the adaptive-proportion window
  uint32_t window_position;   // a full window makes the next sample start one
  uint32_t window_repeats;
  int status;                 // last health-test result; once failed, stays so
  uint32_t startup_samples;   // samples drawn for the start-up tests
};

constexpr entropy_state entropy_initial = {0, 0, 0, ENTROPY_ADAPTIVE_WINDOW, 0, 0, 0};
constinit entropy_state entropy = entropy_initial;

constexpr int ENTROPY_REPETITION_FAILED = error(ZEPIPE, MC_OTHER, 38, 1);
constexpr int ENTROPY_ADAPTIVE_FAILED = error(ZEPIPE, MC_OTHER, 38, 2);

int repetition_count_test(uint8_t sample) {
  if (sample == entropy.repetition_sample) {
    entropy.repetition_count++;
  } else {
    entropy.repetition_sample = sample;
    entropy.repetition_count = 1;
  }
  return entropy.repetition_count >= ENTROPY_REPETITION_CUTOFF ? ENTROPY_REPETITION_FAILED : 0;
}

int adaptive_proportion_test(uint8_t sample) {
  if (entropy.window_position == ENTROPY_ADAPTIVE_WINDOW) {
    entropy.window_sample = sample;
    entropy.window_position = 0;
    entropy.window_repeats = 0;
  } else {
    entropy.window_position++;
    if (sample == entropy.window_sample) entropy.window_repeats++;
  }
  return entropy.window_repeats >= ENTROPY_ADAPTIVE_CUTOFF ? ENTROPY_ADAPTIVE_FAILED : 0;
}

// Draws one sample through both health tests. A failed test fails this and
// every later draw; a failure of the source itself is only returned.
int get_tested_sample(uint8_t* sample) {
  if (entropy.status) return entropy.status;
  int rc = get_noise(sample);
  if (rc) return rc;
  rc = repetition_count_test(*sample);
  if (!rc) rc = adaptive_proportion_test(*sample);
  entropy.status = rc;
  return rc;
}

int startup_tests() {
  while (entropy.startup_samples < ENTROPY_STARTUP_SAMPLES) {
    uint8_t discard;
    int rc = get_tested_sample(&discard);
    if (rc) return rc;
    entropy.startup_samples++;
  }
  return 0;
}

int gather(uint32_t num_samples, uint8_t* output, size_t length) {
  uint8_t conditioned[ENTROPY_MAX_INPUT];
  int rc = startup_tests();
  if (rc) return rc;
  memset(output, 0, length);
  for (uint32_t i = 0; i < num_samples; i++) {
    uint8_t sample;
    rc = get_tested_sample(&sample);
    if (rc) break;
    hash_df(&sample, 1, conditioned, length);
    for (size_t j = 0; j < length; j++) output[j] ^= conditioned[j];
  }
  crypto_wipe(conditioned, sizeof(conditioned));
  return rc;
}

}  // namespace

int get_entropy_input(uint32_t num_samples, void* output, size_t length) {
  if (length > ENTROPY_MAX_INPUT) return error(ZERANGE, MC_OTHER, 38);
  int rc = entropy_enable();
  if (rc) return rc;
  rc = gather(num_samples, static_cast<uint8_t*>(output), length);
  entropy_disable();
  return rc;
}

void entropy_reset_for_test() { entropy = entropy_initial; }

}  // namespace zuvo
