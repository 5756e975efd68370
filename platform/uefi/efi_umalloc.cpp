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

// A block resized to no more pages than it has keeps its place: the pages
// beyond the new size go back (a shrink copies nothing and needs no memory).
// When the firmware does not take them, the block keeps its old size.
static void* user_memory_resize_in_place(void* old, size_t new_size) {
  uint64_t* header = reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(old) - EFI_PAGE);
  uint64_t old_pages = user_memory_pages(*header), new_pages = user_memory_pages(new_size);
  if (new_pages > old_pages) return nullptr;
  if (new_pages < old_pages) {
    efi_physical_address tail = reinterpret_cast<uintptr_t>(header) + new_pages * EFI_PAGE;
    if (efi_systab->boot_services->free_pages(tail, old_pages - new_pages) != EFI_SUCCESS)
      return old;
    efi_bench_pages(-static_cast<int64_t>(old_pages - new_pages));
  }
  *header = new_size;
  return old;
}

void* efi_user_memory_realloc(void* old, size_t new_size) {
  efi_boot_services* bs = efi_systab->boot_services;
  if (old && old != UNOWHERE && new_size)
    if (void* same = user_memory_resize_in_place(old, new_size)) return same;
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
