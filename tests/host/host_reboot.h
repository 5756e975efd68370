// Fake machine reset for host tests: counts the requests and lets a test
// choose what a power-off returns.
#pragma once

namespace zuvo_test {

struct reboot_record {
  int reboots = 0;
  int last_warm = -1;
  int poweroffs = 0;
};

const reboot_record& reboot_requests();
// The status the next power-offs return (the firmware came back).
void poweroff_result(int rc);
void reboot_reset();

}  // namespace zuvo_test
