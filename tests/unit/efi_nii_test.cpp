// Net device over a fake software UNDI behind Network Interface Identifier
// 3.1 on a fake PCI function: start with init info and addresses, refusal
// of hardware UNDIs, BAR choice and register access, cable detection,
// transmit through the map callbacks, bounded receive, media status, stop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/errors.h"
#include "net/ethernet.h"
#include "net/netdevice.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/consumed/efi_nii.h"
#include "platform/uefi/consumed/efi_snpnet.h"
#include "tests/host/fake_netfw.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

constexpr uint32_t MOD = EFI_MODULE_NII;

// BAR kinds the fake card reports: -1 unsupported, 0 memory, 1 I/O, 2 fails.
int bar_kind[6];
struct access {
  bool memory, write;
  uint8_t bar;
  uint64_t offset;
  uint32_t width;
};
std::vector<access> accesses;

efi_status EFIAPI get_bar_attributes(efi_pci_io_protocol*, uint8_t bar, uint64_t*,
                                     void** resources) {
  if (bar_kind[bar] < 0) return EFI_UNSUPPORTED;
  if (bar_kind[bar] == 2) return EFI_DEVICE_ERROR;
  auto* desc = static_cast<uint8_t*>(std::calloc(1, 48));
  desc[0] = ACPI_TAG_QWORD_ADDRESS_SPACE;
  desc[1] = 0x2b;
  desc[3] = static_cast<uint8_t>(bar_kind[bar]);
  desc[46] = ACPI_TAG_END;
  *resources = desc;
  current_fake_efi()->pool_allocs++;
  return EFI_SUCCESS;
}

template <bool Memory, bool Write>
efi_status EFIAPI record_access(efi_pci_io_protocol*, efi_pci_width width, uint8_t bar,
                                uint64_t offset, uint64_t, void*) {
  accesses.push_back({Memory, Write, bar, offset, width});
  return EFI_SUCCESS;
}

class EfiNii : public ::testing::Test {
 protected:
  fake_firmware fwr;
  fake_pci_bus bus{fwr};
  fake_pci_function* card = nullptr;
  fake_snp snp;  // for handles that carry both protocols

  void SetUp() override {
    efi_driver_reset_for_test();
    net_device_reset_for_test();
    ASSERT_EQ(fwr.init(), EFI_SUCCESS);
    bus.add_bridge(0).end();
    card = &bus.add(0, 0, 4, 0, 0x1234, 0x5678, 0x020000);
    card->io.get_bar_attributes = reinterpret_cast<void*>(get_bar_attributes);
    card->io.mem = {record_access<true, false>, record_access<true, true>};
    card->io.io = {record_access<false, false>, record_access<false, true>};
    const int kinds[6] = {0, 1, 0, -1, -1, -1};
    memcpy(bar_kind, kinds, sizeof(kinds));
    accesses.clear();
  }
  void TearDown() override {
    efi_driver_disconnect_all();
    fake_netfw_reset();
  }
  net_device* bind(fake_undi& u) {
    EXPECT_EQ(efi_driver_connect_handle(u.handle), 0);
    efi_device* efidev = efi_device_find(u.handle);
    return efidev ? static_cast<net_device*>(efidev->priv) : nullptr;
  }
  io_buffer* frame(size_t len, uint8_t fill) {
    io_buffer* iobuf = io_buffer_alloc(len);
    memset(io_buffer_put(iobuf, len), fill, len);
    return iobuf;
  }
};

size_t queued(net_device* netdev) {
  size_t n = 0;
  list_for_each_entry(iobuf, &netdev->rx_queue, io_buffer, list) n++;
  return n;
}

TEST_F(EfiNii, StartReadsInitInfoAndAddressesThenShutsDown) {
  fake_undi& u = add_fake_undi(fwr, *card);
  net_device* netdev = bind(u);
  ASSERT_NE(netdev, nullptr);

  EXPECT_EQ(u.ops, (std::vector<uint16_t>{UNDI_OP_START, UNDI_OP_GET_INIT_INFO, UNDI_OP_INITIALIZE,
                                          UNDI_OP_STATION_ADDRESS, UNDI_OP_SHUTDOWN}));
  EXPECT_EQ(u.op_flags[UNDI_OP_INITIALIZE], UNDI_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE);
  EXPECT_TRUE(u.started);
  EXPECT_FALSE(u.initialised);
  EXPECT_EQ(u.tpl_seen, TPL_CALLBACK);  // commands run at the working level
  EXPECT_NE(u.memory_given, 0u);
  EXPECT_EQ(0, memcmp(netdev->ll_addr, u.station, 6));
  EXPECT_EQ(0, memcmp(netdev->hw_addr, u.permanent, 6));
  EXPECT_EQ(0, memcmp(netdev->ll_broadcast, eth_broadcast, 6));
  EXPECT_EQ(netdev->max_pkt_len, 1514u);
  EXPECT_EQ(netdev->mtu, 1500u);
  EXPECT_STREQ(netdev->dev->driver_name, "NII");
  EXPECT_EQ(std::string(netdev->dev->name), std::string("NII-") + "0000:00:04.0");
  EXPECT_EQ(netdev->link_rc, NETDEV_LINK_UNKNOWN);  // media status comes with polls
  EXPECT_EQ(u.callbacks.unique_id, reinterpret_cast<uintptr_t>(netdev->priv));
  EXPECT_EQ(u.callbacks.virt2phys, 0u);

  // Register access during initialisation: memory on BAR 0, I/O on BAR 1.
  ASSERT_EQ(accesses.size(), 2u);
  EXPECT_TRUE(accesses[0].memory && accesses[0].write);
  EXPECT_EQ(accesses[0].bar, 0);
  EXPECT_EQ(accesses[0].offset, 0x10u);
  EXPECT_EQ(accesses[0].width, EFI_PCI_WIDTH_UINT32);
  EXPECT_FALSE(accesses[1].memory || accesses[1].write);
  EXPECT_EQ(accesses[1].bar, 1);
  EXPECT_EQ(accesses[1].width, EFI_PCI_WIDTH_UINT16);
}

TEST_F(EfiNii, EntryPointGivenAsAnOffsetFromTheStructure) {
  fake_undi& u = add_fake_undi(fwr, *card, true);
  EXPECT_NE(bind(u), nullptr);
  EXPECT_TRUE(u.started);
}

TEST_F(EfiNii, HardwareUndiIsRefusedAndSimpleNetworkTakesTheHandle) {
  fake_undi& u = add_fake_undi(fwr, *card);
  u.pxe.implementation |= UNDI_IMP_HW_UNDI;
  fwr.install(u.handle, efi_simple_network_protocol_guid, &snp.snp);

  efi_device efidev{};
  efidev.device = u.handle;
  list_init(&efidev.dev.children);
  EXPECT_EQ(efi_nii_start(&efidev), error(ZENOTSUP, MC_DRIVER, MOD, 5));
  EXPECT_TRUE(u.ops.empty());
  EXPECT_TRUE(fwr.find(u.handle, efi_nii31_protocol_guid)->opens.empty());

  net_device* netdev = bind(u);
  ASSERT_NE(netdev, nullptr);
  EXPECT_STREQ(netdev->dev->driver_name, "SNP");
}

TEST_F(EfiNii, LowestBarOfEachKindIsUsedAndBarFailuresStopTheStart) {
  const int kinds[6] = {-1, 0, 1, 0, 1, -1};
  memcpy(bar_kind, kinds, sizeof(kinds));
  fake_undi& u = add_fake_undi(fwr, *card);
  ASSERT_NE(bind(u), nullptr);
  ASSERT_EQ(accesses.size(), 2u);
  EXPECT_EQ(accesses[0].bar, 1);
  EXPECT_EQ(accesses[1].bar, 2);
  efi_driver_disconnect_all();

  bar_kind[3] = 2;
  fake_undi& v = add_fake_undi(fwr, *card);
  efi_device efidev{};
  efidev.device = v.handle;
  list_init(&efidev.dev.children);
  int allocs = fwr.fw.pool_allocs, frees = fwr.fw.pool_frees;
  EXPECT_EQ(efi_nii_start(&efidev), efi_driver_error(EFI_DEVICE_ERROR, MOD, 4));
  EXPECT_TRUE(v.ops.empty());
  EXPECT_EQ(fwr.fw.pool_allocs - allocs, fwr.fw.pool_frees - frees);  // descriptors freed
}

TEST_F(EfiNii, OpenWithoutCableDetectionWhenNoCableAndFiltersFromImplementation) {
  fake_undi& u = add_fake_undi(fwr, *card);
  u.cable_absent = true;
  u.pxe.implementation |= UNDI_IMP_PROMISCUOUS_RX | UNDI_IMP_ALL_MULTICAST_RX;
  net_device* netdev = bind(u);
  u.ops.clear();
  ASSERT_EQ(net_device_open(netdev), 0);
  EXPECT_EQ(u.ops, (std::vector<uint16_t>{UNDI_OP_INITIALIZE, UNDI_OP_INITIALIZE,
                                          UNDI_OP_STATION_ADDRESS, UNDI_OP_RECEIVE_FILTERS}));
  EXPECT_EQ(u.op_flags[UNDI_OP_RECEIVE_FILTERS], 0x8000 | 0x01 | 0x02 | 0x08 | 0x10);
  EXPECT_TRUE(u.initialised);
  net_device_close(netdev);
  EXPECT_FALSE(u.initialised);

  // A failing filter command shuts the UNDI down and is returned.
  u.fail[UNDI_OP_RECEIVE_FILTERS] = 0x05;
  EXPECT_EQ(net_device_open(netdev), error(ZEIO, MC_DRIVER, MOD, 5));
  EXPECT_FALSE(u.initialised);
  EXPECT_EQ(u.ops.back(), UNDI_OP_SHUTDOWN);
}

TEST_F(EfiNii, TransmitsOneAtATimeThroughMappedBuffers) {
  fake_undi& u = add_fake_undi(fwr, *card);
  net_device* netdev = bind(u);
  ASSERT_EQ(net_device_open(netdev), 0);
  ASSERT_EQ(net_device_transmit(netdev, frame(60, 1)), 0);
  ASSERT_EQ(net_device_transmit(netdev, frame(70, 2)), 0);
  ASSERT_EQ(u.sent.size(), 1u);
  EXPECT_EQ(u.sent[0], std::vector<uint8_t>(60, 1));
  EXPECT_EQ(u.op_flags[UNDI_OP_TRANSMIT], 0);

  net_device_poll(netdev);
  EXPECT_EQ(u.op_flags[UNDI_OP_GET_STATUS], 0x0001 | 0x0002 | 0x0004);
  ASSERT_EQ(u.sent.size(), 2u);
  EXPECT_EQ(u.sent[1], std::vector<uint8_t>(70, 2));
  EXPECT_EQ(netdev->tx_stats.good, 1u);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->tx_stats.good, 2u);
  net_device_poll(netdev);  // nothing in flight: transmitted buffers not asked for
  EXPECT_EQ(u.op_flags[UNDI_OP_GET_STATUS], 0x0001 | 0x0004);
  EXPECT_EQ(card->maps, 2);
  EXPECT_EQ(card->unmaps, 2);
}

TEST_F(EfiNii, MapCallbackDirectionsAndShortMappings) {
  fake_undi& u = add_fake_undi(fwr, *card);
  net_device* netdev = bind(u);
  auto map = reinterpret_cast<void(EFIAPI*)(uint64_t, uint64_t, uint32_t, uint32_t, uint64_t)>(
      static_cast<uintptr_t>(u.callbacks.map_mem));
  auto unmap = reinterpret_cast<void(EFIAPI*)(uint64_t, uint64_t, uint32_t, uint32_t, uint64_t)>(
      static_cast<uintptr_t>(u.callbacks.unmap_mem));
  uint8_t buffer[64];
  uint64_t cpu = reinterpret_cast<uintptr_t>(buffer);
  uint64_t device = 0xdead;
  map(u.callbacks.unique_id, cpu, sizeof(buffer), 3, reinterpret_cast<uintptr_t>(&device));
  EXPECT_EQ(device, 0u);
  EXPECT_EQ(card->maps, 0);

  map(u.callbacks.unique_id, cpu, sizeof(buffer), UNDI_DMA_FROM_DEVICE,
      reinterpret_cast<uintptr_t>(&device));
  EXPECT_EQ(device, cpu + card->map_offset);
  auto* nic = static_cast<efi_nii_nic*>(netdev->priv);
  EXPECT_FALSE(list_empty(&nic->mappings));
  unmap(u.callbacks.unique_id, cpu, sizeof(buffer), UNDI_DMA_FROM_DEVICE, device);
  EXPECT_TRUE(list_empty(&nic->mappings));
  EXPECT_EQ(card->unmaps, 1);

  // A mapping shorter than asked is not handed to the UNDI.
  card->map_short = 16;
  device = 0xdead;
  map(u.callbacks.unique_id, cpu, sizeof(buffer), UNDI_DMA_TO_DEVICE,
      reinterpret_cast<uintptr_t>(&device));
  EXPECT_EQ(device, 0u);
  EXPECT_TRUE(list_empty(&nic->mappings));
  EXPECT_EQ(card->maps, card->unmaps);

  // Mappings still held at stop are released.
  card->map_short = 0;
  map(u.callbacks.unique_id, cpu, sizeof(buffer), UNDI_DMA_TO_AND_FROM_DEVICE,
      reinterpret_cast<uintptr_t>(&device));
  efi_driver_disconnect_all();
  EXPECT_EQ(card->maps, card->unmaps);
}

TEST_F(EfiNii, ReceivesFourPerPollWithoutErrorsWhenEmptyAndRefusesLongLengths) {
  fake_undi& u = add_fake_undi(fwr, *card);
  net_device* netdev = bind(u);
  ASSERT_EQ(net_device_open(netdev), 0);
  for (uint8_t i = 0; i < 5; i++) u.rx.push_back(std::vector<uint8_t>(64 + i, i));
  net_device_poll(netdev);
  EXPECT_EQ(queued(netdev), 4u);
  net_device_poll(netdev);
  EXPECT_EQ(queued(netdev), 5u);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->rx_stats.bad, 0u);  // "no data" is not an error
  for (uint8_t i = 0; i < 5; i++) {
    io_buffer* iobuf = net_device_receive_dequeue(netdev);
    auto* p = static_cast<uint8_t*>(iobuf->data);
    EXPECT_EQ(std::vector<uint8_t>(p, p + io_buffer_length(iobuf)),
              std::vector<uint8_t>(64 + i, i));
    io_buffer_free(iobuf);
  }

  u.rx.push_back(std::vector<uint8_t>(64, 9));
  u.rx_claim_len = 1u << 20;
  net_device_poll(netdev);
  EXPECT_EQ(queued(netdev), 0u);
  EXPECT_EQ(netdev->rx_stats.errors[0].rc, error(ZEMSGSIZE, MC_DRIVER, MOD, 7));

  u.rx_claim_len = 0;
  u.rx.push_back(std::vector<uint8_t>(64, 9));
  u.fail[UNDI_OP_RECEIVE] = 0x04;
  net_device_poll(netdev);
  EXPECT_EQ(netdev->rx_stats.errors[1].rc, error(ZEIO, MC_DRIVER, MOD, 4));

  u.fail[UNDI_OP_GET_STATUS] = 0x04;  // a failed status ends the poll quietly
  u.ops.clear();
  net_device_poll(netdev);
  EXPECT_EQ(u.ops, (std::vector<uint16_t>{UNDI_OP_GET_STATUS}));
  EXPECT_EQ(netdev->rx_stats.bad, 2u);
}

TEST_F(EfiNii, MediaStatusDrivesTheLink) {
  fake_undi& u = add_fake_undi(fwr, *card);
  net_device* netdev = bind(u);
  ASSERT_EQ(net_device_open(netdev), 0);
  net_device_poll(netdev);
  EXPECT_EQ(netdev->link_rc, 0);
  u.media = false;
  net_device_poll(netdev);
  EXPECT_EQ(netdev->link_rc, NETDEV_LINK_DOWN);
  u.media = true;
  net_device_poll(netdev);
  EXPECT_EQ(netdev->link_rc, 0);
}

TEST_F(EfiNii, WithoutMediaStatusTheLinkIsUpAtOnce) {
  fake_undi& u = add_fake_undi(fwr, *card);
  u.init_flags = 0;
  net_device* netdev = bind(u);
  EXPECT_EQ(netdev->link_rc, 0);
  ASSERT_EQ(net_device_open(netdev), 0);
  u.media = false;
  net_device_poll(netdev);
  EXPECT_EQ(u.op_flags[UNDI_OP_GET_STATUS], 0x0001);
  EXPECT_EQ(netdev->link_rc, 0);
}

TEST_F(EfiNii, UnusableInitInfoAndFailedCommandsUnwindTheStart) {
  struct {
    const char* what;
    void (*setup)(fake_undi&);
    int32_t rc;
    bool stopped;  // Stop was issued
  } cases[] = {
      {"start fails", [](fake_undi& u) { u.fail[UNDI_OP_START] = 0x02; },
       error(ZEIO, MC_DRIVER, MOD, 2), false},
      {"not Ethernet", [](fake_undi& u) { u.info.if_type = 6; }, error(ZENOTSUP, MC_DRIVER, MOD, 6),
       true},
      {"huge frames", [](fake_undi& u) { u.info.frame_data_len = 0xffffff00; },
       error(ZENOTSUP, MC_DRIVER, MOD, 6), true},
      {"8-byte address", [](fake_undi& u) { u.info.hw_addr_len = 8; },
       error(ZENOTSUP, MC_DRIVER, MOD, 6), true},
      {"station address fails", [](fake_undi& u) { u.fail[UNDI_OP_STATION_ADDRESS] = 0x03; },
       error(ZEIO, MC_DRIVER, MOD, 3), true},
      {"no structure", [](fake_undi& u) { u.nii.id = 0; }, error(ZENODEV, MC_DRIVER, MOD, 5),
       false},
      {"bad signature", [](fake_undi& u) { u.pxe.signature = 0; },
       error(ZENODEV, MC_DRIVER, MOD, 5), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_undi& u = add_fake_undi(fwr, *card);
    c.setup(u);
    efi_device efidev{};
    efidev.device = u.handle;
    list_init(&efidev.dev.children);
    EXPECT_EQ(efi_nii_start(&efidev), c.rc);
    EXPECT_EQ(!u.ops.empty() && u.ops.back() == UNDI_OP_STOP, c.stopped);
    EXPECT_FALSE(u.initialised);
    EXPECT_TRUE(fwr.find(u.handle, efi_nii31_protocol_guid)->opens.empty());
    EXPECT_TRUE(fwr.find(card->handle, efi_pci_io_protocol_guid)->opens.empty());
    EXPECT_TRUE(list_empty(&efidev.dev.children));
    EXPECT_TRUE(list_empty(&net_devices));
  }
}

TEST_F(EfiNii, StopUnregistersStopsTheUndiAndClosesBothProtocols) {
  fake_undi& u = add_fake_undi(fwr, *card);
  net_device* netdev = bind(u);
  ASSERT_EQ(net_device_open(netdev), 0);
  ASSERT_EQ(net_device_transmit(netdev, frame(60, 1)), 0);
  u.ops.clear();
  efi_driver_disconnect_handle(u.handle);
  EXPECT_EQ(u.ops, (std::vector<uint16_t>{UNDI_OP_SHUTDOWN, UNDI_OP_STOP}));
  EXPECT_FALSE(u.started);
  EXPECT_TRUE(list_empty(&net_devices));
  EXPECT_TRUE(fwr.find(u.handle, efi_nii31_protocol_guid)->opens.empty());
  EXPECT_TRUE(fwr.find(card->handle, efi_pci_io_protocol_guid)->opens.empty());
}

}  // namespace
