// AoE with the ATA and SAN layers on top, against a scripted peer on a fake
// NIC: discovery, unicast after configuration, commands and their frames,
// retransmission, bad responses, tags and the aBFT.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "core/acpi.h"
#include "core/errors.h"
#include "core/iobuf.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "core/uri.h"
#include "net/netdevice.h"
#include "net/protocol.h"
#include "net/storage/aoe.h"
#include "net/storage/san.h"
#include "net/storage/san_target.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/host_timer.h"
#include "tests/host/state_guard.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Runs AoE under the ATA and SAN layers against a target held in memory. While a SAN call waits,
// the scheduler runs `world`, and each of its rounds moves the fake clock, fires due retry timers
// and lets the peer answer the frames collected by the fake NIC. The peer keeps the requests in
// `seen` for later checks, and a test's `tamper` hook may change or drop a response. `world`
// reaches the current fixture's peer through the global the_peer, which SetUp sets and TearDown
// clears.
const uint8_t our_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t peer_mac[6] = {0x02, 0, 0, 0, 0, 0x77};
const uint8_t stranger_mac[6] = {0x02, 0, 0, 0, 0, 0x66};
const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// One AoE request as the peer saw it.
struct request {
  std::vector<uint8_t> dest;
  std::vector<uint8_t> frame;  // from the AoE header on
  // Offsets count from the AoE header: flags at 0, shelf at 2, slot at 4, command at 5 and tag at
  // 6 to 9, so the part that depends on the command starts at 10.
  uint8_t command() const { return frame[5]; }
  uint32_t tag() const { return load_be32(&frame[6]); }
};

// The scripted target: shelf 1, slot 2, a small 28-bit disk.
struct peer {
  fake_nic* nic = nullptr;
  uint16_t shelf = 1;
  uint8_t slot = 2;
  std::vector<uint8_t> disk = std::vector<uint8_t>(512 * 64, 0);
  std::vector<request> seen;
  // Rewrites or suppresses a response; return false to drop it.
  std::function<bool(const request&, std::vector<uint8_t>&, const uint8_t*&)> tamper;

  // Builds the response on the request's own first ten bytes, so that shelf, slot and tag match
  // what was asked, then adds the configuration or the ATA part. The tamper hook runs last, on the
  // finished response, and so can change its bytes, its length or the source address.
  void answer(const request& r) {
    std::vector<uint8_t> rsp(r.frame.begin(), r.frame.begin() + 10);
    rsp[0] |= AOE_FL_RESPONSE;
    if (r.command() == AOE_CMD_CONFIG) {
      rsp.resize(18, 0);
      rsp[10] = 0;
      rsp[11] = 16;  // buffer count
    } else {
      const uint8_t* ata = &r.frame[10];
      rsp.insert(rsp.end(), ata, ata + 12);
      uint64_t lba = 0;
      for (int i = 0; i < 6; i++) lba |= uint64_t(ata[4 + i]) << (8 * i);
      // In a 28-bit command the top four bits of LBA byte 3 are device register bits. A read of
      // sector 9 arrives as 0xe0000009, and the mask brings it back to 9.
      if (!(ata[0] & AOE_ATA_EXTENDED)) lba &= 0x0fffffff;
      size_t count = ata[2];
      rsp[10 + 3] = 0x40;  // ready
      if (ata[3] == 0xec) {
        std::vector<uint8_t> id(512, 0);
        uint32_t sectors = uint32_t(disk.size() / 512);
        // Words 60 and 61 of the identify data hold the 28-bit sector count, low byte first: 64
        // sectors give 64 here and 0 in the next byte.
        id[120] = uint8_t(sectors);
        id[121] = uint8_t(sectors >> 8);
        rsp.insert(rsp.end(), id.begin(), id.end());
      } else if (ata[3] == 0x20) {
        rsp.insert(rsp.end(), disk.begin() + lba * 512, disk.begin() + (lba + count) * 512);
      } else if (ata[3] == 0x30) {
        memcpy(&disk[lba * 512], ata + 12, count * 512);
      }
    }
    const uint8_t* src = peer_mac;
    if (tamper && !tamper(r, rsp, src)) return;
    io_buffer* iob = io_buffer_alloc(rsp.size());
    memcpy(io_buffer_put(iob, rsp.size()), rsp.data(), rsp.size());
    net_receive(iob, nic->netdev, to_be16(AOE_ETHERTYPE), our_mac, src, 0);
  }
  void step() {
    std::vector<bytes> frames;
    // Takes the frames out before answering, since an answer may make the driver send again. Such
    // a frame lands in the emptied nic->sent and waits for the next round, instead of changing the
    // vector under the loop.
    frames.swap(nic->sent);
    for (auto& f : frames) {
      if (f.size() < 14 || load_be16(&f[12]) != AOE_ETHERTYPE) continue;
      request r{{f.begin(), f.begin() + 6}, {f.begin() + 14, f.end()}};
      EXPECT_EQ(std::vector<uint8_t>(f.begin() + 6, f.begin() + 12),
                std::vector<uint8_t>(our_mac, our_mac + 6));
      // Recorded before it is answered, so requests whose response is dropped are counted too.
      seen.push_back(r);
      answer(r);
    }
  }
};

peer* the_peer = nullptr;

// Time moves a tick a round, retry timers fire and the peer answers.
void world_step() {
  // The clock moves first so that a timer due at this tick fires in this round, and the peer comes
  // last so that it can answer what the timers sent.
  fake_time_advance_ticks(1);
  retry_timers_check();
  if (the_peer) the_peer->step();
}
constinit const process_descriptor world_desc = PROC_DESC_STATIC_PERMANENT(world_step);
// Starts unqueued, with its list entry pointing to itself, and without a reference counter, as the
// object is static.
process world = {{&world.list, &world.list}, &world_desc, nullptr};

struct aoe_fixture : ::testing::Test {
  zuvo_test::root_state_guard restore_;
  peer p;
  uri* u = nullptr;
  san_device* sandev = nullptr;
  // Time, processes, retry timers and AoE state are global and outlast a test, so they are reset
  // first. The NIC is registered, opened and given a link before any test attaches.
  void SetUp() override {
    fake_time_reset();
    process_reset_for_test();
    retry_reset_for_test();
    aoe_reset_for_test();
    p.nic = fake_nic_alloc(our_mac);
    p.nic->mode = completion_mode::in_transmit;
    ASSERT_EQ(net_device_register(p.nic->netdev), 0);
    ASSERT_EQ(net_device_open(p.nic->netdev), 0);
    net_device_link_up(p.nic->netdev);
    the_peer = &p;
    process_add(&world);
  }
  // The SAN device goes before the NIC it sends through, and `world` is taken out of the scheduler
  // before the NIC is freed.
  void TearDown() override {
    if (sandev) {
      san_device_unregister(sandev);
      san_device_put(sandev);
    }
    if (u) uri_put(u);
    setting_store(nullptr, &san_retries_setting, nullptr, 0);
    the_peer = nullptr;
    process_reset_for_test();
    fake_nic_free(p.nic);
  }
  // Registering runs the discovery to its end, so a silent target shows up as this function's
  // result. sandev is set before that, which lets TearDown clean up after a failure as well.
  int attach(const char* text = "aoe:e1.2") {
    u = uri_parse(text);
    sandev = san_device_alloc(&u, 1, 0);
    return san_device_register(sandev, 0x80, 0);
  }
  // The ATA command byte is at 13, three bytes into the ATA part. Retransmissions are in the list
  // too, one entry per frame.
  std::vector<request> ata_requests(uint8_t opcode) {
    std::vector<request> out;
    for (auto& r : p.seen)
      if (r.command() == AOE_CMD_ATA && r.frame[13] == opcode) out.push_back(r);
    return out;
  }
};

}  // namespace

TEST_F(aoe_fixture, DiscoversTargetThenReadsAndWritesUnicast) {
  // Fills each sector with its own number, so one byte of a buffer tells which sector it came
  // from.
  for (size_t i = 0; i < p.disk.size(); i++) p.disk[i] = uint8_t(i / 512);
  ASSERT_EQ(attach(), 0);
  EXPECT_EQ(sandev->capacity.blocks, 64u);
  EXPECT_EQ(sandev->capacity.blksize, 512u);
  // Two sectors are 1024 bytes of data; a third would make 1536, more than a standard Ethernet
  // payload of 1500.
  EXPECT_EQ(sandev->capacity.max_count, 2u);
  // The query went to everyone, the rest to the target that answered.
  ASSERT_GE(p.seen.size(), 2u);
  EXPECT_EQ(p.seen[0].command(), AOE_CMD_CONFIG);
  EXPECT_EQ(p.seen[0].dest, std::vector<uint8_t>(broadcast, broadcast + 6));
  EXPECT_EQ(p.seen[0].frame.size(), 18u);
  EXPECT_EQ(p.seen[0].frame[0], 0x10);
  EXPECT_EQ(load_be16(&p.seen[0].frame[2]), 1);
  EXPECT_EQ(p.seen[0].frame[4], 2);
  EXPECT_EQ(p.seen[0].tag() & 0xffff0000u, AOE_TAG_MAGIC);
  for (size_t i = 1; i < p.seen.size(); i++)
    EXPECT_EQ(p.seen[i].dest, std::vector<uint8_t>(peer_mac, peer_mac + 6));

  std::vector<uint8_t> buf(3 * 512);
  // Three sectors need two commands, 9 to 10 and then 11. Byte 1024 is the start of the third
  // sector and so comes from the second command.
  ASSERT_EQ(san_device_read(sandev, 9, 3, buf.data()), 0);
  EXPECT_EQ(buf[0], 9);
  EXPECT_EQ(buf[1024], 11);
  auto reads = ata_requests(0x20);
  ASSERT_EQ(reads.size(), 2u);  // two sectors per command
  EXPECT_EQ(reads[0].frame.size(), 22u);
  EXPECT_EQ(reads[0].frame[10], 0x00);  // aflags: 28-bit, master, read
  EXPECT_EQ(reads[0].frame[12], 2);     // sector count
  EXPECT_EQ(reads[0].frame[14], 9);     // LBA, little-endian
  EXPECT_EQ(reads[0].frame[17], 0xe0);  // device register bits in LBA byte 3
  EXPECT_EQ(reads[1].frame[12], 1);
  EXPECT_EQ(reads[1].frame[14], 11);

  std::vector<uint8_t> data(512, 0xab);
  ASSERT_EQ(san_device_write(sandev, 5, 1, data.data()), 0);
  auto writes = ata_requests(0x30);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].frame.size(), 22u + 512);
  EXPECT_EQ(writes[0].frame[10], AOE_ATA_WRITE);
  EXPECT_EQ(p.disk[5 * 512], 0xab);
  // The next sector still holds its number, so the write touched one sector only.
  EXPECT_EQ(p.disk[6 * 512], 6);
}

TEST_F(aoe_fixture, ResponsesForOtherSlotsOrFromStrangersAreIgnored) {
  ASSERT_EQ(attach(), 0);
  int tampered = 0;
  p.tamper = [&](const request& r, std::vector<uint8_t>& rsp, const uint8_t*& src) {
    // Only the first two read responses are spoilt; the third passes unchanged and completes the
    // command.
    if (r.command() != AOE_CMD_ATA || r.frame[13] != 0x20 || tampered >= 2) return true;
    if (tampered++ == 0) {
      rsp[4] = 3;  // another slot
    } else {
      src = stranger_mac;  // and an error from a station that is not the target
      rsp[0] |= AOE_FL_ERROR;
    }
    return true;
  };
  p.disk[0] = 0x5a;
  std::vector<uint8_t> buf(512);
  uint64_t start = fake_ticks();
  ASSERT_EQ(san_device_read(sandev, 0, 1, buf.data()), 0);
  EXPECT_EQ(buf[0], 0x5a);
  // Answered at the third transmission of the same command.
  auto reads = ata_requests(0x20);
  ASSERT_EQ(reads.size(), 3u);
  // Equal tags show that the driver repeated one command and did not start a new one.
  EXPECT_EQ(reads[0].tag(), reads[2].tag());
  EXPECT_GT(fake_ticks() - start, 256u);
}

TEST_F(aoe_fixture, BadResponsesFailTheCommand) {
  ASSERT_EQ(attach(), 0);
  // Without SAN retries a single bad response decides the result.
  ASSERT_EQ(setting_store_number(nullptr, &san_retries_setting, 0), 0);
  // A good read response is 10 bytes of AoE header, 12 of ATA header and 512 of data. The status
  // is at 13, with its error bit at 0; a cut to 122 bytes leaves 100 of data, and a cut to 20 ends
  // inside the ATA header.
  struct {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> edit;
    uint32_t base;
  } cases[] = {
      {"AoE error flag", [](std::vector<uint8_t>& r) { r[0] |= AOE_FL_ERROR; }, ZEIO},
      {"ATA error status", [](std::vector<uint8_t>& r) { r[13] |= 0x01; }, ZEIO},
      {"short data", [](std::vector<uint8_t>& r) { r.resize(22 + 100); }, ZERANGE},
      {"short header", [](std::vector<uint8_t>& r) { r.resize(20); }, ZEINVAL},
  };
  for (auto& k : cases) {
    p.tamper = [&](const request& r, std::vector<uint8_t>& rsp, const uint8_t*&) {
      if (r.command() == AOE_CMD_ATA) k.edit(rsp);
      return true;
    };
    // The 64 bytes past the sector are a guard: they must still read 0xee after a bad response.
    std::vector<uint8_t> buf(512 + 64, 0xee);
    EXPECT_EQ(error_base_of(san_device_read(sandev, 0, 1, buf.data())), k.base) << k.what;
    for (size_t i = 512; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xee) << k.what;
  }
}

TEST_F(aoe_fixture, SilentTargetTimesOut) {
  p.tamper = [](const request&, std::vector<uint8_t>&, const uint8_t*&) { return false; };
  int rc = attach();
  EXPECT_EQ(error_base_of(rc), ZETIMEDOUT);
  // Retransmitted with a growing timeout until the timer gave up.
  EXPECT_GT(p.seen.size(), 3u);
  // The target never answers the first query, so each frame is that same query sent again.
  for (auto& r : p.seen) EXPECT_EQ(r.tag(), p.seen[0].tag());
}

TEST_F(aoe_fixture, OpaquePartAndNetDevice) {
  // The shelf has 16 bits and the slot 8, so 65535 and 255 are the largest that pass and 65536 and
  // 256 are refused, as are an empty number and trailing characters.
  struct {
    const char* text;
    bool ok;
  } cases[] = {{"aoe:e1.2", true},  {"aoe:e1", false},      {"aoe:e1.", false},
               {"aoe:x1.2", false}, {"aoe:e1.2x", false},   {"aoe:e.2", false},
               {"aoe:e65536.1", false}, {"aoe:e1.256", false}, {"aoe:e65535.255", true}};
  for (auto& k : cases) {
    uri* v = uri_parse(k.text);
    reference_count refcnt;
    reference_init(&refcnt, reference_free_static);
    interface block;
    static const interface_descriptor desc = {0, 0, nullptr, 0};
    interface_init(&block, &desc, &refcnt);
    int rc = aoe_open(&block, v);
    if (k.ok) {
      EXPECT_EQ(rc, 0) << k.text;
    } else {
      EXPECT_EQ(error_base_of(rc), ZEINVAL) << k.text;
    }
    // Ends what aoe_open() started before the block interface and its counter go out of scope.
    interface_shutdown(&block, 0);
    uri_put(v);
  }
  net_device_close(p.nic->netdev);
  uri* v = uri_parse("aoe:e1.2");
  reference_count refcnt;
  reference_init(&refcnt, reference_free_static);
  interface block;
  static const interface_descriptor desc = {0, 0, nullptr, 0};
  interface_init(&block, &desc, &refcnt);
  EXPECT_EQ(error_base_of(aoe_open(&block, v)), ZENODEV);
  uri_put(v);
}

TEST_F(aoe_fixture, TagsStayDistinctAcrossTheWrap) {
  // Starts the tag counter at its last 16-bit value, so the second command wraps to 0 while the
  // magic upper half stays the same.
  aoe_reset_for_test(0xffff);
  ASSERT_EQ(attach(), 0);
  std::vector<uint32_t> tags;
  for (auto& r : p.seen) tags.push_back(r.tag());
  ASSERT_GE(tags.size(), 2u);
  EXPECT_EQ(tags[0], AOE_TAG_MAGIC | 0xffff);
  EXPECT_EQ(tags[1], AOE_TAG_MAGIC | 0x0000);
}

TEST_F(aoe_fixture, AbftAndSanDescriptionNameTheDisk) {
  p.shelf = 0x0102;
  p.slot = 3;
  // Shelf 258 is 0x0102. The table stores it low byte first, as 0x02 and 0x01, while the AoE
  // header carries it high byte first.
  ASSERT_EQ(attach("aoe:e258.3"), 0);
  // Static, because the installer is a lambda without captures and can reach only objects of
  // static storage.
  static std::vector<std::vector<uint8_t>> tables;
  tables.clear();
  int rc = acpi_tables_install([](acpi_header* table) {
    if (table->signature == acpi_signature("aBFT")) {
      auto* b = reinterpret_cast<uint8_t*>(table);
      tables.emplace_back(b, b + table->length);
    }
    return 0;
  });
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(tables.size(), 1u);
  const auto& t = tables[0];
  // The 36-byte ACPI header is followed by the shelf at 36, the slot at 38 and the MAC address at
  // 40 to 45.
  ASSERT_EQ(t.size(), 46u);
  EXPECT_EQ(std::string(t.begin(), t.begin() + 4), "aBFT");
  EXPECT_EQ(t[8], 1);  // revision
  EXPECT_EQ(t[36], 0x02);
  EXPECT_EQ(t[37], 0x01);
  EXPECT_EQ(t[38], 3);
  EXPECT_EQ(std::vector<uint8_t>(t.begin() + 40, t.end()),
            std::vector<uint8_t>(our_mac, our_mac + 6));
  // The description the firmware layer names the disk by, through the ATA device.
  san_target target;
  ASSERT_EQ(san_describe(&sandev->active->block, &target), 0);
  EXPECT_EQ(target.kind, SAN_TARGET_AOE);
  EXPECT_EQ(target.netdev, p.nic->netdev);
  EXPECT_EQ(target.shelf, 0x0102);
  EXPECT_EQ(target.slot, 3);
  // Gone with the device.
  san_device_unregister(sandev);
  tables.clear();
  // This installer notes whatever table it is given, so the empty list shows that the unregistered
  // disk left no descriptor behind.
  ASSERT_EQ(acpi_tables_install([](acpi_header* table) {
              tables.emplace_back();
              return 0;
            }),
            0);
  EXPECT_TRUE(tables.empty());
}
