// Host noise source behind the entropy core.
#include "tests/host/fake_entropy.h"

#include "core/crypto/entropy.h"

namespace zuvo_test {

// Backs the entropy core's platform hooks with one shared source object, so a test steers a hook
// by setting fields here and reads back the counters the hook updated. The guard struct resets
// this object and the core together when made and when destroyed.
fake_entropy_source& fake_entropy() {
  static fake_entropy_source source;
  return source;
}

void fake_entropy_reset() { fake_entropy() = fake_entropy_source{}; }

static void entropy_start_afresh() {
  fake_entropy_reset();
  zuvo::entropy_reset_for_test();
}

fresh_entropy::fresh_entropy() { entropy_start_afresh(); }
fresh_entropy::~fresh_entropy() { entropy_start_afresh(); }

}  // namespace zuvo_test

namespace zuvo {

int entropy_enable() {
  auto& f = zuvo_test::fake_entropy();
  f.enables++;
  if (f.enable_result) return f.enable_result;
  f.enabled = true;
  return 0;
}

void entropy_disable() {
  auto& f = zuvo_test::fake_entropy();
  f.disables++;
  f.enabled = false;
}

int get_noise(uint8_t* sample) {
  auto& f = zuvo_test::fake_entropy();
  // A failing call returns before the index advances, so after two good samples and a failure the
  // next good call still gets index 2.
  if (f.sample_result) return f.sample_result;
  uint64_t i = f.samples++;
  if (f.sample) {
    *sample = f.sample(i);
  } else {
    // splitmix64: never long runs, never a dominant value.
    uint64_t z = (i + 1) * 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    *sample = static_cast<uint8_t>(z ^ (z >> 31));
  }
  return 0;
}

}  // namespace zuvo
