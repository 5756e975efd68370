// Boot sequence: the banner, the first registered image, or the classic
// order of shell prompt, scriptlet and network boot of every device.
#include "shell/autoboot.h"
#include "core/feature.h"

#include "core/errors.h"
#include "core/image/download.h"
#include "core/image/image.h"
#include "core/job.h"
#include "core/lib/ctype.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "core/socket.h"
#include "core/uri.h"
#include "net/dhcp.h"
#include "net/ifmgmt.h"
#include "net/ipv4.h"
#include "net/netdevice.h"
#include "net/storage/san.h"
#include "net/storage/sanboot.h"
#include "net/tcpip.h"
#include "shell/command.h"
#include "shell/shell.h"
#include "core/console.h"

namespace zuvo {


static constexpr int AUTOBOOT_ENODEV = error(ZENODEV, MC_OTHER, AUTOBOOT_MODULE);
static constexpr int AUTOBOOT_NOTHING = error(ZENOENT, MC_OTHER, AUTOBOOT_MODULE, 1);
static constexpr int AUTOBOOT_ENOTSUP = error(ZENOTSUP, MC_OTHER, AUTOBOOT_MODULE);

static constexpr uint64_t AUTOBOOT_PROMPT_TICKS = 4096;
static constexpr const char* AUTOBOOT_VERSION = "1.0.0+";

// The vendor class, read once as raw text.
static constinit const setting vendor_class_raw_setting = {nullptr, nullptr, nullptr, 60, nullptr};
// The TFTP server's name or address (option 66), for replies that give no
// next-server.
static constinit const setting tftp_server_name_setting = {nullptr, nullptr,
                                                           &setting_type_string, 66, nullptr};

// ---- Device filter -----------------------------------------------------------

static constinit bool (*autoboot_filter)(net_device* netdev) = nullptr;
static constinit uint8_t autoboot_ll_addr[20] = {};

bool autoboot_device_matches(net_device* netdev) {
  return memcmp(netdev->ll_addr, autoboot_ll_addr, netdev->ll_protocol->ll_addr_len) == 0;
}

void autoboot_device_set_link_address(const void* ll_addr, size_t len) {
  if (len > sizeof(autoboot_ll_addr)) len = sizeof(autoboot_ll_addr);
  memcpy(autoboot_ll_addr, ll_addr, len);
  autoboot_filter = autoboot_device_matches;
}

void autoboot_reset_for_test() {
  autoboot_filter = nullptr;
  memset(autoboot_ll_addr, 0, sizeof(autoboot_ll_addr));
}

// ---- SAN -----------------------------------------------------------------------

// Hooking, describing, booting and unhooking go to the firmware layer's SAN
// boot provider (none in host builds: each fails with ENOTSUP, so a root
// path ends the attempt with "Could not open SAN device").

int boot_from_uri(uri* filename, uri** root_paths, unsigned int root_path_count,
                  unsigned int drive, const char* san_filename, int flags) {
  int rc = 0;
  if (root_path_count) {
    int hooked = san_block_hook(drive, root_paths, root_path_count, flags & BOOT_NO_SAN_DESCRIBE);
    if (hooked < 0) {
      printf("Could not open SAN device: %s\n", error_message_text(hooked));
      return hooked;
    }
    printf("Registered SAN device %#02x\n", hooked);
    drive = static_cast<unsigned int>(hooked);
  }

  if (!(flags & BOOT_NO_SAN_DESCRIBE)) {
    rc = san_describe();
    if (rc != 0) {
      printf("Could not describe SAN devices: %s\n", error_message_text(rc));
      goto unhook;
    }
  }

  if (filename) {
    image* img = nullptr;
    rc = image_download(filename, 0, &img);
    if (rc != 0) goto unhook;
    image_print_status(img);
    img->flags |= IMAGE_AUTO_UNREGISTER;
    rc = image_execute(img);
    if (rc != 0)
      printf("Could not boot image: %s\n", error_message_text(rc));
    else
      printf("\n");
  }

  if (!(flags & BOOT_NO_SAN_BOOT)) {
    if (!setting_fetch_signed_or_zero(nullptr, &skip_san_boot_setting)) {
      bool named = san_filename && *san_filename;
      printf("Booting%s%s from SAN device %#02x\n", named ? " " : "", named ? san_filename : "",
             drive);
      rc = san_boot(drive, san_filename);
      printf("Boot from SAN device %#02x failed: %s\n", drive, error_message_text(rc));
    } else {
      printf("Skipping boot from SAN device %#02x\n", drive);
    }
  }

unhook:
  if (!(flags & BOOT_KEEP_SAN)) {
    if (!setting_fetch_signed_or_zero(nullptr, &keep_san_setting)) {
      san_block_unhook(drive);
      printf("Unregistered SAN device %#02x\n", drive);
    } else {
      printf("Preserving SAN device %#02x\n", drive);
    }
  }
  return rc;
}

// ---- Network boot ------------------------------------------------------------

// A server name goes into the boot URI as its host: only the characters of
// host names and dotted addresses, so that it cannot change the rest of it.
static bool boot_server_name_valid(const char* name) {
  if (!*name) return false;
  for (const char* c = name; *c; c++)
    if (!isalnum(*c) && *c != '-' && *c != '.' && *c != '_') return false;
  return true;
}

uri* boot_filename_fetch(settings_block* block) {
  settings_block* origin = nullptr;
  setting_fetch(block, &filename_setting, &origin, nullptr, nullptr, 0);
  if (!origin) return nullptr;

  char* raw_filename = nullptr;
  int len = setting_fetch_string_alloc(origin, &filename_setting, &raw_filename);
  uint32_t server = 0;
  setting_fetch_ipv4(origin, &next_server_setting, &server);
  if (len < 0 || !raw_filename) {
    heap_free(raw_filename);
    return nullptr;
  }
  // Many servers name the TFTP server only in option 66 (an address or a
  // host name, resolved when the file is opened).
  char* server_name = nullptr;
  if (!server) {
    setting_fetch_string_alloc(origin, &tftp_server_name_setting, &server_name);
    if (server_name && !boot_server_name_valid(server_name)) {
      heap_free(server_name);
      server_name = nullptr;
    }
  }
  if (server) printf("Next server: %s\n", ipv4_address_to_text(server));
  else if (server_name) printf("Next server: %s\n", server_name);

  uri* result = nullptr;
  char* filename = settings_expand_references(raw_filename);
  if (filename) {
    if (*filename) printf("Filename: %s\n", filename);
    if (server_name) {
      result = uri_from_host_filename(server_name, 0, filename);
    } else {
      socket_address sa = {};
      if (server) {
        sa.family = AF_IPV4;
        sa_set_ipv4(&sa, server);
      }
      result = uri_from_server_filename(&sa, filename);
    }
  }
  heap_free(filename);
  heap_free(raw_filename);
  heap_free(server_name);
  return result;
}

// The PXE boot menu cannot be shown here. What a firmware does when no one
// chooses: the first item's boot server is discovered and its file booted.
// Nothing to boot from there (a local-boot item of type 0, no server
// answering, no file named) gives ENOTSUP, and the caller boots the
// offer's own file name instead.
int pxe_menu_boot(net_device* netdev) {
  uint8_t item[2];
  int len = setting_fetch(nullptr, &pxe_boot_menu_setting, nullptr, nullptr, item, sizeof(item));
  if (len < static_cast<int>(sizeof(item))) return AUTOBOOT_ENOTSUP;
  uint16_t type = load_be16(item);
  if (!type) return AUTOBOOT_ENOTSUP;

  printf("PXEBS (%s type %d)", netdev->name, type);
  int rc = pxe_boot_server_discovery_start(&job_monitor, netdev, type);
  if (rc == 0) rc = job_monitor_wait("", 0);
  if (rc != 0) {
    printf("Could not discover boot server on %s: %s\n", netdev->name, error_message_text(rc));
    // Ctrl-C ends this device's attempt; any other failure leaves the file.
    return error_base_of(rc) == ZECANCELED ? rc : AUTOBOOT_ENOTSUP;
  }
  settings_block* pxebs = settings_find_child(nullptr, "pxebs");
  uri* filename = pxebs ? boot_filename_fetch(pxebs) : nullptr;
  if (!filename) return AUTOBOOT_ENOTSUP;
  rc = boot_from_uri(filename, nullptr, 0, san_default_drive(), nullptr,
                     BOOT_NO_SAN_DESCRIBE | BOOT_NO_SAN_BOOT | BOOT_KEEP_SAN);
  uri_put(filename);
  return rc;
}

// The PXE boot menu is taken when a PXE server offered one, unless the
// server also named a file and asked for it to be booted directly.
static bool netboot_wants_pxe_menu() {
  char vendor_class[10] = {};
  setting_fetch_string(nullptr, &vendor_class_raw_setting, vendor_class, sizeof(vendor_class));
  uint64_t control = setting_fetch_unsigned_or_zero(nullptr, &pxe_discovery_control_setting);
  bool menu = setting_fetch(nullptr, &pxe_boot_menu_setting, nullptr, nullptr, nullptr, 0) >= 0;
  bool filename = setting_fetch(nullptr, &filename_setting, nullptr, nullptr, nullptr, 0) > 0;
  return strcmp(vendor_class, "PXEClient") == 0 && menu && !((control & 8) && filename);
}

int netboot_interface(net_device* netdev) {
  list_for_each_entry(other, &net_devices, net_device, list)
    if (other != netdev) net_interface_close(other);

  int rc = net_interface_open(netdev);
  if (rc != 0) return rc;
  net_interface_status(netdev);
  rc = net_interface_configure(netdev, nullptr, 0);
  if (rc != 0) return rc;
  route_print_all();

  if (netboot_wants_pxe_menu()) {
    printf("Booting from PXE menu\n");
    rc = pxe_menu_boot(netdev);
    if (rc != AUTOBOOT_ENOTSUP) return rc;
  }

  uri* filename = boot_filename_fetch(nullptr);

  uri* root_path = nullptr;
  char* raw_root = nullptr;
  if (setting_fetch_string_alloc(nullptr, &root_path_setting, &raw_root) > 0 && raw_root) {
    char* expanded = settings_expand_references(raw_root);
    if (expanded) {
      if (*expanded) printf("Root path: %s\n", expanded);
      root_path = uri_parse(expanded);
    }
    heap_free(expanded);
  }
  heap_free(raw_root);

  char* san_filename = nullptr;
  char* raw_san = nullptr;
  if (setting_fetch_string_alloc(nullptr, &san_filename_setting, &raw_san) > 0 && raw_san) {
    san_filename = settings_expand_references(raw_san);
    if (san_filename && *san_filename) printf("SAN filename: %s\n", san_filename);
  }
  heap_free(raw_san);

  if (filename && root_path &&
      !(root_path->scheme && uri_opener_find(root_path->scheme))) {
    printf("Ignoring unsupported root path\n");
    uri_put(root_path);
    root_path = nullptr;
  }

  if (!filename && !root_path) {
    printf("Nothing to boot: %s\n", error_message_text(AUTOBOOT_NOTHING));
    rc = AUTOBOOT_NOTHING;
  } else {
    rc = boot_from_uri(filename, &root_path, root_path ? 1 : 0, san_default_drive(), san_filename,
                       root_path ? 0 : BOOT_NO_SAN_DESCRIBE | BOOT_NO_SAN_BOOT | BOOT_KEEP_SAN);
  }
  heap_free(san_filename);
  uri_put(filename);
  uri_put(root_path);
  return rc;
}

// ---- The sequence ------------------------------------------------------------

bool autoboot_ctrl_b_prompt() {
  printf("\n");
  return prompt_for_key("Press Ctrl-B for the Zuvo command line...", AUTOBOOT_PROMPT_TICKS,
                        KEY_CTRL_B) == 0;
}

static void autoboot_banner() {
  printf("\e[0m\n\n\n\e[1mZuvo %s\e[0m -- Open Source Network Boot Firmware -- \e[36m"
         "%s\e[0m\nFeatures:",
         AUTOBOOT_VERSION, ZUVO_DOCS_BASE);
  for_each_table_entry(row, features) printf(" %s", row->name);
  printf("\n");
}

int boot_sequence_run(net_device* netdev) {
  autoboot_banner();

  if (!list_empty(&images)) {
    image* first = list_entry(images.next, image, list);
    return image_execute(first);
  }

  if (autoboot_ctrl_b_prompt()) return shell_loop();

  char* scriptlet = nullptr;
  if (setting_fetch_string_alloc(nullptr, &scriptlet_setting, &scriptlet) > 0 && scriptlet) {
    int rc = command_line_run(scriptlet);
    heap_free(scriptlet);
    return rc;
  }
  heap_free(scriptlet);

  int rc;
  if (netdev) {
    rc = netboot_interface(netdev);
  } else {
    rc = AUTOBOOT_ENODEV;
    list_for_each_entry(each, &net_devices, net_device, list) {
      if (autoboot_filter && !autoboot_filter(each)) continue;
      rc = netboot_interface(each);
    }
    printf("No more network devices\n");
  }

  if (autoboot_ctrl_b_prompt()) return shell_loop();
  return rc;
}

}  // namespace zuvo
