// The download protocol: each download is an open URI whose deliveries go
// to the program's data callback and whose close goes to its finish
// callback. Progress comes from the program's Poll calls.
#include "platform/uefi/provided/efi_download.h"

#include "core/errors.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/process.h"
#include "core/xfer.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/provided/efi_snp.h"

namespace zuvo {

namespace {

constexpr uint32_t MOD = EFI_MODULE_DOWNLOAD;

constinit list_links open_downloads = LIST_HEAD_INIT(open_downloads);

efi_boot_services* bs() { return efi_systab->boot_services; }

int download_deliver(efi_download_file* file, io_buffer* iobuf, data_transfer_metadata* meta) {
  if (!file->data) {  // ending after its program returned
    io_buffer_free(iobuf);
    return error(ZECANCELED, MC_OTHER, MOD);
  }
  if (meta && (meta->flags & DATA_TRANSFER_ABSOLUTE)) file->offset = 0;
  if (meta) file->offset += static_cast<uint64_t>(meta->offset);
  size_t len = io_buffer_length(iobuf);
  efi_status status = file->data(file->context, iobuf->data, len, file->offset);
  io_buffer_free(iobuf);
  if (efi_is_error(status)) return error_from_efi_status(status, MOD);
  file->offset += len;
  return 0;
}

void download_free(reference_count* refcnt) {
  heap_free(container_of(refcnt, efi_download_file, refcnt));
}

// Shuts the transfer down and lets go of the claim and of the record.
void download_end(efi_download_file* file, int status) {
  interface_shutdown(&file->xfer, status);
  efi_snp_claim_adjust(-1);
  reference_put(&file->refcnt);
}

void download_close(efi_download_file* file, int status) {
  list_del(&file->list);
  if (file->finish) file->finish(file->context, efi_status_from_error(status));
  download_end(file, status);
}

constexpr interface_operation download_ops[] = {
    INTF_OP(deliver, download_deliver),
    INTF_OP(close, download_close),
};
constexpr interface_descriptor download_desc = INTF_DESC(efi_download_file, xfer, download_ops);

bool is_open(void* handle) {
  list_for_each_entry(file, &open_downloads, efi_download_file, list)
    if (file == handle) return true;
  return false;
}

efi_status EFIAPI download_start(efi_download_protocol*, const char* uri,
                                 efi_download_data_fn data, efi_download_finish_fn finish,
                                 void* context, void** out) {
  if (!uri || !data || !finish || !out) return EFI_INVALID_PARAMETER;
  efi_priority_hold hold;
  efi_snp_claim_adjust(+1);
  auto* file = static_cast<efi_download_file*>(heap_zalloc(sizeof(efi_download_file)));
  if (!file) {
    efi_snp_claim_adjust(-1);
    return EFI_OUT_OF_RESOURCES;
  }
  reference_init(&file->refcnt, download_free);
  interface_init(&file->xfer, &download_desc, &file->refcnt);
  list_init(&file->list);
  file->data = data;
  file->finish = finish;
  file->context = context;
  file->offset = 0;
  // Listed before the open: a close that comes at once must find it.
  list_insert_before(&file->list, &open_downloads);
  int rc = data_transfer_open_uri_string(&file->xfer, uri);
  if (rc != 0) {
    list_del(&file->list);
    interface_shutdown(&file->xfer, rc);
    reference_put(&file->refcnt);
    efi_snp_claim_adjust(-1);
    return efi_status_from_error(rc);
  }
  *out = file;
  return EFI_SUCCESS;
}

efi_status EFIAPI download_abort(efi_download_protocol*, void* handle, efi_status status) {
  efi_priority_hold hold;
  if (!handle || !is_open(handle)) return EFI_INVALID_PARAMETER;
  int rc = status == EFI_SUCCESS ? 0 : error_from_efi_status(status, MOD);
  download_close(static_cast<efi_download_file*>(handle), rc);
  return EFI_SUCCESS;
}

efi_status EFIAPI download_poll(efi_download_protocol*) {
  efi_priority_hold hold;
  scheduler_step();
  return EFI_SUCCESS;
}

}  // namespace

constinit efi_download_protocol efi_download = {download_start, download_abort, download_poll};

int efi_download_install(efi_handle handle) {
  efi_status status = bs()->install_multiple_protocol_interfaces(
      &handle, &efi_download_protocol_guid, &efi_download, nullptr);
  return efi_is_error(status) ? error_from_efi_status(status, MOD) : 0;
}

// The program that started them has returned and its memory may already
// be gone: its downloads end without a call into it.
void efi_download_uninstall(efi_handle handle) {
  {
    efi_priority_hold hold;
    // Ending one may end others through shared peers: none may call back.
    list_for_each_entry(file, &open_downloads, efi_download_file, list) {
      file->data = nullptr;
      file->finish = nullptr;
    }
    while (!list_empty(&open_downloads)) {
      auto* file = list_entry(open_downloads.next, efi_download_file, list);
      list_del(&file->list);
      download_end(file, error(ZECANCELED, MC_OTHER, MOD));
    }
  }
  bs()->uninstall_multiple_protocol_interfaces(handle, &efi_download_protocol_guid,
                                               &efi_download, nullptr);
}

}  // namespace zuvo
