// A register-level EtherLink III PCI adapter for driver tests: the
// windowed register set behind one I/O BAR, the command register with its
// command-in-progress bit, the serial EEPROM behind the window-0 command
// and data registers, the internal configuration that selects a
// transceiver, and either the programmed-I/O FIFOs (transmit frames with a
// length header, a receive FIFO with its status) or the bus-master lists
// (download and upload descriptor chains walked from the list pointers the
// driver wrote, with stall and unstall).
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "core/byteorder.h"
#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_etherlink : public fake_io {
 public:
  struct options {
    uint16_t device = 0x5950;
    bool dma = false;            // bus-master lists in place of the FIFOs
    bool eeprom_8bit = false;    // read command in bits 8-9, 8-bit address
    uint8_t mac[6] = {0x00, 0x60, 0x08, 0x9a, 0xbc, 0xde};
    uint32_t internal_config = 0;  // reset value (transceiver in bits 20-23)
    uint16_t media = 0x0a;       // available media options
    int connected = 0;           // transceiver wired to the network
    bool io_bar = true;
    // ISA family: window-0 configuration control (connector availability)
    // and address configuration (connector, I/O base field) at reset, the
    // product word of the EEPROM.
    uint16_t config_ctrl = 0x3200;  // 10BASE-T, AUI and BNC available
    uint16_t addr_config = 0;       // 10BASE-T
    uint16_t product = 0x9050;
  };
  fake_etherlink(fake_pci_bus& pci, fake_bus& hw, options o);
  // An ISA-family adapter decoding 16 ports at `base`; with `id_port` set
  // it decodes them only once activated through the identification port.
  fake_etherlink(fake_bus& hw, uint16_t base, options o, bool id_port);
  fake_etherlink(fake_pci_bus& pci, fake_bus& hw) : fake_etherlink(pci, hw, options{}) {}
  ~fake_etherlink() override;

  fake_pci_function* fn = nullptr;
  fake_bus& hw;
  fake_dma dma;
  options opt;
  bool isa = false;
  uint16_t base = 0;
  bool decoding = true;
  bool id_card = false;  // found through the identification port
  static constexpr uint32_t IO_BASE = 0xd000;
  static constexpr uint32_t IO_SIZE = 0x80;
  static constexpr uint32_t TX_FIFO = 2048;

  std::vector<uint16_t> eeprom;  // 256 words; the image from word 0 (or 0x30 when 8-bit)
  // Word k of the image.
  uint16_t& ee(unsigned int k) { return eeprom[(opt.eeprom_8bit ? 0x30 : 0) + k]; }

  // Faults.
  bool reset_stuck = false;      // a command that never finishes
  bool eeprom_stuck = false;     // the EEPROM stays busy
  bool tx_stuck = false;         // the transmitter never drains its FIFO or list
  int tx_limit = -1;             // bus master: frames sent before the engine stops
  int tx_errors = 0;             // frames to fail with an underrun (and stop the transmitter)
  int rx_length = -1;            // reported receive length in place of the true one
  int rx_hold = 0;               // bytes of the next frame that never arrive (incomplete)

  // What the adapter did.
  std::vector<bytes> sent;
  std::vector<uint16_t> commands;
  int global_resets = 0;
  int ignored = 0;
  bool coax_started = false;
  bool enabled = false;  // ISA: configuration control bit 0
  uint16_t resource_config = 0;
  // Identification-port state (ISA 3c509).
  struct {
    int matched = 0;  // bytes of the sequence seen
    bool id_state = false;
    bool contending = false;
    uint8_t tag = 0;
    uint16_t word = 0;
    int bits = 0;  // bits of `word` left to shift out
  } id;
  bool rx_enabled = false, tx_enabled = false;
  uint16_t rx_filter = 0;
  uint16_t media_status = 0;
  uint32_t internal_config = 0;
  uint32_t max_packet = 0;
  uint8_t station[6] = {};
  uint16_t station_mask[3] = {};
  uint16_t options_556 = 0;
  uint8_t tx_threshold = 0;
  uint32_t dn_list = 0, up_list = 0;
  bool up_stalled = false, dn_stalled = false;

  // ISA: connector from the address configuration, numbered as the PCI
  // transceivers (0 10BASE-T, 1 AUI, 3 BNC).
  unsigned int transceiver() const {
    return isa ? zuvo::load_le16(&win_[0][6]) >> 14 : (internal_config >> 20) & 0xf;
  }
  // Takes a frame from the wire; false when it has to wait: the receive
  // FIFO is full or (bus master) no upload descriptor is ready. A frame the
  // adapter does not take (receiver off, filtered, another transceiver
  // selected than the wired one) is lost and counted in `ignored`.
  bool deliver(const bytes& frame, bool error = false);
  // Bus master: runs the download engine (normally at each command and
  // list-pointer write).
  void download();

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  uint8_t win_[8][16] = {};
  unsigned int window_ = 0;
  uint16_t status_ = 0;  // latched interrupt bits
  int busy_ = 0;         // status reads left with a command in progress
  int ee_busy_ = 0;
  uint16_t ee_data_ = 0;
  bytes tx_fifo_;
  std::vector<uint8_t> tx_status_;
  struct rx_frame {
    bytes data;
    size_t pos;
    bool error;
    int hold;
  };
  std::deque<rx_frame> rx_;

  void power_on();
  void command(uint16_t cmd);
  void tx_push(int b);  // -1: only drain
  bool accepts(const bytes& frame) const;
  bool wired() const;
  uint16_t rx_status() const;
  uint8_t rx_byte();
  bool upload(const bytes& frame, bool error);
};

// The 3c509 identification port, decoded at every candidate 0x110-0x1f0:
// the 255-byte sequence puts the cards that are not active into the ID
// state, where writes are commands (read EEPROM word, set tag, select by
// tag, activate at a base, 0 leaves) and reads give one EEPROM bit of the
// contending cards, those whose bit loses dropping out.
class fake_etherlink_id_port : public fake_io {
 public:
  fake_etherlink_id_port(fake_bus& hw, std::vector<fake_etherlink*> cards);
  ~fake_etherlink_id_port() override { hw_.unmap(this); }
  std::vector<fake_etherlink*> cards;
  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  fake_bus& hw_;
};

}  // namespace zuvo_test
