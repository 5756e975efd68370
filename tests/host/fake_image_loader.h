// Image services for the fake firmware: LoadImage from memory checks the
// PE32+ headers the way a firmware does, each loaded image gets a handle
// with a Loaded Image protocol, and StartImage runs a test routine as the
// image's entry point.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/host/fake_firmware.h"

namespace zuvo_test {

// A minimal PE32+ image: DOS header, PE signature, file header and optional
// header with the given machine and subsystem (10 = UEFI application,
// 11 = boot-services driver).
std::vector<uint8_t> make_pe_image(uint16_t subsystem = 10, uint16_t machine = 0x8664);

struct fake_loaded {
  zuvo::efi_loaded_image_protocol loaded{};
  zuvo::efi_handle handle = nullptr;
  std::vector<uint8_t> path;   // the device path given to LoadImage
  bool unloaded = false;
  bool started = false;
  // What the image saw when it started.
  std::u16string options;
  uint32_t options_size = 0;
  zuvo::efi_handle device_at_start = nullptr;
  zuvo::efi_tpl tpl_at_start = 0;
};

struct fake_image_loader {
  fake_firmware& fwr;
  std::vector<std::unique_ptr<fake_loaded>> images;
  // Verdict after the header checks pass; SECURITY_VIOLATION still returns
  // a handle, as a firmware does for an image that fails verification.
  zuvo::efi_status load_verdict = zuvo::EFI_SUCCESS;
  // The image's entry point; returns its exit status.
  std::function<zuvo::efi_status(fake_loaded&)> entry;
  int loads = 0;

  explicit fake_image_loader(fake_firmware& f);
  ~fake_image_loader();
  fake_loaded* find(zuvo::efi_handle handle);
  // Images still loaded.
  size_t resident() const;

  decltype(zuvo::efi_boot_services::unload_image) original_unload = nullptr;
};

fake_image_loader* current_fake_image_loader();

}  // namespace zuvo_test
