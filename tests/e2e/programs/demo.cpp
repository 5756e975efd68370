// The demo program of "make run": QEMU's user network hands it to zuvo as
// the boot file, zuvo fetches it over TFTP and starts it; it says so on the
// console, shows the command line zuvo gave it, and returns to zuvo.
#include "uefi_app.h"

using namespace uefi_app;

extern "C" uint64_t EFIAPI efi_main(void* image, system_table* st) {
  text_output* out = st->con_out;
  char16_t options[128];
  load_options(image, st, options, 128);
  out->output_string(out, u"\r\n"
      u"  zuvo demo: zuvo configured its NIC by DHCP on QEMU's user network,\r\n"
      u"  zuvo demo: fetched the boot script DHCP named and then, as the script\r\n"
      u"  zuvo demo: said, this UEFI program, both over TFTP, and started it with\r\n"
      u"  zuvo demo: the command line [");
  out->output_string(out, options);
  out->output_string(out, u"].\r\n"
      u"  zuvo demo: returning to zuvo.\r\n\r\n");
  return 0;
}
