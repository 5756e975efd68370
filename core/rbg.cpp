// The "rbg" start-up record and the system DRBG.
#include "core/rbg.h"
#include "core/init.h"

namespace zuvo {

constinit drbg_state rbg_state = {};

// The personalisation string: the system's 16-byte "uuid" setting.
static int rbg_personalisation(uint8_t* uuid) {
  (void)uuid;
  return -1;
}

static void rbg_startup() {
  uint8_t uuid[16];
  int rc = rbg_personalisation(uuid);
  // A failure leaves the DRBG uninstantiated; every later request then
  // fails instead of handing out unseeded bytes.
  drbg_instantiate(&rbg_state, rc == 0 ? uuid : nullptr, rc == 0 ? sizeof(uuid) : 0);
}

static void rbg_shutdown(int) { drbg_uninstantiate(&rbg_state); }

STARTUP_RECORD(rbg_startup_record, ZT_STARTUP_RBG, "rbg", rbg_startup, rbg_shutdown);

int rbg_generate(const void* additional, size_t additional_length, int prediction_resistance,
                 void* output, size_t length) {
  return drbg_generate(&rbg_state, additional, additional_length, prediction_resistance, output,
                       length);
}

}  // namespace zuvo
