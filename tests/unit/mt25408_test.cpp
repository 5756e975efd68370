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
#include "net/netdevice.h"
#include "tests/host/fake_mt25408.h"
#include "tests/host/host_timer.h"
#include "tests/host/state_guard.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

const int32_t MT_EBUSY = mt25408_error(ZEBUSY);
const int32_t MT_EIO = mt25408_error(ZEIO);
const int32_t MT_ENFILE = mt25408_error(ZENFILE);
const int32_t MT_EINVAL = mt25408_error(ZEINVAL);
const int32_t MT_ETIMEDOUT = mt25408_error(ZETIMEDOUT);

class Mt25408 : public ::testing::Test {
 protected:
  root_state_guard restore_;
  fake_pci_bus pci;
  fake_bus hw;
  std::unique_ptr<fake_mt25408> dev = std::make_unique<fake_mt25408>(pci, hw);
  pci_device pcidev{};
  bool bound = false;
  uint64_t heap_before = 0;

  void SetUp() override {
    fake_time_reset();
    net_device_reset_for_test();
    hw.logging = false;
    heap_before = system_heap.used_bytes;
  }
  void TearDown() override {
    if (bound) pci_remove(&pcidev);
    bound = false;
    net_device_reset_for_test();
    EXPECT_EQ(system_heap.used_bytes, heap_before) << "heap not given back";
  }
  int probe() {
    int rc = fake_pci_probe(*dev->fn, &pcidev);
    bound = rc == 0 && pci_get_drvdata(&pcidev);
    return rc;
  }
  mt25408_hca* hca() { return static_cast<mt25408_hca*>(pci_get_drvdata(&pcidev)); }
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
  static std::vector<std::vector<uint8_t>> entries;
  entries.clear();
  auto capture = [](mt25408_hca*, const uint8_t* e) {
    entries.emplace_back(e, e + MT25408_VPM_ENTRY_LEN);
    return 0;
  };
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
  ASSERT_EQ(mt25408_map_vpm(&h, capture, 0x100000, 0x7000, 0xb000), 0);
  uint64_t va = 0x100000, covered = 0;
  for (auto& e : entries) {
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
  EXPECT_FALSE(dev->hca_up);
  EXPECT_FALSE(dev->fw_running);
  EXPECT_TRUE(dev->icm.empty() && dev->aux.empty() && dev->fa.empty());
  EXPECT_EQ(port(1).type, &mt25408_ib_port_type);
  EXPECT_EQ(port(2).type, &mt25408_eth_port_type);
  // The Infiniband port is registered, the Ethernet one is a net device
  // with the port's address and its options in VPD keyword V6.
  EXPECT_EQ(ib_next_device(nullptr), port(1).ibdev);
  EXPECT_EQ(ib_next_device(port(1).ibdev), nullptr);
  EXPECT_EQ(memcmp(port(1).ibdev->mac, dev->mac[0].data(), 6), 0);
  EXPECT_EQ(memcmp(port(2).netdev->hw_addr, dev->mac[1].data(), 6), 0);
  EXPECT_EQ(net_device_find(port(2).netdev->name), port(2).netdev);
  EXPECT_EQ(port(2).nvo.address, pci_vpd_field(0x91, pci_vpd_keyword('V', '6')));
  EXPECT_EQ(port(1).nvo.address, pci_vpd_field(0x91, pci_vpd_keyword('V', '5')));
  EXPECT_EQ(port(1).ibdev->port, 1u);
  EXPECT_EQ(port(2).ibdev->ports, 2u);
  EXPECT_EQ(port(1).ibdev->gid.bytes[15], dev->node_guid[7] + 1);  // from the firmware's agent
}

TEST_F(Mt25408, PortTypesFromCapabilitiesAndSensing) {
  using C = fake_mt25408;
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
    d2.caps[0] = C::CAP_IB;
    d2.caps[1] = r.caps;
    d2.sensing = r.sensing;
    d2.sense[1] = r.sense;
    pci_device pd{};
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
  size_t fa_lent = dev->fa_hosts.size(), icm_lent = dev->icm_hosts.size();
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
  EXPECT_EQ(hca()->lkey >> 8, 16u);  // 2^4 reserved memory keys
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

TEST_F(Mt25408, TranslationEntriesCoverEveryPageOfABuffer) {
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(mt25408_open(hca()), 0);
  dma_mapping map{};
  auto* buf = static_cast<uint8_t*>(dma_alloc(&pcidev.dma, &map, 7 * 4096, 4096));
  ASSERT_NE(buf, nullptr);
  mt25408_mtt mtt{};
  uint32_t before = hca()->mtt_inuse[0];
  ASSERT_EQ(mt25408_alloc_mtt(hca(), buf + 100, &map, 5 * 4096, &mtt), 0);
  EXPECT_EQ(mtt.pages, 6u);
  EXPECT_EQ(mtt.page_offset, 100u);
  for (uint32_t i = 0; i < 6; i++) {
    uint64_t page = dev->mtt.at(mtt.address + i * dev->mtt_size);
    EXPECT_EQ(page, (dma_address(&map, buf) + i * 4096) | 1);
  }
  EXPECT_EQ(mtt.address, (16 + mtt.first) * 8u);
  mt25408_free_mtt(hca(), &mtt);
  EXPECT_EQ(hca()->mtt_inuse[0], before);
  // A failed write gives the entries back.
  dev->fail_after[MT25408_WRITE_MTT] = 2;
  EXPECT_EQ(mt25408_alloc_mtt(hca(), buf, &map, 4 * 4096, &mtt), MT_EIO);
  EXPECT_EQ(hca()->mtt_inuse[0], before);
  dev->fail_after.clear();
  dma_free(&map, buf, 7 * 4096);
  mt25408_close(hca());
}

TEST_F(Mt25408, CommandThatNeverCompletesIsBoundedAndNothingIsWrittenBehindIt) {
  ASSERT_EQ(probe(), 0);
  dev->stuck = true;
  uint64_t t0 = fake_time_microseconds();
  EXPECT_EQ(mt25408_open(hca()), MT_EBUSY);
  EXPECT_GE(fake_time_microseconds() - t0, 10000000u);
  EXPECT_LE(fake_time_microseconds() - t0, 12000000u);
  int writes = dev->hcr_writes;
  uint32_t control;
  EXPECT_EQ(mt25408_command_wait(hca(), &control), MT_EBUSY);
  EXPECT_EQ(dev->hcr_writes, writes);
  EXPECT_EQ(hca()->open_count, 0u);
  dev->stuck = false;
}

TEST_F(Mt25408, ToggleThatNeverFollowsIsAFailure) {
  dev->stale_toggle = true;
  uint64_t t0 = fake_time_microseconds();
  EXPECT_EQ(probe(), MT_EBUSY);
  EXPECT_GE(fake_time_microseconds() - t0, 10000000u);
  EXPECT_EQ(pci_get_drvdata(&pcidev), nullptr);
}

TEST_F(Mt25408, ResetThatNeverEndsTimesOut) {
  dev->reset_hangs = true;
  uint64_t t0 = fake_time_microseconds();
  EXPECT_EQ(probe(), MT_ETIMEDOUT);
  uint64_t ms = (fake_time_microseconds() - t0) / 1000;
  EXPECT_GE(ms, 1000u);
  EXPECT_LE(ms, 1100u);
  EXPECT_EQ(dev->hcr_writes, 0);
}

TEST_F(Mt25408, ResetRestoresTheConfigurationSpace) {
  ASSERT_EQ(probe(), 0);
  // The model clears the command register and BARs on reset: commands only
  // run again because the saved header came back.
  EXPECT_GE(dev->resets, 2);
  EXPECT_EQ(dev->fn->get32(0x10), static_cast<uint32_t>(fake_mt25408::BAR0));
  EXPECT_TRUE(dev->fn->get16(0x04) & 0x2);
  ASSERT_EQ(mt25408_open(hca()), 0);
  mt25408_close(hca());
}

TEST_F(Mt25408, FailureStatusesFailTheProbeAndUndoIt) {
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
    EXPECT_EQ(system_heap.used_bytes, heap_before);
  }
}

TEST_F(Mt25408, FailedStartsUnwindAndTheNextOpenWorks) {
  ASSERT_EQ(probe(), 0);
  for (uint16_t op : {MT25408_MAP_ICM, MT25408_INIT_HCA, MT25408_SW2HW_MPT, MT25408_SW2HW_EQ,
                      MT25408_MAP_EQ, MT25408_CONF_SPECIAL_QP}) {
    SCOPED_TRACE(op);
    dev->fail[op] = fake_mt25408::ST_BAD_RESOURCE;
    EXPECT_EQ(mt25408_open(hca()), MT_EIO);
    EXPECT_EQ(hca()->open_count, 0u);
    EXPECT_FALSE(dev->fw_running);
    EXPECT_TRUE(dev->icm.empty() && dev->aux.empty() && dev->fa.empty());
    EXPECT_FALSE(dev->eq.valid);
    EXPECT_FALSE(dev->mpt_valid);
    EXPECT_EQ(hca()->eq.buf, nullptr);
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
  EXPECT_EQ(probe(), MT_EINVAL);
  EXPECT_FALSE(dev->hca_up);
}

}  // namespace
