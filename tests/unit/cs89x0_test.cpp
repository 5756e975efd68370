// The "cs89x0" ISA probe against its controller model (tests/host/
// fake_cs89x0): identification (the odd address's bus wakeup, nothing
// written on an empty address), the EEPROM checks, the chip reset, medium
// detection by link test or test frame, and that no probe ever binds.
#include <gtest/gtest.h>

#include <cstring>

#include "core/byteorder.h"
#include "core/errors.h"
#include "drivers/ethernet/cs89x0.h"
#include "tests/host/fake_cs89x0.h"
#include "tests/host/host_console.h"
#include "tests/host/isa_nic_fixture.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

using options = fake_cs89x0::options;

class Cs89x0 : public isa_nic_test<fake_cs89x0> {
 protected:
  void SetUp() override {
    isa_nic_test::SetUp();
    console_clear();
  }
  // The driver's ISA probe at one address, as the bus calls it.
  int probe_at(uint16_t addr) {
    isa_device isa{};
    isa.ioaddr = addr;
    list_init(&isa.dev.children);
    list_init(&isa.dev.siblings);
    return cs89x0_isa_probe(&isa);
  }
};

TEST_F(Cs89x0, IdentifiedAndNeverBound) {
  auto& d = make();
  EXPECT_EQ(probe_at(0x300), error(ZENODEV, MC_DRIVER, LEGACY_MODULE, 3));
  std::string out = console_output();
  EXPECT_NE(out.find("\ncs: cs8900 rev H, base 0X300, RJ-45, AUI, BNC, addr "), std::string::npos) << out;
  EXPECT_NE(out.find("attempting TP:"), std::string::npos);
  EXPECT_NE(out.find("cs: using 10Base-T (RJ-45)\n"), std::string::npos) << out;
  EXPECT_EQ(cs89x0.irq, 10);
  EXPECT_EQ(cs89x0.media, 0x20);
  // The reset's programming, then serial receive and transmit on.
  EXPECT_EQ(d.reg(PP_RX_CTL), 0x0d00);
  for (int i = 0; i < 3; i++) EXPECT_EQ(d.reg(static_cast<uint16_t>(PP_IA + 2 * i)), load_le16(d.opt.mac + 2 * i));
  EXPECT_EQ(d.reg(PP_LINE_CTL) & 0xc0, 0xc0);
  EXPECT_EQ(d.resets, 2);  // power-on and the driver's
  EXPECT_EQ(legacy_nic_in_use, 0);

  // At the odd address: the bus wakeup, then the probe at the even one.
  console_clear();
  size_t from = hw.log.size();
  EXPECT_EQ(probe_at(0x301), error(ZENODEV, MC_DRIVER, LEGACY_MODULE, 3));
  ASSERT_GT(hw.log.size(), from + 2);
  EXPECT_EQ(hw.log[from].kind, 'r');
  EXPECT_EQ(hw.log[from].addr, 0x30au);
  EXPECT_EQ(hw.log[from + 1].kind, 'w');
  EXPECT_EQ(hw.log[from + 1].addr, 0x30au);
  EXPECT_EQ(hw.log[from + 1].value, 0u);
  EXPECT_NE(console_output().find("base 0X300"), std::string::npos);

  // Through the bus: found at its even and its odd address, bound at neither.
  isa_only("cs89x0");
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(netdev, nullptr);
  EXPECT_TRUE(list_empty(&root.dev.children));
}

TEST_F(Cs89x0, EmptyAddressesAreNotWritten) {
  drop();
  machine = std::make_unique<fake_isa_machine>(hw);
  isa_only("cs89x0");
  ASSERT_EQ(probe(), 0);
  EXPECT_TRUE(ports_written().empty());
}

TEST_F(Cs89x0, EepromAndMediumDecideTheOutcome) {
  struct {
    const char* what;
    uint16_t adapter_cnf, auto_neg, connected, product, isa_int;
    bool eeprom, stuck, bad_sum;
    const char* message;
    uint16_t media;  // found, 0 when the probe failed before
  } cases[] = {
      {"no EEPROM", 0x27, 0, 0x20, 0x0700, 0, false, false, false, "\ncs: no EEPROM...\n", 0},
      {"EEPROM busy", 0x27, 0, 0x20, 0x0700, 0, true, true, false, "\ncs: EEPROM read failed...\n", 0},
      {"bad checksum", 0x27, 0, 0x20, 0x0700, 0, true, false, true, "\ncs: EEPROM checksum bad...\n", 0},
      {"TP configured, absent", 0x26, 0, 0x20, 0x0700, 0, true, false, false,
       "cs: EEPROM is configured for unavailable media\n", 0},
      {"TP without cable", 0x27, 0, 0, 0x0700, 0, true, false, false,
       "no network cable attached to configured media\n", 0},
      {"TP without cable, used anyway", 0x27, 0x40, 0, 0x0700, 0, true, false, false,
       "cs: using 10Base-T (RJ-45)\n", 0x20},
      {"AUI", 0x47, 0, 0x40, 0x0700, 0, true, false, false, "succeeded", 0x40},
      {"BNC", 0x67, 0, 0x60, 0x0700, 0, true, false, false, "cs: using 10Base-2 (BNC)\n", 0x60},
      {"BNC, DC/DC polarity inverted", 0xe7, 0, 0x60, 0x0700, 0, true, false, false,
       "cs: using 10Base-2 (BNC)\n", 0x60},
      {"BNC without cable", 0x67, 0, 0x40, 0x0700, 0, true, false, false,
       "10Base-2 (BNC) has no cable\n", 0},
      {"automatic finds BNC", 0x07, 0, 0x60, 0x0700, 0, true, false, false,
       "cs: using 10Base-2 (BNC)\n", 0x60},
      {"automatic finds nothing", 0x07, 0, 0, 0x0700, 0, true, false, false, "no media detected\n", 0},
      {"CS8920M full duplex", 0x27, 0x0100, 0x20, 0x6000, 9, true, false, false,
       " negotiating duplex... using full duplex", 0x20},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    options o;
    o.adapter_cnf = c.adapter_cnf;
    o.auto_neg_cnf = c.auto_neg;
    o.connected = c.connected;
    o.product = c.product;
    o.isa_int = c.isa_int;
    o.eeprom = c.eeprom;
    o.full_duplex = true;
    console_clear();
    auto& d = make(o);
    d.eeprom_stuck = c.stuck;
    if (c.bad_sum) d.eeprom[0x1c + 5] ^= 1;
    EXPECT_EQ(probe_at(0x300), error(ZENODEV, MC_DRIVER, LEGACY_MODULE, 3));
    EXPECT_NE(console_output().find(c.message), std::string::npos) << console_output();
    EXPECT_EQ(cs89x0.media, c.media);
    if (c.product == 0x6000) {
      EXPECT_NE(console_output().find("cs8920M"), std::string::npos);
      EXPECT_EQ(cs89x0.irq, 9);
    }
    if (c.media == 0x40 || c.media == 0x60) {
      ASSERT_EQ(d.sent.size(), 1u);
      EXPECT_EQ(std::memcmp(d.sent[0].data(), d.opt.mac, 6), 0);
      EXPECT_EQ(d.sent[0][13], 0x2e);
      EXPECT_EQ(d.sent[0][15], 0xf3);
    }
    drop();
  }
}

}  // namespace
