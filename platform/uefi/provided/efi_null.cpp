// Null protocol tables.
#include "platform/uefi/provided/efi_null.h"
#include "core/lib/string.h"

namespace zuvo {

// Every null method ignores its arguments and reports UNSUPPORTED.
static efi_status EFIAPI efi_null_method() { return EFI_UNSUPPORTED; }

// One function can fill slots with any parameter list because EFIAPI leaves argument clean-up to
// the caller, so arguments it doesn't declare do no harm. The cast is needed since the slots
// filled from here are plain void pointers.
static void* null_method() { return reinterpret_cast<void*>(&efi_null_method); }

// The entry point is filled in at run time by efi_nullify_nii: turning a function's address into
// an integer is not a constant expression, which constinit demands.
constinit efi_undi_pxe efi_null_undi = {
    0x45585021,  // "!PXE"
    sizeof(efi_undi_pxe), 0, 2, 0, 3, 1, 0, 0, UNDI_IMP_VIRTUAL_ADDRESSING, 0, {0, 0, 0}, 0, {0}};

// There is no return value, so failure is reported inside the caller's command block. A zero
// address has nowhere to report to and is ignored.
void EFIAPI efi_null_undi_entry(uint64_t cdb_addr) {
  auto* cdb = reinterpret_cast<efi_undi_cdb*>(static_cast<uintptr_t>(cdb_addr));
  if (!cdb) return;
  cdb->stat_code = UNDI_STATCODE_UNSUPPORTED;
  cdb->stat_flags = UNDI_STATFLAGS_COMMAND_FAILED;
}

void efi_nullify_snp(efi_simple_network_protocol* snp) {
  snp->revision = 0x10000;
  void** methods[] = {&snp->start,          &snp->stop,       &snp->initialize,
                      &snp->reset,          &snp->shutdown,   &snp->receive_filters,
                      &snp->station_address, &snp->statistics, &snp->mcast_ip_to_mac,
                      &snp->nvdata,         &snp->get_status, &snp->transmit,
                      &snp->receive};
  for (void** m : methods) *m = null_method();
  // The mode record is optional. Where there is one, its state must agree with methods that no
  // longer work.
  if (snp->mode) snp->mode->state = EFI_SIMPLE_NETWORK_STOPPED;
}

void efi_nullify_nii(efi_nii_protocol* nii) {
  // The entry point is stored before the structure's address goes into id, so a holder following
  // id finds a callable entry. The one structure serves every nullified instance.
  efi_null_undi.entry_point = reinterpret_cast<uintptr_t>(&efi_null_undi_entry);
  nii->id = reinterpret_cast<uintptr_t>(&efi_null_undi);
}

// The name2 slots are typed function pointers, unlike the void pointers elsewhere, so they need
// functions with matching signatures.
static efi_status EFIAPI efi_null_get_driver_name(efi_component_name2_protocol*, const char*,
                                                  const char16_t**) {
  return EFI_UNSUPPORTED;
}

static efi_status EFIAPI efi_null_get_controller_name(efi_component_name2_protocol*, efi_handle,
                                                      efi_handle, const char*,
                                                      const char16_t**) {
  return EFI_UNSUPPORTED;
}

void efi_nullify_name2(efi_component_name2_protocol* name2) {
  name2->get_driver_name = efi_null_get_driver_name;
  name2->get_controller_name = efi_null_get_controller_name;
  name2->supported_languages = "";
}

void efi_nullify_load_file(efi_load_file_protocol* load_file) {
  load_file->load_file = null_method();
}

void efi_nullify_hii(efi_hii_config_access_protocol* hii) {
  hii->extract_config = null_method();
  hii->route_config = null_method();
  hii->callback = null_method();
}

static constinit efi_block_io_media efi_null_block_media = {};

void efi_nullify_block(efi_block_io_protocol* block) {
  block->revision = 0x10000;
  // The media record is shared by all nullified block devices, so it is zeroed again on each use
  // in case a holder wrote to it.
  memset(&efi_null_block_media, 0, sizeof(efi_null_block_media));
  block->media = &efi_null_block_media;
  block->reset = null_method();
  block->read_blocks = null_method();
  block->write_blocks = null_method();
  block->flush_blocks = null_method();
}

void efi_nullify_pxe(efi_pxe_base_code_protocol* pxe) {
  pxe->revision = 0x10000;
  void** methods[] = {&pxe->start,         &pxe->stop,          &pxe->dhcp,
                      &pxe->discover,      &pxe->mtftp,         &pxe->udp_write,
                      &pxe->udp_read,      &pxe->set_ip_filter, &pxe->arp,
                      &pxe->set_parameters, &pxe->set_station_ip, &pxe->set_packets};
  for (void** m : methods) *m = null_method();
  // Clearing this flag makes a holder that checks the mode before calling see a stopped protocol.
  if (pxe->mode) pxe->mode->started = 0;
}

void efi_nullify_boot_info(efi_boot_info_protocol* info) {
  info->get_dhcp_response = null_method();
  info->get_bsdp_response = null_method();
}

}  // namespace zuvo
