// The main flow on the host: init, start-up, boot sequence, shut-down.
#include <gtest/gtest.h>

#include "core/image/image.h"
#include "core/init.h"
#include "core/process.h"
#include "shell/main.h"
#include "ui/menu.h"
#include "tests/host/fake_isa.h"
#include "tests/host/host_console.h"
#include "tests/host/state_guard.h"

using namespace zuvo;

// The whole program runs: what it leaves set up is taken down again.
class MainFlow : public ::testing::Test {
  zuvo_test::root_state_guard restore_;

 protected:
  void TearDown() override {
    process_reset_for_test();
    menu_reset_for_test();
    image_reset_for_test();
  }
};

TEST_F(MainFlow, PrintsInitialisingLineAndShutsDown) {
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
