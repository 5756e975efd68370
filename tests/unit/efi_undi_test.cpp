// The software UNDI against fake firmware: the shared "!PXE" structure and
// each device's identifier, every command through the entry point, checks
// of the caller's blocks, and refusal while the network claim is held.
#include <gtest/gtest.h>

#include <cstring>

#include "net/netdevice.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/provided/efi_snp.h"
#include "platform/uefi/provided/efi_undi.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/fake_netfw.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Stands for the remote station: the destination of the transmitted frame and the source of the
// received ones. It differs from the fixture's own address, so swapped source and destination
// fields would show.
const uint8_t PEER[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

// Each test gets one fake network interface that is connected through the driver model but neither
// started nor initialised. Tests that need a running interface call bring_up() first; the others
// rely on the stopped state.
class EfiUndi : public ::testing::Test {
 protected:
  fake_firmware fwr;
  fake_snp* fw_snp = nullptr;
  net_device* netdev = nullptr;
  efi_snp_device* snpdev = nullptr;

  // The driver, device, SNP and UNDI state is global and outlives a test, so it is reset before
  // the new firmware and interface are added. Connecting the handle creates both the net device
  // and its SNP device, so the two lookups can only follow it.
  void SetUp() override {
    efi_driver_reset_for_test();
    net_device_reset_for_test();
    efi_snp_reset_for_test();
    efi_undi_reset_for_test();
    ASSERT_EQ(fwr.init(), EFI_SUCCESS);
    fw_snp = &add_fake_snp(fwr, 1);
    ASSERT_EQ(efi_driver_connect_handle(fw_snp->handle), 0);
    netdev = static_cast<net_device*>(efi_device_find(fw_snp->handle)->priv);
    snpdev = efi_snp_find(netdev);
    ASSERT_NE(snpdev, nullptr);
  }
  // Devices are disconnected while the fake firmware still exists, and the firmware is reset last.
  // The loop between drops whatever claims a test left held, one per pass until the count is zero,
  // because a held claim makes every command answer busy.
  void TearDown() override {
    efi_driver_disconnect_all();
    while (efi_snp_claim_count()) efi_snp_claim_adjust(-1);
    fake_netfw_reset();
  }
  // Builds a command block on the stack, passes its address to the entry point and returns the
  // block by value, so callers read stat_code and stat_flags from the copy. With the defaults both
  // block addresses and sizes are zero, meaning no CPB and no DB.
  efi_undi_cdb issue(uint16_t op, void* cpb = nullptr, size_t cpb_len = 0, void* db = nullptr,
                     size_t db_len = 0, uint16_t op_flags = 0) {
    efi_undi_cdb cdb{};
    cdb.op_code = op;
    cdb.op_flags = op_flags;
    // The size fields hold 16 bits, so a length above 65535 would be silently truncated here.
    cdb.cpb_size = static_cast<uint16_t>(cpb_len);
    cdb.db_size = static_cast<uint16_t>(db_len);
    cdb.cpb_addr = reinterpret_cast<uintptr_t>(cpb);
    cdb.db_addr = reinterpret_cast<uintptr_t>(db);
    cdb.if_num = snpdev->nii.if_num;
    // The call goes through the address published in the structure, as a boot program would make
    // it, so a wrong entry_point breaks every test that uses issue().
    auto entry = reinterpret_cast<efi_undi_entry_fn>(
        static_cast<uintptr_t>(efi_undi_structure.entry_point));
    entry(reinterpret_cast<uintptr_t>(&cdb));
    return cdb;
  }
  // A failed ASSERT here returns from this helper only; the calling test carries on with an
  // interface that is not up.
  void bring_up() {
    ASSERT_EQ(issue(UNDI_OP_START).stat_code, 0);
    ASSERT_EQ(issue(UNDI_OP_INITIALIZE).stat_code, 0);
  }
};

// Adds the bytes modulo 256. A structure with a valid checksum byte sums to zero, for example 0xf0
// + 0x10 = 0x100, which wraps to 0.
uint8_t sum_of(const void* p, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; i++) sum = static_cast<uint8_t>(sum + static_cast<const uint8_t*>(p)[i]);
  return sum;
}

TEST_F(EfiUndi, StructureAndIdentifiers) {
  efi_handle child = snpdev->handle;
  EXPECT_TRUE(fwr.has(child, efi_nii31_protocol_guid));
  EXPECT_TRUE(fwr.has(child, efi_nii_protocol_guid));
  const efi_nii_protocol& nii = snpdev->nii;
  EXPECT_EQ(nii.revision, 0x20000u);
  // The id is the address of the one structure shared by all interfaces; if_num is what tells them
  // apart.
  EXPECT_EQ(nii.id, reinterpret_cast<uintptr_t>(&efi_undi_structure));
  EXPECT_EQ(std::memcmp(nii.string_id, "UNDI", 4), 0);
  EXPECT_EQ(nii.type, 1);
  EXPECT_EQ(nii.major_ver, 3);
  EXPECT_EQ(nii.minor_ver, 1);
  EXPECT_EQ(nii.ipv6_supported, 1);
  EXPECT_EQ(nii.if_num, netdev->index - 1);

  // The second interface gets another last address byte so that the two stations are distinct, and
  // connecting it must also update the shared structure checked below.
  fake_snp& second = add_fake_snp(fwr, 2);
  second.mode.current_address.addr[5] = 0x77;
  second.mode.permanent_address.addr[5] = 0x77;
  ASSERT_EQ(efi_driver_connect_handle(second.handle), 0);
  auto* netdev2 = static_cast<net_device*>(efi_device_find(second.handle)->priv);
  efi_snp_device* snpdev2 = efi_snp_find(netdev2);
  ASSERT_NE(snpdev2, nullptr);
  EXPECT_EQ(snpdev2->nii.if_num, snpdev->nii.if_num + 1);

  const efi_undi_pxe& pxe = efi_undi_structure;
  EXPECT_EQ(std::memcmp(&pxe.signature, "!PXE", 4), 0);
  EXPECT_EQ(pxe.len, 32);
  EXPECT_EQ(pxe.rev, 2);
  // The count is split into a low byte and a high byte, and it holds the highest interface number
  // in use, not how many there are: with interfaces 0 and 1 it reads 1.
  EXPECT_EQ(pxe.if_cnt | pxe.if_cnt_ext << 8, snpdev2->nii.if_num);
  EXPECT_EQ(pxe.major_ver, 3);
  EXPECT_EQ(pxe.minor_ver, 1);
  EXPECT_EQ(pxe.implementation, 0x400001e6u);
  EXPECT_EQ(pxe.entry_point, reinterpret_cast<uintptr_t>(&efi_undi_issue));
  EXPECT_EQ(pxe.bus_cnt, 1);
  EXPECT_EQ(std::memcmp(pxe.bus_type, "Zuvo", 4), 0);
  // Checked after the second interface has changed the count, so the checksum must have been
  // recomputed and not just set once.
  EXPECT_EQ(sum_of(&pxe, sizeof(pxe)), 0);
}

TEST_F(EfiUndi, StateStartInitialiseShutdownStop) {
  // Command 0 reads the state, which comes back in the low bits: 0 stopped, 1 started, 2
  // initialised. The top bits 0xc000 mark a completed command, while a refused one shows 0x8000.
  EXPECT_EQ(issue(0).stat_flags, 0xc000);
  EXPECT_EQ(issue(UNDI_OP_START).stat_code, 0);
  EXPECT_EQ(issue(0).stat_flags, 0xc001);
  efi_undi_cdb cdb = issue(UNDI_OP_INITIALIZE);
  EXPECT_EQ(cdb.stat_code, 0);
  EXPECT_EQ(cdb.stat_flags & 0xc000, 0xc000);
  EXPECT_TRUE(net_device_is_open(netdev));
  EXPECT_EQ(issue(0).stat_flags, 0xc002);

  // While the system holds its claim every command is answered busy.
  efi_snp_claim_adjust(+1);
  for (uint16_t op : {0, 1, 7, 16, 17}) {
    cdb = issue(op);
    EXPECT_EQ(cdb.stat_code, 3) << op;
    EXPECT_EQ(cdb.stat_flags, 0x8000) << op;
  }
  EXPECT_TRUE(net_device_is_open(netdev));
  efi_snp_claim_adjust(-1);
  // The busy answers, shutdown and stop among them, must not have moved the state: it is still
  // initialised once the claim is released.
  EXPECT_EQ(issue(0).stat_flags, 0xc002);

  EXPECT_EQ(issue(UNDI_OP_SHUTDOWN).stat_code, 0);
  // Shutdown closes the net device but falls back only to started; a separate stop is needed to
  // reach stopped.
  EXPECT_FALSE(net_device_is_open(netdev));
  EXPECT_EQ(issue(0).stat_flags, 0xc001);
  EXPECT_EQ(issue(UNDI_OP_STOP).stat_code, 0);
  EXPECT_EQ(issue(0).stat_flags, 0xc000);
}

TEST_F(EfiUndi, RefusedCdbs) {
  efi_undi_cdb cdb{};
  // Only one interface is connected, so this number matches none. The block is built by hand
  // because issue() always fills in the valid number.
  cdb.if_num = static_cast<uint16_t>(snpdev->nii.if_num + 7);
  efi_undi_issue(reinterpret_cast<uintptr_t>(&cdb));
  EXPECT_EQ(cdb.stat_code, 1);
  EXPECT_EQ(cdb.stat_flags, 0x8000);
  efi_undi_issue(0);  // no block at all: nothing to answer

  struct {
    uint16_t op;
    uint16_t code;
  } unsupported[] = {{4, 12}, {8, 12}, {11, 12}, {12, 12}, {13, 12}, {18, 12}, {0xffff, 12}};
  // The interface has not been started yet, so an unsupported command must answer 12 whatever the
  // state, not complain that it is stopped.
  for (auto& c : unsupported) {
    cdb = issue(c.op);
    EXPECT_EQ(cdb.stat_code, c.code) << c.op;
    EXPECT_EQ(cdb.stat_flags, 0x8000) << c.op;
  }

  // Blocks that are missing or shorter than the command's result.
  bring_up();
  uint8_t buf[512] = {};
  // The first 256 bytes serve as the CPB and the rest as the DB. The 0xee pattern shows afterwards
  // whether a refused command wrote any result.
  std::memset(buf, 0xee, sizeof(buf));
  // The two receive rows shorten one block at a time, 15 with 80 and then 16 with 79, so each size
  // has to be checked on its own.
  struct {
    uint16_t op;
    size_t cpb_len;
    size_t db_len;
  } short_blocks[] = {
      {UNDI_OP_GET_INIT_INFO, 0, 46}, {UNDI_OP_GET_STATUS, 0, 263},
      {UNDI_OP_STATION_ADDRESS, 0, 95}, {UNDI_OP_TRANSMIT, 15, 0},
      {UNDI_OP_RECEIVE, 15, 80},        {UNDI_OP_RECEIVE, 16, 79},
      {15, 79, 0},
  };
  for (auto& c : short_blocks) {
    cdb = issue(c.op, c.cpb_len ? buf : nullptr, c.cpb_len, c.db_len ? buf + 256 : nullptr,
                c.db_len);
    EXPECT_EQ(cdb.stat_code, 14) << c.op;
    EXPECT_EQ(cdb.stat_flags & 0x8000, 0x8000) << c.op;
  }
  for (size_t i = 256; i < sizeof(buf); i++) ASSERT_EQ(buf[i], 0xee) << i;
  // A transmit CPB without a frame, a DB that is required but absent.
  efi_undi_cpb_transmit tx{};
  // A length is given but frame_addr stays zero, so the missing frame is the only reason for the
  // refusal.
  tx.data_len = 60;
  EXPECT_EQ(issue(UNDI_OP_TRANSMIT, &tx, sizeof(tx)).stat_code, 14);
  EXPECT_EQ(issue(UNDI_OP_GET_STATUS).stat_code, 14);
  EXPECT_TRUE(fw_snp->sent.empty());
}

TEST_F(EfiUndi, InitInfoStationAddressAndFilters) {
  bring_up();
  efi_undi_db_get_init_info info;
  // Filled with ones so that the fields expected to be zero prove they were written.
  std::memset(&info, 0xff, sizeof(info));
  efi_undi_cdb cdb = issue(UNDI_OP_GET_INIT_INFO, nullptr, 0, &info, sizeof(info));
  EXPECT_EQ(cdb.stat_code, 0);
  EXPECT_EQ(cdb.stat_flags, 0xc003);
  // The largest packet length includes the 14-byte Ethernet header and this field does not: 1514
  // would be reported as 1500.
  EXPECT_EQ(info.frame_data_len, netdev->max_pkt_len - 14);
  EXPECT_EQ(info.media_header_len, 14);
  EXPECT_EQ(info.hw_addr_len, 6);
  EXPECT_EQ(info.if_type, 1);
  EXPECT_EQ(info.memory_required, 0u);
  EXPECT_EQ(info.tx_buf_cnt, 0);

  EXPECT_EQ(issue(UNDI_OP_RECEIVE_FILTERS, nullptr, 0, nullptr, 0, 0x8001).stat_flags, 0xc01b);

  const uint8_t* permanent = snpdev->mode.permanent_address.addr;
  efi_undi_cpb_station_address cpb{};
  const uint8_t fresh[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::memcpy(cpb.station_addr, fresh, 6);
  efi_undi_db_station_address db;
  std::memset(&db, 0xff, sizeof(db));
  cdb = issue(UNDI_OP_STATION_ADDRESS, &cpb, sizeof(cpb), &db, sizeof(db));
  EXPECT_EQ(cdb.stat_code, 0);
  EXPECT_EQ(std::memcmp(netdev->ll_addr, fresh, 6), 0);
  EXPECT_EQ(std::memcmp(db.station_addr, fresh, 6), 0);
  // The address fields are wider than the six bytes of an Ethernet address; the rest must be
  // cleared, not left at the 0xff set above.
  EXPECT_EQ(db.station_addr[6], 0);
  const uint8_t all[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(std::memcmp(db.broadcast_addr, all, 6), 0);
  EXPECT_EQ(db.broadcast_addr[6], 0);
  EXPECT_EQ(std::memcmp(db.permanent_addr, permanent, 6), 0);

  // The reset flag restores the permanent address.
  cdb = issue(UNDI_OP_STATION_ADDRESS, nullptr, 0, &db, sizeof(db), 0x0001);
  EXPECT_EQ(cdb.stat_code, 0);
  // No CPB is passed with the reset flag, so the address can only come from the device's stored
  // permanent one.
  EXPECT_EQ(std::memcmp(netdev->ll_addr, permanent, 6), 0);
  EXPECT_EQ(std::memcmp(db.station_addr, permanent, 6), 0);
}

TEST_F(EfiUndi, TransmitStatusAndReceive) {
  bring_up();
  efi_undi_db_get_status status;
  efi_undi_cdb cdb = issue(UNDI_OP_GET_STATUS, nullptr, 0, &status, sizeof(status));
  EXPECT_EQ(cdb.stat_code, 0);
  // At idle bits 0x01 and 0x02 are clear and 0x20 is set. Further down, 0x01 appears with a
  // waiting frame, and a finished transmit sets 0x02 and clears 0x20.
  EXPECT_EQ(cdb.stat_flags & 0x0033, 0x0030);

  // Fill header, then transmit the whole frame.
  bytes frame = eth_frame(PEER, netdev->ll_addr, 0x0800, bytes(46, 7));
  // The header is wiped so that the bytes compared below can only have come from the fill header
  // command.
  std::memset(frame.data(), 0, 14);
  efi_undi_cpb_fill_header fill{};
  std::memcpy(fill.dest_addr, PEER, 6);
  std::memcpy(fill.src_addr, netdev->ll_addr, 6);
  fill.protocol = to_be16(0x0800);
  fill.media_header = reinterpret_cast<uintptr_t>(frame.data());
  fill.media_header_len = 14;
  EXPECT_EQ(issue(15, &fill, sizeof(fill)).stat_code, 0);
  EXPECT_EQ(std::memcmp(frame.data(), PEER, 6), 0);
  EXPECT_EQ(frame[12], 0x08);
  EXPECT_EQ(frame[13], 0x00);
  // A media-header buffer shorter than the header is refused untouched.
  uint8_t tiny[13];
  std::memset(tiny, 0xee, sizeof(tiny));
  fill.media_header = reinterpret_cast<uintptr_t>(tiny);
  fill.media_header_len = sizeof(tiny);
  EXPECT_EQ(issue(15, &fill, sizeof(fill)).stat_code, 14);
  EXPECT_EQ(tiny[0], 0xee);
  // The fragmented layout: the header goes to the first fragment.
  efi_undi_cpb_fill_header_fragmented frag{};
  std::memset(frag.dest_addr, 0xff, 6);
  frag.protocol = to_be16(0x0806);
  uint8_t hdr[14] = {};
  frag.frag_cnt = 1;
  frag.frag_desc[0].frag_addr = reinterpret_cast<uintptr_t>(hdr);
  frag.frag_desc[0].frag_len = sizeof(hdr);
  // The op flag selects the fragmented CPB layout; without it the same command number reads the
  // block as the plain one.
  EXPECT_EQ(issue(15, &frag, sizeof(frag), nullptr, 0, 0x0001).stat_code, 0);
  EXPECT_EQ(hdr[0], 0xff);
  EXPECT_EQ(hdr[12], 0x08);
  EXPECT_EQ(hdr[13], 0x06);

  efi_undi_cpb_transmit tx{};
  tx.frame_addr = reinterpret_cast<uintptr_t>(frame.data());
  // 14 bytes of header and 46 of payload make 60, the whole frame with its header already in
  // place.
  tx.data_len = static_cast<uint32_t>(frame.size());
  EXPECT_EQ(issue(UNDI_OP_TRANSMIT, &tx, sizeof(tx)).stat_code, 0);
  ASSERT_EQ(fw_snp->sent.size(), 1u);
  EXPECT_EQ(fw_snp->sent[0], frame);

  cdb = issue(UNDI_OP_GET_STATUS, nullptr, 0, &status, sizeof(status));
  EXPECT_EQ(cdb.stat_code, 0);
  EXPECT_EQ(cdb.stat_flags & 0x0002, 0x0002);
  EXPECT_EQ(cdb.stat_flags & 0x0020, 0);
  // Status hands back the address of the transmitted buffer, which is how the caller learns that
  // it may reuse it.
  EXPECT_EQ(status.tx_buffer[0], reinterpret_cast<uintptr_t>(frame.data()));

  // Receive: nothing waiting, then a frame.
  uint8_t buf[1514];
  efi_undi_cpb_receive rx{};
  rx.buffer_addr = reinterpret_cast<uintptr_t>(buf);
  rx.buffer_len = sizeof(buf);
  efi_undi_db_receive rdb;
  cdb = issue(UNDI_OP_RECEIVE, &rx, sizeof(rx), &rdb, sizeof(rdb));
  EXPECT_EQ(cdb.stat_code, 19);
  EXPECT_EQ(cdb.stat_flags & 0xc000, 0x8000);

  fw_snp->rx.push_back(eth_frame(netdev->ll_addr, PEER, 0x0806, bytes(46, 2)));
  cdb = issue(UNDI_OP_GET_STATUS, nullptr, 0, &status, sizeof(status));
  EXPECT_EQ(cdb.stat_flags & 0x0001, 0x0001);
  // Status reports the waiting frame's length without consuming it: the receive that follows still
  // gets the same 60 bytes.
  EXPECT_EQ(status.rx_frame_len, 60u);
  std::memset(&rdb, 0xff, sizeof(rdb));
  cdb = issue(UNDI_OP_RECEIVE, &rx, sizeof(rx), &rdb, sizeof(rdb));
  EXPECT_EQ(cdb.stat_code, 0);
  EXPECT_EQ(rdb.frame_len, 60u);
  EXPECT_EQ(std::memcmp(rdb.src_addr, PEER, 6), 0);
  EXPECT_EQ(rdb.src_addr[6], 0);
  EXPECT_EQ(std::memcmp(rdb.dest_addr, netdev->ll_addr, 6), 0);
  EXPECT_EQ(rdb.protocol, to_be16(0x0806));
  EXPECT_EQ(rdb.media_header_len, 14);
  EXPECT_EQ(rdb.type, 4);
  // The last byte of the 60-byte frame is payload, so the copy reached the end and included the
  // header.
  EXPECT_EQ(buf[59], 2);

  // A frame larger than the caller's buffer is not written past it.
  fw_snp->rx.push_back(eth_frame(netdev->ll_addr, PEER, 0x0806, bytes(200, 3)));
  uint8_t small[80];
  std::memset(small, 0xee, sizeof(small));
  rx.buffer_addr = reinterpret_cast<uintptr_t>(small);
  // The declared length is 64 although the array holds 80, which leaves 16 guard bytes. The frame
  // is 14 + 200 = 214 bytes, and small[64] is the first byte an overrun would change.
  rx.buffer_len = 64;
  cdb = issue(UNDI_OP_RECEIVE, &rx, sizeof(rx), &rdb, sizeof(rdb));
  EXPECT_NE(cdb.stat_code, 0);
  EXPECT_EQ(small[64], 0xee);
}

}  // namespace
