// User memory from firmware pages. The first page of a block holds its byte
// size; the caller's pointer is the start of the second page. Pages come
// from below 4 GiB so that drivers may hand 32-bit addresses to hardware.
#include "core/lib/string.h"
#include "core/umalloc.h"
#include "platform/uefi/efi_bench.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/efi_umalloc.h"

namespace zuvo {

static constexpr size_t EFI_PAGE = 4096;

static uint64_t user_memory_pages(size_t size) {
  return size / EFI_PAGE + (size % EFI_PAGE ? 1 : 0) + 1;
}

void* efi_user_memory_realloc(void* old, size_t new_size) {
  efi_boot_services* bs = efi_systab->boot_services;
  void* fresh = UNOWHERE;
  if (new_size) {
    efi_physical_address phys = 0xffffffffULL;
    if (bs->allocate_pages(EFI_ALLOCATE_MAX_ADDRESS, EFI_BOOT_SERVICES_DATA,
                           user_memory_pages(new_size), &phys) != EFI_SUCCESS)
      return nullptr;
    efi_bench_pages(static_cast<int64_t>(user_memory_pages(new_size)));
    auto* header = reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(phys));
    *header = new_size;
    fresh = reinterpret_cast<uint8_t*>(header) + EFI_PAGE;
  }
  if (old && old != UNOWHERE) {
    uint8_t* block = static_cast<uint8_t*>(old) - EFI_PAGE;
    size_t old_size = *reinterpret_cast<uint64_t*>(block);
    if (new_size) memcpy(fresh, old, old_size < new_size ? old_size : new_size);
    bs->free_pages(reinterpret_cast<uintptr_t>(block), user_memory_pages(old_size));
    efi_bench_pages(-static_cast<int64_t>(user_memory_pages(old_size)));
  }
  return fresh;
}

}  // namespace zuvo
