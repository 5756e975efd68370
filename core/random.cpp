// L'Ecuyer's multiplicative congruential generator, seed := 40014 x seed
// mod 2147483563, computed without overflow by Schrage's method.
#include "core/random.h"
#include "core/timer.h"

namespace zuvo {

namespace {

constexpr int32_t RANDOM_MODULUS = 2147483563;
constexpr int32_t RANDOM_MULTIPLIER = 40014;
constexpr int32_t RANDOM_Q = 53668;  // modulus / multiplier
constexpr int32_t RANDOM_R = 12211;  // modulus % multiplier

constinit int32_t random_state = 0;  // 0: not seeded

}  // namespace

void random_seed(int32_t seed) { random_state = seed ? seed : 4; }

int32_t random() {
  if (!random_state) random_seed(static_cast<int32_t>(static_cast<uint32_t>(current_ticks())));
  int32_t s = random_state;
  s = RANDOM_MULTIPLIER * (s % RANDOM_Q) - RANDOM_R * (s / RANDOM_Q);
  if (s < 0) s += RANDOM_MODULUS;
  random_state = s;
  return s;
}

void random_reset_for_test() { random_state = 0; }

}  // namespace zuvo
