// EtherLink III on the ISA-family buses against the adapter model
// (tests/host/fake_etherlink in its ISA form): the 3c509 found, tagged and
// activated through its identification port, the EISA 3c509 and the MCA
// 3c529 at their bus-given bases, the 3c515 identified on ISAPnP and left
// unbound; connector detection, frames both ways through the FIFOs, and
// the faults: a hung command, a silent EEPROM, a FIFO that never drains,
// lengths past the buffer, a frame that never completes, transmit errors.
// The 3c509 carries a DHCP lease and a download against real servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "drivers/bus/eisa.h"
#include "drivers/bus/isapnp.h"
#include "drivers/bus/mca.h"
#include "drivers/ethernet/etherlink3.h"
#include "net/ethernet.h"
#include "tests/host/fake_etherlink.h"
#include "tests/host/host_console.h"
#include "tests/host/isa_nic_fixture.h"
#include "tests/host/tap_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

using options = fake_etherlink::options;

// A 3c509 on the ISA bus: the adapter (at the base its EEPROM names) and
// the identification port it answers on.
struct el3_isa_card {
  fake_etherlink nic;
  fake_etherlink_id_port id;
  std::vector<bytes>& sent;
  static uint16_t base_of(const options& o) { return static_cast<uint16_t>(((o.addr_config << 4) & 0x1f0) + 0x200); }
  el3_isa_card(fake_bus& hw, options o) : nic(hw, base_of(o), o, true), id(hw, {&nic}), sent(nic.sent) {}
  explicit el3_isa_card(fake_bus& hw) : el3_isa_card(hw, options{}) {}
  bool deliver(const bytes& f, bool error = false) { return nic.deliver(f, error); }
};

options tp_card(uint16_t io_field = 0x10) {  // I/O base 0x300
  options o;
  o.addr_config = io_field;
  o.connected = 0;
  return o;
}

bytes to_card(const fake_etherlink& nic, size_t len, uint8_t tag) {
  bytes f(len);
  std::memcpy(f.data(), nic.opt.mac, 6);
  for (size_t i = 6; i < len; i++) f[i] = static_cast<uint8_t>(tag + i);
  return f;
}

class Etherlink3Isa : public isa_nic_test<el3_isa_card> {
 protected:
  void SetUp() override {
    isa_nic_test::SetUp();
    console_clear();
    use(t509_root_probe, t509_root_remove);
  }
  std::vector<std::string> children() {
    std::vector<std::string> out;
    list_for_each_entry(c, &root.dev.children, t509_card, dev.siblings) out.push_back(c->dev.name);
    return out;
  }
  void poll_all() {
    for (int i = 0; i < 8; i++) net_device_poll(netdev);
  }
};

TEST_F(Etherlink3Isa, FoundThroughTheIdPortAndCarriesFrames) {
  auto& d = make(tp_card());
  ASSERT_EQ(probe(), 0);
  ASSERT_NE(netdev, nullptr);
  EXPECT_EQ(t509_id_port, 0x110);
  EXPECT_EQ(t509_card_count, 1u);
  EXPECT_EQ(children(), std::vector<std::string>{"t50901"});
  auto* card = list_entry(root.dev.children.next, t509_card, dev.siblings);
  EXPECT_EQ(card->ioaddr, 0x300);
  EXPECT_EQ(card->dev.desc.vendor, 0x6d50u);
  EXPECT_EQ(card->dev.desc.device, 0x9150u);
  EXPECT_TRUE(d.nic.decoding);
  EXPECT_EQ(d.nic.id.tag, 1);
  EXPECT_EQ(std::memcmp(netdev->hw_addr, d.nic.opt.mac, 6), 0);
  EXPECT_EQ(std::memcmp(d.nic.station, d.nic.opt.mac, 6), 0);
  EXPECT_EQ(d.nic.media_status, 0xc0);
  EXPECT_NE(console_output().find("10baseT\n"), std::string::npos);
  open();

  // Frame lengths around the 4-byte FIFO padding, up to the largest frame
  // (its 2 bytes of padding do not make it too long).
  for (size_t len : {60u, 61u, 62u, 63u, 1513u, 1514u}) {
    bytes f = frame(len, static_cast<uint8_t>(len));
    std::memcpy(f.data() + 6, netdev->hw_addr, 6);
    ASSERT_EQ(send(f), 0) << len;
    net_device_poll(netdev);
    ASSERT_FALSE(d.sent.empty()) << len;
    EXPECT_EQ(d.sent.back(), f) << len;
  }
  // Below the wrapper's padding: a 5-byte payload is a 19-byte frame with
  // 1 byte of FIFO padding.
  const char dest[6] = {1, 2, 3, 4, 5, 6};
  etherlink3_transmit(&legacy_nic_record, dest, 0x0800, 5, "abcde");
  ASSERT_EQ(d.sent.back().size(), 19u);
  EXPECT_EQ(bytes(d.sent.back().begin() + 12, d.sent.back().end()),
            (bytes{0x08, 0x00, 'a', 'b', 'c', 'd', 'e'}));
  size_t sent = d.sent.size();
  std::vector<char> big(1501, 'x');
  etherlink3_transmit(&legacy_nic_record, dest, 0x0800, 1501, big.data());  // 1515: dropped
  EXPECT_EQ(d.sent.size(), sent);

  std::vector<bytes> in;
  for (size_t len : {60u, 61u, 1514u}) in.push_back(to_card(d.nic, len, static_cast<uint8_t>(len)));
  for (auto& f : in) ASSERT_TRUE(d.deliver(f));
  poll_all();
  EXPECT_EQ(received(), in);

  // Remove leaves the adapter disabled and tagged again.
  remove();
  EXPECT_FALSE(d.nic.enabled);
  EXPECT_FALSE(d.nic.decoding);
  EXPECT_EQ(d.nic.id.tag, 1);
}

TEST_F(Etherlink3Isa, TwoCardsAreTaggedAndTheFirstBinds) {
  options a = tp_card(0x10), b = tp_card(0x08);  // 0x300 and 0x280
  b.mac[5] = 0x01;                               // a's address wins the contention
  auto& d = make(a);
  fake_etherlink second(hw, 0x280, b, true);
  d.id.cards.push_back(&second);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(t509_card_count, 2u);
  EXPECT_EQ(d.nic.id.tag, 1);
  EXPECT_EQ(second.id.tag, 2);
  // The wrapper holds one adapter: the second is named and not bound.
  EXPECT_EQ(children(), std::vector<std::string>{"t50901"});
  EXPECT_TRUE(d.nic.decoding);
  EXPECT_FALSE(second.decoding);
  remove();
  d.id.cards.pop_back();
}

TEST_F(Etherlink3Isa, ConnectorFromTheAddressConfiguration) {
  struct {
    const char* what;
    uint16_t field;  // bits 14-15
    uint16_t avail;
    int connected;
    const char* message;
    bool bound;
  } cases[] = {
      {"10BASE-T", 0 << 14, 0x0200, 0, "10baseT\n", true},
      {"AUI after 10BASE-T", 1 << 14, 0x2000, 1, "10base5\n", true},
      {"BNC", 3u << 14, 0x1000, 3, "10base2\n", true},
      {"10BASE-T absent", 0 << 14, 0x3000, 0, "10baseT not present\n", false},
      {"AUI absent", 1 << 14, 0x1200, 1, "10base5 not present\n", false},
      {"BNC absent", 3u << 14, 0x2200, 3, "10base2 not present\n", false},
      {"field 2", 2u << 14, 0x3200, 0, "unknown connector\n", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    options o = tp_card();
    o.addr_config = static_cast<uint16_t>(o.addr_config | c.field);
    o.config_ctrl = c.avail;
    o.connected = c.connected;
    console_clear();
    auto& d = make(o);
    uint64_t t0 = fake_time_microseconds();
    ASSERT_EQ(probe(), 0);
    uint64_t took = (fake_time_microseconds() - t0) / 1000;
    EXPECT_NE(console_output().find(c.message), std::string::npos) << console_output();
    ASSERT_EQ(netdev != nullptr, c.bound);
    EXPECT_EQ(children().size(), c.bound ? 1u : 0u);
    if (!c.bound) continue;
    // Only 10BASE-T waits for its link beat.
    EXPECT_EQ(d.nic.media_status, c.connected == 0 ? 0xc0 : 0);
    EXPECT_EQ(took >= 2000, c.connected == 0) << took;
    EXPECT_EQ(d.nic.coax_started, c.connected == 3);
    open();
    bytes f = to_card(d.nic, 64, 0x40);
    ASSERT_TRUE(d.deliver(f));
    poll_all();
    EXPECT_EQ(received(), std::vector<bytes>{f});
    drop();
  }
}

TEST_F(Etherlink3Isa, MachineWithoutTheCardWritesOnlyTheIdPort) {
  drop();
  machine = std::make_unique<fake_isa_machine>(hw);
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(netdev, nullptr);
  EXPECT_EQ(t509_card_count, 0u);
  auto written = ports_written();
  ASSERT_FALSE(written.empty());
  EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](uint16_t p) { return p == 0x110; }));
  EXPECT_TRUE(machine->eisa_config_writes.empty());
}

TEST_F(Etherlink3Isa, NoIdPortIsEnoent) {
  drop();
  machine = std::make_unique<fake_isa_machine>(hw);
  for (uint16_t p = 0x110; p <= 0x1f0; p += 0x10) machine->busy_ports.insert(p);
  EXPECT_EQ(probe(), error(ZENOENT, MC_DRIVER, T509_MODULE, 1));
}

TEST_F(Etherlink3Isa, FaultsAreBoundedAndLoseOnlyTheirFrame) {
  // A product word of another adapter, or an EEPROM that stays busy.
  {
    options o = tp_card();
    o.product = 0x9051;
    make(o);
    console_clear();
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(netdev, nullptr);
    EXPECT_NE(console_output().find("EEPROM Product ID is incorrect (9051 & f0ff != 9050)"),
              std::string::npos)
        << console_output();
    drop();
    auto& d = make(tp_card());
    d.nic.eeprom_stuck = true;
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(netdev, nullptr);
    drop();
  }
  auto& d = make(tp_card());
  ASSERT_EQ(probe(), 0);
  open();
  auto roundtrip = [&](uint8_t tag) {
    bytes f = to_card(d.nic, 80, tag);
    ASSERT_TRUE(d.deliver(f));
    poll_all();
    EXPECT_EQ(received(), std::vector<bytes>{f});
    bytes out = frame(70, tag);
    std::memcpy(out.data() + 6, netdev->hw_addr, 6);
    ASSERT_EQ(send(out), 0);
    net_device_poll(netdev);
    ASSERT_FALSE(d.sent.empty());
    EXPECT_EQ(d.sent.back(), out);
  };

  // A transmit error stops the transmitter; the next frame restarts it.
  d.nic.tx_errors = 1;
  ASSERT_EQ(send(frame(60, 1)), 0);
  net_device_poll(netdev);
  EXPECT_TRUE(d.sent.empty());
  roundtrip(0x10);

  // A FIFO that never drains, and a command that never ends.
  d.nic.tx_stuck = true;
  for (int i = 0; i < 4; i++) ASSERT_EQ(send(frame(1000, 2)), 0);
  net_device_poll(netdev);
  d.nic.tx_stuck = false;
  roundtrip(0x20);
  // A command in progress that never ends (the model holds it after a
  // reset): the transmit's wait gives up, the frame is out.
  d.nic.reset_stuck = true;
  d.nic.global_resets = 1;
  uint64_t t0 = fake_time_microseconds();
  ASSERT_EQ(send(frame(60, 6)), 0);
  EXPECT_LT(fake_time_microseconds() - t0, 100000u);
  d.nic.reset_stuck = false;
  roundtrip(0x28);

  // A length past the packet buffer, a frame that never completes and a
  // receive error: each discarded, the next frame intact.
  d.nic.rx_length = 2000;
  ASSERT_TRUE(d.deliver(to_card(d.nic, 1500, 3)));
  poll_all();
  d.nic.rx_length = -1;
  d.nic.rx_hold = 10;
  ASSERT_TRUE(d.deliver(to_card(d.nic, 100, 4)));
  poll_all();
  ASSERT_TRUE(d.deliver(to_card(d.nic, 100, 5), true));
  poll_all();
  EXPECT_TRUE(received().empty());
  roundtrip(0x30);
}

// --- EISA and MCA ---

class Etherlink3Bus : public isa_nic_test<fake_etherlink> {
 protected:
  void SetUp() override {
    isa_nic_test::SetUp();
    console_clear();
  }
  void carries(fake_etherlink& d) {
    open();
    bytes f = to_card(d, 61, 0x50);
    ASSERT_TRUE(d.deliver(f));
    for (int i = 0; i < 4; i++) net_device_poll(netdev);
    EXPECT_EQ(received(), std::vector<bytes>{f});
    bytes out = frame(61, 0x51);
    std::memcpy(out.data() + 6, netdev->hw_addr, 6);
    ASSERT_EQ(send(out), 0);
    net_device_poll(netdev);
    ASSERT_EQ(d.sent.size(), 1u);
    EXPECT_EQ(d.sent[0], out);
  }
};

TEST_F(Etherlink3Bus, EisaSlotIsEnabledAndDisabled) {
  use(eisa_bus_probe, eisa_bus_remove);
  options o = tp_card();
  auto& d = make(static_cast<uint16_t>(0x3000), o, false);
  machine->eisa[3] = {0x6d50, 0x9150};
  ASSERT_EQ(probe(), 0);
  ASSERT_NE(netdev, nullptr);
  EXPECT_EQ(netdev->dev->desc.irq, 0u);
  using w = std::pair<uint16_t, uint8_t>;
  EXPECT_EQ(machine->eisa_config_writes, (std::vector<w>{{0x3c84, 4}, {0x3c84, 1}}));
  carries(d);
  remove();
  EXPECT_EQ(machine->eisa_config_writes,
            (std::vector<w>{{0x3c84, 4}, {0x3c84, 1}, {0x3c84, 4}, {0x3c84, 0}}));
  EXPECT_FALSE(d.enabled);
}

TEST_F(Etherlink3Bus, McaBaseAndIrqFromThePosBytes) {
  use(mca_bus_probe, mca_bus_remove);
  struct {
    uint16_t id;
    uint16_t product;
    bool bound;
  } cases[] = {{0x627c, 0x627c, true}, {0x62f7, 0x62f7, true}, {0x627d, 0x627c, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.id);
    options o;
    o.product = c.product;
    o.addr_config = 3u << 14;  // BNC
    o.connected = 3;
    console_clear();
    auto& d = make(static_cast<uint16_t>(0x0e00), o, false);
    machine->mca[2] = {static_cast<uint8_t>(c.id), static_cast<uint8_t>(c.id >> 8), 0, 0, 0x0c, 0x0a, 0, 0};
    ASSERT_EQ(probe(), 0);
    ASSERT_EQ(netdev != nullptr, c.bound) << console_output();
    if (c.bound) {
      EXPECT_NE(console_output().find("3c529 board found on MCA at 0xe00 IRQ 10 -10base2\n"),
                std::string::npos)
          << console_output();
      EXPECT_EQ(netdev->dev->desc.irq, 10u);
      carries(d);
    }
    drop();
  }
}

// --- ISAPnP 3c515 ---

// The ports the 3c515 checks before bring-up: an I/O base echo at +0x2002
// and an EEPROM behind +0x200a/+0x200c.
struct fake_3c515 : fake_io {
  fake_bus& hw;
  uint16_t base;
  uint16_t echo, manufacturer = 0x6d50;
  int busy = 2;
  std::vector<uint16_t> commands;
  fake_3c515(fake_bus& h, uint16_t b) : hw(h), base(b), echo(b) { hw.map_ports(b + 0x2000u, 0x10, this); }
  ~fake_3c515() override { hw.unmap(this); }
  uint64_t read(uint64_t off, unsigned int) override {
    if (off == 2) return echo;
    if (off == 0x0a) return busy > 0 && busy-- ? 0x0200 : 0;
    if (off == 0x0c) return manufacturer;
    return 0xffff;
  }
  void write(uint64_t off, unsigned int, uint64_t v) override {
    if (off == 0x0a) commands.push_back(static_cast<uint16_t>(v));
  }
};

class Etherlink3Pnp : public isa_nic_test<fake_3c515> {};

TEST_F(Etherlink3Pnp, Isapnp3c515IsIdentifiedAndLeftUnbound) {
  use(isapnp_bus_probe, isapnp_bus_remove);
  struct {
    const char* what;
    uint16_t echo_xor, manufacturer;
    const char* message;
  } cases[] = {
      {"identified", 0x000f, 0x6d50, "3c515: identified; not supported\n"},
      {"base echo off", 0x0010, 0x6d50, nullptr},
      {"other manufacturer", 0, 0x1234, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    console_clear();
    auto& d = make(static_cast<uint16_t>(0x300));
    d.echo = static_cast<uint16_t>(0x300 ^ c.echo_xor);
    d.manufacturer = c.manufacturer;
    fake_isapnp_card card;
    fake_isapnp_logdev ld{};
    const uint8_t id[4] = {0x50, 0x6d, 0x51, 0x50};
    std::memcpy(ld.identifier, id, 4);
    ld.ioaddr = 0x300;
    ld.irq = 5;
    card.logdevs = {ld};
    card.finish(id, 0x12345678);
    machine->cards = {card};
    isapnp_read_port = 0;  // a new machine: find its read port again
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(netdev, nullptr);
    EXPECT_TRUE(list_empty(&root.dev.children));
    // Activated for the checks, then given back.
    EXPECT_EQ(machine->cards[0].logdevs[0].activation, 0);
    EXPECT_EQ(console_output().find("3c515: identified") != std::string::npos, c.message != nullptr);
    EXPECT_EQ(d.commands, c.echo_xor & 0x1f0 ? std::vector<uint16_t>{} : std::vector<uint16_t>{0x87});
    drop();
  }
}

// --- Against real servers ---

class PeerFakeNicEtherlink3Isa : public tap_nic_test<el3_isa_card, isa_nic_test<el3_isa_card>> {
 protected:
  el3_isa_card& make_device() override {
    use(t509_root_probe, t509_root_remove);
    return make(tp_card());
  }
  bool wire_deliver(const bytes& f) override { return dev->deliver(f); }
};

TEST_F(PeerFakeNicEtherlink3Isa, DhcpLeaseAndHttpDownloadThroughTheFifos) { lease_and_download(); }

}  // namespace
