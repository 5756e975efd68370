// Broadcom NetXtreme II driver, through the legacy NIC wrapper, against a
// register-level chip: bring-up with the boot-code handshakes, shared
// memory found through the enabled register window, the vendor's processor
// images loaded and started (and a truncated, missing, half-swapped or
// unpatched one refused by the chip), the generated images against the
// model's own reading of the maker's files, the link from the PHY, frames
// through both one-page rings past their next-page entries, and the faults:
// a 5706 A1 on a conventional bus, a reset that never ends, the wrong endian
// mode, a silent boot code, no firmware, no link, a transmit the chip never
// completes, and received frames too long or with error bits. Ends with the
// proof against real servers through the model's rings.
#include "drivers/ethernet/bnx2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "net/ethernet.h"
#include "tests/host/fake_bnx2.h"
#include "tests/host/fake_bnx2_firmware.h"
#include "tests/host/host_console.h"
#include "tests/host/pci_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

bool printed(const std::string& text) { return console_output().find(text) != std::string::npos; }

class Bnx2 : public pci_nic_test<fake_bnx2> {
 protected:
  void SetUp() override {
    pci_nic_test::SetUp();
    console_clear();
  }
  void TearDown() override {
    pci_nic_test::TearDown();
    bnx2_images = saved_;
  }
  bytes own_frame(size_t len, uint8_t tag) {
    bytes f = frame(len, tag);
    std::memcpy(f.data() + 6, netdev->hw_addr, 6);
    return f;
  }
  bnx2_firmware saved_ = bnx2_images;
};

TEST(Bnx2Index, NextPageEntryIsSkipped) {
  EXPECT_EQ(bnx2_next(0xfd), 0xfe);
  EXPECT_EQ(bnx2_next(0xfe), 0x100);
  EXPECT_EQ(bnx2_next(0x1fe), 0x200);
  EXPECT_EQ(bnx2_hw_index(0x1ff), 0x200);
  EXPECT_EQ(bnx2_hw_index(0x1fe), 0x1fe);
}

TEST_F(Bnx2, ProbeLoadsTheFirmwareAndCarriesFrames) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  EXPECT_STREQ(pcidev.dev.driver_name, "bnx2-5706");
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
  EXPECT_TRUE(printed("Ethernet addr: 00:10:18:06:07:08\n"));
  EXPECT_TRUE(printed("Broadcom NetXtreme II (A2) PCI-X 64-bit 133MHz\n"));
  EXPECT_TRUE(
      printed("NIC Link is Up, 1000 Mbps full duplex, receive & transmit flow control ON\n"))
      << console_output();
  for (int c = 0; c < 4; c++) ASSERT_TRUE(d.cpu_running[c]) << c;
  ASSERT_TRUE(d.rv2p_running[0] && d.rv2p_running[1]);
  EXPECT_EQ(d.window_while_disabled, 0) << "register window used before it was enabled";
  EXPECT_EQ(d.shmem(0x0c), 14u | 0x61u) << "link reported to the boot code";
  EXPECT_EQ(d.mailbox.front(), 0x1010001u) << "reset, first wait stage, sequence 1";
  EXPECT_EQ(d.regs[0x1410], 0x0010u);
  EXPECT_EQ(d.regs[0x1414], 0x18060708u);
  open();
  // Past the next-page entries of both rings more than once.
  for (int i = 0; i < 600; i++) {
    ASSERT_EQ(send(own_frame(60 + i % 200, static_cast<uint8_t>(i))), 0);
    ASSERT_EQ(d.sent.back(), own_frame(60 + i % 200, static_cast<uint8_t>(i))) << i;
    ASSERT_TRUE(d.deliver(frame(64 + i % 300, static_cast<uint8_t>(0x80 + i)))) << i;
    net_device_poll(netdev);
    ASSERT_EQ(received(), std::vector<bytes>{frame(64 + i % 300, static_cast<uint8_t>(0x80 + i))})
        << i;
  }
  EXPECT_EQ(d.sent.size(), 600u);
  ASSERT_TRUE(d.deliver(frame(1514, 0x44)));  // the largest
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(1514, 0x44)});
  remove();
  EXPECT_EQ(d.mailbox.back() & 0xffff0000u, 0x2020000u) << "unload";
}

// The chip refuses to start a processor whose image is not all where it
// belongs; nothing then moves.
TEST_F(Bnx2, TruncatedOrMissingImagesAreRefused) {
  static bnx2_cpu_image truncated = bnx2_fw_rxp;
  truncated.sections[BNX2_FW_TEXT].len -= 4;
  static const bnx2_cpu_image missing = {bnx2_fw_com.start, {}};
  static const uint32_t short_words[2] = {};
  static const bnx2_rv2p_image short_rv2p = {short_words, 1};
  // Processor 2 stored low half first; processor 1 with its page-size
  // fix-up undone.
  static std::vector<uint32_t> swapped(bnx2_rv2p_proc2.words,
                                       bnx2_rv2p_proc2.words + 2 * bnx2_rv2p_proc2.count);
  for (size_t i = 0; i < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
  static const bnx2_rv2p_image swapped_rv2p = {swapped.data(), bnx2_rv2p_proc2.count};
  static std::vector<uint32_t> unpatched(bnx2_rv2p_proc1.words,
                                         bnx2_rv2p_proc1.words + 2 * bnx2_rv2p_proc1.count);
  ASSERT_FALSE(bnx2_packaged().rv2p[0].fixups.empty());
  unpatched[2 * bnx2_packaged().rv2p[0].fixups[0].instruction + 1] &= ~0xffffu;
  static const bnx2_rv2p_image unpatched_rv2p = {unpatched.data(), bnx2_rv2p_proc1.count};
  struct {
    const char* what;
    bnx2_firmware images;
    int cpu;
  } cases[] = {
      {"receive processor text one word short",
       {&truncated, &bnx2_fw_txp, &bnx2_fw_tpat, &bnx2_fw_com, &bnx2_rv2p_proc1, &bnx2_rv2p_proc2},
       0},
      {"completion processor image missing",
       {&bnx2_fw_rxp, &bnx2_fw_txp, &bnx2_fw_tpat, &missing, &bnx2_rv2p_proc1, &bnx2_rv2p_proc2},
       3},
      {"buffer-descriptor processor image short",
       {&bnx2_fw_rxp, &bnx2_fw_txp, &bnx2_fw_tpat, &bnx2_fw_com, &short_rv2p, &bnx2_rv2p_proc2},
       -1},
      {"buffer-descriptor processor 2 with its instruction halves swapped",
       {&bnx2_fw_rxp, &bnx2_fw_txp, &bnx2_fw_tpat, &bnx2_fw_com, &bnx2_rv2p_proc1, &swapped_rv2p},
       -2},
      {"buffer-descriptor processor 1 without its page size",
       {&bnx2_fw_rxp, &bnx2_fw_txp, &bnx2_fw_tpat, &bnx2_fw_com, &unpatched_rv2p, &bnx2_rv2p_proc2},
       -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    bnx2_images = c.images;
    auto& d = make();
    ASSERT_EQ(probe(), 0);
    for (int i = 0; i < 4; i++) EXPECT_EQ(d.cpu_running[i], i != c.cpu) << i;
    for (int p = 0; p < 2; p++) EXPECT_EQ(d.rv2p_running[p], c.cpu != -1 - p) << "rv2p " << p;
    open();
    EXPECT_FALSE(d.deliver(frame(60, 1)));
    ASSERT_EQ(send(own_frame(60, 2)), 0);
    EXPECT_TRUE(d.sent.empty());
  }
}

TEST_F(Bnx2, ProbeFailures) {
  struct {
    const char* what;
    uint16_t device;
    uint32_t chip;
    bool pcix;
    void (*fault)(fake_bnx2&);
    const char* message;
  } cases[] = {
      {"5706 A1 on a conventional bus", 0x164a, 0x57060010, false, nullptr,
       "5706 A1 can only be used in a PCIX bus, aborting.\n"},
      {"5706 A1 on a conventional bus, shared memory moved", 0x164a, 0x57060010, false,
       [](fake_bnx2& d) { d.move_shmem(0x166000); },
       "5706 A1 can only be used in a PCIX bus, aborting.\n"},
      {"reset never ends", 0x164a, 0x57060020, true, [](fake_bnx2& d) { d.reset_stuck = true; },
       "Chip reset did not complete\n"},
      {"wrong endian mode", 0x164a, 0x57060020, true, [](fake_bnx2& d) { d.wrong_endian = true; },
       "Chip not in correct endian mode\n"},
      {"boot code silent", 0x164c, 0x57081020, true, [](fake_bnx2& d) { d.bootcode_silent = true; },
       "fw sync timeout, reset code = 1020002\n"},
      {"no firmware", 0x164a, 0x57060020, true,
       [](fake_bnx2& d) { d.mem[fake_bnx2::SHMEM + 0x20] = 0; },
       "Firmware not running, aborting.\n"},
      {"no link", 0x164a, 0x57060020, false, [](fake_bnx2& d) { d.cable = false; },
       "Valid link not established\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    console_clear();
    auto& d = make(c.device, c.chip, c.pcix);
    if (c.fault) c.fault(d);
    uint64_t start = fake_time_microseconds();
    EXPECT_NE(probe(), 0);
    EXPECT_TRUE(printed(c.message)) << console_output();
    EXPECT_EQ(net_device_find("net0"), nullptr);
    EXPECT_LT(fake_time_microseconds() - start, 30'000'000u) << "bounded";
    EXPECT_TRUE(std::any_of(d.mailbox.begin(), d.mailbox.end(), [](uint32_t m) {
      return (m & 0xff000000u) == 0x2000000u;
    })) << "left reset for unloading";
  }
}

// The shared memory where its header says, read once the register window
// is open: the address, the handshakes and the link report all go there.
TEST_F(Bnx2, SharedMemoryWhereItsHeaderSays) {
  auto& d = make();
  d.move_shmem(0x166000);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(d.window_while_disabled, 0);
  EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(d.mac, d.mac + 6));
  EXPECT_EQ(d.mailbox.front(), 0x1010001u);
  EXPECT_EQ(d.mem[0x166000 + 0x0c], 14u | 0x61u) << "link reported to the boot code";
  EXPECT_TRUE(printed("NIC Link is Up, 1000 Mbps")) << console_output();
}

// The generated images are the maker's files as the model reads them: every
// section of the four processors, and the buffer-descriptor instructions
// with their fix-ups applied. The high halves fit the 5-bit register, and
// each page-size placeholder already holds a 4096-byte page's descriptors
// less one.
TEST(Bnx2Firmware, GeneratedImagesMatchTheMakersFiles) {
  const bnx2_packaged_firmware& fw = bnx2_packaged();
  struct {
    const bnx2_cpu_image* image;
    bnx2_file_processor file;
  } cpus[] = {{&bnx2_fw_rxp, BNX2_FILE_RXP},
              {&bnx2_fw_txp, BNX2_FILE_TXP},
              {&bnx2_fw_tpat, BNX2_FILE_TPAT},
              {&bnx2_fw_com, BNX2_FILE_COM}};
  for (auto& c : cpus) {
    SCOPED_TRACE(c.file);
    const bnx2_file_cpu& want = fw.cpu[c.file];
    EXPECT_EQ(c.image->start, want.start);
    std::vector<bnx2_file_section> got;
    for (const bnx2_fw_section& s : c.image->sections)
      if (s.len) got.push_back({s.addr, std::vector<uint32_t>(s.words, s.words + s.len / 4)});
    std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.addr < b.addr; });
    std::vector<bnx2_file_section> sorted = want.sections;
    std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.addr < b.addr; });
    ASSERT_EQ(got.size(), sorted.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].addr, sorted[i].addr);
      EXPECT_TRUE(got[i].words == sorted[i].words) << "section at " << std::hex << got[i].addr;
    }
  }
  const bnx2_rv2p_image* rv2p[2] = {&bnx2_rv2p_proc1, &bnx2_rv2p_proc2};
  for (int p = 0; p < 2; p++) {
    SCOPED_TRACE(p + 1);
    const bnx2_file_rv2p& want = fw.rv2p[p];
    ASSERT_EQ(rv2p[p]->count, want.instructions.size());
    for (uint32_t i = 0; i < rv2p[p]->count; i++) {
      ASSERT_EQ(uint64_t(rv2p[p]->words[2 * i]) << 32 | rv2p[p]->words[2 * i + 1],
                want.instructions[i])
          << i;
      ASSERT_LE(want.instructions[i] >> 32, 0x1fu) << i;
    }
    ASSERT_EQ(want.fixups.size(), 1u);
    const bnx2_file_fixup& fix = want.fixups[0];
    EXPECT_EQ(fix.index, 0u) << "page size";
    EXPECT_EQ(fix.image_low & 0xffff, 4096u / 16 - 1);
    EXPECT_EQ(uint32_t(want.instructions[fix.instruction]), fix.image_low) << "nothing to patch";
  }
}

// The model's reading of a buffer-descriptor processor file: the page size
// patched into the low half a fix-up names, and files it cannot use refused.
TEST(Bnx2Firmware, ModelParsesBufferDescriptorProcessorFiles) {
  auto file = [](uint32_t fixup_index, uint32_t loc, size_t len) {
    std::vector<uint8_t> f(2 * 44 + 16);
    auto put = [&](size_t off, uint32_t v) { store_be32(f.data() + off, v); };
    for (int p = 0; p < 2; p++) {
      put(p * 44 + 4, static_cast<uint32_t>(len));
      put(p * 44 + 8, 88);
    }
    put(12 + fixup_index * 4, loc);
    put(88, 0x1f);
    put(92, 0x05000000);
    put(96, 0x08);
    put(100, 0x050000aa);
    return f;
  };
  bnx2_file_rv2p out[2];
  ASSERT_EQ(bnx2_parse_rv2p_file(file(0, 3, 16), 128, out), "");
  EXPECT_EQ(out[0].instructions, (std::vector<uint64_t>{0x1f05000000, 0x080500007f}));
  EXPECT_EQ(out[1].instructions, (std::vector<uint64_t>{0x1f05000000, 0x08050000aa}));
  struct {
    uint32_t index, loc;
    size_t len;
    const char* error;
  } bad[] = {{1, 3, 16, "an unknown fix-up"},
             {0, 2, 16, "a fix-up outside the instructions' low halves"},
             {0, 5, 16, "a fix-up outside the instructions' low halves"},
             {0, 0, 12, "not a whole number of instructions"},
             {0, 0, 24, "a section past the end of the file"},
             {0, 0, 15, "a section length that is not a whole number of words"}};
  for (auto& b : bad)
    EXPECT_EQ(bnx2_parse_rv2p_file(file(b.index, b.loc, b.len), 256, out), b.error);
  EXPECT_EQ(bnx2_parse_rv2p_file(std::vector<uint8_t>(87), 256, out), "shorter than its header");
}

TEST_F(Bnx2, BadFramesAreDroppedAndTheirBuffersReposted) {
  struct {
    const char* what;
    uint32_t status;
    int length;
  } cases[] = {{"1515 bytes without the check sequence", 0, 1519},
               {"error bits", 0x00020000, -1},
               {"shorter than the check sequence", 0, 3}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& d = make();
    ASSERT_EQ(probe(), 0);
    open();
    expect_bad_frames_recycled(
        25, [&] { return d.deliver(frame(100, 0x55), c.status, c.length); }, frame(1514, 0x66),
        [&](const bytes& f) { return d.deliver(f); });
  }
}

TEST_F(Bnx2, TransmitThatNeverCompletes) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  d.tx_hold = true;
  ASSERT_EQ(send(own_frame(60, 1)), 0);
  ASSERT_EQ(send(own_frame(60, 2)), 0);  // one may be outstanding
  EXPECT_FALSE(printed("#"));
  int resets = d.core_resets;
  uint64_t start = fake_time_microseconds();
  ASSERT_EQ(send(own_frame(60, 3)), 0);
  EXPECT_TRUE(printed("transmit timed out\n"));
  EXPECT_GE(fake_time_microseconds() - start, 5'000'000u);
  EXPECT_GT(d.core_resets, resets) << "the board is set up again";
  d.tx_hold = false;
  ASSERT_EQ(send(own_frame(60, 4)), 0);
  EXPECT_EQ(d.sent.back(), own_frame(60, 4));
  ASSERT_TRUE(d.deliver(frame(70, 5)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(70, 5)});
}

TEST_F(Bnx2, LinkChangesAreFollowed) {
  auto& d = make();
  ASSERT_EQ(probe(), 0);
  open();
  console_clear();
  d.set_link(false);
  net_device_poll(netdev);
  EXPECT_TRUE(printed("NIC Link is Down\n"));
  EXPECT_EQ(d.shmem(0x0c), 0u);
  d.set_link(true);
  net_device_poll(netdev);
  EXPECT_TRUE(printed("NIC Link is Up, 1000 Mbps full duplex"));
  ASSERT_TRUE(d.deliver(frame(70, 3)));
  net_device_poll(netdev);
  EXPECT_EQ(received(), std::vector<bytes>{frame(70, 3)});
}

// SerDes ports: the 5708's PHY at address 2 with its speed and pause in
// register 0x14; the 5706's link from the MAC's status.
TEST_F(Bnx2, SerdesPorts) {
  struct {
    uint16_t device;
    uint32_t chip;
    const char* name;
    const char* link;
  } cases[] = {{0x16ac, 0x57081021, "bnx2-5708S",
                "NIC Link is Up, 2500 Mbps full duplex, receive & transmit flow control ON\n"},
               {0x16aa, 0x57060021, "bnx2-5706S",
                "NIC Link is Up, 1000 Mbps full duplex, receive & transmit flow control ON\n"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    console_clear();
    auto& d = make(c.device, c.chip, true);
    d.phy[0] = 0x0140;
    d.phy[0x14] = 3 << 3 | 4 | 0x60;        // 2500 Mbps, full duplex, pause both ways
    d.mem[fake_bnx2::SHMEM + 0x3c] = 0x20;  // 2.5 Gb/s capable
    ASSERT_EQ(probe(), 0);
    EXPECT_STREQ(pcidev.dev.driver_name, c.name);
    EXPECT_TRUE(printed(c.link)) << console_output();
    EXPECT_EQ(d.phy[4] & 0x1a0, 0xa0u) << "1000 full and symmetric pause advertised";
    open();
    ASSERT_EQ(send(own_frame(60, 1)), 0);
    EXPECT_EQ(d.sent.back(), own_frame(60, 1));
    ASSERT_TRUE(d.deliver(frame(70, 2)));
    net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{frame(70, 2)});
    console_clear();
    d.set_link(false);
    net_device_poll(netdev);
    EXPECT_TRUE(printed("NIC Link is Down\n"));
  }
}

class PeerFakeNicBnx2 : public tap_nic_test<fake_bnx2> {
 protected:
  fake_bnx2& make_device() override { return make(); }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicBnx2, DhcpLeaseAndHttpDownloadThroughTheRings) { lease_and_download(); }

}  // namespace
