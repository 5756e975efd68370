// Executable memory from firmware pages. Boot-services code is the memory
// type that firmware applying no-execute protection to data types still
// maps executable; the area lies below 4 GiB like all memory the program
// hands to devices and hypervisors.
#include "platform/uefi/efi_execmem.h"

#include "platform/uefi/efi_bench.h"
#include "platform/uefi/efi_init.h"

namespace zuvo {

static constexpr size_t EFI_PAGE = 4096;

static uint64_t execmem_pages(size_t len) { return len / EFI_PAGE + (len % EFI_PAGE ? 1 : 0); }

void* efi_execmem_alloc(size_t len) {
  if (!len) return nullptr;
  efi_physical_address phys = 0xffffffffULL;
  if (efi_systab->boot_services->allocate_pages(EFI_ALLOCATE_MAX_ADDRESS, EFI_BOOT_SERVICES_CODE,
                                                execmem_pages(len), &phys) != EFI_SUCCESS)
    return nullptr;
  efi_bench_pages(static_cast<int64_t>(execmem_pages(len)));
  return reinterpret_cast<void*>(static_cast<uintptr_t>(phys));
}

void efi_execmem_free(void* ptr, size_t len) {
  if (!ptr) return;
  efi_systab->boot_services->free_pages(reinterpret_cast<uintptr_t>(ptr), execmem_pages(len));
  efi_bench_pages(-static_cast<int64_t>(execmem_pages(len)));
}

}  // namespace zuvo
