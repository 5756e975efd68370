// The Xen platform device, grant table, XenStore client and Xen bus
// against the fake hypervisor (tests/host/fake_xen).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/byteorder.h"
#include "core/malloc.h"
#include "drivers/bus/hvm.h"
#include "drivers/bus/xenbus.h"
#include "drivers/bus/xengrant.h"
#include "drivers/bus/xenstore.h"
#include "net/netdevice.h"
#include "tests/host/fake_netback.h"
#include "tests/host/host_execmem.h"
#include "tests/host/host_timer.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Builds the negative code expected when a hypercall's own error number is passed on: the module
// from bit 16, the class from bit 13, the number below that. Class 1, module 2 and error 38 give
// -(0x7f000000 + 0x20000 + 0x2000 + 0x26), or -0x7f022026. An error number of 0x2000 or more would
// run into the class bits.
constexpr int32_t xen_code(uint32_t cls, uint32_t module, int e) {
  return -static_cast<int32_t>(0x7f000000u | module << 16 | cls << 13 | static_cast<uint32_t>(e));
}

// Each test builds a hypervisor with make(), adjusts it, then calls probe(). The fake is built on
// pci, so pci is declared first and outlives it.
class XenPlatform : public ::testing::Test {
 protected:
  fake_pci_bus pci;
  std::unique_ptr<fake_xen> xen;
  pci_device pcidev{};
  // True only between a successful probe() and unbind(), so that pci_remove never runs for a
  // device whose probe failed or was already removed.
  bool bound = false;
  uint64_t heap_before = 0;
  size_t execmem_before = 0;

  void SetUp() override {
    fake_time_reset();
    net_device_reset_for_test();
    heap_before = system_heap.used_bytes;
    execmem_before = execmem_live_areas();
  }
  // The driver is removed while its hypervisor still exists. The leak checks come last, after
  // everything that could hold heap or executable memory has been released, and apply to every
  // test in the fixtures derived from this one.
  void TearDown() override {
    unbind();
    xen.reset();
    execmem_fail_after(-1);
    EXPECT_EQ(system_heap.used_bytes, heap_before) << "heap not given back";
    EXPECT_EQ(execmem_live_areas(), execmem_before) << "executable memory not given back";
    fake_time_reset();
  }
  // A hypervisor with one device of a type no driver takes.
  fake_xen& make(const fake_xen::options& o = fake_xen::options{}) {
    // Tests call this in loops, so a driver still bound to the previous hypervisor has to go
    // before that hypervisor is destroyed.
    unbind();
    // Assigning the new object alone would construct it while the old one was still attached to
    // pci; the reset keeps the two from overlapping.
    xen.reset();
    xen = std::make_unique<fake_xen>(pci, o);
    // This key also makes the "device" directory exist, which the bus scan in the probe needs even
    // when there is nothing to drive.
    xen->store[xen->home() + "/device/vbd/768/state"] = "1";
    return *xen;
  }
  int probe() {
    int rc = fake_pci_probe(*xen->fn, &pcidev);
    bound = rc == 0;
    return rc;
  }
  void unbind() {
    if (bound) pci_remove(&pcidev);
    bound = false;
  }
  // Meaningful only while bound: the driver data is set by a successful probe.
  xen_hypervisor* hv() { return static_cast<xen_hypervisor*>(pci_get_drvdata(&pcidev)); }
  std::string path(const std::string& rel) { return xen->home() + "/" + rel; }
};

TEST_F(XenPlatform, ProbeSetsUpTheHypervisorInterfaceAndRemoveTakesItDown) {
  make();
  ASSERT_EQ(probe(), 0);
  xen_hypervisor* x = hv();
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->hypercall, xen->hypercall_page);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(x->hypercall) % 4096, 0u);
  // Shared info first, then the four grant frames, all in the window.
  EXPECT_EQ(x->shared, xen->window);
  EXPECT_EQ(x->grant_table, xen->window + 4096);
  // One call for the shared info page and one for each of the four grant frames.
  EXPECT_EQ(xen->physmap.size(), 5u);
  EXPECT_EQ(x->grant_size, 4u * 4096);
  EXPECT_EQ(x->grant_shift, 0u);
  EXPECT_EQ(xen->set_version_asked, 1u);
  EXPECT_EQ(x->store, xen->store_page);
  EXPECT_EQ(x->store_port, 1u);
  EXPECT_STREQ(hvm_extra_version(), "-fake");
  EXPECT_EQ(xen->store_log.front(), "READ " + path("name"));
  EXPECT_EQ(xen->store_log.back(), "DIRECTORY " + path("device"));
  // The streamed front() is evaluated only when the expectation fails, so it never touches an
  // empty list.
  EXPECT_TRUE(xen->faults.empty()) << xen->faults.front();

  unbind();
  EXPECT_EQ(xen->leftover(), "");
}

// The cases step through leaf bases 0x100 apart. 0x4000ff00 still matches, while 0x40010000, one
// step further, must be reported as no hypervisor at all.
TEST_F(XenPlatform, FindsTheSignatureInAnyLeafBase) {
  struct Case {
    bool present;
    uint32_t base;
    uint16_t device;
    int rc;
  } cases[] = {
      {true, 0x40000000, 1, 0},
      {true, 0x40000100, 1, 0},  // behind another hypervisor's leaves
      {true, 0x4000ff00, 2, 0},  // the last base looked at; "hvm2"
      {true, 0x40010000, 1, error(ZENODEV, MC_DRIVER, XEN_HVM_MODULE, 1)},
      {false, 0x40000000, 1, error(ZENODEV, MC_DRIVER, XEN_HVM_MODULE, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    fake_xen::options o;
    o.present = c.present;
    o.cpuid_base = c.base;
    o.device_id = c.device;
    make(o);
    EXPECT_EQ(probe(), c.rc);
    if (c.rc == 0) EXPECT_EQ(hv()->cpuid_base, c.base);
    if (c.rc) EXPECT_EQ(xen->hypercall_page, nullptr);  // no MSR written
    unbind();
    EXPECT_EQ(xen->leftover(), "");
  }
}

// Each case damages one thing in a fresh hypervisor, and the expected code shows which step
// noticed. Later steps have more to undo, so together the cases walk through the unwinding.
// Placement calls are counted from 0: call 0 is the shared info, call 1 the first grant frame and
// call 2 the second.
TEST_F(XenPlatform, AFailedProbeUndoesWhatItSetUp) {
  struct Case {
    const char* what;
    // A lambda without captures converts to a plain function pointer, so the hypervisor to change
    // has to come in as the argument.
    void (*arrange)(fake_xen&);
    int rc;
  } cases[] = {
      {"extra version refused", [](fake_xen& x) { x.extra_version_result = -XEN_ENOSYS; },
       xen_code(MC_DRIVER, XEN_HVM_MODULE, XEN_ENOSYS)},
      {"shared info not placed", [](fake_xen& x) { x.fail_physmap_at = 0; },
       error(ZENOMEM, MC_DRIVER, XEN_HVM_MODULE, 3)},
      {"second grant frame not placed", [](fake_xen& x) { x.fail_physmap_at = 2; },
       error(ZENODEV, MC_DRIVER, XEN_HVM_MODULE, 2)},
      {"grant table size refused", [](fake_xen& x) { x.query_size_status = -XEN_EPERM; },
       xen_code(MC_OTHER, XEN_GRANT_MODULE, XEN_EPERM)},
      {"unknown grant version", [](fake_xen& x) { x.opt.grant_version = 3; },
       error(ZENOTSUP, MC_OTHER, XEN_GRANT_MODULE, 1)},
      {"domain name missing", [](fake_xen& x) { x.store.erase(x.home() + "/name"); },
       error(ZEIO, MC_OTHER, XEN_STORE_MODULE, 1)},
      {"no device directory", [](fake_xen& x) { x.store.erase(x.home() + "/device/vbd/768/state"); },
       error(ZEIO, MC_OTHER, XEN_STORE_MODULE, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    c.arrange(*xen);
    EXPECT_EQ(probe(), c.rc);
    EXPECT_EQ(xen->leftover(), "");
    // Compared within the loop as well as in TearDown, so that a leak is reported under the case
    // that caused it.
    EXPECT_EQ(system_heap.used_bytes, heap_before);
    EXPECT_EQ(execmem_live_areas(), execmem_before);
  }
  // A window too small for the grant table.
  fake_xen::options small;
  // 0x4000 bytes hold four pages, but the shared info and four grant frames need five, or 0x5000.
  small.window_size = 0x4000;
  make(small);
  EXPECT_EQ(probe(), error(ZENODEV, MC_DRIVER, XEN_HVM_MODULE, 2));
  EXPECT_EQ(xen->leftover(), "");
}

// The hypervisor writes its entry code into the hypercall area and the
// program calls it: the area must be memory the firmware maps executable.
TEST_F(XenPlatform, HypercallPagesComeFromExecutableMemory) {
  for (uint32_t pages : {1u, 3u}) {
    SCOPED_TRACE(pages);
    fake_xen::options o;
    o.hypercall_pages = pages;
    make(o);
    ASSERT_EQ(probe(), 0);
    // Checks the whole length, so with three pages all 12288 bytes must lie in executable memory.
    EXPECT_TRUE(execmem_holds(hv()->hypercall, pages * 4096));
    // One area whatever the page count: the pages are allocated together, not one by one.
    EXPECT_EQ(execmem_live_areas(), execmem_before + 1);
    // The driver's own structure must stay in ordinary memory; only the hypercall pages are
    // executable.
    EXPECT_FALSE(execmem_holds(hv(), 1));
    unbind();
    EXPECT_EQ(execmem_live_areas(), execmem_before);  // freed with the length taken
  }
}

// An allocation that is refused and a hypervisor that offers zero pages end in the same code. Both
// must stop the probe before the hypervisor is told of a page and before the first hypercall.
TEST_F(XenPlatform, NoHypercallAreaFailsTheProbeAndUnwinds) {
  struct Case {
    const char* what;
    uint32_t pages;
    int fail_after;
  } cases[] = {
      {"allocation refused", 1, 0},
      {"no hypercall pages offered", 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_xen::options o;
    o.hypercall_pages = c.pages;
    make(o);
    // 0 refuses the very next allocation and -1 switches refusal off, so the second case fails
    // through its page count alone.
    execmem_fail_after(c.fail_after);
    EXPECT_EQ(probe(), error(ZENOMEM, MC_DRIVER, XEN_HVM_MODULE, 2));
    execmem_fail_after(-1);
    EXPECT_EQ(xen->hypercall_page, nullptr);  // no MSR written
    EXPECT_TRUE(xen->calls.empty());
    EXPECT_EQ(xen->leftover(), "");
    EXPECT_EQ(system_heap.used_bytes, heap_before);
    EXPECT_EQ(execmem_live_areas(), execmem_before);
  }
}

// An entry takes 8 << shift bytes. The default four frames, 16384 bytes, hold 2048 entries with
// shift 0 and 1024 with shift 1. A hypervisor that cannot report its version is treated like
// version 1.
TEST_F(XenPlatform, GrantVersionSetsTheEntrySize) {
  struct Case {
    uint32_t reported;  // 0: "get version" fails
    uint32_t shift;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    fake_xen::options o;
    o.grant_version = c.reported;
    make(o);
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(hv()->grant_shift, c.shift);
    EXPECT_EQ(xengrant_entries(hv()), xen->grant_entries());
  }
}

TEST_F(XenPlatform, GrantReferencesComeFromFreeEntries) {
  make();
  ASSERT_EQ(probe(), 0);
  xen_hypervisor* x = hv();
  uint32_t two[2];
  ASSERT_EQ(xengrant_alloc(x, two, 2), 0);
  // The search starts at entry 8 and the array is filled backwards, so the first entry found, 8,
  // lands in two[1].
  EXPECT_EQ(two[0], 9u);  // filled from the end; entries 0 to 7 never handed out
  EXPECT_EQ(two[1], 8u);
  // An entry another party holds, and one already reserved, are passed over.
  zuvo::store_le16(xen->grant_entry(10), 1);
  uint32_t one;
  ASSERT_EQ(xengrant_alloc(x, &one, 1), 0);
  // Entries 8 and 9 are reserved from the call above and 10 has nonzero flags, so 11 is the first
  // one free.
  EXPECT_EQ(one, 11u);
  // Reserved entries carry this program's domain and no access.
  EXPECT_EQ(load_le16(xen->grant_entry(11)), 0);
  // An entry begins with 16 bits of flags, followed at offset 2 by the 16-bit domain. The domain
  // alone marks a reservation, because the flags stay 0 until access is permitted.
  EXPECT_EQ(load_le16(xen->grant_entry(11) + 2), XEN_DOMID_SELF);
  ASSERT_TRUE(xengrant_permit(x, 11, 3, 0x12345));
  // The entry stores a page number: 0x12345 times 4096 is address 0x12345000.
  EXPECT_EQ(xen->granted_page(11, 3, true), reinterpret_cast<uint8_t*>(0x12345000));
  // 1 << 32 needs 33 bits and the frame field has 32. The call must refuse it, since a truncated
  // number would grant page 0 instead.
  EXPECT_FALSE(xengrant_permit(x, 11, 3, 1ull << 32));  // beyond an 8-byte entry
  xengrant_end(x, 11);
  // Ending access takes the page away from the other domain, but the reference stays reserved
  // until it is invalidated.
  EXPECT_EQ(xen->granted_page(11, 3, true), nullptr);
  xen->faults.clear();
  uint32_t again[3] = {two[0], two[1], one};
  xengrant_invalidate(x, again, 3);
  EXPECT_EQ(load_le16(xen->grant_entry(9) + 2), 0);
  // Entry 10 was marked by hand and not through xengrant_alloc, so the invalidation above does not
  // cover it.
  zuvo::store_le16(xen->grant_entry(10), 0);
}

TEST_F(XenPlatform, GrantAllocationStopsWhenTheTableIsFull) {
  fake_xen::options o;
  o.grant_frames = 1;  // 512 entries
  make(o);
  ASSERT_EQ(probe(), 0);
  xen_hypervisor* x = hv();
  // 512 entries less the 8 never handed out leave 504. With 500 in use, five more would make 505
  // and are refused from the count alone; four make exactly 504 and fit.
  x->grant_used = 500;
  uint32_t refs[5];
  EXPECT_EQ(xengrant_alloc(x, refs, 5), error(ZENOBUFS, MC_OTHER, XEN_GRANT_MODULE, 1));
  EXPECT_EQ(xengrant_alloc(x, refs, 4), 0);
  // Entries the count does not know of are taken by others: one pass over
  // the table, then ENOBUFS with nothing kept.
  x->grant_used = 0;
  for (uint32_t ref = 0; ref < 512; ref++) zuvo::store_le16(xen->grant_entry(ref), 1);
  // With one free entry, a request for two reserves 300 and then finds no second.
  zuvo::store_le16(xen->grant_entry(300), 0);
  EXPECT_EQ(xengrant_alloc(x, refs, 2), error(ZENOBUFS, MC_OTHER, XEN_GRANT_MODULE, 2));
  // The domain field is back to 0, so the partial reservation was undone.
  EXPECT_EQ(load_le16(xen->grant_entry(300) + 2), 0);
  for (uint32_t ref = 0; ref < 512; ref++) zuvo::store_le16(xen->grant_entry(ref), 0);
}

// Starts each test with a probed hypervisor. A failed assertion in SetUp skips the test body, so x
// is never used while null.
class XenStore : public XenPlatform {
 protected:
  xen_hypervisor* x = nullptr;
  void SetUp() override {
    XenPlatform::SetUp();
    make();
    ASSERT_EQ(probe(), 0);
    x = hv();
  }
  // Sends the value as raw bytes with an explicit length and asks for no reply data. The key parts
  // end with a null pointer.
  int write_text(const char* key, const std::string& value) {
    const char* parts[] = {key, nullptr};
    return xenstore_request(x, XENSTORE_WRITE, nullptr, nullptr, value.data(), value.size(), parts);
  }
};

TEST_F(XenStore, KeysAreJoinedAndNumbersRoundTrip) {
  ASSERT_EQ(xenstore_write_num(x, 1234, "device", "vif", "0", "state"), 0);
  EXPECT_EQ(xen->store_log.back(), "WRITE " + path("device/vif/0/state") + " 1234");
  uint64_t n = 0;
  ASSERT_EQ(xenstore_read_num(x, &n, "device", "vif", "0", "state"), 0);
  EXPECT_EQ(n, 1234u);
  char* value = nullptr;
  // The leading slash makes the key absolute, so the domain's home path is not put in front of it.
  ASSERT_EQ(xenstore_read(x, &value, "/local/domain/7/name"), 0);
  EXPECT_STREQ(value, "guest");
  // Values and directory listings are handed over to the caller, who frees them with heap_free.
  heap_free(value);
  char* names = nullptr;
  size_t len = 0;
  xen->store[path("device/vif/1/state")] = "1";
  ASSERT_EQ(xenstore_directory(x, &names, &len, "device"), 0);
  // Names come back each with its terminating NUL, 4 + 4 = 8 bytes here, so the length must be
  // given explicitly. "vif" appears once although two devices lie below it.
  EXPECT_EQ(std::string(names, len), std::string("vbd\0vif\0", 8));
  heap_free(names);
  ASSERT_EQ(xenstore_rm(x, "device", "vif"), 0);
  EXPECT_EQ(xen->store.count(path("device/vif/1/state")), 0u);
  // Only a non-empty run of digits counts as a number: empty text, trailing letters, a sign and a
  // leading space are all refused.
  for (const char* bad : {"", "12x", "-1", " 7"}) {
    SCOPED_TRACE(bad);
    xen->store[path("num")] = bad;
    EXPECT_EQ(xenstore_read_num(x, &n, "num"), error(ZEINVAL, MC_OTHER, XEN_STORE_MODULE, 1));
  }
}

TEST_F(XenStore, RingsWrapAndCarryMessagesLargerThanThemselves) {
  // Indexes just short of wrapping, a store that takes 16 bytes whenever
  // the guest idles: a 3000-byte value goes out in pieces and comes back.
  xen->store_indexes(0xfffffff0, 0xfffffff8);
  xen->store_lazy = true;
  std::string big(3000, 'z');
  // A pattern repeating every 26 bytes shows a piece that was lost, doubled or misplaced at a
  // 16-byte or ring boundary, which a constant fill would hide.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(write_text("big", big), 0);
  EXPECT_EQ(xen->store[path("big")], big);
  char* value = nullptr;
  ASSERT_EQ(xenstore_read(x, &value, "big"), 0);
  EXPECT_EQ(std::string(value), big);
  heap_free(value);
  EXPECT_TRUE(xen->faults.empty());
}

// A failed request must leave no output and must not disturb the rings. Each case therefore ends
// with an ordinary read of the same key over the same connection.
TEST_F(XenStore, BadRepliesAreRefusedAndTheNextRequestWorks) {
  struct Case {
    const char* what;
    void (*arrange)(fake_xen&);
    int rc;
  } cases[] = {
      {"reply longer than a message", [](fake_xen& s) { s.store_len_override = 5000; },
       error(ZEPROTO, MC_OTHER, XEN_STORE_MODULE, 4)},
      {"reply length all ones", [](fake_xen& s) { s.store_len_override = 0xffffffff; },
       error(ZEPROTO, MC_OTHER, XEN_STORE_MODULE, 4)},
      {"another request's reply", [](fake_xen& s) { s.store_wrong_id = true; },
       error(ZEPROTO, MC_OTHER, XEN_STORE_MODULE, 1)},
      {"error reply", [](fake_xen& s) { s.store.erase(s.home() + "/name"); },
       error(ZEIO, MC_OTHER, XEN_STORE_MODULE, 1)},
      {"no reply", [](fake_xen& s) { s.store_silent = true; },
       error(ZETIMEDOUT, MC_OTHER, XEN_STORE_MODULE, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange(*xen);
    char* value = nullptr;
    uint64_t start = fake_ticks();
    EXPECT_EQ(xenstore_read(x, &value, "name"), c.rc);
    EXPECT_EQ(value, nullptr);
    // The bound covers the silent case, where the client waits for the whole timeout; 64 ticks
    // allow for the granularity of its polling.
    EXPECT_LE(fake_ticks() - start, XENSTORE_TIMEOUT_TICKS + 64);
    xen->store_wrong_id = xen->store_silent = false;
    // Puts back the key that the error reply case erased.
    xen->store[path("name")] = "guest";
    ASSERT_EQ(xenstore_read(x, &value, "name"), 0);
    EXPECT_STREQ(value, "guest");
    heap_free(value);
  }
}

TEST_F(XenStore, RingIndexesOutOfRangeAreRefused) {
  char* value = nullptr;
  // A request consumer beyond the producer: no room is ever believed.
  zuvo::store_le32(xen->store_page + XENSTORE_REQ_CONS,
                   load_le32(xen->store_page + XENSTORE_REQ_PROD) + 2000);
  EXPECT_EQ(xenstore_read(x, &value, "name"), error(ZEPROTO, MC_OTHER, XEN_STORE_MODULE, 2));
  // Returns both rings to an empty state, so that the second half starts without the first half's
  // damaged index.
  xen->store_indexes(0, 0);
  xen->faults.clear();
  // A response producer more than a ring ahead: nothing is read.
  xen->store_silent = true;
  zuvo::store_le32(xen->store_page + XENSTORE_RSP_PROD, 5000);
  // Port 1 is the store's event port; raising it makes the client look at the planted index, as a
  // real reply would.
  xen->raise(1);
  EXPECT_EQ(xenstore_read(x, &value, "name"), error(ZEPROTO, MC_OTHER, XEN_STORE_MODULE, 3));
  EXPECT_EQ(value, nullptr);
  xen->store_silent = false;
  xen->store_indexes(0, 0);
}

// Does not probe in SetUp: the tests must place their network devices in the store before the bus
// is scanned.
class XenBus : public XenPlatform {};

TEST_F(XenBus, DevicesOfKnownTypesAreProbedInOrder) {
  make();
  fake_netback vif0(*xen, 0), vif1(*xen, 1, 3);
  ASSERT_EQ(probe(), 0);
  std::vector<std::string> names;
  // The vbd device that make() adds has no driver and so must not appear among the children.
  list_for_each_entry(xendev, &pcidev.dev.children, xen_device, dev.siblings) {
    names.push_back(xendev->dev.name);
    EXPECT_EQ(xendev->dev.desc.bus_type, BUS_TYPE_XEN);
    EXPECT_EQ(xendev->dev.parent, &pcidev.dev);
    EXPECT_STREQ(xendev->dev.driver_name, "netfront");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"vif/0", "vif/1"}));
  // The list is circular, so the entry before its head is the last child.
  auto* second = list_entry(pcidev.dev.children.prev, xen_device, dev.siblings);
  EXPECT_STREQ(second->key, "device/vif/1");
  EXPECT_EQ(second->backend, vif1.back);
  EXPECT_EQ(second->backend_id, 3u);
  EXPECT_NE(net_device_find("net1"), nullptr);
  unbind();
  EXPECT_EQ(net_device_find("net0"), nullptr);
  EXPECT_EQ(xen->leftover(), "");
}

// Only the second interface is damaged. The first has already been probed and registered by then,
// so a failing bus must take net0 down again.
TEST_F(XenBus, OneBadDeviceFailsTheBusAndRemovesTheOthers) {
  struct Case {
    const char* what;
    const char* key;
    const char* value;  // null: removed
    int rc;
  } cases[] = {
      {"no backend id", "backend-id", nullptr, error(ZEIO, MC_OTHER, XEN_STORE_MODULE, 1)},
      {"backend id wider than a domain id", "backend-id", "65536",
       error(ZEINVAL, MC_OTHER, XEN_BUS_MODULE, 1)},
      {"no backend", "backend", nullptr, error(ZEIO, MC_OTHER, XEN_STORE_MODULE, 1)},
      {"short MAC", "mac", "00:16:3e:5a:17", error(ZEINVAL, MC_DRIVER, 0x69, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    fake_netback vif0(*xen, 0), vif1(*xen, 1);
    std::string key = vif1.front + "/" + c.key;
    if (c.value)
      xen->store[key] = c.value;
    else
      xen->store.erase(key);
    EXPECT_EQ(probe(), c.rc);
    EXPECT_EQ(net_device_find("net0"), nullptr);
    EXPECT_EQ(xen->leftover(), "");
    EXPECT_EQ(system_heap.used_bytes, heap_before);
  }
}

TEST_F(XenBus, BackendWaitGivesUpAfterFiveSeconds) {
  make();
  fake_netback vif(*xen);
  ASSERT_EQ(probe(), 0);
  auto* xendev = list_entry(pcidev.dev.children.next, xen_device, dev.siblings);
  EXPECT_EQ(xenbus_backend_state(xendev), XENBUS_STATE_INIT_WAIT);
  uint64_t start = fake_ticks();
  // The last state seen is carried in the low part of the code, which tells how far the backend
  // got.
  EXPECT_EQ(xenbus_backend_wait(xendev, XENBUS_STATE_CONNECTED),
            error(ZETIMEDOUT, MC_OTHER, XEN_BUS_MODULE, XENBUS_STATE_INIT_WAIT));
  uint64_t waited = fake_ticks() - start;
  EXPECT_GT(waited, XENBUS_BACKEND_TIMEOUT_TICKS);
  EXPECT_LE(waited, XENBUS_BACKEND_TIMEOUT_TICKS + 64);
  // A state already reached succeeds, even after an earlier wait has timed out.
  EXPECT_EQ(xenbus_backend_wait(xendev, XENBUS_STATE_INIT_WAIT), 0);
}

}  // namespace
