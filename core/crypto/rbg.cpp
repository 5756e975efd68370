// The "rbg" start-up record and the system DRBG.
#include "core/crypto/rbg.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "core/errors.h"
#include "core/init.h"

namespace zuvo {

constinit drbg_state rbg_state = {};

// The personalisation string: the system's 16-byte "uuid" setting, fetched
// from the root of the settings tree; returns its length or an error.
static int rbg_personalisation(uint8_t* uuid) {
  return setting_fetch_uuid(nullptr, &uuid_setting, uuid);
}

static void rbg_startup() {
  uint8_t uuid[16];
  bool personalised = rbg_personalisation(uuid) == static_cast<int>(sizeof(uuid));
  // A failure leaves the DRBG uninstantiated; every later request then
  // fails instead of handing out unseeded bytes.
  drbg_instantiate(&rbg_state, personalised ? uuid : nullptr, personalised ? sizeof(uuid) : 0);
}

static void rbg_shutdown(int) { drbg_uninstantiate(&rbg_state); }

STARTUP_RECORD(rbg_startup_record, ZT_STARTUP_RBG, "rbg", rbg_startup, rbg_shutdown);

int rbg_generate(const void* additional, size_t additional_length, int prediction_resistance,
                 void* output, size_t length) {
  return drbg_generate(&rbg_state, additional, additional_length, prediction_resistance, output,
                       length);
}

}  // namespace zuvo
