// A tiny UEFI application for the end-to-end tests: prints one line with its
// load options on the firmware console and returns success.
#include "uefi_app.h"

using namespace uefi_app;

extern "C" uint64_t EFIAPI efi_main(void* image, system_table* st) {
  text_output* out = st->con_out;
  out->output_string(out, u"zuvo-e2e-hello: started [");
  char16_t options[128];
  load_options(image, st, options, 128);
  out->output_string(out, options);
  out->output_string(out, u"]\r\n");
  return 0;
}
