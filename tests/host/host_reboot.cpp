// Fake machine reset: nothing resets, every request is recorded.
#include "tests/host/host_reboot.h"

#include "core/errors.h"
#include "core/reboot.h"

namespace {
zuvo_test::reboot_record record;
int poweroff_rc = zuvo::error(zuvo::ZECANCELED, zuvo::MC_OTHER, 0x70);
}  // namespace

namespace zuvo {
void reboot(int warm) {
  record.reboots++;
  record.last_warm = warm;
}
int poweroff() {
  record.poweroffs++;
  return poweroff_rc;
}
}  // namespace zuvo

namespace zuvo_test {
const reboot_record& reboot_requests() { return record; }
void poweroff_result(int rc) { poweroff_rc = rc; }
void reboot_reset() {
  record = {};
  poweroff_rc = zuvo::error(zuvo::ZECANCELED, zuvo::MC_OTHER, 0x70);
}
}  // namespace zuvo_test
