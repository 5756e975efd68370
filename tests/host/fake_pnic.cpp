// The emulator's pseudo network card.
#include "tests/host/fake_pnic.h"

namespace zuvo_test {

// Answers the card's three ports from queues that a test fills and inspects. A command runs the
// moment its code is written to port 0, so the driver first announces the input length at port 2
// and streams the bytes to port 4. It then reads the status at 0, the answer's length at 2 and its
// bytes at 4. Frames from deliver wait in rx until command 5 takes them, one per command.
fake_pnic::fake_pnic(fake_pci_bus& pci, fake_bus& h, options o) : hw(h) {
  fn = &pci.add(0, 0, 6, 0, 0xfefe, 0xefef, 0x020000);
  if (o.io_bar) {
    fn->set32(0x10, IOADDR | 1u);
    fn->bar_size[0] = 0x10;
  }
  hw.map_ports(IOADDR, 0x10, this);
}

fake_pnic::~fake_pnic() {
  hw.unmap(this);
  fn->bus = 0xfe;
}

bool fake_pnic::deliver(const bytes& frame) {
  if (rx.size() >= QUEUE_MAX) return false;
  rx.push_back(frame);
  return true;
}

static bytes le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

void fake_pnic::execute(uint16_t command) {
  commands.push_back(command);
  // A mismatch is only counted; the command still runs with the bytes that arrived.
  if (input_.size() != input_len_) input_mismatches++;
  bytes in = input_;
  input_.clear();
  input_len_ = 0;
  output_.clear();
  output_pos_ = 0;
  status_ = OK;
  // Returns before the switch, so a failed command 5 leaves its frame queued.
  if (auto it = fail.find(command); it != fail.end()) {
    status_ = it->second;
    return;
  }
  switch (command) {
    case 1: output_ = le16(api_version); break;
    case 2: output_.assign(mac, mac + 6); break;
    case 3: resets++; rx.clear(); break;
    case 4: sent.push_back(in); break;
    case 5:
      if (rx.empty()) {
        status_ = FAILED;
      } else if (oversize) {
        output_ = bytes(oversize, 0xee);
        oversize = 0;
        rx.pop_front();
      } else {
        output_ = rx.front();
        rx.pop_front();
      }
      break;
    case 6: output_ = le16(static_cast<uint16_t>(rx.size())); break;
    case 7:
      if (in.size() == 1) irq_enabled = in[0];
      else status_ = FAILED;
      break;
    default: status_ = FAILED;
  }
}

uint64_t fake_pnic::read(uint64_t offset, unsigned int size) {
  switch (offset) {
    case 0:
      if (size != 2) width_faults++;
      return status_;
    case 2:
      if (size != 2) width_faults++;
      return output_.size();
    case 4:
      if (size != 1) width_faults++;
      // Reading past the answer yields zeros.
      return output_pos_ < output_.size() ? output_[output_pos_++] : 0;
    default:
      width_faults++;
      return 0xffff;
  }
}

void fake_pnic::write(uint64_t offset, unsigned int size, uint64_t value) {
  switch (offset) {
    case 0:
      if (size != 2) width_faults++;
      execute(static_cast<uint16_t>(value));
      break;
    case 2:
      if (size != 2) width_faults++;
      input_len_ = static_cast<uint16_t>(value);
      break;
    case 4:
      if (size != 1) width_faults++;
      input_.push_back(static_cast<uint8_t>(value));
      break;
    default:
      width_faults++;
  }
}

}  // namespace zuvo_test
