// Executable memory over firmware pages: code pages (which firmware that
// maps data non-executable leaves executable) below 4 GiB, whole pages for
// the length asked, given back with the same count; a refusal is null.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "platform/uefi/efi_execmem.h"
#include "platform/uefi/efi_init.h"
#include "tests/host/fake_efi.h"

using namespace zuvo;

namespace {

// Checks that executable memory is asked from the firmware page allocator with the right type,
// limit and page count, and is given back with the same count. The fake allocator notes each
// request and hands out host memory, which pages_held tracks until the fake free removes it. The
// fixture puts both fakes into the boot services table and fails a test that leaves pages held.
struct request {
  efi_allocate_type type;
  efi_memory_type memory_type;
  efi_physical_address limit;
};
std::vector<request> requests;
std::map<uintptr_t, uint64_t> pages_held;  // address -> pages
bool refuse_pages = false;

efi_status EFIAPI fake_allocate_pages(efi_allocate_type type, efi_memory_type memory_type,
                                      uint64_t pages, efi_physical_address* memory) {
  // For a maximum-address request *memory carries the limit in, so it is recorded before the
  // result overwrites it. The host memory returned need not obey that limit.
  requests.push_back({type, memory_type, *memory});
  if (refuse_pages) return EFI_OUT_OF_RESOURCES;
  void* p = std::aligned_alloc(4096, pages * 4096);
  *memory = reinterpret_cast<uintptr_t>(p);
  pages_held[*memory] = pages;
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_free_pages(efi_physical_address memory, uint64_t pages) {
  auto it = pages_held.find(static_cast<uintptr_t>(memory));
  EXPECT_NE(it, pages_held.end());
  // The expectation above does not stop the function, so this return keeps the end iterator from
  // being dereferenced.
  if (it == pages_held.end()) return EFI_NOT_FOUND;
  EXPECT_EQ(it->second, pages);
  std::free(reinterpret_cast<void*>(it->first));
  pages_held.erase(it);
  return EFI_SUCCESS;
}

class EfiExecutableMemory : public ::testing::Test {
 protected:
  zuvo_test::fake_efi fw;
  // Taken when the fixture is built, before SetUp replaces the global.
  efi_system_table* saved = efi_systab;
  void SetUp() override {
    fw.bs.allocate_pages = fake_allocate_pages;
    fw.bs.free_pages = fake_free_pages;
    efi_systab = &fw.systab;
    requests.clear();
  }
  void TearDown() override {
    EXPECT_TRUE(pages_held.empty());
    refuse_pages = false;
    efi_systab = saved;
  }
};

TEST_F(EfiExecutableMemory, CodePagesBelow4GiBForTheWholeLength) {
  struct {
    size_t len;
    // Lengths round up to whole pages: 4096 bytes fit in one, 4097 need two.
    uint64_t pages;
  } cases[] = {{1, 1}, {4096, 1}, {4097, 2}, {3 * 4096, 3}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.len);
    requests.clear();
    void* p = efi_execmem_alloc(c.len);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].type, EFI_ALLOCATE_MAX_ADDRESS);
    EXPECT_EQ(requests[0].memory_type, EFI_BOOT_SERVICES_CODE);
    EXPECT_EQ(requests[0].limit, 0xffffffffu);
    EXPECT_EQ(pages_held.at(reinterpret_cast<uintptr_t>(p)), c.pages);
    efi_execmem_free(p, c.len);
  }
}

TEST_F(EfiExecutableMemory, NothingForNoLengthAndNullWhenRefused) {
  EXPECT_EQ(efi_execmem_alloc(0), nullptr);
  EXPECT_TRUE(requests.empty());
  // Were this to reach fake_free_pages, address 0 would not be in pages_held and the test would
  // fail.
  efi_execmem_free(nullptr, 4096);  // nothing to give back

  refuse_pages = true;
  EXPECT_EQ(efi_execmem_alloc(4096), nullptr);
  EXPECT_TRUE(pages_held.empty());
}

}  // namespace
