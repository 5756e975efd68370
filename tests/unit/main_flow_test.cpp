// The main flow on the host: init, start-up, boot sequence, shut-down.
#include <gtest/gtest.h>

#include "core/init.h"
#include "shell/main.h"
#include "tests/host/fake_isa.h"
#include "tests/host/host_console.h"

using namespace zuvo;

TEST(MainFlow, PrintsInitialisingLineAndShutsDown) {
  zuvo_test::console_clear();
  int resets = zuvo_test::console_resets();
  // The legacy bus probes see an empty machine.
  zuvo_test::fake_bus hw;
  zuvo_test::fake_isa_machine isa{hw};
  program_main();
  EXPECT_EQ(zuvo_test::console_output().rfind("Zuvo initialising devices... ok\n", 0), 0u);
  EXPECT_FALSE(startup_done());
  EXPECT_EQ(zuvo_test::console_resets(), resets + 1);
}
