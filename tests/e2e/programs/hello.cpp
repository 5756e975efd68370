// A tiny UEFI application for the end-to-end tests: prints one line with its
// load options on the firmware console and returns success. Freestanding,
// with just the few firmware definitions it needs.
#include <stdint.h>

#define EFIAPI __attribute__((ms_abi))

namespace {

struct text_output {
  void* reset;
  uint64_t(EFIAPI* output_string)(text_output* self, const char16_t* text);
};

struct system_table {
  uint8_t header[24];
  char16_t* firmware_vendor;
  uint32_t firmware_revision;
  void* console_in_handle;
  void* con_in;
  void* console_out_handle;
  text_output* con_out;
  void* standard_error_handle;
  void* std_err;
  void* runtime_services;
  struct boot_services* boot_services;
};

struct boot_services {
  uint8_t header[24];
  void* slots_before_handle_protocol[16];
  uint64_t(EFIAPI* handle_protocol)(void* handle, const void* guid, void** iface);
};

struct guid {
  uint32_t a;
  uint16_t b, c;
  uint8_t d[8];
};
constexpr guid loaded_image_guid = {0x5b1b31a1, 0x9562, 0x11d2,
                                    {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

struct loaded_image {
  uint32_t revision;
  void* parent_handle;
  void* system_table;
  void* device_handle;
  void* file_path;
  void* reserved;
  uint32_t load_options_size;
  void* load_options;
};

}  // namespace

extern "C" uint64_t EFIAPI efi_main(void* image, system_table* st) {
  text_output* out = st->con_out;
  out->output_string(out, u"zuvo-e2e-hello: started [");
  loaded_image* li = nullptr;
  if (st->boot_services->handle_protocol(image, &loaded_image_guid, reinterpret_cast<void**>(&li)) == 0 &&
      li && li->load_options && li->load_options_size >= 2) {
    // Print the options as given, bounded by their stated size.
    char16_t buf[128];
    uint32_t n = li->load_options_size / 2;
    if (n > 127) n = 127;
    const char16_t* opts = static_cast<const char16_t*>(li->load_options);
    uint32_t i = 0;
    for (; i < n && opts[i]; i++) buf[i] = opts[i];
    buf[i] = 0;
    out->output_string(out, buf);
  }
  out->output_string(out, u"]\r\n");
  return 0;
}
