// Main flow: init, start-up, boot sequence, shut-down.
#include "shell/main.h"
#include "core/init.h"
#include "core/lib/stdio.h"
#include "shell/autoboot.h"

namespace zuvo {

static const char product_name[] = "Zuvo";

int program_main() {
  init_functions_run();
  printf("%s initialising devices...", product_name);
  startup_all();
  printf(" ok\n");
  int rc = boot_sequence_run(nullptr);
  shutdown_all(SHUTDOWN_EXIT);
  return rc;
}

}  // namespace zuvo
