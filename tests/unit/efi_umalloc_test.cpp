// User memory over firmware pages: the page count of a block (a header page
// holding its size, then the caller's pages), resizing keeps the common
// prefix and frees the old pages, a block that needs no more pages stays
// where it is and gives back its last pages, size 0 is the marker, and a
// failed allocation leaves the old block as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "core/umalloc.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/efi_umalloc.h"
#include "tests/host/fake_efi.h"

using namespace zuvo;

namespace {

std::map<uintptr_t, uint64_t> pages_held;  // block address -> pages
bool refuse_pages = false;

efi_status EFIAPI fake_allocate_pages(efi_allocate_type, efi_memory_type type, uint64_t pages,
                                      efi_physical_address* memory) {
  EXPECT_EQ(type, EFI_BOOT_SERVICES_DATA);
  if (refuse_pages) return EFI_OUT_OF_RESOURCES;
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

class EfiUserMemory : public ::testing::Test {
 protected:
  zuvo_test::fake_efi fw;
  efi_system_table* saved = efi_systab;
  void SetUp() override {
    fw.bs.allocate_pages = fake_allocate_pages;
    fw.bs.free_pages = fake_free_pages;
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

}  // namespace
