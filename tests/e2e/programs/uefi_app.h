// The few firmware definitions the project's small UEFI programs need
// (tests/e2e/programs): console output, the loaded-image protocol and its
// load options. Freestanding, nothing of any platform's headers.
#pragma once

#include <stdint.h>

#define EFIAPI __attribute__((ms_abi))

namespace uefi_app {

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


// The image's load options (its command line), or an empty string; at most
// `size` - 1 characters are copied, bounded by the size the firmware states.
inline void load_options(void* image, system_table* st, char16_t* out, uint32_t size) {
  out[0] = 0;
  loaded_image* li = nullptr;
  if (st->boot_services->handle_protocol(image, &loaded_image_guid, reinterpret_cast<void**>(&li)) != 0 ||
      !li || !li->load_options || li->load_options_size < 2)
    return;
  uint32_t n = li->load_options_size / 2;
  if (n > size - 1) n = size - 1;
  const char16_t* opts = static_cast<const char16_t*>(li->load_options);
  uint32_t i = 0;
  for (; i < n && opts[i]; i++) out[i] = opts[i];
  out[i] = 0;
}

}  // namespace uefi_app
