// The "EFI" image type: probe and start through LoadImage and StartImage.
#include "platform/uefi/efi_image.h"

#include "core/errors.h"
#include "core/image/image.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/efi_path.h"
#include "platform/uefi/efi_strings.h"
#include "core/console.h"

namespace zuvo {

static constexpr uint32_t EFI_IMAGE_MODULE = 3;

// Failure sites carried as the discriminator.
enum : uint32_t { EFI_IMAGE_OPEN = 0, EFI_IMAGE_LOAD = 1, EFI_IMAGE_START = 2 };

constexpr uint8_t EFI_DEVICE_PATH_MEDIA = 4;
constexpr uint8_t EFI_MEDIA_FILE_PATH = 4;

// A raw firmware status as an error of the image class.
static int efi_image_error(efi_status status, uint32_t disc) {
  uint32_t byte = static_cast<uint32_t>((status | (status >> 56)) & 0xff);
  return -static_cast<int32_t>(0x7f000000u | EFI_IMAGE_MODULE << 16 | MC_IMAGE << 13 |
                               (disc & 0x1f) << 8 | byte);
}

void efi_wrap_hook(efi_handle) {}

static efi_boot_services* bs() { return efi_systab->boot_services; }

// LoadImage from memory; a handle returned with a secure-boot refusal is
// unloaded again.
static efi_status efi_image_load(image* img, efi_device_path_protocol* path, efi_handle* handle) {
  *handle = nullptr;
  efi_status status =
      bs()->load_image(0, efi_image_handle, path, img->data, img->len, handle);
  if (status == EFI_SECURITY_VIOLATION && *handle) bs()->unload_image(*handle);
  return status;
}

int efi_image_probe(image* img) {
  // Without boot services nothing can be loaded (host builds without fake
  // firmware).
  if (!efi_systab || !efi_systab->boot_services || !bs()->load_image)
    return error(ZENOTSUP, MC_IMAGE, EFI_IMAGE_MODULE);
  efi_device_path_protocol empty;
  efi_path_terminate(&empty);
  efi_handle handle;
  efi_status status = efi_image_load(img, &empty, &handle);
  if (efi_is_error(status)) return efi_image_error(status, EFI_IMAGE_LOAD);
  bs()->unload_image(handle);
  return 0;
}

// The boot device's path, a file-path node holding the image's name and the
// end node; none when out of memory or the name does not fit a node.
static efi_device_path_protocol* efi_image_path(image* img, efi_device_path_protocol* parent) {
  const char* name = img->name ? img->name : "";
  size_t name_len = strlen(name);
  size_t node_len = 4 + 2 * (name_len + 1);
  if (node_len > 0xffff) return nullptr;
  auto* node = static_cast<uint8_t*>(heap_zalloc(node_len + sizeof(efi_device_path_protocol)));
  if (!node) return nullptr;
  node[0] = EFI_DEVICE_PATH_MEDIA;
  node[1] = EFI_MEDIA_FILE_PATH;
  node[2] = static_cast<uint8_t>(node_len);
  node[3] = static_cast<uint8_t>(node_len >> 8);
  for (size_t i = 0; i < name_len; i++) node[4 + 2 * i] = static_cast<uint8_t>(name[i]);
  auto* file = reinterpret_cast<efi_device_path_protocol*>(node);
  efi_path_terminate(reinterpret_cast<efi_device_path_protocol*>(node + node_len));
  efi_device_path_protocol* path =
      parent ? efi_paths_concat(parent, file, nullptr) : efi_paths_concat(file, nullptr);
  heap_free(node);
  return path;
}

// "name" or "name arguments" as wide text; none when out of memory.
static char16_t* efi_image_command_line(image* img, size_t* chars) {
  const char* name = img->name ? img->name : "";
  const char* gap = img->cmdline ? " " : "";
  const char* args = img->cmdline ? img->cmdline : "";
  int len = efi_snprintf(nullptr, 0, "%s%s%s", name, gap, args);
  if (len < 0) return nullptr;
  auto* text = static_cast<char16_t*>(heap_malloc((static_cast<size_t>(len) + 1) * 2));
  if (!text) return nullptr;
  efi_snprintf(text, static_cast<size_t>(len) + 1, "%s%s%s", name, gap, args);
  *chars = static_cast<size_t>(len);
  return text;
}

// Lets go of the network devices (and with them the task priority) while
// the program runs.
static void efi_image_release_claim() {
  if (efi_image_hooks.claim_adjust)
    efi_image_hooks.claim_adjust(-1);
  else
    bs()->restore_tpl(efi_saved_tpl);
}

static void efi_image_retake_claim() {
  if (efi_image_hooks.claim_adjust)
    efi_image_hooks.claim_adjust(+1);
  else
    bs()->raise_tpl(efi_working_tpl);
}

static int install(const efi_image_protocol_hooks& hooks, efi_handle handle) {
  return hooks.install && handle ? hooks.install(handle) : 0;
}
static void uninstall(const efi_image_protocol_hooks& hooks, efi_handle handle) {
  if (hooks.uninstall && handle) hooks.uninstall(handle);
}

int efi_image_exec(image* img) {
  efi_image_boot_device device = {nullptr, nullptr};
  if (efi_image_hooks.boot_device && !efi_image_hooks.boot_device(&device))
    return error(ZENODEV, MC_IMAGE, EFI_IMAGE_MODULE);

  // The program's own file system, PXE Base Code and download protocol on
  // the boot device's handle, each removed again if a later one fails.
  int rc = install(efi_image_hooks.file, device.handle);
  if (rc) return rc;
  if ((rc = install(efi_image_hooks.pxe, device.handle)) != 0) {
    uninstall(efi_image_hooks.file, device.handle);
    return rc;
  }
  if ((rc = install(efi_image_hooks.download, device.handle)) != 0) {
    uninstall(efi_image_hooks.pxe, device.handle);
    uninstall(efi_image_hooks.file, device.handle);
    return rc;
  }

  bool download_removed = false;
  efi_device_path_protocol* path = efi_image_path(img, device.path);
  size_t cmdline_chars = 0;
  char16_t* cmdline = path ? efi_image_command_line(img, &cmdline_chars) : nullptr;
  if (!path || !cmdline) {
    rc = error(ZENOMEM, MC_IMAGE, EFI_IMAGE_MODULE);
  } else {
    efi_handle handle;
    efi_status status = efi_image_load(img, path, &handle);
    efi_loaded_image_protocol* loaded = nullptr;
    if (efi_is_error(status)) {
      rc = efi_image_error(status, EFI_IMAGE_LOAD);
    } else if (efi_is_error(status = bs()->open_protocol(
                   handle, &efi_loaded_image_protocol_guid, reinterpret_cast<void**>(&loaded),
                   efi_image_handle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
      rc = efi_image_error(status, EFI_IMAGE_OPEN);
      bs()->unload_image(handle);
    } else {
      if (!loaded->device_handle) loaded->device_handle = device.handle;
      loaded->load_options = cmdline;
      loaded->load_options_size = static_cast<uint32_t>((cmdline_chars + 1) * 2);
      efi_memory_type code_type = loaded->image_code_type;

      efi_image_release_claim();
      efi_wrap_hook(handle);
      console_reset();
      status = bs()->start_image(handle, nullptr, nullptr);
      // The program has returned (an application's memory is already
      // freed): the download protocol goes first, and with it every
      // download the program left open, before anything could step them
      // into its callbacks.
      uninstall(efi_image_hooks.download, device.handle);
      download_removed = true;
      if (efi_is_error(status)) {
        efi_image_retake_claim();
        rc = efi_image_error(status, EFI_IMAGE_START);
        bs()->unload_image(handle);
      } else {
        // A boot-services driver stays resident: let it bind to devices.
        if (code_type == EFI_BOOT_SERVICES_CODE) efi_driver_reconnect_all();
        efi_image_retake_claim();
      }
    }
  }

  heap_free(cmdline);
  heap_free(path);
  if (!download_removed) uninstall(efi_image_hooks.download, device.handle);
  uninstall(efi_image_hooks.pxe, device.handle);
  uninstall(efi_image_hooks.file, device.handle);
  return rc;
}

constinit image_type efi_image_type = {"EFI", efi_image_probe, efi_image_exec, nullptr};
IMAGE_TYPE(efi_image_type, ZT_IMAGE_EFI);

}  // namespace zuvo
