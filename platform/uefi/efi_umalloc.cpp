// User memory from firmware pages. The first page of a block holds its byte
// size; the caller's pointer is the start of the second page. Pages come
// from below 4 GiB so that drivers may hand 32-bit addresses to hardware.
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/umalloc.h"
#include "platform/uefi/efi_bench.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/efi_umalloc.h"

namespace zuvo {

static constexpr size_t EFI_PAGE = 4096;
// The first address above user memory.
static constexpr uint64_t USER_MEMORY_LIMIT = 0x100000000ULL;

static uint64_t user_memory_pages(size_t size) {
  return size / EFI_PAGE + (size % EFI_PAGE ? 1 : 0) + 1;
}

// A block resized to no more pages than it has keeps its place: the pages
// beyond the new size go back (a shrink copies nothing and needs no memory).
// When the firmware does not take them, the block keeps its old size.
// A block that needs more pages takes the ones right after it when they are
// free (and below the limit): it stays one block, at the same address.
static void* user_memory_resize_in_place(void* old, size_t new_size) {
  efi_boot_services* bs = efi_systab->boot_services;
  uint64_t* header = reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(old) - EFI_PAGE);
  uint64_t old_pages = user_memory_pages(*header), new_pages = user_memory_pages(new_size);
  if (new_pages > old_pages) {
    efi_physical_address end = reinterpret_cast<uintptr_t>(header) + old_pages * EFI_PAGE;
    uint64_t more = new_pages - old_pages;
    if (end >= USER_MEMORY_LIMIT || more > (USER_MEMORY_LIMIT - end) / EFI_PAGE) return nullptr;
    if (bs->allocate_pages(EFI_ALLOCATE_ADDRESS, EFI_BOOT_SERVICES_DATA, more, &end) != EFI_SUCCESS)
      return nullptr;
    efi_bench_pages(static_cast<int64_t>(more));
  } else if (new_pages < old_pages) {
    efi_physical_address tail = reinterpret_cast<uintptr_t>(header) + new_pages * EFI_PAGE;
    if (bs->free_pages(tail, old_pages - new_pages) != EFI_SUCCESS) return old;
    efi_bench_pages(-static_cast<int64_t>(old_pages - new_pages));
  }
  *header = new_size;
  return old;
}

// Where a block that has to move to grow goes: the start of the largest
// free range below the limit that holds it, so that its later growths find
// the pages after it free. The firmware hands out pages from the top of
// free memory down, so other allocations take such a range from its other
// end. False when the memory map shows no such range.
static bool user_memory_growth_place(uint64_t pages, efi_physical_address* place) {
  efi_boot_services* bs = efi_systab->boot_services;
  uint64_t size = 0, key, stride;
  uint32_t version;
  if (bs->get_memory_map(&size, nullptr, &key, &stride, &version) != EFI_BUFFER_TOO_SMALL) return false;
  // The heap is the system's own pool, so taking the buffer leaves the map
  // as it was; the room for a few more entries covers a notification that
  // allocates in between.
  size += 4 * 64;
  auto* map = static_cast<uint8_t*>(heap_malloc(size));
  if (!map) return false;
  uint64_t best = 0;
  if (bs->get_memory_map(&size, reinterpret_cast<efi_memory_descriptor*>(map), &key, &stride,
                         &version) == EFI_SUCCESS &&
      stride >= sizeof(efi_memory_descriptor))
    for (uint64_t at = 0; size - at >= stride; at += stride) {
      efi_memory_descriptor range;
      memcpy(&range, map + at, sizeof(range));
      if (range.type != EFI_CONVENTIONAL_MEMORY || range.physical_start >= USER_MEMORY_LIMIT) continue;
      uint64_t below = (USER_MEMORY_LIMIT - range.physical_start) / EFI_PAGE;
      uint64_t n = range.number_of_pages < below ? range.number_of_pages : below;
      if (n < pages || n <= best) continue;
      best = n;
      *place = range.physical_start;
    }
  heap_free(map);
  return best != 0;
}

// New pages below the limit; for a block that grows, where it can go on
// growing in place.
static bool user_memory_take(uint64_t pages, bool growing, efi_physical_address* phys) {
  efi_boot_services* bs = efi_systab->boot_services;
  if (!growing || !user_memory_growth_place(pages, phys) ||
      bs->allocate_pages(EFI_ALLOCATE_ADDRESS, EFI_BOOT_SERVICES_DATA, pages, phys) != EFI_SUCCESS) {
    *phys = USER_MEMORY_LIMIT - 1;
    if (bs->allocate_pages(EFI_ALLOCATE_MAX_ADDRESS, EFI_BOOT_SERVICES_DATA, pages, phys) != EFI_SUCCESS)
      return false;
  }
  efi_bench_pages(static_cast<int64_t>(pages));
  return true;
}

void* efi_user_memory_realloc(void* old, size_t new_size) {
  efi_boot_services* bs = efi_systab->boot_services;
  bool held = old && old != UNOWHERE;
  if (held && new_size)
    if (void* same = user_memory_resize_in_place(old, new_size)) return same;
  void* fresh = UNOWHERE;
  if (new_size) {
    efi_physical_address phys;
    if (!user_memory_take(user_memory_pages(new_size), held, &phys))
      return nullptr;
    auto* header = reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(phys));
    *header = new_size;
    fresh = reinterpret_cast<uint8_t*>(header) + EFI_PAGE;
  }
  if (held) {
    uint8_t* block = static_cast<uint8_t*>(old) - EFI_PAGE;
    size_t old_size = *reinterpret_cast<uint64_t*>(block);
    if (new_size) memcpy(fresh, old, old_size < new_size ? old_size : new_size);
    bs->free_pages(reinterpret_cast<uintptr_t>(block), user_memory_pages(old_size));
    efi_bench_pages(-static_cast<int64_t>(user_memory_pages(old_size)));
  }
  return fresh;
}

}  // namespace zuvo
