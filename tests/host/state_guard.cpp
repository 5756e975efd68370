// Restoration of the program-wide state that tests change by ordinary use.
#include "tests/host/state_guard.h"

#include "core/crypto/rbg.h"
#include "core/settings/settings.h"
#include "shell/command.h"

namespace zuvo_test {

root_state_guard::~root_state_guard() {
  zuvo::settings_reset_for_test();
  zuvo::command_reset_for_test();
}

system_rbg_guard::~system_rbg_guard() { zuvo::drbg_uninstantiate(&zuvo::rbg_state); }

}  // namespace zuvo_test
