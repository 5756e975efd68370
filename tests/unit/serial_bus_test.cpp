// Bit-bashed serial buses against line-level models of the parts: MDIO
// PHYs, I2C and SPI EEPROMs and three-wire EEPROMs, with non-volatile
// storage split and verified over them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/errors.h"
#include "drivers/bus/i2c_bit.h"
#include "drivers/bus/mii.h"
#include "drivers/bus/spi_bit.h"
#include "net/netdevice.h"
#include "tests/host/fake_lines.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/host_timer.h"
#include "drivers/bus/mii_bit.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// --- MDIO and the PHY routines ---

struct Mii : ::testing::Test {
  mdio_phys phys;
  line_rig rig{&phys};
  mii_bit_basher miibit{};
  mii_interface mii{};
  void SetUp() override {
    fake_time_reset();
    miibit.basher.op = &line_rig_operations;
    mii_bit_basher_init(&miibit);
    mii_init(&mii, &miibit.mdio, 0);
  }
};

TEST_F(Mii, WriteFrameBitsAndReadBack) {
  phys.phys[1].regs[2] = 0x0141;
  mii.address = 1;
  ASSERT_EQ(mii_write(&mii, MII_BMCR, 0x1200), 0);
  // 32 ones, 0101, 00001, 00000, 10, then 0x1200.
  ASSERT_EQ(phys.frames.size(), 1u);
  EXPECT_EQ(phys.frames[0], 0x50821200u);
  EXPECT_EQ(phys.phys[1].regs[0], 0x1200);
  EXPECT_EQ(mii_read(&mii, MII_PHYSID1), 0x0141);
  EXPECT_EQ(rig.out & (1u << MII_BIT_DRIVE), 0u);  // MDIO released after each frame
  // An absent PHY leaves MDIO floating high.
  mii.address = 7;
  EXPECT_EQ(mii_read(&mii, MII_PHYSID1), 0xffff);
}

TEST_F(Mii, FindPhy) {
  phys.phys[1].regs[2] = 0x0022;
  ASSERT_EQ(mii_find_phy(&mii), 0);
  EXPECT_EQ(mii.address, 1u);

  phys.phys.clear();
  phys.phys[3].regs[2] = 0;  // answers, but with an identifier of 0
  EXPECT_EQ(mii_find_phy(&mii), error(ZENOENT, MC_DRIVER, MII_MODULE));
  EXPECT_EQ(mii.address, 31u);
}

TEST_F(Mii, ResetAndAutonegotiation) {
  struct {
    int reset_reads;
    int rc;
  } cases[] = {{0, 0}, {3, 0}, {-1, error(ZETIMEDOUT, MC_DRIVER, MII_MODULE)}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.reset_reads);
    fake_time_reset();
    phys.phys.clear();
    phys.phys[0].reset_reads = c.reset_reads;
    EXPECT_EQ(mii_reset(&mii), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(phys.phys[0].regs[0], BMCR_ANENABLE | BMCR_ANRESTART);
    } else {
      EXPECT_GE(fake_time_microseconds(), 500000u);  // given up after 500 ms of polls
    }
  }
}

TEST_F(Mii, CheckLinkReportsOneRead) {
  const uint8_t mac[6] = {0x52, 0x54, 0, 0, 0, 0x21};
  fake_nic* nic = fake_nic_alloc(mac);
  phys.phys[0].regs[1] = 0x7809;  // link bit clear
  net_device_link_up(nic->netdev);
  ASSERT_EQ(mii_check_link(&mii, nic->netdev), 0);
  EXPECT_NE(nic->netdev->link_rc, 0);
  phys.phys[0].regs[1] = 0x780d;
  ASSERT_EQ(mii_check_link(&mii, nic->netdev), 0);
  EXPECT_EQ(nic->netdev->link_rc, 0);
  fake_nic_free(nic);
}

TEST_F(Mii, ClauseFortyFiveModelAnswersItsOwnFrames) {
  // The PHY model also serves clause-45 frames for drivers that send them;
  // clause-22 reads of it see its clause-22 registers only.
  phys.phys[2].c45[1 << 16 | 0x0007] = 0xbeef;
  phys.phys[2].c45_address[1] = 0x0007;
  phys.phys[2].regs[2] = 0x1234;
  mii.address = 2;
  EXPECT_EQ(mii_read(&mii, MII_PHYSID1), 0x1234);
}

// --- I2C ---

struct I2c : ::testing::Test {
  i2c_eeprom part{0x50, 512};
  line_rig rig{&part};
  i2c_bit_basher i2cbit{};
  i2c_device dev{0x50, 1, 1};
  void SetUp() override { fake_time_reset(); }
};

TEST_F(I2c, WriteThenReadAcrossBlocks) {
  ASSERT_EQ(i2c_bit_basher_init(&i2cbit, &line_rig_operations), 0);
  const uint8_t data[] = {0xde, 0xad, 0xbe, 0xef};
  // 0xfe..0x101 crosses into the second 256-byte block, addressed through
  // the device address.
  ASSERT_EQ(i2cbit.i2c.write(&i2cbit.i2c, &dev, 0xfe, data, 4), 0);
  EXPECT_EQ(part.mem[0xfe], 0xde);
  EXPECT_EQ(part.mem[0x101], 0xef);
  uint8_t back[4] = {};
  ASSERT_EQ(i2cbit.i2c.read(&i2cbit.i2c, &dev, 0xfe, back, 4), 0);
  EXPECT_EQ(memcmp(back, data, 4), 0);
  EXPECT_EQ(rig.opens, rig.closes);
}

TEST_F(I2c, FailuresTable) {
  struct {
    const char* what;
    bool present, stuck;
    int init_rc, rw_rc;
  } cases[] = {
      {"no acknowledge", false, false, 0, error(ZEIO, MC_DRIVER, I2C_MODULE)},
      {"SDA held low", true, true, error(ZETIMEDOUT, MC_DRIVER, I2C_MODULE), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    part.present = c.present;
    part.sda_stuck = c.stuck;
    part.stops = 0;
    EXPECT_EQ(i2c_bit_basher_init(&i2cbit, &line_rig_operations), c.init_rc);
    if (c.init_rc) continue;
    int stops = part.stops;
    uint8_t b = 0;
    EXPECT_EQ(i2cbit.i2c.read(&i2cbit.i2c, &dev, 0, &b, 1), c.rw_rc);
    EXPECT_EQ(part.stops, stops + 1);  // the bus still gets its stop
    EXPECT_EQ(i2cbit.i2c.write(&i2cbit.i2c, &dev, 0, &b, 1), c.rw_rc);
  }
}

// --- SPI EEPROM and flash ---

struct Spi : ::testing::Test {
  spi_bit_basher spibit{};
  void SetUp() override {
    fake_time_reset();
    spibit.bus.mode = 0;
    spibit.basher.op = &line_rig_operations;
    spi_bit_basher_init(&spibit);
  }
  spi_device device(uint32_t address_len, uint32_t size, uint32_t block, bool munge) {
    spi_device d{};
    d.nvs = {0, size, block, spi_eeprom_read, spi_eeprom_write};
    d.bus = &spibit.bus;
    d.command_len = 8;
    d.address_len = address_len;
    d.munge_address = munge;
    return d;
  }
};

TEST_F(Spi, FlashWriteVerifyAndRead) {
  spi_flash part(16, 4096, 32, false);
  line_rig rig(&part);
  part.busy_polls = 3;
  spi_device d = device(16, 4096, 32, false);
  std::vector<uint8_t> data(40);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + 1);
  // 40 bytes from 0x1f0: fragments of 16, then 24 within the next page.
  ASSERT_EQ(nvs_write(&d.nvs, 0x1f0, data.data(), data.size()), 0);
  // The data phase clocks a transfer as one number, most significant bit
  // first: the last byte of a fragment goes out first.
  for (size_t i = 0; i < 16; i++) EXPECT_EQ(part.mem[0x1f0 + 15 - i], data[i]);
  for (size_t i = 16; i < 40; i++) EXPECT_EQ(part.mem[0x200 + 39 - i], data[i]);
  std::vector<uint8_t> back(40);
  ASSERT_EQ(nvs_read(&d.nvs, 0x1f0, back.data(), back.size()), 0);
  EXPECT_EQ(back, data);
}

TEST_F(Spi, AddressBitEightTravelsInTheCommand) {
  spi_flash part(8, 512, 16, true);
  line_rig rig(&part);
  part.mem[0x1ab] = 0x5a;
  spi_device d = device(8, 512, 16, true);
  uint8_t b = 0;
  ASSERT_EQ(nvs_read(&d.nvs, 0x1ab, &b, 1), 0);
  EXPECT_EQ(b, 0x5a);
  ASSERT_EQ(part.commands.size(), 1u);
  EXPECT_EQ(part.commands[0], 0x0b);
}

TEST_F(Spi, StaysBusy) {
  spi_flash part(16, 256, 16, false);
  line_rig rig(&part);
  part.stuck_busy = true;
  spi_device d = device(16, 256, 16, false);
  uint8_t b = 1;
  uint64_t start = fake_time_microseconds();
  EXPECT_EQ(spi_eeprom_write(&d.nvs, 0, &b, 1), error(ZETIMEDOUT, MC_DRIVER, SPI_MODULE));
  EXPECT_GE(fake_time_microseconds() - start, 1000u);  // 50 polls 20 us apart
}

TEST_F(Spi, WriteWithoutEffectFailsVerification) {
  // A part that ignores writes (the enable latch never set here because
  // the WREN is swallowed) reads back its old bytes: EIO.
  spi_flash part(16, 256, 16, false);
  line_rig rig(&part);
  spi_device d = device(16, 256, 16, false);
  d.nvs.write = [](nvs_device* nvs, uint32_t address, const void*, size_t len) {
    std::vector<uint8_t> junk(len, 0x11);
    return spi_eeprom_write(nvs, address, junk.data(), len);
  };
  uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(nvs_write(&d.nvs, 0, data, 4), error(ZEIO, MC_CORE, NVS_MODULE));
}

// --- three-wire EEPROMs ---

struct ThreeWire : ::testing::Test {
  spi_bit_basher spibit{};
  void SetUp() override {
    fake_time_reset();
    spibit.bus.mode = SPI_MODE_SSPOL;
    spibit.basher.op = &line_rig_operations;
    spi_bit_basher_init(&spibit);
  }
  spi_device device(uint32_t words) {
    spi_device d{};
    d.nvs = {1, words, 1, threewire_read, threewire_write};
    d.bus = &spibit.bus;
    d.command_len = 3;
    return d;
  }
};

TEST_F(ThreeWire, DetectsAddressLengthThenReadsAndWrites) {
  struct {
    const char* part;
    unsigned int bits, words;
  } parts[] = {{"93C46", 6, 64}, {"93C66", 8, 256}};
  for (auto& p : parts) {
    SCOPED_TRACE(p.part);
    threewire_eeprom part(p.bits, p.words);
    line_rig rig(&part);
    part.mem[p.words - 2] = 0x1234;
    part.mem[p.words - 1] = 0xabcd;
    spi_device d = device(p.words);
    ASSERT_EQ(threewire_detect_address_len(&d), 0);
    EXPECT_EQ(d.address_len, p.bits);
    uint8_t buf[4] = {};
    ASSERT_EQ(nvs_read(&d.nvs, p.words - 2, buf, 4), 0);
    // One transfer is one number, most significant bit first: with one
    // word per block each word lands little-endian.
    const uint8_t expect[4] = {0x34, 0x12, 0xcd, 0xab};
    EXPECT_EQ(memcmp(buf, expect, 4), 0);

    const uint8_t data[4] = {0xfe, 0xca, 0x01, 0x00};
    ASSERT_EQ(nvs_write(&d.nvs, 3, data, 4), 0);  // one word per block
    EXPECT_EQ(part.mem[3], 0xcafe);
    EXPECT_EQ(part.mem[4], 0x0001);
    EXPECT_EQ(part.writes, 2);
  }
}

TEST_F(ThreeWire, NoPartMeansNoAddressLength) {
  // With nothing answering, DO floats high and never gives the dummy zero.
  struct floating : line_device {
    void lines(uint32_t) override {}
    uint32_t sense(uint32_t driven) override { return driven | 4; }
  } nothing;
  line_rig rig(&nothing);
  spi_device d = device(64);
  EXPECT_EQ(threewire_detect_address_len(&d), error(ZEIO, MC_DRIVER, SPI_MODULE));
  EXPECT_EQ(d.address_len, 0u);
}

// --- block splitting ---

TEST(Nvs, FragmentsAtBlockBoundaries) {
  struct rec {
    nvs_device nvs;
    std::vector<std::pair<uint32_t, size_t>> reads, writes;
    uint8_t mem[128];
  } r{};
  r.nvs = {1, 64, 8, nullptr, nullptr};
  r.nvs.read = [](nvs_device* nvs, uint32_t a, void* data, size_t len) {
    auto* self = reinterpret_cast<rec*>(nvs);
    self->reads.push_back({a, len});
    memcpy(data, self->mem + a * 2, len);
    return 0;
  };
  r.nvs.write = [](nvs_device* nvs, uint32_t a, const void* data, size_t len) {
    auto* self = reinterpret_cast<rec*>(nvs);
    self->writes.push_back({a, len});
    memcpy(self->mem + a * 2, data, len);
    return 0;
  };
  uint8_t data[20];
  memset(data, 0x42, sizeof(data));
  ASSERT_EQ(nvs_write(&r.nvs, 6, data, 20), 0);
  std::vector<std::pair<uint32_t, size_t>> expect = {{6, 4}, {8, 16}};
  EXPECT_EQ(r.writes, expect);
  // Each fragment is read back once to verify it.
  EXPECT_EQ(r.reads, expect);
}

}  // namespace
