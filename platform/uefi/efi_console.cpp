// Firmware text console output.
#include "platform/uefi/efi_init.h"
#include "ui/console.h"

namespace zuvo {

static void efi_console_put(int character) {
  efi_simple_text_output_protocol* out = efi_systab->con_out;
  char16_t text[3] = {0, 0, 0};
  if (character == '\n') {
    text[0] = u'\r';
    text[1] = u'\n';
  } else {
    text[0] = static_cast<char16_t>(character & 0xff);
  }
  out->output_string(out, text);
}

constinit console_driver efi_console = {0, efi_console_put, nullptr, nullptr, nullptr,
                                        CONSOLE_USAGE_ALL};
CONSOLE_DRIVER(efi_console, ZT_CONSOLE_EFI);

}  // namespace zuvo
