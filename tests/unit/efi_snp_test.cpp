// The Simple Network provider against fake firmware: the network claim and
// the task priority, the child handle of each net device below a firmware
// device, and the provided methods, refused while the claim is held.
#include <gtest/gtest.h>

#include <cstring>

#include "core/errors.h"
#include "net/netdevice.h"
#include "net/vlan.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/efi_path.h"
#include "platform/uefi/provided/efi_snp.h"
#include "platform/uefi/consumed/efi_snpnet.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/fake_netfw.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

using statistics_fn = efi_status(EFIAPI*)(efi_simple_network_protocol*, uint8_t, uint64_t*, void*);
using load_file_fn = efi_status(EFIAPI*)(efi_load_file_protocol*, efi_device_path_protocol*,
                                         uint8_t, uint64_t*, void*);

// The far station in these tests: transmit() sends to it and the queued receive frames come from
// it, so a swap of source and destination shows up in the address comparisons.
const uint8_t PEER[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

// Each test starts with one fake firmware card already bound, so the provider has made its child
// handle. The tests call the methods of snp. What they send passes through netdev and ends up in
// fw_snp->sent, and what they receive is queued in fw_snp->rx.
class EfiSnp : public ::testing::Test {
 protected:
  fake_firmware fwr;
  fake_snp* fw_snp = nullptr;
  net_device* netdev = nullptr;
  efi_snp_device* snpdev = nullptr;
  efi_simple_network_protocol* snp = nullptr;

  // The order matters: the resets clear global state of an earlier test, and the card must be
  // connected before its net device and the provider's record can be looked up. The record is
  // checked for null before the address of its snp member is taken.
  void SetUp() override {
    efi_driver_reset_for_test();
    net_device_reset_for_test();
    efi_snp_reset_for_test();
    ASSERT_EQ(fwr.init(), EFI_SUCCESS);
    fw_snp = &add_fake_snp(fwr, 1);
    ASSERT_EQ(efi_driver_connect_handle(fw_snp->handle), 0);
    netdev = static_cast<net_device*>(efi_device_find(fw_snp->handle)->priv);
    snpdev = efi_snp_find(netdev);
    ASSERT_NE(snpdev, nullptr);
    snp = &snpdev->snp;
  }
  // Disconnecting comes first because stopping the driver still calls the fake cards, which the
  // last line resets. The loop drains claims a test leaves held:
  // WhileClaimedTheMethodsLeaveTheDeviceAlone ends with one, which would otherwise keep the count
  // and the raised priority for the next test.
  void TearDown() override {
    efi_driver_disconnect_all();
    while (efi_snp_claim_count()) efi_snp_claim_adjust(-1);
    fake_netfw_reset();
  }
  // The protocol's slots arrive as untyped pointers and F gives them back their signature and
  // calling convention. The interface itself goes in as the first argument, as UEFI methods
  // expect. The other arguments are converted to F's parameter types in the call.
  template <typename F, typename... A>
  efi_status call(void* slot, A... args) {
    return reinterpret_cast<F>(slot)(snp, args...);
  }
  efi_status start() { return call<efi_snp_start_fn>(snp->start); }
  efi_status initialize() { return call<efi_snp_initialize_fn>(snp->initialize, 0ul, 0ul); }
  // Takes size and buffer first so that the optional outputs can default to null; the method
  // itself wants the header length before them. size is in and out: the room on entry, the frame's
  // length on return.
  efi_status receive(uint64_t* size, void* buf, uint64_t* hlen = nullptr,
                     efi_mac_address* src = nullptr, efi_mac_address* dst = nullptr,
                     uint16_t* proto = nullptr) {
    return call<efi_snp_receive_fn>(snp->receive, hlen, size, buf, src, dst, proto);
  }
  // With a header, the first 14 bytes of frame are room the provider fills from dst and proto; the
  // null source makes it use the mode's current address. Without one, the header size is 0 and the
  // bytes go as they are. The frame is taken by reference because get_status later returns its
  // address.
  efi_status transmit(std::vector<uint8_t>& frame, bool with_header) {
    efi_mac_address dst{};
    std::memcpy(dst.addr, PEER, 6);
    uint16_t proto = 0x0800;
    return call<efi_snp_transmit_fn>(snp->transmit, with_header ? 14ul : 0ul,
                                     uint64_t{frame.size()}, frame.data(), nullptr,
                                     with_header ? &dst : nullptr, with_header ? &proto : nullptr);
  }
};

// The claim is a counter, and the priority moves just at its edges: 0 to 1 raises it and saves the
// old level, 1 to 0 restores that level.
TEST_F(EfiSnp, ClaimRaisesFromZeroAndRestoresAtZero) {
  EXPECT_EQ(fwr.fw.tpl, TPL_APPLICATION);
  efi_snp_claim_adjust(+1);
  EXPECT_EQ(fwr.fw.tpl, TPL_CALLBACK);
  EXPECT_EQ(efi_saved_tpl, TPL_APPLICATION);
  // The count goes 1, 2, 1 here. Were the inner release to restore the priority, the outer claim
  // would go on at application level.
  efi_snp_claim_adjust(+1);
  efi_snp_claim_adjust(-1);
  EXPECT_EQ(efi_snp_claim_count(), 1u);
  EXPECT_EQ(fwr.fw.tpl, TPL_CALLBACK);
  efi_snp_claim_adjust(-1);
  EXPECT_EQ(fwr.fw.tpl, TPL_APPLICATION);
  // A release without a claim changes nothing.
  efi_snp_claim_adjust(-1);
  EXPECT_EQ(efi_snp_claim_count(), 0u);
  EXPECT_EQ(fwr.fw.tpl, TPL_APPLICATION);
}

TEST_F(EfiSnp, ChildHandleCarriesTheProtocolsAndIsRefusedAsFirmwareNetwork) {
  // Copied out because the last checks need the handle after the record that holds it has left the
  // list.
  efi_handle child = snpdev->handle;
  for (const efi_guid* guid : {&efi_simple_network_protocol_guid, &efi_device_path_protocol_guid,
                               &efi_load_file_protocol_guid, &efi_component_name2_protocol_guid})
    EXPECT_TRUE(fwr.has(child, *guid));
  EXPECT_EQ(efi_snp_find_by_handle(child), snpdev);
  EXPECT_TRUE(efi_net_provided_handle(child));
  // The predicate must tell the two handles apart: the child carries the same Simple Network
  // protocol as the firmware's card, and without the refusal below the system's driver could bind
  // to its own child and stack a net device on itself.
  EXPECT_FALSE(efi_net_provided_handle(fw_snp->handle));
  EXPECT_EQ(efi_net_supported(child, &efi_simple_network_protocol_guid, EFI_MODULE_SNPNET),
            error(ZENOTTY, MC_DRIVER, EFI_MODULE_SNPNET));

  const efi_simple_network_mode& mode = snpdev->mode;
  EXPECT_EQ(mode.hw_address_size, 6u);
  // 14 is the Ethernet header: two addresses of 6 bytes and a type of 2.
  EXPECT_EQ(mode.media_header_size, 14u);
  EXPECT_EQ(mode.if_type, 1);
  EXPECT_EQ(std::memcmp(mode.current_address.addr, netdev->ll_addr, 6), 0);
  // Registration alone starts nothing; the state changes when a caller uses start and initialize.
  EXPECT_EQ(mode.state, EFI_SIMPLE_NETWORK_STOPPED);

  const char16_t* name = nullptr;
  snpdev->name2.get_driver_name(&snpdev->name2, "en", &name);
  EXPECT_EQ(name[0], u'Z');

  // The net device goes: so do the child's protocols and the record.
  efi_driver_disconnect_all();
  EXPECT_FALSE(fwr.has(child, efi_simple_network_protocol_guid));
  EXPECT_TRUE(list_empty(&efi_snp_devices));
  EXPECT_FALSE(efi_net_provided_handle(child));
}

// Both versions of the network interface identifier on the child are opened by the system's own
// image, with the child as controller. The exclusive open keeps other drivers off for as long as
// the child exists.
TEST_F(EfiSnp, ChildUndiIsHeldExclusivelyUntilRemoval) {
  efi_handle child = snpdev->handle;
  efi_handle firmware_driver = fwr.add_handle();
  for (const efi_guid* guid : {&efi_nii_protocol_guid, &efi_nii31_protocol_guid}) {
    fake_protocol* p = fwr.find(child, *guid);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->opens.size(), 1u);
    EXPECT_EQ(p->opens[0].agent, fwr.image);
    EXPECT_EQ(p->opens[0].controller, child);
    EXPECT_EQ(p->opens[0].attributes, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
    // A firmware driver wanting to bind over the system's UNDI is refused.
    void* iface = nullptr;
    // The agent differs from the one that holds the protocol, so an open by driver conflicts with
    // the exclusive one.
    EXPECT_EQ(fwr.fw.bs.open_protocol(child, guid, &iface, firmware_driver, child,
                                      EFI_OPEN_PROTOCOL_BY_DRIVER),
              EFI_ACCESS_DENIED);
  }
  // Removal lets go of them first, so the child's protocols can go.
  efi_driver_disconnect_all();
  EXPECT_FALSE(fwr.has(child, efi_nii31_protocol_guid));
  EXPECT_FALSE(fwr.has(child, efi_simple_network_protocol_guid));
}

TEST_F(EfiSnp, VlanDeviceGetsAChildOfItsOwnWithItsTagInThePath) {
  ASSERT_EQ(vlan_create(netdev, 42, 0), 0);
  net_device* vlan = vlan_find(netdev, 42);
  ASSERT_NE(vlan, nullptr);
  efi_snp_device* tagged = efi_snp_find(vlan);
  ASSERT_NE(tagged, nullptr);
  efi_handle child = tagged->handle;
  EXPECT_NE(child, snpdev->handle);
  // The trunk's path, then the VLAN node.
  size_t len = efi_path_len(snpdev->path);
  // The length leaves out the end node, so the tagged path is longer by exactly one VLAN node and
  // that node starts at offset len.
  ASSERT_EQ(efi_path_len(tagged->path), len + sizeof(efi_vlan_path));
  EXPECT_EQ(std::memcmp(tagged->path, snpdev->path, len), 0);
  efi_vlan_path node;
  // Copied into a local because a node inside a packed path need not be aligned for its type.
  std::memcpy(&node, reinterpret_cast<uint8_t*>(tagged->path) + len, sizeof(node));
  EXPECT_EQ(node.header.type, 3);
  EXPECT_EQ(node.header.subtype, 20);
  EXPECT_EQ(node.vlan_id, 42);
  EXPECT_EQ(vlan_destroy(vlan), 0);
  EXPECT_FALSE(fwr.has(child, efi_simple_network_protocol_guid));
}

// This card has no firmware device to borrow a path from, so the provider has to build one from
// the bus description, and efidev stays null.
TEST_F(EfiSnp, NetDeviceOutsideTheFirmwareTreeGetsAChildOnItsBusPath) {
  // An ISA card: found by the system's own bus probe, below no firmware
  // device, yet a program booted over it needs its network services.
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x42};
  fake_nic* nic = fake_nic_alloc(mac, BUS_TYPE_ISA);
  // Comes back in the path as the little-endian bytes 00 03 00 00, the last four of want below.
  nic->dev.desc.ioaddr = 0x300;
  ASSERT_EQ(net_device_register(nic->netdev), 0);
  efi_snp_device* isa = efi_snp_find(nic->netdev);
  ASSERT_NE(isa, nullptr);
  efi_handle child = isa->handle;
  EXPECT_TRUE(fwr.has(child, efi_simple_network_protocol_guid));
  EXPECT_EQ(isa->efidev, nullptr);
  // Path: the bus-device node (bus type, location, I/O address), the MAC
  // node, the end.
  ASSERT_EQ(efi_path_len(isa->path), sizeof(efi_bus_device_path) + sizeof(efi_mac_address_path));
  efi_bus_device_path root;
  std::memcpy(&root, isa->path, sizeof(root));
  EXPECT_EQ(root.header.type, 1);
  EXPECT_EQ(root.header.subtype, 4);
  // 32 is the 4-byte node header, the 16-byte GUID and 12 bytes of bus data.
  EXPECT_EQ(root.header.length[0], 32);
  // Adding 1 to the path pointer skips one node header of 4 bytes, which is where the GUID of a
  // vendor-style node begins.
  EXPECT_EQ(std::memcmp(isa->path + 1, &efi_bus_device_path_guid, sizeof(efi_guid)), 0);
  const uint8_t want[12] = {BUS_TYPE_ISA, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x03, 0, 0};
  EXPECT_EQ(std::memcmp(root.bus_type, want, sizeof(want)), 0);
  // The MAC node follows the root node; the 4 skips its header to reach the address.
  EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(isa->path) + sizeof(root) + 4, mac, 6), 0);

  fake_nic_free(nic);
  EXPECT_FALSE(fwr.has(child, efi_simple_network_protocol_guid));
}

// During a claim, start and initialize report success without opening the device, while the
// methods that would move data or close it answer that they are not ready.
TEST_F(EfiSnp, WhileClaimedTheMethodsLeaveTheDeviceAlone) {
  efi_snp_claim_adjust(+1);
  EXPECT_EQ(start(), EFI_SUCCESS);
  EXPECT_EQ(initialize(), EFI_SUCCESS);
  EXPECT_FALSE(net_device_is_open(netdev));
  // The state stays at started although initialize returned success, so the mode does not promise
  // a working device.
  EXPECT_EQ(snpdev->mode.state, EFI_SIMPLE_NETWORK_STARTED);
  uint8_t buf[64];
  uint64_t size = sizeof(buf);
  EXPECT_EQ(receive(&size, buf), EFI_NOT_READY);
  std::vector<uint8_t> frame(60);
  EXPECT_EQ(transmit(frame, false), EFI_NOT_READY);
  EXPECT_EQ(call<efi_snp_stop_fn>(snp->stop), EFI_NOT_READY);
  EXPECT_EQ(call<efi_snp_shutdown_fn>(snp->shutdown), EFI_NOT_READY);
  EXPECT_TRUE(fw_snp->sent.empty());

  // Once released the device is the caller's.
  efi_snp_claim_adjust(-1);
  // Initialising has to be repeated after the release, since the earlier call opened nothing;
  // start need not be, as its state was kept.
  EXPECT_EQ(initialize(), EFI_SUCCESS);
  EXPECT_TRUE(net_device_is_open(netdev));
  EXPECT_EQ(snpdev->mode.state, EFI_SIMPLE_NETWORK_INITIALIZED);
  // Claiming again reports the device as merely started.
  efi_snp_claim_adjust(+1);
  EXPECT_EQ(snpdev->mode.state, EFI_SIMPLE_NETWORK_STARTED);
}

TEST_F(EfiSnp, TransmitAndReceiveThroughTheSystemsDevice) {
  ASSERT_EQ(start(), EFI_SUCCESS);
  ASSERT_EQ(initialize(), EFI_SUCCESS);

  // 60 bytes in all: 14 for the header the provider writes and 46 of payload. The 0xab filling
  // shows whether the header bytes were really replaced.
  std::vector<uint8_t> frame(14 + 46, 0xab);
  ASSERT_EQ(transmit(frame, true), EFI_SUCCESS);
  ASSERT_EQ(fw_snp->sent.size(), 1u);
  const std::vector<uint8_t>& sent = fw_snp->sent[0];
  // On the wire the destination takes bytes 0 to 5, the source 6 to 11 and the type 12 and 13,
  // high byte first, so 0x0800 becomes 08 00.
  EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.begin() + 6),
            std::vector<uint8_t>(PEER, PEER + 6));
  EXPECT_EQ(std::memcmp(sent.data() + 6, netdev->ll_addr, 6), 0);
  EXPECT_EQ(sent[12], 0x08);
  EXPECT_EQ(sent[13], 0x00);

  uint32_t interrupts = 0;
  void* done = nullptr;
  ASSERT_EQ(call<efi_snp_get_status_fn>(snp->get_status, &interrupts, &done), EFI_SUCCESS);
  EXPECT_EQ(interrupts & 0x02, 0x02u);
  EXPECT_EQ(done, frame.data());
  // A finished buffer is handed back once. The second call finds no further completion and must
  // clear done instead of leaving the old pointer in it.
  ASSERT_EQ(call<efi_snp_get_status_fn>(snp->get_status, &interrupts, &done), EFI_SUCCESS);
  EXPECT_EQ(done, nullptr);

  // A frame too big for the caller's buffer is consumed with the size told.
  fw_snp->rx.push_back(eth_frame(netdev->ll_addr, PEER, 0x0806, bytes(1500, 1)));
  uint8_t small[100];
  uint64_t size = sizeof(small);
  EXPECT_EQ(receive(&size, small), EFI_BUFFER_TOO_SMALL);
  // 1500 bytes of payload and the 14-byte header.
  EXPECT_EQ(size, 1514u);
  // The failed call left 1514 in size, so it is set again; otherwise the next call would claim
  // more room than small has. That call finds no frame, which shows the oversized one was dropped.
  size = sizeof(small);
  EXPECT_EQ(receive(&size, small), EFI_NOT_READY);

  fw_snp->rx.push_back(eth_frame(netdev->ll_addr, PEER, 0x0806, bytes(46, 2)));
  uint8_t buf[1514];
  uint64_t hlen = 0;
  uint16_t proto = 0;
  efi_mac_address src{}, dst{};
  size = sizeof(buf);
  ASSERT_EQ(receive(&size, buf, &hlen, &src, &dst, &proto), EFI_SUCCESS);
  EXPECT_EQ(size, 60u);
  EXPECT_EQ(hlen, 14u);
  EXPECT_EQ(proto, 0x0806);
  EXPECT_EQ(std::memcmp(src.addr, PEER, 6), 0);
  EXPECT_EQ(std::memcmp(dst.addr, netdev->ll_addr, 6), 0);
  EXPECT_GT(fwr.signals, 0);
}

// A new station address is the mode's current address too: frames framed
// without a source take it, as the device now receives for it.
TEST_F(EfiSnp, StationAddressMovesTheCurrentAddress) {
  ASSERT_EQ(start(), EFI_SUCCESS);
  ASSERT_EQ(initialize(), EFI_SUCCESS);
  efi_mac_address other = {{0x02, 0x00, 0x5e, 0x10, 0x20, 0x30}};
  // The first argument is the reset flag: 0 takes the given address, 1 further down goes back to
  // the permanent one and needs no address.
  ASSERT_EQ(call<efi_snp_station_address_fn>(snp->station_address, uint8_t{0}, &other),
            EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(snpdev->mode.current_address.addr, other.addr, 6), 0);
  EXPECT_EQ(std::memcmp(netdev->ll_addr, other.addr, 6), 0);
  std::vector<uint8_t> frame(14 + 46, 0xab);
  ASSERT_EQ(transmit(frame, true), EFI_SUCCESS);
  ASSERT_EQ(fw_snp->sent.size(), 1u);
  EXPECT_EQ(std::memcmp(fw_snp->sent[0].data() + 6, other.addr, 6), 0);
  ASSERT_EQ(call<efi_snp_station_address_fn>(snp->station_address, uint8_t{1},
                                             static_cast<efi_mac_address*>(nullptr)),
            EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(snpdev->mode.current_address.addr,
                        snpdev->mode.permanent_address.addr, 6), 0);
}

// The refused calls come first and must not use up a completion slot, because the loop after them
// counts on all 32 being free.
TEST_F(EfiSnp, BadArgumentsAndFullCompletionRing) {
  ASSERT_EQ(start(), EFI_SUCCESS);
  ASSERT_EQ(initialize(), EFI_SUCCESS);
  // Holds 10 bytes although two of the calls claim 60, so the arguments have to be refused before
  // the data is read.
  std::vector<uint8_t> tiny(10);
  efi_mac_address dst{};
  uint16_t proto = 0x0800;
  // Header size other than the link layer's, buffer shorter than the header.
  EXPECT_EQ(call<efi_snp_transmit_fn>(snp->transmit, 13ul, 60ul, tiny.data(), nullptr, &dst,
                                      &proto),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(call<efi_snp_transmit_fn>(snp->transmit, 14ul, 10ul, tiny.data(), nullptr, &dst,
                                      &proto),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(call<efi_snp_transmit_fn>(snp->transmit, 14ul, 60ul, tiny.data(), nullptr, nullptr,
                                      &proto),
            EFI_INVALID_PARAMETER);

  // 32 completions outstanding: the 33rd frame goes but is reported.
  std::vector<uint8_t> frame(60);
  // No get_status call comes between the frames, so every completion stays in the ring until it is
  // full.
  for (int i = 0; i < 32; i++) ASSERT_EQ(transmit(frame, false), EFI_SUCCESS) << i;
  EXPECT_EQ(transmit(frame, false), EFI_OUT_OF_RESOURCES);

  uint8_t table[300];
  uint64_t size = sizeof(table);
  EXPECT_EQ(call<statistics_fn>(snp->statistics, uint8_t{0}, &size, table), EFI_SUCCESS);
  // size went in as the 300 bytes of room and comes back as the length of the table.
  EXPECT_EQ(size, 208u);

  auto load = reinterpret_cast<load_file_fn>(snpdev->load_file.load_file);
  EXPECT_EQ(load(&snpdev->load_file, nullptr, 0, nullptr, nullptr), EFI_UNSUPPORTED);
  // The refused load must also leave no claim behind, or the priority would stay raised.
  EXPECT_EQ(efi_snp_claim_count(), 0u);
}

TEST_F(EfiSnp, RefusedInstallationLeavesNoRecord) {
  fake_snp& second = add_fake_snp(fwr, 2);
  // A different last byte in both addresses keeps the second card distinct from the fixture's.
  second.mode.current_address.addr[5] = 0x77;
  second.mode.permanent_address.addr[5] = 0x77;
  fwr.install_result = EFI_OUT_OF_RESOURCES;
  // Counted as differences, because the fixture's own device has already created events that are
  // still open.
  int created = fwr.fw.events_created, closed = fwr.fw.events_closed;
  // The provider's failure fails the net device's registration, and
  // nothing of the provider's stays behind.
  EXPECT_NE(efi_driver_connect_handle(second.handle), 0);
  EXPECT_GT(fwr.fw.events_created, created);
  EXPECT_EQ(fwr.fw.events_created - created, fwr.fw.events_closed - closed);
  // The list is circular, so with a single record the entry after the first is the head again.
  ASSERT_EQ(efi_snp_devices.next->next, &efi_snp_devices);  // only the fixture's device
  EXPECT_EQ(efi_snp_devices.next, &snpdev->list);
  fwr.install_result = EFI_SUCCESS;
}

}  // namespace
