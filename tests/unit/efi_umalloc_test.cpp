// User memory over firmware pages: the page count of a block (a header page
// holding its size, then the caller's pages), resizing keeps the common
// prefix and frees the old pages, a block that needs no more pages stays
// where it is and gives back its last pages, size 0 is the marker, and a
// failed allocation leaves the old block as it was. Over pages kept as UEFI
// keeps them: a block grows in place into free pages after it, one that has
// to move goes where it can grow again, and a transfer of unannounced size
// copies little.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "core/errors.h"
#include "core/umalloc.h"
#include "core/xferbuf.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/efi_umalloc.h"
#include "tests/host/fake_efi.h"
#include "tests/host/host_umalloc.h"

using namespace zuvo;

namespace {

std::map<uintptr_t, uint64_t> pages_held;  // block address -> pages
bool refuse_pages = false;

// Pages anywhere the C library puts them; pages at a given address are
// never to be had here.
efi_status EFIAPI fake_allocate_pages(efi_allocate_type how, efi_memory_type type, uint64_t pages,
                                      efi_physical_address* memory) {
  EXPECT_EQ(type, EFI_BOOT_SERVICES_DATA);
  if (refuse_pages) return EFI_OUT_OF_RESOURCES;
  if (how == EFI_ALLOCATE_ADDRESS) return EFI_NOT_FOUND;
  void* p = std::aligned_alloc(4096, pages * 4096);
  *memory = reinterpret_cast<uintptr_t>(p);
  pages_held[*memory] = pages;
  return EFI_SUCCESS;
}

// Frees a whole allocation, or the pages at its end.
efi_status EFIAPI fake_free_pages(efi_physical_address memory, uint64_t pages) {
  auto it = pages_held.upper_bound(static_cast<uintptr_t>(memory));
  EXPECT_NE(it, pages_held.begin());
  if (it == pages_held.begin()) return EFI_NOT_FOUND;
  --it;
  uintptr_t end = it->first + it->second * 4096;
  if (memory != it->first) {
    EXPECT_EQ(memory + pages * 4096, end) << "only a block's last pages may go alone";
    if (memory + pages * 4096 != end || memory <= it->first) return EFI_NOT_FOUND;
    it->second -= pages;
    return EFI_SUCCESS;
  }
  EXPECT_EQ(it->second, pages);
  std::free(reinterpret_cast<void*>(it->first));
  pages_held.erase(it);
  return EFI_SUCCESS;
}

// No range of the C library's memory is free to be asked for by address.
efi_status EFIAPI fake_get_memory_map(uint64_t* map_size, efi_memory_descriptor*, uint64_t* map_key,
                                      uint64_t* descriptor_size, uint32_t* descriptor_version) {
  *map_size = 0;
  *map_key = 1;
  *descriptor_size = sizeof(efi_memory_descriptor);
  *descriptor_version = 1;
  return EFI_SUCCESS;
}

class EfiUserMemory : public ::testing::Test {
 protected:
  zuvo_test::fake_efi fw;
  efi_system_table* saved = efi_systab;
  void SetUp() override {
    fw.bs.allocate_pages = fake_allocate_pages;
    fw.bs.free_pages = fake_free_pages;
    fw.bs.get_memory_map = fake_get_memory_map;
    efi_systab = &fw.systab;
  }
  void TearDown() override {
    EXPECT_TRUE(pages_held.empty());
    refuse_pages = false;
    efi_systab = saved;
  }
  static uint64_t pages_of(void* p) {
    return pages_held.at(reinterpret_cast<uintptr_t>(p) - 4096);
  }
};

TEST_F(EfiUserMemory, PagesFollowTheSizeWithAHeaderPage) {
  struct {
    size_t size;
    uint64_t pages;
  } cases[] = {{1, 2}, {4095, 2}, {4096, 2}, {4097, 3}, {8192, 3}, {8193, 4}};
  for (auto& c : cases) {
    void* p = efi_user_memory_realloc(nullptr, c.size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    EXPECT_EQ(pages_of(p), c.pages) << c.size;
    std::memset(p, 0xa5, c.size);  // the whole size is usable
    EXPECT_EQ(efi_user_memory_realloc(p, 0), UNOWHERE);
  }
  // Size 0 allocates nothing; the marker and null resize alike.
  EXPECT_EQ(efi_user_memory_realloc(nullptr, 0), UNOWHERE);
  EXPECT_EQ(efi_user_memory_realloc(UNOWHERE, 0), UNOWHERE);
  EXPECT_TRUE(pages_held.empty());
}

TEST_F(EfiUserMemory, ResizingKeepsThePrefixAndAFailureKeepsTheBlock) {
  auto* p = static_cast<uint8_t*>(efi_user_memory_realloc(UNOWHERE, 100));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; i++) p[i] = static_cast<uint8_t>(i);
  auto* q = static_cast<uint8_t*>(efi_user_memory_realloc(p, 50));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(pages_held.size(), 1u);  // the old pages went back
  for (int i = 0; i < 50; i++) ASSERT_EQ(q[i], i);
  auto* r = static_cast<uint8_t*>(efi_user_memory_realloc(q, 10000));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(pages_of(r), 4u);
  for (int i = 0; i < 50; i++) ASSERT_EQ(r[i], i);

  refuse_pages = true;
  EXPECT_EQ(efi_user_memory_realloc(r, 20000), nullptr);
  refuse_pages = false;
  EXPECT_EQ(pages_of(r), 4u);
  for (int i = 0; i < 50; i++) ASSERT_EQ(r[i], i);
  EXPECT_EQ(efi_user_memory_realloc(r, 0), UNOWHERE);
}

TEST_F(EfiUserMemory, AResizeWithinItsPagesStaysInPlaceAndGivesBackTheRest) {
  auto* p = static_cast<uint8_t*>(efi_user_memory_realloc(nullptr, 10 * 4096));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(pages_of(p), 11u);
  for (int i = 0; i < 3 * 4096; i++) p[i] = static_cast<uint8_t>(i * 7);
  // Shrinking keeps the block and its data; the pages beyond the size go.
  refuse_pages = true;  // it needs no new memory
  EXPECT_EQ(efi_user_memory_realloc(p, 2 * 4096 + 1), p);
  EXPECT_EQ(pages_of(p), 4u);
  // Growing within the pages it has needs none either.
  EXPECT_EQ(efi_user_memory_realloc(p, 3 * 4096), p);
  EXPECT_EQ(pages_of(p), 4u);
  for (int i = 0; i < 3 * 4096; i++) ASSERT_EQ(p[i], static_cast<uint8_t>(i * 7));
  // The whole block, at its new size, goes back at the end.
  refuse_pages = false;
  EXPECT_EQ(efi_user_memory_realloc(p, 0), UNOWHERE);
}

// Firmware memory by UEFI's rules for AllocatePages and FreePages: one
// range of 4096-byte pages below 4 GiB. AllocateAddress takes exactly the
// pages asked for when every one is free, else EFI_NOT_FOUND, and leaves the
// address as it was; AllocateMaxAddress takes free pages none of which lies
// above the address given: the top-most that fit, as the firmware zuvo runs
// on hands them out. FreePages takes any pages that are all allocated (also
// across allocations), else EFI_NOT_FOUND; an unaligned address is
// EFI_INVALID_PARAMETER. GetMemoryMap describes every run of free pages as
// conventional memory and every run of taken ones as boot-services data, in
// entries 48 bytes apart (more than the descriptor record, as firmware may
// lay them out); a buffer too small gets EFI_BUFFER_TOO_SMALL and the size.
struct page_arena {
  static constexpr uintptr_t BASE = 0x40000000;
  static constexpr uint64_t PAGES = 65536;  // 256 MiB of addresses, backed as touched
  void* mem = MAP_FAILED;
  std::vector<bool> taken = std::vector<bool>(PAGES);
  std::vector<uintptr_t> starts;  // where AllocateMaxAddress put pages, not yet freed there
  uint64_t held = 0;
  uint64_t pages_freed_at_starts = 0;  // FreePages at such an address: blocks given up whole

  bool map() {
    mem = mmap(reinterpret_cast<void*>(BASE), PAGES * 4096, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
    if (mem == reinterpret_cast<void*>(BASE)) return true;
    if (mem != MAP_FAILED) munmap(mem, PAGES * 4096);
    mem = MAP_FAILED;
    return false;
  }
  ~page_arena() {
    if (mem != MAP_FAILED) munmap(mem, PAGES * 4096);
  }
  uint64_t page_of(uintptr_t address) const { return (address - BASE) / 4096; }
  bool all(uintptr_t address, uint64_t pages, bool state) const {
    if (address < BASE || page_of(address) + pages > PAGES) return false;
    for (uint64_t i = 0; i < pages; i++)
      if (taken[page_of(address) + i] != state) return false;
    return true;
  }
  void mark(uint64_t first, uint64_t pages, bool state) {
    for (uint64_t i = 0; i < pages; i++) taken[first + i] = state;
    held = state ? held + pages : held - pages;
  }
};
page_arena* arena;

efi_status EFIAPI arena_allocate_pages(efi_allocate_type how, efi_memory_type type, uint64_t pages,
                                       efi_physical_address* memory) {
  EXPECT_EQ(type, EFI_BOOT_SERVICES_DATA);
  EXPECT_NE(how, EFI_ALLOCATE_ANY_PAGES) << "user memory stays below 4 GiB";
  if (pages == 0 || pages > page_arena::PAGES) return EFI_NOT_FOUND;
  if (how == EFI_ALLOCATE_ADDRESS) {
    if (*memory % 4096) return EFI_NOT_FOUND;
    if (!arena->all(*memory, pages, false)) return EFI_NOT_FOUND;
    arena->mark(arena->page_of(*memory), pages, true);
    return EFI_SUCCESS;
  }
  EXPECT_LE(*memory, 0xffffffffu);
  uint64_t limit = page_arena::PAGES;  // pages below the maximum address
  if (*memory < page_arena::BASE + page_arena::PAGES * 4096)
    limit = *memory < page_arena::BASE ? 0 : arena->page_of(*memory + 1);
  // Downwards from the top: the first run of enough free pages ends highest.
  uint64_t run = 0;
  for (uint64_t first = limit; first-- > 0;) {
    run = arena->taken[first] ? 0 : run + 1;
    if (run < pages) continue;
    arena->mark(first, pages, true);
    *memory = page_arena::BASE + first * 4096;
    arena->starts.push_back(*memory);
    return EFI_SUCCESS;
  }
  return EFI_OUT_OF_RESOURCES;
}

efi_status EFIAPI arena_get_memory_map(uint64_t* map_size, efi_memory_descriptor* map, uint64_t* map_key,
                                       uint64_t* descriptor_size, uint32_t* descriptor_version) {
  constexpr uint64_t stride = 48;
  std::vector<efi_memory_descriptor> ranges;
  for (uint64_t first = 0; first < page_arena::PAGES;) {
    uint64_t end = first;
    while (end < page_arena::PAGES && arena->taken[end] == arena->taken[first]) end++;
    efi_memory_descriptor d = {};
    d.type = arena->taken[first] ? EFI_BOOT_SERVICES_DATA : EFI_CONVENTIONAL_MEMORY;
    d.physical_start = page_arena::BASE + first * 4096;
    d.number_of_pages = end - first;
    ranges.push_back(d);
    first = end;
  }
  *descriptor_size = stride;
  *descriptor_version = 1;
  *map_key = arena->held;
  uint64_t needed = ranges.size() * stride;
  bool fits = *map_size >= needed && map;
  *map_size = needed;
  if (!fits) return EFI_BUFFER_TOO_SMALL;
  std::memset(map, 0xee, needed);
  for (size_t i = 0; i < ranges.size(); i++)
    std::memcpy(reinterpret_cast<uint8_t*>(map) + i * stride, &ranges[i], sizeof(ranges[i]));
  return EFI_SUCCESS;
}

efi_status EFIAPI arena_free_pages(efi_physical_address memory, uint64_t pages) {
  if (memory % 4096) return EFI_INVALID_PARAMETER;
  if (!arena->all(memory, pages, true)) return EFI_NOT_FOUND;
  arena->mark(arena->page_of(memory), pages, false);
  for (auto it = arena->starts.begin(); it != arena->starts.end(); ++it)
    if (*it == memory) {
      arena->pages_freed_at_starts += pages;
      arena->starts.erase(it);
      break;
    }
  return EFI_SUCCESS;
}

class EfiUserMemoryPlacement : public ::testing::Test {
 protected:
  zuvo_test::fake_efi fw;
  efi_system_table* saved = efi_systab;
  page_arena mem;
  void SetUp() override {
    if (!mem.map()) GTEST_SKIP() << "no free address range below 4 GiB for the fake's pages";
    arena = &mem;
    fw.bs.allocate_pages = arena_allocate_pages;
    fw.bs.free_pages = arena_free_pages;
    fw.bs.get_memory_map = arena_get_memory_map;
    efi_systab = &fw.systab;
  }
  void TearDown() override {
    EXPECT_EQ(mem.held, 0u);
    zuvo_test::umalloc_route(nullptr);
    efi_systab = saved;
    arena = nullptr;
  }
  // Pages taken by something else, from the top down like every allocation.
  uintptr_t take(uint64_t pages) {
    efi_physical_address at = 0xffffffff;
    EXPECT_EQ(fw.bs.allocate_pages(EFI_ALLOCATE_MAX_ADDRESS, EFI_BOOT_SERVICES_DATA, pages, &at),
              EFI_SUCCESS);
    return static_cast<uintptr_t>(at);
  }
  void give(uintptr_t at, uint64_t pages) { EXPECT_EQ(fw.bs.free_pages(at, pages), EFI_SUCCESS); }
  static uintptr_t header(const void* p) { return reinterpret_cast<uintptr_t>(p) - 4096; }
  static void fill(void* p, size_t len, uint8_t seed) {
    for (size_t i = 0; i < len; i++) static_cast<uint8_t*>(p)[i] = static_cast<uint8_t>(i * 13 + seed);
  }
  static bool intact(const void* p, size_t len, uint8_t seed) {
    for (size_t i = 0; i < len; i++)
      if (static_cast<const uint8_t*>(p)[i] != static_cast<uint8_t>(i * 13 + seed)) return false;
    return true;
  }
};

// A block of 3 pages of data (4 with its header) with `free_after` free
// pages and then taken ones after it, grown to `grow_to` bytes: it stays
// where it is, one block, exactly when the pages it needs beyond its own
// are all free; otherwise it moves and its old pages are free again.
TEST_F(EfiUserMemoryPlacement, GrowsInPlaceOnlyIntoTheFreePagesAfterIt) {
  struct {
    uint64_t free_after;
    size_t grow_to;
    bool in_place;
  } cases[] = {
      {7, 10 * 4096, true},       // 11 pages: the 7 free ones after it
      {7, 9 * 4096 + 1, true},    // 11 pages as well
      {7, 10 * 4096 + 1, false},  // 12 pages: one more than is free
      {1, 4 * 4096, true},        // one page more
      {0, 3 * 4096 + 1, false},   // one page more, and none free
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.grow_to);
    uintptr_t wall = take(1);
    uintptr_t gap = c.free_after ? take(c.free_after) : 0;
    void* p = efi_user_memory_realloc(nullptr, 3 * 4096);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(header(p) + 4 * 4096, c.free_after ? gap : wall);
    if (gap) give(gap, c.free_after);
    mem.pages_freed_at_starts = 0;
    fill(p, 3 * 4096, 1);
    uint64_t grown = (c.grow_to + 4095) / 4096 + 1;

    void* q = efi_user_memory_realloc(p, c.grow_to);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q == p, c.in_place);
    EXPECT_TRUE(intact(q, 3 * 4096, 1));
    EXPECT_TRUE(mem.all(header(q), grown, true));
    EXPECT_EQ(mem.held, 1 + grown);
    if (c.in_place)
      EXPECT_EQ(mem.pages_freed_at_starts, 0u);  // nothing was given up, so nothing copied
    else
      EXPECT_TRUE(mem.all(header(p), 4, false));
    std::memset(q, 0x5a, c.grow_to);  // the whole new size is usable

    // Freed, the grown block goes back whole.
    EXPECT_EQ(efi_user_memory_realloc(q, 0), UNOWHERE);
    give(wall, 1);
    EXPECT_EQ(mem.held, 0u);
  }
}

// A block that has to move to grow goes to the start of the largest free
// range, where it can grow again in place.
TEST_F(EfiUserMemoryPlacement, AMovedBlockHasRoomToGrowInPlace) {
  uintptr_t wall = take(1);
  void* p = efi_user_memory_realloc(nullptr, 3 * 4096);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(header(p) + 4 * 4096, wall);
  fill(p, 3 * 4096, 2);
  void* q = efi_user_memory_realloc(p, 10 * 4096);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(header(q), page_arena::BASE);  // the free pages below it all
  EXPECT_TRUE(mem.all(header(p), 4, false));
  EXPECT_EQ(mem.held, 1u + 11);
  EXPECT_TRUE(intact(q, 3 * 4096, 2));
  fill(q, 10 * 4096, 3);
  // Something else allocated meanwhile takes the top of that room, not the
  // pages right after the block.
  uintptr_t other = take(3);
  EXPECT_EQ(efi_user_memory_realloc(q, 40 * 4096), q);
  EXPECT_EQ(efi_user_memory_realloc(q, 1000 * 4096), q);
  EXPECT_TRUE(intact(q, 10 * 4096, 3));
  EXPECT_TRUE(mem.all(header(q), 1001, true));
  EXPECT_EQ(mem.held, 1u + 3 + 1001);
  give(other, 3);
  EXPECT_EQ(efi_user_memory_realloc(q, 0), UNOWHERE);
  give(wall, 1);
}

// With no pages free after it and none free elsewhere for a larger block,
// growth fails: the block keeps its place, its pages and its data, nothing
// else stays allocated, and a transfer buffer over it reports no space.
TEST_F(EfiUserMemoryPlacement, AFailedGrowthKeepsTheBlock) {
  zuvo_test::umalloc_route(efi_user_memory_realloc);
  uintptr_t wall = take(1);
  void* data = nullptr;
  data_transfer_buffer buffer;
  data_transfer_buffer_init(&buffer, &data, &data_transfer_buffer_umalloc);
  std::string text(3 * 4096, 'x');
  for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>(i * 13 + 4);
  ASSERT_EQ(data_transfer_buffer_write(&buffer, 0, text.data(), text.size()), 0);
  ASSERT_EQ(header(data) + 4 * 4096, wall);
  // All but 8 pages at the bottom taken.
  uint64_t rest = page_arena::PAGES - 1 - 4 - 8;
  uintptr_t filler = take(rest);
  uint64_t held = mem.held;

  void* kept = data;
  EXPECT_EQ(efi_user_memory_realloc(data, 20 * 4096), nullptr);
  EXPECT_EQ(data_transfer_buffer_write(&buffer, text.size(), text.data(), 20 * 4096),
            error(ZENOSPC, MC_CORE, 24));
  EXPECT_EQ(data, kept);
  EXPECT_EQ(buffer.len, text.size());
  EXPECT_EQ(mem.held, held);
  EXPECT_TRUE(mem.all(header(data), 4, true));
  EXPECT_TRUE(intact(data, text.size(), 4));

  give(filler, rest);
  ufree(data);
  give(wall, 1);
}

// Data of unannounced size in 1432-byte pieces into a transfer buffer over
// firmware pages: the bytes the growth had to copy (at most the blocks it
// gave up whole) stay below twice the data, the data is intact, and once
// trimmed the area holds exactly the data's pages.
TEST_F(EfiUserMemoryPlacement, AnUnannouncedTransferIsCopiedLessThanTwiceOver) {
  zuvo_test::umalloc_route(efi_user_memory_realloc);
  constexpr size_t total = 8 << 20, piece = 1432;
  void* data = nullptr;
  data_transfer_buffer buffer;
  data_transfer_buffer_init(&buffer, &data, &data_transfer_buffer_umalloc);
  std::string block(piece, 'u');
  for (size_t done = 0; done < total; done += piece) {
    size_t n = total - done < piece ? total - done : piece;
    block[0] = static_cast<char>(done / piece);
    ASSERT_EQ(data_transfer_buffer_write(&buffer, done, block.data(), n), 0);
  }
  EXPECT_LT(mem.pages_freed_at_starts * 4096, 2 * total);
  data_transfer_buffer_trim(&buffer);
  EXPECT_EQ(mem.held, total / 4096 + 1);
  for (size_t i = 0; i < total; i += piece)
    ASSERT_EQ(static_cast<uint8_t*>(data)[i], static_cast<uint8_t>(i / piece)) << i;
  ufree(data);
}

}  // namespace
