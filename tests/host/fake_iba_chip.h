// What the QLogic IBA7220 and IBA7322 models share (fake_iba7220.h,
// fake_iba7322.h): the register file, the I2C EEPROM lines on GPIO bits 0
// and 1, PIO send buffers assembled from a control word and 32-bit words
// whose busy and generation bits the chip writes into the host
// availability block, and per-context receive header queues (entries of 96
// bytes with the flags word at 88, host tail word in 4-byte units) and
// eager arrays walked as the chips walk them. Each chip's model gives the
// places that differ.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

class fake_iba_chip : public fake_io {
 public:
  fake_pci_function* fn = nullptr;
  std::map<uint32_t, uint64_t> regs;  // plain registers by offset

  // Sent packets: the buffer, its control word and the whole packet after it.
  struct packet {
    unsigned int buffer;
    uint64_t control;
    std::vector<uint8_t> bytes;
  };
  std::vector<packet> sent;
  bool hold_sends = false;  // buffers stay busy until release_sends()
  void release_sends();

  // Delivers a packet to receive context `ctx`: `headers` end at byte 88 of
  // the next header entry, the payload goes to the next posted eager buffer
  // (unless `eager_index` names another), `error_flags` land in bits 55-63,
  // `header_words` overrides the header length. False when the context is
  // off, has no eager buffer posted or its header queue is full.
  bool deliver(unsigned int ctx, const std::vector<uint8_t>& headers,
               const std::vector<uint8_t>& payload, uint16_t error_flags = 0,
               int eager_index = -1, int header_words = -1);
  virtual bool context_enabled(unsigned int ctx) const = 0;
  uint64_t eager_entry(unsigned int ctx, unsigned int index) const;

 protected:
  struct layout {
    uint32_t hdr_addr_reg;   // + 8 x context
    uint32_t tail_addr_reg;  // + 8 x context
    unsigned int avail_words;
  };
  explicit fake_iba_chip(const layout& l) : layout_(l) {}
  virtual uint32_t eager_array(unsigned int ctx) const = 0;
  virtual unsigned int eager_entries(unsigned int ctx) const = 0;
  uint64_t reg(uint32_t off) const;
  // A write at byte `at` of send buffer `buf`.
  void send_write(unsigned int buf, uint32_t at, unsigned int size, uint64_t value);
  // The receive and send state back to reset.
  void reset_packets();
  // The level of each I2C line as the master leaves it (bit 0 SCL, bit 1
  // SDA): released lines float high.
  static uint32_t master_levels(uint64_t oe, uint64_t out);

 private:
  void set_avail(unsigned int buf, bool busy, bool flip);
  layout layout_;
  std::map<unsigned int, uint8_t> avail_;  // by buffer: bit 1 busy, bit 0 generation
  struct send_state {
    bool active = false;
    uint64_t control = 0;
    std::vector<uint8_t> data;
  };
  std::map<unsigned int, send_state> send_;
  std::vector<unsigned int> held_;
  std::map<unsigned int, uint32_t> hdr_tail_, eager_next_;
};

}  // namespace zuvo_test
