// An elastic network adapter for driver tests: the register window with its
// reset handshake, an admin submission queue walked from the base, depth and
// entry size the driver programmed (each request's phase checked against the
// lap), responses written into the admin completion queue with the device's
// phase, I/O completion and submission queues created and destroyed by admin
// commands with their doorbells at offsets the device chooses, and transmit
// and receive engines that walk those rings through the function's DMA
// mappings. Faults: resets that never start or never end, commands answered
// with an error status, never answered or answered with another id, odd
// grants and doorbells, lengths past the buffer, and a reset of the device
// underneath the driver.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_ena : public fake_io {
 public:
  fake_ena(fake_pci_bus& pci, fake_bus& hw, uint16_t device = 0xec20);
  ~fake_ena() override;

  static constexpr uint64_t MMIO_BASE = 0xfe900000;
  static constexpr uint64_t BAR_LEN = 0x4000;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_dma dma;

  uint8_t mac[6] = {0x02, 0x1d, 0x0f, 0x12, 0x34, 0x56};
  uint32_t max_frame = 1514;

  // Fault knobs.
  bool reset_never_starts = false;
  bool reset_never_ends = false;
  uint8_t fail_opcode = 0;   // answered with fail_status
  uint8_t fail_status = 1;
  bool admin_silent = false;  // requests are taken but never answered
  bool admin_wrong_id = false;
  uint16_t grant = 0;           // non-zero: granted completion queue size
  uint32_t doorbell_base = 0x2000;  // doorbell of queue i at base + 8 i
  bool tx_hold = false;  // transmit descriptors wait for send_held()

  struct admin_request {
    uint8_t opcode;
    uint8_t phase;
  };
  std::vector<admin_request> admin_log;
  int resets = 0;
  int phase_errors = 0;  // descriptors or requests with the wrong phase
  std::vector<bytes> sent;

  struct cq {
    uint64_t address;
    uint16_t count;
    uint8_t words;
    uint32_t tail = 0;
  };
  struct sq {
    uint64_t address;
    uint16_t count;
    uint8_t direction;
    uint16_t cq_id;
    uint32_t doorbell;
    uint32_t head = 0, tail = 0;
  };
  std::map<uint16_t, cq> cqs;
  std::map<uint16_t, sq> sqs;

  // Takes a frame from the wire into the next posted receive buffer and
  // completes it with the frame's length (or `length`); `stale` leaves the
  // completion's phase at the previous lap. False when nothing is posted.
  bool deliver(const bytes& frame, int length = -1, bool stale = false);
  // Gives the last stale receive completion its phase.
  void complete_stale();
  void send_held();
  // The device resets itself: every queue and the admin queue are gone.
  void reset_underneath() { device_reset(); }
  sq* queue(uint8_t direction);
  unsigned int rx_posted();

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  void device_reset();
  void admin_doorbell(uint32_t producer);
  void execute(const uint8_t* req, uint8_t* rsp);
  void transmit(sq& q);
  void complete(cq& c, const uint8_t* entry);
  uint8_t* at(uint64_t address) { return dma.at<uint8_t>(address); }
  uint32_t regs_[BAR_LEN / 4] = {};
  bool in_reset_ = false;
  int reset_reads_ = 0;
  uint32_t aq_head_ = 0, acq_tail_ = 0;
  uint16_t next_id_ = 1;
  uint8_t* stale_ = nullptr;
};

}  // namespace zuvo_test
