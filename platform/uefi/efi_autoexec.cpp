// "autoexec.zuvo" from the loading device: read from its file system, else
// fetched over TFTP through the firmware's PXE Base Code, and registered as
// an image at start-up.
#include "platform/uefi/efi_autoexec.h"

#include "core/errors.h"
#include "core/image/image.h"
#include "core/init.h"
#include "core/lib/string.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/efi_local.h"
#include "platform/uefi/efi_proto_net.h"

namespace zuvo {

namespace {

// Gets a script into a firmware pool buffer and later registers it as an in-memory image. Both
// load paths ask for the file's size, allocate through pool_alloc, read, and hand the buffer to
// keep, which owns it from then on. That one buffer and its length are the state shared by the
// loaders, the start-up routine and the accessors. A load has to come before efi_autoexec_startup,
// which does nothing while no buffer is held.
constexpr uint32_t MOD = EFI_MODULE_AUTOEXEC;
constexpr const char AUTOEXEC_NAME[] = "autoexec.zuvo";
// A firmware stating a larger size for a script is not believed.
constexpr uint64_t AUTOEXEC_MAX_LEN = 16 * 1024 * 1024;
// Byte offsets into the raw BOOTP packet: the four-byte next-server address, and the boot file
// name, which has no NUL when it fills its field.
constexpr size_t BOOTP_SIADDR = 20;
constexpr size_t BOOTP_FILE = 108;
constexpr size_t BOOTP_FILE_LEN = 128;
// Longest rewritten name: a full 128-byte field ending in a separator, then the script name's 13
// characters and NUL, 128 + 14 = 142.
constexpr size_t TFTP_NAME_LEN = 142;

// Owned pool memory; null means no script is held, and autoexec_len is then 0.
constinit void* autoexec_buf = nullptr;
constinit size_t autoexec_len = 0;

// Reads efi_systab without a check, so callers need the system table in place.
efi_boot_services* bs() { return efi_systab->boot_services; }

int fw_error(efi_status status) { return error_from_efi_status(status, MOD); }

// A pool buffer of a size the firmware stated; EINVAL for 0 or beyond the
// limit.
int pool_alloc(uint64_t size, void** buf) {
  if (size == 0 || size > AUTOEXEC_MAX_LEN) return error(ZEINVAL, MC_OTHER, MOD);
  efi_status status = bs()->allocate_pool(EFI_BOOT_SERVICES_DATA, size, buf);
  if (efi_is_error(status)) return fw_error(status);
  return 0;
}

// Keeps a loaded buffer, of which only `got` bytes (at most `size`) count.
int keep(void* buf, uint64_t size, uint64_t got) {
  // Ownership passes in here: a rejected buffer is freed, so callers must not free it after either
  // result.
  if (got == 0 || got > size) {
    bs()->free_pool(buf);
    return error(ZEINVAL, MC_OTHER, MOD);
  }
  // A second load replaces the first, whose buffer would otherwise leak.
  if (autoexec_buf) bs()->free_pool(autoexec_buf);
  autoexec_buf = buf;
  autoexec_len = static_cast<size_t>(got);
  return 0;
}

int read_from_root(efi_file_protocol* root) {
  efi_file_protocol* file = nullptr;
  int rc = efi_file_open_read(root, AUTOEXEC_NAME, &file, MOD);
  if (rc != 0) return rc;
  uint64_t size = 0;
  void* buf = nullptr;
  if ((rc = efi_file_size(file, &size, MOD)) == 0 && (rc = pool_alloc(size, &buf)) == 0) {
    // The read takes the buffer's capacity in got and leaves the number of bytes delivered there,
    // so a short read gives a shorter script.
    uint64_t got = size;
    efi_status status = file->read(file, &got, buf);
    if (efi_is_error(status)) {
      bs()->free_pool(buf);
      rc = fw_error(status);
    } else {
      rc = keep(buf, size, got);
    }
  }
  file->close(file);
  return rc;
}

}  // namespace

int efi_autoexec_load_filesystem(efi_handle device) {
  void* iface = nullptr;
  efi_status status = bs()->open_protocol(device, &efi_simple_file_system_protocol_guid, &iface,
                                          efi_image_handle, device,
                                          EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (efi_is_error(status) || !iface) return efi_is_error(status) ? fw_error(status)
                                                                  : error(ZENOENT, MC_OTHER, MOD);
  auto* fs = static_cast<efi_simple_file_system_protocol*>(iface);
  efi_file_protocol* root = nullptr;
  int rc;
  status = fs->open_volume(fs, &root);
  if (efi_is_error(status) || !root) {
    rc = efi_is_error(status) ? fw_error(status) : error(ZENOENT, MC_OTHER, MOD);
  } else {
    rc = read_from_root(root);
    root->close(root);
  }
  bs()->close_protocol(device, &efi_simple_file_system_protocol_guid, efi_image_handle, device);
  return rc;
}

// The last '/' ends the directory part, and a backslash counts only when there is no '/':
// "boot/x64/a.efi" becomes "boot/x64/autoexec.zuvo". A name with neither is replaced whole.
void efi_autoexec_tftp_name(const uint8_t* file_field, char* name) {
  // Zeroing all 142 bytes leaves a NUL behind the copied field, which strrchr needs when the field
  // is full.
  memset(name, 0, TFTP_NAME_LEN);
  memcpy(name, file_field, BOOTP_FILE_LEN);
  char* cut = strrchr(name, '/');
  if (!cut) cut = strrchr(name, '\\');
  char* end = cut ? cut + 1 : name;
  memcpy(end, AUTOEXEC_NAME, sizeof(AUTOEXEC_NAME));
  memset(end + sizeof(AUTOEXEC_NAME), 0, TFTP_NAME_LEN - (end - name) - sizeof(AUTOEXEC_NAME));
}

static int load_tftp(efi_pxe_base_code_protocol* pxe) {
  auto* mode = reinterpret_cast<efi_pxe_base_code_mode*>(pxe->mode);
  if (!mode) return error(ZENOENT, MC_OTHER, MOD);
  if (mode->using_ipv6) return error(ZENOTSUP, MC_OTHER, MOD);
  // In order of preference: the first received packet with a non-empty boot file name wins, and it
  // supplies the server address too.
  const efi_pxe_base_code_packet* candidates[] = {
      mode->pxe_reply_received ? &mode->pxe_reply : nullptr,
      mode->dhcp_ack_received ? &mode->dhcp_ack : nullptr,
      mode->proxy_offer_received ? &mode->proxy_offer : nullptr,
  };
  const efi_pxe_base_code_packet* packet = nullptr;
  for (auto* c : candidates) {
    if (c && c->raw[BOOTP_FILE]) {
      packet = c;
      break;
    }
  }
  if (!packet) return error(ZENOENT, MC_OTHER, MOD);

  char name[TFTP_NAME_LEN];
  efi_autoexec_tftp_name(packet->raw + BOOTP_FILE, name);
  efi_ip_address server{};
  memcpy(server.addr, packet->raw + BOOTP_SIADDR, 4);
  auto mtftp = reinterpret_cast<efi_pxe_mtftp_fn>(pxe->mtftp);
  const auto* filename = reinterpret_cast<const uint8_t*>(name);

  uint64_t size = 0;
  // This call only asks for the size, so that the limit is checked and the buffer allocated before
  // the transfer.
  efi_status status = mtftp(pxe, EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE, nullptr, 0, &size, nullptr,
                            &server, filename, nullptr, 0);
  if (efi_is_error(status)) return fw_error(status);
  void* buf = nullptr;
  int rc = pool_alloc(size, &buf);
  if (rc != 0) return rc;
  uint64_t got = size;
  status = mtftp(pxe, EFI_PXE_BASE_CODE_TFTP_READ_FILE, buf, 0, &got, nullptr, &server, filename,
                 nullptr, 0);
  if (efi_is_error(status)) {
    bs()->free_pool(buf);
    return fw_error(status);
  }
  return keep(buf, size, got);
}

int efi_autoexec_load_tftp(efi_handle device) {
  void* iface = nullptr;
  efi_status status = bs()->open_protocol(device, &efi_pxe_base_code_protocol_guid, &iface,
                                          efi_image_handle, nullptr,
                                          EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (efi_is_error(status) || !iface) return error(ZENOENT, MC_OTHER, MOD);
  int rc = load_tftp(static_cast<efi_pxe_base_code_protocol*>(iface));
  bs()->close_protocol(device, &efi_pxe_base_code_protocol_guid, efi_image_handle, nullptr);
  return rc;
}

// Each loader's own error is dropped here, so an oversized script also ends as ENOENT if TFTP
// fails too.
int efi_autoexec_load(efi_handle device) {
  if (efi_autoexec_load_filesystem(device) == 0) return 0;
  if (efi_autoexec_load_tftp(device) == 0) return 0;
  return error(ZENOENT, MC_OTHER, MOD);
}

void efi_autoexec_startup() {
  if (!autoexec_buf) return;
  // If registration fails, the buffer stays held and visible through efi_autoexec_data; after a
  // success it is freed and the accessors report no script.
  if (!image_register_memory(AUTOEXEC_NAME, autoexec_buf, autoexec_len)) return;
  bs()->free_pool(autoexec_buf);
  autoexec_buf = nullptr;
  autoexec_len = 0;
}

STARTUP_RECORD(efi_autoexec_startup_record, ZT_STARTUP_EFI_AUTOEXEC, "efi_autoexec",
               efi_autoexec_startup, nullptr);

const void* efi_autoexec_data() { return autoexec_buf; }
size_t efi_autoexec_length() { return autoexec_len; }

void efi_autoexec_reset_for_test() {
  // Without a system table there is no way to free pool memory, so the pointer is just dropped.
  if (autoexec_buf && efi_systab) bs()->free_pool(autoexec_buf);
  autoexec_buf = nullptr;
  autoexec_len = 0;
}

}  // namespace zuvo
