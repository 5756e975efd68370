// The MT25408-family driver against the adapter model (tests/host/fake_mt25408).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "core/errors.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "drivers/infiniband_hca/mt25408.h"
#include "infiniband/ib_device.h"
#include "infiniband/ib_mi.h"
#include "net/netdevice.h"
#include "net/protocol.h"
#include "core/image/download.h"
#include "core/image/image.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "core/timer.h"
#include "infiniband/ib_mad.h"
#include "infiniband/ib_pathrec.h"
#include "net/ifmgmt.h"
#include "net/ipv4.h"
#include "net/storage/srp.h"
#include "net/transfer/tftp.h"
#include "tests/host/fake_mt25408.h"
#include "tests/host/host_timer.h"
#include "tests/host/ib_fabric.h"
#include "tests/host/ipoib_node.h"
#include "net/vlan.h"
#include "tests/host/net_packets.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/srp_proof.h"
#include "tests/host/tap_nic_fixture.h"
#include "tests/host/state_guard.h"
#include "tests/host/ticker.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Each constant is the driver's own full error value for a generic code, so comparing against it
// checks both that the driver raised the error and which one it was. At least one test compares
// only the generic part, which sits in bits 24 to 30 of the negated value.
const int32_t MT_EBUSY = mt25408_error(ZEBUSY);
const int32_t MT_EIO = mt25408_error(ZEIO);
const int32_t MT_ENFILE = mt25408_error(ZENFILE);
const int32_t MT_EINVAL = mt25408_error(ZEINVAL);
const int32_t MT_ETIMEDOUT = mt25408_error(ZETIMEDOUT);

// Base for the tests that need one model adapter on a fake PCI bus. Construction only builds the
// model; nothing is bound until a test calls probe(), so a test can first change the model's
// settings. The buses are declared before dev because the model is built from references to them
// and must be destroyed before they are.
class Mt25408 : public ::testing::Test {
 protected:
  // Declared first, so it is destroyed last, after the model, the buses and the other members are
  // gone.
  root_state_guard restore_;
  fake_pci_bus pci;
  fake_bus hw;
  std::unique_ptr<fake_mt25408> dev = std::make_unique<fake_mt25408>(pci, hw);
  pci_device pcidev{};
  bool bound = false;
  uint64_t heap_before = 0;
  uint64_t heap_kept_by_stack = 0;  // at most this much kept by layers above the driver

  // The baseline is read last, after the clock and the device table are reset, so the heap
  // comparison in TearDown() starts from the state this test really begins with.
  void SetUp() override {
    fake_time_reset();
    net_device_reset_for_test();
    hw.logging = false;
    heap_before = system_heap.used_bytes;
  }
  // The driver must be unbound before the heap is measured, since its memory is still in use until
  // then. The lower bound catches memory given back twice, the upper one a leak. A derived fixture
  // has to close its queues and devices before it calls this.
  void TearDown() override {
    if (bound) pci_remove(&pcidev);
    bound = false;
    net_device_reset_for_test();
    EXPECT_GE(system_heap.used_bytes, heap_before);
    EXPECT_LE(system_heap.used_bytes, heap_before + heap_kept_by_stack) << "heap not given back";
  }
  // bound becomes true only if the probe succeeded and the driver also left its data on the
  // device. That keeps TearDown() from removing a device whose probe failed, which several tests
  // provoke on purpose.
  int probe() {
    int rc = fake_pci_probe(*dev->fn, &pcidev);
    bound = rc == 0 && pci_get_drvdata(&pcidev);
    return rc;
  }
  // Usable only after a successful probe(); before that, or after a failed one, the driver data is
  // null.
  mt25408_hca* hca() { return static_cast<mt25408_hca*>(pci_get_drvdata(&pcidev)); }
  // Takes the adapter's port number, counted from 1, while the driver's ports and the model's
  // port, mac and caps arrays count from 0. port(2) is therefore hca()->ports[1] and matches
  // dev->port[1].
  mt25408_port& port(int n) { return hca()->ports[n - 1]; }
  size_t count(uint16_t op) const { return std::count(dev->commands.begin(), dev->commands.end(), op); }
};

TEST_F(Mt25408, IdTableBindsEveryAdapter) {
  const std::pair<uint16_t, const char*> ids[] = {
      {0x6340, "mt25408"}, {0x634a, "mt25418"}, {0x6368, "mt25448"}, {0x6372, "mt25458"},
      {0x6732, "mt26418"}, {0x673c, "mt26428"}, {0x6746, "mt26438"}, {0x6778, "mt26488"},
      {0x6750, "mt26448"}, {0x675a, "mt26458"}, {0x6764, "mt26468"}, {0x676e, "mt26478"},
      {0x1003, "mt4099"},  {0x1007, "mt4103"}};
  for (auto [id, name] : ids) {
    SCOPED_TRACE(name);
    // A fresh bus and model for each identifier, as the fixture's own model was built with the
    // default one. The device is removed at the end of the round, before the bus it sits on goes
    // out of scope.
    fake_pci_bus p2;
    fake_bus h2;
    h2.logging = false;
    fake_mt25408 d2(p2, h2, id);
    pci_device pd{};
    ASSERT_EQ(fake_pci_probe(*d2.fn, &pd), 0);
    ASSERT_NE(pci_get_drvdata(&pd), nullptr);
    EXPECT_STREQ(pd.id->name, name);
    pci_remove(&pd);
  }
}

TEST_F(Mt25408, MappingSplitsAnAreaIntoAlignedPowerOfTwoChunks) {
  // Static because capture must convert to a plain function pointer, which a lambda with captures
  // can't do. It outlives the test body, so it is cleared before use in case the test is repeated
  // in one process.
  static std::vector<std::vector<uint8_t>> entries;
  entries.clear();
  auto capture = [](mt25408_hca*, const uint8_t* e) {
    entries.emplace_back(e, e + MT25408_VPM_ENTRY_LEN);
    return 0;
  };
  // A zeroed adapter is enough: the walk hands it on to the callback, and neither callback here
  // looks at it.
  mt25408_hca h{};
  ASSERT_EQ(mt25408_map_vpm(&h, capture, 0, 0x10000, 0x3000), 0);
  const std::vector<std::vector<uint8_t>> want = {
      {0, 0, 0, 0, 0, 0, 0x00, 0x00, 0, 0, 0, 0, 0, 0x01, 0x00, 0x01},  // 8 KiB at 0x10000
      {0, 0, 0, 0, 0, 0, 0x20, 0x00, 0, 0, 0, 0, 0, 0x01, 0x20, 0x00},  // 4 KiB at 0x12000
  };
  EXPECT_EQ(entries, want);
  // An unaligned split: chunks grow down from and up from the split point,
  // each aligned to its own size, adapter addresses consecutive.
  entries.clear();
  // The area runs from 0x7000 to 0x12000 and no single aligned chunk covers it. One split that
  // fits is 4 KiB at 0x7000, 32 KiB at 0x8000 and 8 KiB at 0x10000, together 0xb000. The loop
  // checks the rules such a split must keep rather than one fixed list.
  ASSERT_EQ(mt25408_map_vpm(&h, capture, 0x100000, 0x7000, 0xb000), 0);
  uint64_t va = 0x100000, covered = 0;
  for (auto& e : entries) {
    // Bytes 12 to 15 hold the host address, most significant first, with the low five bits of the
    // last byte used for the chunk size as a power of two above 4 KiB. A last byte of 0x01 means 8
    // KiB, so those bits are masked off the address. The upper address half is left out because
    // these addresses fit in 32 bits.
    uint64_t host = uint64_t(e[12]) << 24 | e[13] << 16 | e[14] << 8 | (e[15] & 0xe0);
    uint64_t size = 4096ull << (e[15] & 0x1f);
    uint64_t got_va = uint64_t(e[4]) << 24 | e[5] << 16 | e[6] << 8 | e[7];
    EXPECT_EQ(host % size, 0u);
    EXPECT_EQ(got_va, va);
    EXPECT_GE(host, 0x7000u);
    EXPECT_LE(host + size, 0x12000u);
    va += size;
    covered += size;
  }
  EXPECT_EQ(covered, 0xb000u);
  // A failing map command stops the walk with its status.
  auto refuse = [](mt25408_hca*, const uint8_t*) { return -5; };
  EXPECT_EQ(mt25408_map_vpm(&h, refuse, 0, 0x10000, 0x3000), -5);
}

// The first two requests fill all 64 bits, and the 58-bit run starting at 6 has to cross from one
// 32-bit word into the next. Freeing entries 2 to 4 then leaves a hole of exactly three, so a run
// of four still finds no room while a run of three lands at 2.
TEST_F(Mt25408, BitAllocationTakesRunsAndRunsOut) {
  uint32_t bits[2] = {};
  EXPECT_EQ(mt25408_bitmask_alloc(bits, 64, 6), 0);
  EXPECT_EQ(mt25408_bitmask_alloc(bits, 64, 58), 6);
  EXPECT_EQ(mt25408_bitmask_alloc(bits, 64, 1), MT_ENFILE);  // the 65th entry
  mt25408_bitmask_free(bits, 2, 3);
  EXPECT_EQ(mt25408_bitmask_alloc(bits, 64, 4), MT_ENFILE);
  EXPECT_EQ(mt25408_bitmask_alloc(bits, 64, 3), 2);
}

TEST_F(Mt25408, ProbeSensesPortTypesAndLeavesTheAdapterStopped) {
  ASSERT_EQ(probe(), 0);
  // Probing has to start the adapter to question it, but must not leave it running: the empty maps
  // show that every page lent to the adapter was taken back.
  EXPECT_FALSE(dev->hca_up);
  EXPECT_FALSE(dev->fw_running);
  EXPECT_TRUE(dev->icm.empty() && dev->aux.empty() && dev->fa.empty());
  EXPECT_EQ(port(1).type, &mt25408_ib_port_type);
  EXPECT_EQ(port(2).type, &mt25408_eth_port_type);
  // The Infiniband port is registered, the Ethernet one is a net device
  // with the port's address and its options in VPD keyword V6.
  EXPECT_EQ(ib_next_device(nullptr), port(1).ibdev);
  // Port 2 has an ibdev too, as the check of its port count below shows, but it must not appear in
  // the list of registered Infiniband devices.
  EXPECT_EQ(ib_next_device(port(1).ibdev), nullptr);
  EXPECT_EQ(memcmp(port(1).ibdev->mac, dev->mac[0].data(), 6), 0);
  EXPECT_EQ(memcmp(port(2).netdev->hw_addr, dev->mac[1].data(), 6), 0);
  EXPECT_EQ(net_device_find(port(2).netdev->name), port(2).netdev);
  EXPECT_EQ(port(2).nvo.address, pci_vpd_field(0x91, pci_vpd_keyword('V', '6')));
  EXPECT_EQ(port(1).nvo.address, pci_vpd_field(0x91, pci_vpd_keyword('V', '5')));
  EXPECT_EQ(port(1).ibdev->port, 1u);
  EXPECT_EQ(port(2).ibdev->ports, 2u);
  // The port's identifier ends in the last byte of the node's plus the port number, here 1.
  // Finding it in ibdev shows that the probe asked the adapter instead of leaving the field empty.
  EXPECT_EQ(port(1).ibdev->gid.bytes[15], dev->node_guid[7] + 1);  // from the firmware's agent
}

TEST_F(Mt25408, PortTypesFromCapabilitiesAndSensing) {
  using C = fake_mt25408;
  // min_ms and max_ms bracket the simulated time the probe may take. senses is a lower bound,
  // except that 0 means exactly none: the row without sensing support still waits its 50 ms but
  // must not issue the command.
  struct row {
    const char* what;
    uint32_t caps;
    bool sensing;
    uint32_t sense;
    const mt25408_port_type* want;
    uint64_t min_ms, max_ms;  // time spent sensing
    int senses;               // sense-port commands
  } rows[] = {
      {"Ethernet only: no sensing", C::CAP_ETH, true, 1, &mt25408_eth_port_type, 0, 0, 0},
      {"Infiniband only", C::CAP_IB, true, 2, &mt25408_ib_port_type, 0, 0, 0},
      {"sensed Ethernet", C::CAP_IB | C::CAP_ETH, true, 2, &mt25408_eth_port_type, 50, 50, 1},
      {"no sensing support: Infiniband", C::CAP_IB | C::CAP_ETH, false, 2, &mt25408_ib_port_type, 50, 50, 0},
      {"no answer: Infiniband after half a second", C::CAP_IB | C::CAP_ETH, true, 0,
       &mt25408_ib_port_type, 450, 600, 9},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fake_pci_bus p2;
    fake_bus h2;
    h2.logging = false;
    fake_mt25408 d2(p2, h2);
    d2.ports = 3;  // driven with two
    // Port 1 offers Infiniband alone in each row, so it adds no sensing time and the measured
    // delay belongs to port 2.
    d2.caps[0] = C::CAP_IB;
    d2.caps[1] = r.caps;
    d2.sensing = r.sensing;
    d2.sense[1] = r.sense;
    pci_device pd{};
    // The clock is simulated, so the limits hold however slow the machine running the test is.
    // With no answer, nine attempts 50 ms apart give the 450 ms minimum.
    uint64_t t0 = fake_time_microseconds();
    ASSERT_EQ(fake_pci_probe(*d2.fn, &pd), 0);
    uint64_t ms = (fake_time_microseconds() - t0) / 1000;
    EXPECT_GE(ms, r.min_ms);
    EXPECT_LE(ms, r.max_ms + 20);  // resets and firmware starts besides
    auto* h = static_cast<mt25408_hca*>(pci_get_drvdata(&pd));
    EXPECT_EQ(h->lim.num_ports, 2u);
    EXPECT_EQ(h->ports[1].type, r.want);
    int senses = static_cast<int>(std::count(d2.commands.begin(), d2.commands.end(), MT25408_SENSE_PORT));
    if (r.senses == 0)
      EXPECT_EQ(senses, 0);
    else
      EXPECT_GE(senses, r.senses);
    pci_remove(&pd);
    net_device_reset_for_test();
  }
  // A sensed value the driver does not know fails the probe.
  dev->sense[1] = 3;
  EXPECT_EQ(probe(), MT_EINVAL);
  EXPECT_FALSE(dev->hca_up);
  EXPECT_EQ(ib_next_device(nullptr), nullptr);
}

TEST_F(Mt25408, OpenStartsTheAdapterAndTheLastCloseStopsIt) {
  dev->log_reserved_qps = 3;  // 8 reserved: special QPs from 8, ordinary from 16
  ASSERT_EQ(probe(), 0);
  // Sizes of the sets of host pages lent so far, taken after the probe's own start. If a later
  // start allocated new memory instead of reusing the old, these sets would grow.
  size_t fa_lent = dev->fa_hosts.size(), icm_lent = dev->icm_hosts.size();
  // Read after the probe so that only the resets of the following opens and closes count. Two
  // opens and two closes must add exactly one, at the point where the adapter really stops.
  int resets = dev->resets;
  ASSERT_EQ(mt25408_open(hca()), 0);
  EXPECT_TRUE(dev->hca_up);
  EXPECT_EQ(dev->special_base, 8u);
  EXPECT_EQ(hca()->qpn_base, 16u);
  EXPECT_TRUE(dev->eq.valid && dev->eq.mapped);  // every event type, given in the register
  EXPECT_EQ(dev->eq.eqn, 4u);                    // 4 x reserved UARs over 4 reserved EQs
  EXPECT_TRUE(dev->mpt_valid);
  EXPECT_EQ(dev->lkey, hca()->lkey);
  EXPECT_EQ(port(1).ibdev->rdma_key, hca()->lkey);
  // The key's index sits above its low eight bits. Indexes 0 to 15 are reserved, so the first one
  // the driver can take is 16.
  EXPECT_EQ(hca()->lkey >> 8, 16u);  // 2^4 reserved memory keys
  // A second open only raises the count. The first close must then leave the adapter running, and
  // the second one stops it.
  ASSERT_EQ(mt25408_open(hca()), 0);
  mt25408_close(hca());
  EXPECT_TRUE(dev->hca_up);
  mt25408_close(hca());
  EXPECT_FALSE(dev->hca_up);
  EXPECT_FALSE(dev->fw_running);
  EXPECT_TRUE(dev->icm.empty() && dev->aux.empty() && dev->fa.empty());
  EXPECT_EQ(dev->resets, resets + 1);
  // The next start lends the same host memory again.
  ASSERT_EQ(mt25408_open(hca()), 0);
  EXPECT_EQ(dev->fa_hosts.size(), fa_lent);
  EXPECT_EQ(dev->icm_hosts.size(), icm_lent);
  mt25408_close(hca());
}

TEST_F(Mt25408, AdapterAskingForMoreMemoryAtALaterStartGetsLargerAreas) {
  ASSERT_EQ(probe(), 0);
  // Raised after the probe has already sized its areas, so the open must notice that they are too
  // small and replace them. Otherwise the adapter would be given pages beyond the end of the
  // driver's allocation.
  dev->fw_pages = 11;
  dev->aux_pages = 7;
  ASSERT_EQ(mt25408_open(hca()), 0);
  // Every page the adapter was given lies inside what the driver holds.
  uint64_t fw = dma_address(&hca()->fw_map, hca()->fw_area);
  EXPECT_GE(hca()->fw_len, 11u * 4096);
  for (auto& [va, host] : dev->fa) {
    EXPECT_GE(host, fw);
    EXPECT_LT(host, fw + hca()->fw_len);
  }
  uint64_t icm = dma_address(&hca()->icm_dma, hca()->icm);
  EXPECT_EQ(hca()->aux_len, 7u * 4096);
  // Both maps are held against one range because the auxiliary and context memory share a single
  // allocation starting at icm, whose length is the sum of the two.
  for (auto* m : {&dev->aux, &dev->icm})
    for (auto& [va, host] : *m) {
      EXPECT_GE(host, icm);
      EXPECT_LT(host, icm + hca()->aux_len + hca()->icm_len);
    }
  mt25408_close(hca());
}

TEST_F(Mt25408, TranslationEntriesCoverEveryPageOfABuffer) {
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(mt25408_open(hca()), 0);
  dma_mapping map{};
  auto* buf = static_cast<uint8_t*>(dma_alloc(&pcidev.dma, &map, 7 * 4096, 4096));
  ASSERT_NE(buf, nullptr);
  mt25408_mtt mtt{};
  uint32_t before = hca()->mtt_inuse[0];
  // Five pages of data starting 100 bytes into a page end 100 bytes into a sixth: 100 + 20480
  // bytes is more than 5 x 4096. Counting only the length would leave the tail of the buffer
  // without a translation.
  ASSERT_EQ(mt25408_alloc_mtt(hca(), buf + 100, &map, 5 * 4096, &mtt), 0);
  EXPECT_EQ(mtt.pages, 6u);
  EXPECT_EQ(mtt.page_offset, 100u);
  for (uint32_t i = 0; i < 6; i++) {
    uint64_t page = dev->mtt.at(mtt.address + i * dev->mtt_size);
    // Each entry holds the address of a whole page with bit 0 set. The offset of 100 is kept in
    // page_offset and must not show up here.
    EXPECT_EQ(page, (dma_address(&map, buf) + i * 4096) | 1);
  }
  // Entries are eight bytes, and the driver's first one comes after 16 that it does not use. With
  // first equal to 1 the address would be (16 + 1) x 8 = 136.
  EXPECT_EQ(mtt.address, (16 + mtt.first) * 8u);
  mt25408_free_mtt(hca(), &mtt);
  EXPECT_EQ(hca()->mtt_inuse[0], before);
  // A failed write gives the entries back.
  dev->fail_after[MT25408_WRITE_MTT] = 2;
  EXPECT_EQ(mt25408_alloc_mtt(hca(), buf, &map, 4 * 4096, &mtt), MT_EIO);
  // The whole bitmap word is compared, so a single entry left marked after the failed request
  // would show.
  EXPECT_EQ(hca()->mtt_inuse[0], before);
  dev->fail_after.clear();
  dma_free(&map, buf, 7 * 4096);
  mt25408_close(hca());
}

TEST_F(Mt25408, CommandThatNeverCompletesIsBoundedAndNothingIsWrittenBehindIt) {
  ASSERT_EQ(probe(), 0);
  // Set only after the probe, which needs working commands. The open then has to give up by
  // itself, after at least ten simulated seconds and at most twelve.
  dev->stuck = true;
  uint64_t t0 = fake_time_microseconds();
  EXPECT_EQ(mt25408_open(hca()), MT_EBUSY);
  EXPECT_GE(fake_time_microseconds() - t0, 10000000u);
  EXPECT_LE(fake_time_microseconds() - t0, 12000000u);
  int writes = dev->hcr_writes;
  uint32_t control;
  // Waiting again on the hung command may only read. The unchanged write count proves that nothing
  // new was put in the command registers while the adapter could still own them.
  EXPECT_EQ(mt25408_command_wait(hca(), &control), MT_EBUSY);
  EXPECT_EQ(dev->hcr_writes, writes);
  EXPECT_EQ(hca()->open_count, 0u);
  // The fixture's TearDown() removes the device, so commands have to work again by then.
  dev->stuck = false;
}

TEST_F(Mt25408, ToggleThatNeverFollowsIsAFailure) {
  dev->stale_toggle = true;
  uint64_t t0 = fake_time_microseconds();
  EXPECT_EQ(probe(), MT_EBUSY);
  EXPECT_GE(fake_time_microseconds() - t0, 10000000u);
  // With no driver data left, bound stays false and TearDown() does not try to remove the device.
  EXPECT_EQ(pci_get_drvdata(&pcidev), nullptr);
}

TEST_F(Mt25408, ResetThatNeverEndsTimesOut) {
  dev->reset_hangs = true;
  uint64_t t0 = fake_time_microseconds();
  EXPECT_EQ(probe(), MT_ETIMEDOUT);
  uint64_t ms = (fake_time_microseconds() - t0) / 1000;
  EXPECT_GE(ms, 1000u);
  EXPECT_LE(ms, 1100u);
  // No command may be issued to an adapter that has not come out of reset, so the probe has to
  // stop before its first register write.
  EXPECT_EQ(dev->hcr_writes, 0);
}

TEST_F(Mt25408, ResetRestoresTheConfigurationSpace) {
  ASSERT_EQ(probe(), 0);
  // The model clears the command register and BARs on reset: commands only
  // run again because the saved header came back.
  EXPECT_GE(dev->resets, 2);
  // Offset 0x10 is the first base address register and offset 0x04 the command register, whose bit
  // 1 enables memory access. Without both, the adapter's registers could not be reached and the
  // open below would fail.
  EXPECT_EQ(dev->fn->get32(0x10), static_cast<uint32_t>(fake_mt25408::BAR0));
  EXPECT_TRUE(dev->fn->get16(0x04) & 0x2);
  ASSERT_EQ(mt25408_open(hca()), 0);
  mt25408_close(hca());
}

TEST_F(Mt25408, FailureStatusesFailTheProbeAndUndoIt) {
  // The probe makes a full trial start, which is why commands for keys, translations and event
  // queues are in the list. Failing them one at a time stops the start at a different depth each
  // time, and the same end state is expected whichever step failed. A bad status from port sensing
  // also fails the probe, unlike a sense without an answer.
  for (uint16_t op :
       {MT25408_QUERY_FW, MT25408_MAP_FA, MT25408_RUN_FW, MT25408_QUERY_DEV_CAP,
        MT25408_SET_ICM_SIZE, MT25408_MAP_ICM_AUX, MT25408_MAP_ICM, MT25408_INIT_HCA,
        MT25408_SW2HW_MPT, MT25408_WRITE_MTT, MT25408_SW2HW_EQ, MT25408_MAP_EQ,
        MT25408_CONF_SPECIAL_QP, MT25408_QUERY_PORT, MT25408_SENSE_PORT}) {
    SCOPED_TRACE(op);
    fake_pci_bus p2;
    fake_bus h2;
    h2.logging = false;
    fake_mt25408 d2(p2, h2);
    d2.fail[op] = fake_mt25408::ST_BAD_RESOURCE;
    pci_device pd{};
    EXPECT_EQ(fake_pci_probe(*d2.fn, &pd), MT_EIO);
    EXPECT_EQ(pci_get_drvdata(&pd), nullptr);
    EXPECT_FALSE(d2.hca_up);
    EXPECT_FALSE(d2.fw_running);
    EXPECT_TRUE(d2.icm.empty() && d2.aux.empty() && d2.fa.empty());
    EXPECT_FALSE(d2.eq.valid);
    EXPECT_FALSE(d2.mpt_valid);
    EXPECT_EQ(ib_next_device(nullptr), nullptr);
    // Exact equality works here because the fixture's own device is never probed in this test, so
    // nothing else holds driver memory while the loop runs.
    EXPECT_EQ(system_heap.used_bytes, heap_before);
  }
}

TEST_F(Mt25408, FailedStartsUnwindAndTheNextOpenWorks) {
  // The probe must succeed first, since it performs the same start. The failures are switched on
  // only afterwards, so they hit mt25408_open() alone.
  ASSERT_EQ(probe(), 0);
  for (uint16_t op : {MT25408_MAP_ICM, MT25408_INIT_HCA, MT25408_SW2HW_MPT, MT25408_SW2HW_EQ,
                      MT25408_MAP_EQ, MT25408_CONF_SPECIAL_QP}) {
    SCOPED_TRACE(op);
    dev->fail[op] = fake_mt25408::ST_BAD_RESOURCE;
    EXPECT_EQ(mt25408_open(hca()), MT_EIO);
    // A failed open must not be counted. If it were, the next one would take the adapter for
    // already running and skip the start, and a later close would not stop it.
    EXPECT_EQ(hca()->open_count, 0u);
    EXPECT_FALSE(dev->fw_running);
    EXPECT_TRUE(dev->icm.empty() && dev->aux.empty() && dev->fa.empty());
    EXPECT_FALSE(dev->eq.valid);
    EXPECT_FALSE(dev->mpt_valid);
    EXPECT_EQ(hca()->eq.buf, nullptr);
    // Bitmaps left partly used would go unnoticed at first and run out after enough failed opens,
    // so both words are checked each time.
    EXPECT_EQ(hca()->mtt_inuse[0] | hca()->mtt_inuse[1], 0u);
    dev->fail.clear();
  }
  ASSERT_EQ(mt25408_open(hca()), 0);
  EXPECT_TRUE(dev->hca_up);
  mt25408_close(hca());
}

TEST_F(Mt25408, EventQueueDoorbellOutsideTheWindowIsRefused) {
  dev->reserved_eqs = 0;
  dev->log_reserved_eqs = 10;  // 1024 reserved: the doorbell page would be 256
  // The event queue's doorbell page follows from its number, four queues to a page. A first free
  // queue of 1024 gives 1024 / 4 = 256, and the probe must refuse that instead of writing outside
  // the mapped window.
  EXPECT_EQ(probe(), MT_EINVAL);
  EXPECT_FALSE(dev->hca_up);
}

// --- Queues and Infiniband operations ---

struct completions {
  std::vector<std::pair<io_buffer*, int>> sends;
  struct recv {
    io_buffer* iobuf;
    int rc;
    ib_address_vector dest, source;
  };
  std::vector<recv> recvs;
};
// The callbacks find the running test's record through this pointer, so it must be set before
// anything can complete.
completions* seen;

// Neither callback frees its buffer. Ownership passes to the record, and drop_completed() or the
// test itself has to free it.
void on_send(ib_device*, ib_queue_pair*, io_buffer* iobuf, int rc) { seen->sends.emplace_back(iobuf, rc); }
void on_recv(ib_device*, ib_queue_pair*, ib_address_vector* dest, ib_address_vector* source,
             io_buffer* iobuf, int rc) {
  seen->recvs.push_back({iobuf, rc, dest ? *dest : ib_address_vector{}, source ? *source : ib_address_vector{}});
}
const ib_completion_queue_operations cq_ops = {on_send, on_recv};
io_buffer* alloc_iob(size_t len) { return io_buffer_alloc(len); }
const ib_queue_pair_operations qp_ops = {alloc_iob};

// Port 1 (Infiniband) open, with a completion queue and a UD queue pair.
class Mt25408Queues : public Mt25408 {
 protected:
  completions got;
  ib_completion_queue* cq = nullptr;
  ib_queue_pair* qp = nullptr;
  ib_device* ib() { return port(1).ibdev; }

  // The order matters. The queue pair needs its completion queue, the Q_Key must be set before the
  // modify that passes it to the adapter, and receive buffers are posted once the queue pair is
  // ready. One completion queue serves both directions, with room for 16 sends and 8 receives.
  void SetUp() override {
    Mt25408::SetUp();
    seen = &got;
    ASSERT_EQ(probe(), 0);
    ASSERT_EQ(ib_open(ib()), 0);
    ASSERT_EQ(ib_create_cq(ib(), 16, &cq_ops, &cq), 0);
    ASSERT_EQ(ib_create_qp(ib(), IB_QPT_UD, 16, cq, 8, cq, &qp_ops, "test", &qp), 0);
    qp->qkey = 0x11111111;
    ASSERT_EQ(ib_modify_qp(ib(), qp), 0);
    ib_refill_receive_ring(ib(), qp);
  }
  // Frees everything the record owns and then empties it, so it can be called repeatedly. A test
  // that frees received buffers itself must clear recvs too, or they would be freed twice here.
  void drop_completed() {
    for (auto& r : got.recvs) io_buffer_free(r.iobuf);
    for (auto& [b, rc] : got.sends) io_buffer_free(b);
    got = {};
  }
  // Completed buffers go first, then the queue pair before the completion queue it uses.
  // Destroying them may report buffers that were still posted, and the second pair of loops frees
  // those. The device is closed before the base class removes the driver.
  void TearDown() override {
    drop_completed();
    if (qp) ib_destroy_qp(ib(), qp);
    if (cq) ib_destroy_cq(ib(), cq);
    for (auto& r : got.recvs) io_buffer_free(r.iobuf);
    for (auto& [b, rc] : got.sends) io_buffer_free(b);
    ib_close(ib());
    Mt25408::TearDown();
  }
  fake_mt25408::qp_state& hw_qp() { return dev->qps.at(static_cast<uint32_t>(qp->qpn)); }
  uint32_t qpn() const { return static_cast<uint32_t>(qp->qpn); }
  // Sends from a fixed remote, LID 0x33 and queue pair 0x456, without a global route. The result
  // is false when no receive entry is posted, and the tests use that to count entries.
  bool deliver(const std::vector<uint8_t>& payload, const fake_mt25408::rx_opts& o = {}) {
    return dev->deliver_ib(qpn(), payload, 0x33, 0x456, false, {}, o);
  }
};

TEST_F(Mt25408Queues, QueuePairContextsAndNumbers) {
  auto& q = hw_qp();
  EXPECT_EQ(q.state, 3u);
  EXPECT_EQ(q.qkey, 0x11111111u);
  EXPECT_EQ(q.service, 3u);
  EXPECT_EQ(q.log_sq, 6u);  // 16 asked for: 64 hardware entries
  EXPECT_EQ(q.log_rq, 3u);
  // Only the low 12 bits give the position in the adapter's table. The bits above are masked off
  // because this test makes no claim about them; the reuse check further down does the same.
  EXPECT_EQ(qp->qpn & 0xfff, 16u);  // the first ordinary queue pair
  // Port 1's management queue pair is the first of the special block at 8, and its general
  // services one sits two further on, at 10. The fabric fixture relies on the same distance.
  EXPECT_EQ(ib()->smi->qp->qpn, 8u);
  EXPECT_EQ(ib()->gsi->qp->qpn, 10u);
  EXPECT_EQ(dev->qps.at(8).service, 7u);
  // A later modify only refreshes the Q_Key.
  size_t before = dev->commands.size();
  qp->qkey = 0x22222222;
  ASSERT_EQ(ib_modify_qp(ib(), qp), 0);
  // Exactly one command: repeating the full sequence of state changes would reset a queue pair
  // already in use.
  ASSERT_EQ(dev->commands.size(), before + 1);
  EXPECT_EQ(dev->commands.back(), MT25408_RTS2RTS_QP);
  EXPECT_EQ(q.qkey, 0x22222222u);
  // Eight ordinary queue pairs at most; type 5 is not known.
  std::vector<ib_queue_pair*> more;
  // The fixture's own queue pair already takes one of the eight places, so seven more fill the
  // table and the next request fails.
  for (int i = 0; i < 7; i++) {
    ib_queue_pair* x;
    ASSERT_EQ(ib_create_qp(ib(), IB_QPT_UD, 2, cq, 2, cq, &qp_ops, "q", &x), 0);
    more.push_back(x);
  }
  ib_queue_pair* x;
  EXPECT_EQ(ib_create_qp(ib(), IB_QPT_UD, 2, cq, 2, cq, &qp_ops, "q", &x), MT_ENFILE);
  EXPECT_EQ(ib_create_qp(ib(), 5, 2, cq, 2, cq, &qp_ops, "q", &x), mt25408_error(ZENOTSUP));
  uint64_t first = more[0]->qpn;
  ib_destroy_qp(ib(), more[0]);
  ASSERT_EQ(ib_create_qp(ib(), IB_QPT_UD, 2, cq, 2, cq, &qp_ops, "q", &more[0]), 0);
  EXPECT_EQ(more[0]->qpn & 0xfff, first & 0xfff);
  for (ib_queue_pair* y : more) ib_destroy_qp(ib(), y);
  EXPECT_EQ(dev->qps.size(), 3u);  // port 1's two special ones and ours
}

TEST_F(Mt25408Queues, UdSendsWalkTheQueueAndComplete) {
  ib_address_vector av{};
  av.qpn = 0x123;
  av.qkey = 0x22222222;
  av.lid = 0x42;
  av.sl = 3;
  std::vector<io_buffer*> frames;
  // Seventy sends pass the 64 hardware entries, so the last ones reuse the first slots. The poll
  // in each round is needed because only 16 buffers may be outstanding. Length and fill byte both
  // depend on i, so a swapped or stale entry would show in the comparison.
  for (int i = 0; i < 70; i++) {  // past the hardware queue's wrap
    io_buffer* b = io_buffer_alloc(64);
    memset(io_buffer_put(b, 10 + i % 7), i, 10 + i % 7);
    ASSERT_EQ(ib_post_send(ib(), qp, &av, b), 0) << i;
    frames.push_back(b);
    ib_poll_cq(ib(), cq);
  }
  std::vector<fake_mt25408::packet> ud;
  // The special queue pairs share the same log of sent packets, so only those from the queue pair
  // under test are kept.
  for (auto& p : dev->sent_ib)
    if (p.qpn == qpn()) ud.push_back(p);
  ASSERT_EQ(ud.size(), 70u);
  for (int i = 0; i < 70; i++) {
    EXPECT_EQ(ud[i].dest_qpn, 0x123u);
    EXPECT_EQ(ud[i].qkey, 0x22222222u);
    EXPECT_EQ(ud[i].dlid, 0x42u);
    EXPECT_EQ(ud[i].sl, 3u);
    EXPECT_EQ(ud[i].data, std::vector<uint8_t>(10 + i % 7, static_cast<uint8_t>(i)));
  }
  ASSERT_EQ(got.sends.size(), 70u);
  for (int i = 0; i < 70; i++) {
    EXPECT_EQ(got.sends[i].first, frames[i]);
    EXPECT_EQ(got.sends[i].second, 0);
  }
  // Sixteen outstanding sends fill the ring of buffers before the hardware queue.
  std::vector<io_buffer*> held;
  int rc = 0;
  for (int i = 0; i < 17 && rc == 0; i++) {
    io_buffer* b = io_buffer_alloc(16);
    io_buffer_put(b, 16);
    rc = ib_post_send(ib(), qp, &av, b);
    // A refused send leaves the buffer with the caller, who must free it. An accepted one comes
    // back through on_send().
    if (rc) io_buffer_free(b);
    else held.push_back(b);
  }
  EXPECT_EQ(held.size(), 16u);
  EXPECT_LT(rc, 0);
  // Completes the sixteen held sends, so that their buffers reach the record and TearDown() frees
  // them.
  ib_poll_cq(ib(), cq);
}

TEST_F(Mt25408Queues, UdReceiveStripsTheRouteHeaderAndReportsTheSender) {
  std::vector<uint8_t> payload(256, 0xab);
  std::array<uint8_t, 16> sgid{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(dev->deliver_ib(qpn(), payload, 0x33, 0x456, true, sgid, {}));
  ib_poll_cq(ib(), cq);
  ASSERT_EQ(got.recvs.size(), 1u);
  auto& r = got.recvs[0];
  EXPECT_EQ(r.rc, 0);
  ASSERT_EQ(io_buffer_length(r.iobuf), 256u);  // byte count 296 less the 40-byte header
  EXPECT_EQ(r.iobuf->data[255], 0xab);
  EXPECT_EQ(r.source.lid, 0x33u);
  EXPECT_EQ(r.source.qpn, 0x456u);
  EXPECT_TRUE(r.source.gid_present);
  EXPECT_EQ(memcmp(r.source.gid.bytes, sgid.data(), 16), 0);
  EXPECT_EQ(r.dest.qpn, qp->qpn);
  io_buffer_free(r.iobuf);
  got.recvs.clear();
  // Every posted entry is the adapter's, and no more: eight datagrams
  // arrive without a poll, the ninth finds nothing posted.
  ib_refill_receive_ring(ib(), qp);
  for (int i = 0; i < 8; i++) EXPECT_TRUE(deliver({static_cast<uint8_t>(i)})) << i;
  EXPECT_FALSE(deliver({9}));
  ib_poll_cq(ib(), cq);
  ASSERT_EQ(got.recvs.size(), 8u);
  for (int i = 0; i < 8; i++) EXPECT_EQ(got.recvs[i].iobuf->data[0], i);
}

// A reliable-connection queue pair: its context names the other end at
// ready-to-receive, sends carry one data segment and go there, receives
// land at the buffer's start (no route header area) from that end, and a
// byte count beyond the buffer is refused.
TEST_F(Mt25408Queues, ReliableConnectionSendsGoToTheConnectedEnd) {
  ib_queue_pair* rc = nullptr;
  ASSERT_EQ(ib_create_qp(ib(), IB_QPT_RC, 4, cq, 2, cq, &qp_ops, "rc", &rc), 0);
  uint32_t rqpn = static_cast<uint32_t>(rc->qpn);
  EXPECT_EQ(dev->qps.at(rqpn).service, 0u);
  // The remote end and the starting packet number must be in place before ib_modify_qp(), as that
  // call writes them into the adapter's context. After it the connection is fixed.
  rc->av.qpn = 0x913;
  rc->av.lid = 0x60;
  rc->send.psn = 0x123456;
  ASSERT_EQ(ib_modify_qp(ib(), rc), 0);
  const auto& hw = dev->qps.at(rqpn);
  EXPECT_EQ(hw.state, 3u);
  EXPECT_EQ(hw.remote_qpn, 0x913u);
  EXPECT_EQ(hw.remote_lid, 0x60u);
  EXPECT_EQ(hw.send_psn, 0x123456u);
  ib_refill_receive_ring(ib(), rc);

  io_buffer* b = io_buffer_alloc(64);
  memset(io_buffer_put(b, 36), 0xc1, 36);
  // No address vector is given: the destination must come from the context, which the packet's
  // queue pair number and LID below confirm.
  ASSERT_EQ(ib_post_send(ib(), rc, nullptr, b), 0);
  ASSERT_FALSE(dev->sent_ib.empty());
  const auto& out = dev->sent_ib.back();
  EXPECT_EQ(out.qpn, rqpn);
  EXPECT_EQ(out.dest_qpn, 0x913u);
  EXPECT_EQ(out.dlid, 0x60u);
  EXPECT_EQ(out.data, std::vector<uint8_t>(36, 0xc1));

  ASSERT_TRUE(dev->deliver_ib(rqpn, std::vector<uint8_t>(52, 0x5a), 0x60, 0x913, false, {}, {}));
  fake_mt25408::rx_opts too_long;
  too_long.byte_count = 100000;
  // Three bytes really arrive, but the completion claims 100000. The driver must go by its buffer
  // size, report the error and hand the buffer back empty. This takes the second and last of the
  // two posted entries.
  ASSERT_TRUE(dev->deliver_ib(rqpn, {1, 2, 3}, 0x60, 0x913, false, {}, too_long));
  ib_poll_cq(ib(), cq);
  ASSERT_EQ(got.sends.size(), 1u);
  EXPECT_EQ(got.sends[0].second, 0);
  ASSERT_EQ(got.recvs.size(), 2u);
  EXPECT_EQ(got.recvs[0].rc, 0);
  ASSERT_EQ(io_buffer_length(got.recvs[0].iobuf), 52u);
  EXPECT_EQ(got.recvs[0].iobuf->data[0], 0x5a);
  EXPECT_EQ(got.recvs[0].source.qpn, 0x913u);
  EXPECT_EQ(got.recvs[0].source.lid, 0x60u);
  EXPECT_EQ(got.recvs[1].rc, MT_EINVAL);
  EXPECT_EQ(io_buffer_length(got.recvs[1].iobuf), 0u);
  drop_completed();
  ib_destroy_qp(ib(), rc);
  EXPECT_FALSE(dev->qps.count(rqpn));
}

TEST_F(Mt25408Queues, BadReceiveCompletionsGetTheirAnswer) {
  struct bad {
    const char* what;
    fake_mt25408::rx_opts o;
  } cases[] = {
      {"byte count beyond the buffer", {100000, -1, -1, 0}},
      {"byte count shorter than the route header", {20, -1, -1, 0}},
      {"an entry counter past the queue: taken modulo its size", {-1, 0x100, -1, 0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    got.recvs.clear();
    fake_mt25408::rx_opts o = c.o;
    // Makes the counter relative to where the queue stands now. The added 0x100 is a multiple of
    // the eight entries, so it names the same slot: at 2 the counter becomes 258, and 258 modulo 8
    // is 2. That is why this case succeeds and the two bad lengths don't.
    if (o.counter >= 0) o.counter += hw_qp().recv_counter;
    ASSERT_TRUE(deliver({1, 2, 3}, o));
    ib_poll_cq(ib(), cq);
    ib_refill_receive_ring(ib(), qp);
    ASSERT_EQ(got.recvs.size(), 1u);
    if (c.o.counter < 0) {
      EXPECT_LT(got.recvs[0].rc, 0);
      EXPECT_EQ(io_buffer_length(got.recvs[0].iobuf), 0u);
    } else {
      EXPECT_EQ(got.recvs[0].rc, 0);
      EXPECT_EQ(io_buffer_length(got.recvs[0].iobuf), 3u);
    }
    io_buffer_free(got.recvs[0].iobuf);
  }
  // The ring still carries good datagrams.
  got.recvs.clear();
  // Twenty datagrams go round the eight entries more than twice, so a slot lost by one of the
  // cases above would come up empty here.
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(deliver(std::vector<uint8_t>(100, static_cast<uint8_t>(i)))) << i;
    ib_poll_cq(ib(), cq);
    ib_refill_receive_ring(ib(), qp);
  }
  ASSERT_EQ(got.recvs.size(), 20u);
  for (auto& r : got.recvs) {
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(io_buffer_length(r.iobuf), 100u);
    io_buffer_free(r.iobuf);
  }
  got.recvs.clear();
  // A completion naming a queue pair this queue does not serve is consumed
  // and reported nowhere.
  fake_mt25408::rx_opts stranger;
  stranger.qpn = 0x777;
  ASSERT_TRUE(deliver({1, 2, 3}, stranger));
  // Read after the delivery, so it already includes the unknown completion. The driver's index
  // must catch up with it even though no callback ran. Otherwise the queue would stall on that
  // entry.
  uint32_t consumer = dev->cqs.at(static_cast<uint32_t>(cq->cqn)).prod;
  ib_poll_cq(ib(), cq);
  EXPECT_TRUE(got.recvs.empty());
  EXPECT_EQ(cq->next_idx & 0xffffff, consumer);
}

TEST_F(Mt25408Queues, OneMemberPerMulticastEntry) {
  ib_queue_pair* other;
  ASSERT_EQ(ib_create_qp(ib(), IB_QPT_UD, 2, cq, 2, cq, &qp_ops, "q", &other), 0);
  ib_gid a{{0xff, 0x12, 0x40, 0x1b, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}};
  ib_gid b = a;
  std::swap(b.bytes[1], b.bytes[2]);  // the same byte sum: the same hash entry
  ASSERT_EQ(dev->hash_of(a.bytes), dev->hash_of(b.bytes));
  ASSERT_EQ(ib_multicast_attach(ib(), qp, &a), 0);
  std::array<uint8_t, 16> ga;
  memcpy(ga.data(), a.bytes, 16);
  EXPECT_EQ(dev->multicast_qpn(ga), qpn());
  // The second group falls on an entry that is taken. It must be refused, because writing it would
  // replace the first group's member. After the detach the same request succeeds.
  EXPECT_EQ(ib_multicast_attach(ib(), other, &b), MT_EBUSY);
  ib_multicast_detach(ib(), qp, &a);
  EXPECT_EQ(dev->multicast_qpn(ga), 0u);
  EXPECT_EQ(ib_multicast_attach(ib(), other, &b), 0);
  ib_multicast_detach(ib(), other, &b);
  ib_destroy_qp(ib(), other);
}

TEST_F(Mt25408Queues, PortEventsRefreshThePortAndUnknownPortsAreIgnored) {
  // Consumes the events raised while the port was opened, so that the counts below start from an
  // empty queue.
  ib_poll_event_queue(ib());
  ASSERT_EQ(dev->eq.consumer, dev->eq.prod);
  uint32_t start = dev->eq.consumer;
  // The state changes before the event is raised, because the driver learns it by asking the
  // adapter when the event arrives.
  dev->port[0].state = 4;
  ASSERT_TRUE(dev->port_event(1, true));
  uint8_t e[32] = {};
  e[1] = 0x09;
  e[3] = 4;
  e[12] = 3 << 4;  // port 3 of a two-port adapter
  ASSERT_TRUE(dev->raise_event(e));
  uint8_t mgmt[32] = {};
  mgmt[1] = 0x1d;
  mgmt[7] = 9;  // port management change for port 9
  ASSERT_TRUE(dev->raise_event(mgmt));
  ib_poll_event_queue(ib());
  EXPECT_EQ(ib()->port_state, IB_PORT_STATE_ACTIVE);
  // All three events are consumed, though only the first one names a port the adapter has. Using
  // the others' port numbers as an index would reach past the end of the port table.
  EXPECT_EQ(dev->eq.consumer, start + 3);
  // The queue wraps: more events than entries, each given back.
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(dev->raise_event(e)) << i;
    ib_poll_event_queue(ib());
  }
  EXPECT_EQ(dev->eq.consumer, start + 23);
  EXPECT_EQ(dev->eq_overruns, 0);
}

TEST_F(Mt25408Queues, DestroyingQueuesTheAdapterStillHoldsLeavesThemInPlace) {
  dev->fail[MT25408_2RST_QP] = fake_mt25408::ST_BUSY;
  ib_queue_pair* q;
  ASSERT_EQ(ib_create_qp(ib(), IB_QPT_UD, 2, cq, 2, cq, &qp_ops, "q", &q), 0);
  void* priv = q->drv_priv;
  // Calls the driver's operation directly instead of ib_destroy_qp(), so that q itself stays
  // available: its driver data can be examined, and it can be destroyed in full once the adapter
  // cooperates.
  mt25408_of(ib())->ports[0].ibdev->op->destroy_qp(ib(), q);
  EXPECT_EQ(q->drv_priv, priv);  // memory kept for the adapter
  dev->fail.clear();
  ib_destroy_qp(ib(), q);
}

// --- The Infiniband port on the software fabric ---

// The adapter's port 1 takes the place of a software adapter: the subnet
// manager's packets reach the firmware's agent through the switch port,
// other datagrams go through the model's receive queues, and what the
// model's send queues put out goes onto the fabric.
class Mt25408Fabric : public Mt25408 {
 protected:
  ib_fabric fabric;
  ib_subnet_manager sm{fabric};
  soft_hca wire;
  // Index of the first sent packet not yet put on the fabric. The model's log only grows here, so
  // each packet is forwarded once.
  size_t forwarded = 0;
  ib_device* ib() { return port(1).ibdev; }

  // Call only after a successful probe, since ib() looks up the bound adapter. From here on
  // shuttle() can move packets between the model and the fabric.
  void join() {
    ib_mad_reset_for_test();
    fabric.peers.push_back(&sm);
    wire.ibdev = ib();
    wire.fabric = &fabric;
    wire.switch_port = 1;
    fabric.hcas.push_back(&wire);
  }
  static uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | p[1] << 8 | p[2]; }
  // The port as a member of the fabric's groups: a group packet from
  // another node goes to the queue pair the adapter's entry names.
  struct group_port : ib_peer {
    Mt25408Fabric* t;
    explicit group_port(Mt25408Fabric* f) : t(f) {}
    void receive(ib_fabric&, const ib_wire_packet& pkt) override {
      // Skips packets without a global route, which carry no group address, and the port's own
      // packets coming back from the fabric. An entry number of 0 means the adapter has no member
      // for the group, and the packet is dropped.
      if (!pkt.grh || pkt.slid == t->dev->port[0].lid) return;
      if (uint32_t qpn = t->dev->multicast_qpn(pkt.dgid)) t->wire.deliver(qpn, pkt);
    }
  } groups{this};
  // One exchange in both directions: the link state and the subnet manager first, then waiting
  // packets into the adapter, then the adapter's new packets out. Nothing moves between model and
  // fabric unless this is called repeatedly.
  void shuttle() {
    wire.link_up = dev->port[0].open && dev->link_up[0];
    sm.sweep();
    sm.add_to_groups(&groups);
    wire.drain([&](uint64_t qpn, const ib_wire_packet& pkt) {
      // Queue pair 0 is answered by the firmware's agent and never reaches a receive queue. The
      // reply is the request with a new payload and both LIDs swapped, so it goes back to whoever
      // asked.
      if (qpn == 0) {
        ib_wire_packet reply = pkt;
        reply.payload = dev->smp_from_wire(1, pkt.payload);
        std::swap(reply.slid, reply.dlid);
        fabric.send(reply, &wire);
        return true;
      }
      // On the wire general services are always queue pair 1, but the adapter keeps port 1's at
      // the special base plus 2, for example 8 + 2 = 10. Other numbers are the same on both sides.
      uint32_t local = qpn == 1 ? dev->special_base + 2 : static_cast<uint32_t>(qpn);
      // Waits until a receive entry is posted.
      return dev->deliver_ib(local, pkt.payload, pkt.slid, pkt.src_qpn, pkt.grh, pkt.sgid, {});
    });
    for (; forwarded < dev->sent_ib.size(); forwarded++) {
      const auto& s = dev->sent_ib[forwarded];
      ib_wire_packet pkt;
      pkt.slid = dev->port[0].lid;
      pkt.payload = s.data;
      pkt.sgid = ib_model_port_gid(dev->node_guid, 1);
      // Some sends carry ready-made wire headers and others only the address fields of their queue
      // entry. Packets of the first kind have to be parsed to find out where they go.
      if (!s.headers.empty()) {
        // Local route, optional global route, base and datagram headers.
        const uint8_t* h = s.headers.data();
        pkt.dlid = static_cast<uint16_t>(h[2] << 8 | h[3]);
        size_t off = 8;
        // The low two bits of the second byte say which header comes next; 3 means a 40-byte
        // global route follows the 8-byte local one. Its destination address is the last 16 of
        // those bytes, hence offset 24.
        if ((h[1] & 3) == 3) {
          pkt.grh = true;
          memcpy(pkt.dgid.data(), h + 8 + 24, 16);
          off += 40;
        }
        // off is where the 12-byte base header begins. The destination queue pair is in its bytes
        // 5 to 7, and the datagram header after it holds the Q_Key and then the source. Without a
        // global route off is 8, so they are read from 13, 20 and 25.
        pkt.dest_qpn = be24(h + off + 5);
        pkt.qkey = uint32_t(h[off + 12]) << 24 | be24(h + off + 13);
        pkt.src_qpn = be24(h + off + 17);
      } else {
        pkt.dlid = static_cast<uint16_t>(s.dlid);
        pkt.dest_qpn = s.dest_qpn;
        pkt.qkey = s.qkey;
        pkt.src_qpn = s.qpn;
        pkt.grh = s.grh;
        pkt.dgid = s.dgid;
      }
      fabric.send(pkt, &wire);
    }
  }
  // Packets move before the stack runs, so ib_step() sees what arrived in this round. Time
  // advances last, by one tick, which makes the loop limits in the tests limits on simulated time.
  void tick() {
    shuttle();
    ib_step();
    retry_timers_check();
    fake_time_advance_ticks(1);
  }
  // Port 1's IP over Infiniband device.
  net_device* ipoib_netdev() {
    for (uint32_t i = 0; i < 8; i++) {
      net_device* n = net_device_find_by_index(i);
      if (n && n->dev == &pcidev.dev && strcmp(n->ll_protocol->name, "IPoIB") == 0) return n;
    }
    return nullptr;
  }
};

TEST_F(Mt25408Fabric, SubnetManagerBringsThePortActiveAndTheBroadcastGroupIsJoined) {
  ASSERT_EQ(probe(), 0);
  join();
  net_device* netdev = ipoib_netdev();
  ASSERT_NE(netdev, nullptr);
  ASSERT_EQ(net_device_open(netdev), 0);
  for (int i = 0; i < 50 && ib()->port_state != IB_PORT_STATE_ACTIVE; i++) tick();
  ASSERT_EQ(ib()->port_state, IB_PORT_STATE_ACTIVE);
  EXPECT_EQ(dev->port[0].state, IB_PORT_STATE_ACTIVE);
  EXPECT_NE(ib()->lid, 0);
  EXPECT_EQ(ib()->lid, dev->port[0].lid);
  EXPECT_EQ(ib()->sm_lid, sm.lid);
  // link_rc turns 0 only some rounds after the port is active, as the broadcast group has to be
  // joined through the subnet manager first. The query count below shows that it was really asked.
  for (int i = 0; i < 200 && netdev->link_rc != 0; i++) tick();
  EXPECT_GT(sm.sa_queries, 0);
  EXPECT_EQ(netdev->link_rc, 0);
  bool attached = false;
  // Any table entry with a non-zero byte 7 is taken as having a member, so the test does not need
  // to know which entry the group hashes to.
  for (auto& [i, e] : dev->mcg) attached |= e[7] != 0;
  EXPECT_TRUE(attached);
  net_device_close(netdev);
  EXPECT_FALSE(dev->hca_up);
  retry_reset_for_test();
}

// IP over Infiniband through the adapter to a node serving DHCP and TFTP.
class Mt25408Ipoib : public Mt25408Fabric {
 protected:
  ipoib_node peer{fabric, sm};
  net_device* netdev = nullptr;
  // The device is opened only after join(), so the subnet manager can answer it. The peer enters
  // the broadcast group last, once the adapter's own join has brought link_rc to 0.
  void SetUp() override {
    Mt25408Fabric::SetUp();
    retry_reset_for_test();
    ASSERT_EQ(probe(), 0);
    join();
    fabric.peers.push_back(&peer);
    netdev = ipoib_netdev();
    ASSERT_NE(netdev, nullptr);
    ASSERT_EQ(net_device_open(netdev), 0);
    for (int i = 0; i < 300 && netdev->link_rc != 0; i++) tick();
    ASSERT_EQ(netdev->link_rc, 0) << error_message_text(netdev->link_rc);
    ASSERT_TRUE(peer.join_broadcast());
  }
  // Runs from the top down: images and transfers first, then the network device they use, then the
  // caches and processes, and only then the base class, which removes the driver and measures the
  // heap.
  void TearDown() override {
    image_reset_for_test();
    tftp_reset_for_test();
    if (netdev && net_device_is_open(netdev)) net_device_close(netdev);
    ib_path_cache_reset_for_test();
    ipv4_reset_for_test();
    process_reset_for_test();
    retry_reset_for_test();
    Mt25408Fabric::TearDown();
  }
  // Keeps the fabric and the clock moving while a test sits in a blocking call such as
  // net_interface_configure(). It does not call ib_step() or the timer check as tick() does, but
  // starts the permanent processes instead. The object must stay alive for the whole call.
  struct background {
    ticker step;
    explicit background(Mt25408Ipoib* t)
        : step([t] {
            t->shuttle();
            fake_time_advance_ticks(1);
          }) {
      process_start_permanent();
    }
  };
};

TEST_F(Mt25408Ipoib, DhcpLeaseThroughTheAdapter) {
  background bg(this);
  const net_device_configurator* dhcp = net_device_configurator_find("dhcp");
  ASSERT_NE(dhcp, nullptr);
  int rc = net_interface_configure(netdev, dhcp, 8 * TICKS_PER_SEC);
  ASSERT_EQ(rc, 0) << error_message_text(rc);
  settings_block* block = settings_find_child(&netdev->settings.block, "dhcp");
  ASSERT_NE(block, nullptr);
  uint32_t ip = 0;
  setting_fetch_ipv4(block, &ip_setting, &ip);
  EXPECT_EQ(ip, ip4(10, 0, 0, 50));
  EXPECT_GE(peer.dhcp_messages, 2);
  // The lease's settings block is still allocated at this point and would count as leaked memory
  // in TearDown().
  settings_unregister(block);
  heap_kept_by_stack = 160;  // the stack's record after a process's first lease
}

TEST_F(Mt25408Ipoib, AFileDownloadsByTftpThroughTheAdapter) {
  std::string content;
  // The 26-letter pattern does not fit evenly into a power-of-two block: with 512-byte blocks each
  // starts 18 letters further on than the one before. Two neighbouring blocks swapped or repeated
  // would therefore fail the comparison.
  for (int i = 0; i < 5000; i++) content.push_back(static_cast<char>('a' + i % 26));
  peer.files["hello.txt"] = content;
  uint32_t ip = ip4(10, 0, 0, 50), mask = ip4(255, 255, 255, 0);
  ASSERT_EQ(setting_store(&netdev->settings.block, &ip_setting, &ip, 4), 0);
  ASSERT_EQ(setting_store(&netdev->settings.block, &netmask_setting, &mask, 4), 0);
  background bg(this);
  image* img = nullptr;
  int rc = image_download_string("tftp://10.0.0.1/hello.txt", 10 * TICKS_PER_SEC, &img);
  ASSERT_EQ(rc, 0) << error_message_text(rc);
  ASSERT_NE(img, nullptr);
  ASSERT_EQ(img->len, content.size());
  EXPECT_EQ(0, std::memcmp(img->data, content.data(), content.size()));
  // Counts every packet the adapter has sent since the probe, including those that brought up the
  // port, so it only shows that traffic went through the model's send queues.
  EXPECT_GT(dev->sent_ib.size(), 10u);
}

// An SRP disk through the adapter: the login rides on the connection
// request and reply through the general services queue pair, the IUs on a
// reliable-connection queue pair whose sends the model routes to the other
// end its ready-to-receive context names.
class Mt25408Srp : public Mt25408Fabric {
 protected:
  srp_cm_peer peer;
  fake_block_user user;

  void SetUp() override {
    Mt25408Fabric::SetUp();
    process_reset_for_test();
    srp_reset_for_test();
    ASSERT_EQ(probe(), 0);
    join();
    srp_proof_peer(peer, fabric);
  }
  // The disk is shut down first, and ten more rounds let the closing messages travel while the
  // fabric still runs. The device is then closed until its open count is 0, because the test and
  // the connection may each hold it open.
  void TearDown() override {
    interface_shutdown(&user.block, 0);
    pump(10);
    ib_path_cache_reset_for_test();
    process_reset_for_test();
    while (ib()->open_count) ib_close(ib());
    retry_reset_for_test();
    Mt25408Fabric::TearDown();
  }
  ib_queue_pair* rc_qp() {
    list_for_each_entry(q, &ib()->qps, ib_queue_pair, list)
      if (q->type == IB_QPT_RC) return q;
    return nullptr;
  }
  // In each round packets move, the processes run on what arrived, and the target answers last. An
  // answer is carried into the adapter by the next round's shuttle(), so one exchange needs
  // several rounds.
  void pump(int rounds = 20) {
    for (int i = 0; i < rounds; i++) {
      tick();
      scheduler_step();
      peer.target.respond();
    }
  }
};

TEST_F(Mt25408Srp, AnSrpDiskAttachesAndReadsTheRightSectors) {
  ASSERT_EQ(ib_open(ib()), 0);
  // The login needs an active port. If fifty rounds are not enough, the loop ends anyway and the
  // attach check below fails instead of the test hanging.
  for (int i = 0; i < 50 && ib()->port_state != IB_PORT_STATE_ACTIVE; i++) tick();
  srp_expect_attach_and_read(ib(), peer, user, [this] { pump(); });
  // The connection's queue pair went to ready-to-send towards the target,
  // and the command and its response crossed its rings.
  ib_queue_pair* qp = rc_qp();
  ASSERT_NE(qp, nullptr);
  const auto& hw = dev->qps.at(static_cast<uint32_t>(qp->qpn));
  EXPECT_EQ(hw.service, 0u);
  EXPECT_EQ(hw.state, 3u);
  EXPECT_EQ(hw.remote_qpn, peer.qpn);
  EXPECT_EQ(hw.remote_lid, peer.lid);
  EXPECT_EQ(hw.send_psn, 0x123456u);
  EXPECT_GE(hw.send_counter, 1u);
  EXPECT_GE(hw.recv_counter, 1u);
  // shuttle() leaves a packet in the inbox when no receive entry is posted for it. An empty inbox
  // means the rings were refilled in time.
  EXPECT_TRUE(wire.inbox.empty());
}

// --- The Ethernet port ---

// Port 2 senses Ethernet; its net device is the one under test.
class Mt25408Eth : public pci_nic_test<fake_mt25408> {
 protected:
  root_state_guard restore_;
  void SetUp() override {
    pci_nic_test::SetUp();
    make();
    hw.logging = false;
    ASSERT_EQ(probe(), 0);
    ASSERT_NE(netdev, nullptr);
  }
  mt25408_hca* hca() { return static_cast<mt25408_hca*>(pci_get_drvdata(&pcidev)); }
  // Overwrites bytes 12 to 15 of an ordinary frame with the 0x8100 type and the 16-bit tag, so the
  // length stays len. VLAN 7 gives 81 00 00 07, and the frame's original type field is lost.
  bytes tagged(uint16_t vid, size_t len, uint8_t tag) {
    bytes f = frame(len, tag);
    f[12] = 0x81;
    f[13] = 0x00;
    f[14] = static_cast<uint8_t>(vid >> 8);
    f[15] = static_cast<uint8_t>(vid);
    return f;
  }
};

TEST_F(Mt25408Eth, CarriesFramesBothWaysPastEveryWrap) {
  EXPECT_FALSE(dev->hca_up);
  open();
  EXPECT_TRUE(dev->hca_up);
  EXPECT_TRUE(dev->port[1].open);
  EXPECT_EQ(dev->port[1].mtu, 1554u);
  uint32_t qpn = dev->port[1].eth_qpn;
  EXPECT_EQ(dev->qps.at(qpn).service, 7u);
  EXPECT_EQ(dev->qps.at(qpn).log_sq, 6u);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->link_rc, 0);  // the port's up event
  // A hundred rounds take the 64-entry send queue past its end. Both directions use a new length
  // and fill byte each time, so a stale descriptor or leftover data would not match. The poll
  // collects the send's completion as well as the received frame.
  for (int i = 0; i < 100; i++) {
    bytes out = own_frame(60 + i, static_cast<uint8_t>(i));
    ASSERT_EQ(send(out), 0) << i;
    EXPECT_EQ(dev->sent.back(), out);
    bytes in = frame(64 + i, static_cast<uint8_t>(0x80 + i));
    ASSERT_TRUE(dev->deliver(in)) << i;
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{in});
  }
  EXPECT_EQ(netdev->tx_stats.good, 100u);
  net_device_close(netdev);
  EXPECT_FALSE(dev->hca_up);
  EXPECT_FALSE(dev->port[1].open);
}

// TCP bounds its window by the frames the port holds before it drops one:
// as many as the adapter finds posted in the receive queue.
TEST_F(Mt25408Eth, FramesHeldAreTheReceiveEntriesPosted) {
  open();
  // Delivers without polling, so no entry is posted again and the count is exactly what the open
  // posted. The limit of 4096 only ends the loop if the model never refuses a frame.
  uint32_t posted = 0;
  while (posted < 4096 && dev->deliver(frame(64, static_cast<uint8_t>(posted)))) posted++;
  EXPECT_GT(posted, 0u);
  EXPECT_EQ(netdev->rx_frames_held, posted);
  net_device_poll(netdev);
  EXPECT_EQ(received().size(), posted);
}

TEST_F(Mt25408Eth, SeventeenthOutstandingSendIsRefused) {
  open();
  for (int i = 0; i < 16; i++) ASSERT_EQ(send(own_frame(60, 1)), 0) << i;
  int rc = send(own_frame(60, 2));
  // The negated result carries the generic code in bits 24 to 30, and only that part is compared,
  // whatever the rest holds.
  EXPECT_EQ((-rc >> 24) & 0x7f, static_cast<int>(ZENOBUFS));
  EXPECT_EQ(dev->sent.size(), 16u);
  // A refusal must not be permanent: one poll collects the finished sends, and the next send goes
  // through.
  net_device_poll(netdev);
  EXPECT_EQ(send(own_frame(60, 3)), 0);
  EXPECT_EQ(dev->sent.back(), own_frame(60, 3));
}

TEST_F(Mt25408Eth, StrippedVlanTagsReachTheVlanLayer) {
  open();
  dev->strip_vlan = true;
  ASSERT_EQ(vlan_create(netdev, 7, 0), 0);
  net_device* vlan = vlan_find(netdev, 7);
  ASSERT_NE(vlan, nullptr);
  ASSERT_EQ(net_device_open(vlan), 0);
  bytes f = tagged(7, 80, 0x33);
  ASSERT_TRUE(dev->deliver(f));
  net_device_poll(netdev);
  io_buffer* got = net_device_receive_dequeue(vlan);
  ASSERT_NE(got, nullptr);
  bytes want(f);
  // The adapter has taken the tag out, so the VLAN device must see the frame without those four
  // bytes. The number 7 can only have come from the completion.
  want.erase(want.begin() + 12, want.begin() + 16);
  EXPECT_EQ(bytes(got->data, got->tail), want);
  io_buffer_free(got);
  // An untagged frame stays on the port itself.
  ASSERT_TRUE(dev->deliver(frame(70, 0x44)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(70, 0x44)});
  EXPECT_EQ(net_device_receive_dequeue(vlan), nullptr);
  net_device_close(vlan);
  vlan_destroy(vlan);
}

TEST_F(Mt25408Eth, FramesLongerThanTheirBufferAreDroppedAndTheSlotReused) {
  open();
  fake_mt25408::rx_opts o;
  // The frame itself is 64 bytes long; only the length in its completion is false. Twenty of them
  // in a row would use up the receive queue if their slots were not posted again.
  o.byte_count = 100000;
  expect_bad_frames_recycled(
      20, [&] { return dev->deliver_eth(frame(64, 0x55), o); }, frame(64, 0x66),
      [&](const bytes& f) { return dev->deliver(f); });
  EXPECT_GE(netdev->rx_stats.bad, 20u);
}

TEST_F(Mt25408Eth, LinkFollowsPortEvents) {
  open();
  // Takes in the up event raised by the open first, so that the later changes can only come from
  // the events raised here.
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
  ASSERT_TRUE(dev->port_event(2, false));
  net_device_poll(netdev);
  EXPECT_FALSE(net_device_link_ok(netdev));
  ASSERT_TRUE(dev->port_event(2, true));
  net_device_poll(netdev);
  EXPECT_TRUE(net_device_link_ok(netdev));
}

TEST_F(Mt25408Eth, FailedOpenUndoesItself) {
  // Each command fails the open at a different point, and whatever was set up before it must be
  // undone. The same device is used throughout, so anything left by one round would disturb the
  // next or the working open at the end.
  for (uint16_t op : {MT25408_SW2HW_CQ, MT25408_RST2INIT_QP, MT25408_INIT2RTR_QP, MT25408_SET_PORT,
                      MT25408_INIT_PORT}) {
    SCOPED_TRACE(op);
    dev->fail[op] = fake_mt25408::ST_BAD_PARAM;
    EXPECT_EQ(net_device_open(netdev), MT_EIO);
    EXPECT_FALSE(dev->hca_up);
    EXPECT_EQ(hca()->open_count, 0u);
    // The two bitmaps are combined, so one comparison shows that no completion queue or queue pair
    // number is still taken.
    EXPECT_EQ(hca()->cq_inuse | hca()->qp_inuse, 0u);
    EXPECT_EQ(hca()->ports[1].eth_qp, nullptr);
    dev->fail.clear();
  }
  open();
  ASSERT_EQ(send(own_frame(60, 9)), 0);
  EXPECT_EQ(dev->sent.back(), own_frame(60, 9));
}

// The proof against real servers: the Ethernet port's wire joined to a tap.
class PeerFakeNicMt25408 : public tap_nic_test<fake_mt25408> {
 protected:
  // The base class supplies the tap and the download; these two overrides only tell it how to
  // build the model and how to put a frame from the tap into the Ethernet port's receive queue.
  fake_mt25408& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicMt25408, DhcpLeaseAndHttpDownloadThroughTheQueues) { lease_and_download(); }

}  // namespace
