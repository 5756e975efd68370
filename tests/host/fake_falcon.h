// A Falcon controller for driver tests (revision A1 or B0, ASIC or FPGA):
// the global reset and memory set-up that finish (or never do), the SPI
// host interface with a flash and an EEPROM behind it holding the MAC
// address, the configuration block and option settings, the GPIO lines
// with two I2C devices of the board on them, the MDIO interface to a PHY
// (clause 45 or 22) whose MMDs reset and report link, the MAC blocks with
// their self-clearing reset bits and link status, the buffer table, and the
// queues it resolves through it: transmit descriptors walked up to the
// doorbell, frames from the wire into receive buffers, and events written
// only into slots the host has given back (all ones).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "tests/host/fake_hw.h"
#include "tests/host/fake_lines.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

struct falcon_model {
  uint32_t revision = 2;  // 1 A1, 2 B0
  bool asic = true;
  bool phy_10g = true;
  uint8_t phy_type = 5;
  uint8_t board_type = 2;
  bool eeprom = true, flash = true;
  bool small_eeprom = false;  // register 0x140 bit 1
  uint16_t config_version = 2;
};

class fake_falcon : public fake_io {
 public:
  fake_falcon(fake_pci_bus& pci, fake_bus& hw, falcon_model model = {});
  ~fake_falcon() override;

  static constexpr uint64_t BAR = 0xc0000000;
  fake_pci_function* fn;
  fake_bus& hw;
  falcon_model m;
  uint8_t mac[6] = {0x00, 0x0f, 0x53, 0x0a, 0x0b, 0x0c};

  // Storage: what the flash and the EEPROM hold, and the writes taken.
  std::vector<uint8_t> flash_mem, eeprom_mem;
  struct storage_write {
    bool flash;
    uint32_t address;
    size_t len;
  };
  std::vector<storage_write> writes;
  // The board's I2C devices (board type 1).
  i2c_eeprom dev_a{0x4e, 256}, dev_b{0x74, 256};

  // PHY registers: clause 45 by (MMD << 16 | register), clause 22 by register.
  std::map<uint32_t, uint16_t> c45;
  std::map<uint32_t, uint16_t> c22;
  bool link = true;  // what the PHY and the MAC report
  int link_after_checks = -1;  // MAC link checks that fail before the link comes

  // Fault knobs.
  bool reset_hangs = false;
  bool mem_setup_hangs = false;
  bool spi_hangs = false;
  bool mdio_error = false;
  int mmd_reset_reads = 2;  // reads before an MMD's reset bit clears; -1 never
  bool xmac_reset_hangs = false;
  int tx_index = -1;  // a transmit event's index instead of the last sent
  bool tx_hold = false;

  // What the controller saw.
  int resets = 0;
  std::vector<bytes> sent;
  int filtered = 0;
  uint32_t ev_rptr = 0;
  int int_acks = 0;
  std::map<uint32_t, uint64_t> buffer_table;  // id -> entry
  std::vector<uint32_t> mdio_frames;           // commands issued
  uint32_t reg(uint32_t offset) const {
    auto it = regs_.find(offset);
    return it == regs_.end() ? 0 : it->second;
  }

  struct rx_opts {
    int length = -1;  // the event's length instead of the frame's
    bool good = true;
  };
  bool deliver(const bytes& frame, const rx_opts& o);
  bool deliver(const bytes& frame) { return deliver(frame, rx_opts{}); }
  bool event(uint32_t w0, uint32_t w1);
  void send_held();
  unsigned int rx_posted() const { return (rx_prod_ - rx_cons_) % 512; }
  // Ring addresses the queue tables resolve to; 0 when disabled.
  uint64_t ring_of(uint32_t table) const;

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  struct i2c_pair : line_device {
    fake_falcon* f;
    void lines(uint32_t driven) override;
    uint32_t sense(uint32_t driven) override;
  } i2c_;
  uint32_t offsets(int which) const;
  void reset();
  void spi_command(uint32_t cmd);
  void mdio_command(uint32_t cmd);
  uint16_t c45_value(uint32_t key);
  void transmit();
  uint32_t i2c_driven() const;
  std::map<uint32_t, uint32_t> regs_;
  int mem_busy_reads_ = 0;
  int mmd_reset_left_[32] = {};
  bool wel_ = false;
  uint32_t ev_wptr_ = 0;
  uint32_t tx_cons_ = 0, tx_prod_ = 0, rx_cons_ = 0, rx_prod_ = 0;
};

}  // namespace zuvo_test
