// Fake ISA-family machine.
#include "tests/host/fake_isa.h"

namespace zuvo_test {

namespace {
// Plug and Play ISA: the address and write-data ports every card decodes,
// and the card registers by index.
constexpr uint16_t PNP_ADDRESS = 0x279, PNP_WRITE_DATA = 0xa79;
enum : uint8_t {
  SET_RD_DATA = 0x00,
  SERIAL_ISOLATION = 0x01,
  CONFIG_CONTROL = 0x02,
  WAKE = 0x03,
  RESOURCE_DATA = 0x04,
  STATUS = 0x05,
  CARD_SELECT_NUMBER = 0x06,
  LOGICAL_DEVICE_NUMBER = 0x07,
  ACTIVATE = 0x30,
  IO_BASE_HIGH = 0x60,
  IO_BASE_LOW = 0x61,
  IRQ_LEVEL = 0x70,
};
constexpr uint8_t CONFIG_WAIT_FOR_KEY = 0x02, CONFIG_RESET_CSN = 0x04;
// The linear-feedback shift register behind both the initiation key and
// the serial identifier's checksum, with its starting value.
constexpr uint8_t LFSR_START = 0x6a;
// Shifts right by one and puts the exclusive-or of bits 0 and 1 and the input bit into bit 7. From
// 0x6a with input 0: bits 0 and 1 are 0 and 1, so the result is 0x80 | 0x35 = 0xb5, the second
// byte of the key.
uint8_t lfsr_step(uint8_t lfsr, unsigned int bit) {
  return static_cast<uint8_t>((((lfsr ^ (lfsr >> 1) ^ bit) & 1) << 7) | (lfsr >> 1));
}
}  // namespace

uint8_t isapnp_serial_checksum(const uint8_t id[8]) {
  uint8_t c = LFSR_START;
  // Takes the bits lowest first from byte 0, the same order in which pnp_read shifts the
  // identifier out.
  for (int i = 0; i < 64; i++) c = lfsr_step(c, (id[i / 8] >> (i % 8)) & 1);
  return c;
}

// Fill logdevs before calling, since the resource data is built from them. A second call rebuilds
// the data from scratch because assign replaces the old contents.
void fake_isapnp_card::finish(const uint8_t id[4], uint32_t serial_number) {
  for (int i = 0; i < 4; i++) serial[i] = id[i];
  for (int i = 0; i < 4; i++) serial[4 + i] = static_cast<uint8_t>(serial_number >> (8 * i));
  // Covers the eight bytes written by the two loops above, so it has to come after them.
  serial[8] = isapnp_serial_checksum(serial);
  resources.assign(serial, serial + 9);
  // Version item, an identifier string (large), then each logical device
  // with an I/O descriptor, and the end item.
  resources.insert(resources.end(), {0x0a, 0x10, 0x10});
  resources.insert(resources.end(), {0x82, 3, 0, 'N', 'I', 'C'});
  for (auto& ld : logdevs) {
    // A small item keeps its type in bits 3 to 6 and its length in bits 0 to 2: 0x15 is type 2
    // with five bytes, the four identifier bytes and the zero after them.
    resources.push_back(0x15);
    resources.insert(resources.end(), ld.identifier, ld.identifier + 4);
    resources.push_back(0);
    // Type 8 with seven bytes: base range 0x200 to 0x3f0, low bytes first, then alignment 16 and
    // length 16.
    resources.insert(resources.end(), {0x47, 1, 0, 2, 0xf0, 3, 0x10, 0x10});
  }
  resources.insert(resources.end(), {0x79, 0});
}

// Configuration accesses go to the first card in the CONFIG state. Null when there is none, which
// callers must check.
fake_isapnp_card* fake_isa_machine::config_card() {
  for (auto& c : cards)
    if (c.state == fake_isapnp_card::CONFIG) return &c;
  return nullptr;
}

void fake_isa_machine::pnp_write(uint8_t reg, uint8_t value) {
  bool keyed = false;
  for (auto& c : cards) keyed |= c.state != fake_isapnp_card::WAIT_FOR_KEY;
  switch (reg) {
    case CONFIG_CONTROL:
      if (value & CONFIG_RESET_CSN)
        for (auto& c : cards) c.csn = 0;
      if (value & CONFIG_WAIT_FOR_KEY)
        for (auto& c : cards) c.state = fake_isapnp_card::WAIT_FOR_KEY;
      break;
    case WAKE:
      // Wake 0 sends cards without a number to isolation, and wake 2 sends card number 2 to
      // configuration; the rest sleep. Cards still waiting for the key ignore it. Rewinding
      // resource_pos makes the data start again at the serial identifier.
      for (auto& c : cards) {
        if (c.state == fake_isapnp_card::WAIT_FOR_KEY) continue;
        if (c.csn == value) {
          c.state = value ? fake_isapnp_card::CONFIG : fake_isapnp_card::ISOLATION;
          c.resource_pos = 0;
          c.dropped = false;
        } else {
          c.state = fake_isapnp_card::SLEEP;
        }
      }
      iso_bit = 0;
      iso_second = false;
      break;
    case SET_RD_DATA:
      (void)keyed;
      // The written byte supplies port bits 2 to 9 and the low two bits are ones: 0x80 selects
      // port 0x203.
      read_port = static_cast<uint16_t>(value << 2 | 3);
      read_ports_tried.push_back(read_port);
      break;
    case CARD_SELECT_NUMBER:
      for (auto& c : cards) {
        // The card that survived isolation takes the number. Those that dropped out keep number 0
        // and rejoin at the next wake 0, so each round can number one more card.
        if (c.state == fake_isapnp_card::ISOLATION && !c.dropped) {
          c.csn = value;
          c.state = fake_isapnp_card::CONFIG;
        }
      }
      break;
    case LOGICAL_DEVICE_NUMBER:
      if (auto* c = config_card()) c->ldn = value;
      break;
    case ACTIVATE:
      // An out-of-range logical device number is accepted when selected, so it is checked here
      // before indexing.
      if (auto* c = config_card(); c && c->ldn < c->logdevs.size())
        c->logdevs[c->ldn].activation = value;
      break;
    default:
      break;
  }
}

uint8_t fake_isa_machine::pnp_read() {
  if (pnp_address == SERIAL_ISOLATION) {
    isolation_reads++;
    std::vector<fake_isapnp_card*> active;
    for (auto& c : cards)
      if (c.state == fake_isapnp_card::ISOLATION && !c.dropped) active.push_back(&c);
    // With no card left, or after the 72 bits (64 of identifier, 8 of checksum), the bus floats.
    // The bit and pair counters still advance.
    if (active.empty() || iso_bit >= 72) {
      iso_second = !iso_second;
      if (!iso_second) iso_bit++;
      return 0xff;
    }
    auto bit_of = [&](fake_isapnp_card* c) { return (c->serial[iso_bit / 8] >> (iso_bit % 8)) & 1; };
    bool any = false;
    for (auto* c : active) any |= bit_of(c) != 0;
    // Each bit takes two reads: 0x55 then 0xaa if any active card has a one, 0xff twice if none
    // has.
    uint8_t v = any ? (iso_second ? 0xaa : 0x55) : 0xff;
    if (iso_second) {
      if (any)
        for (auto* c : active)
          if (!bit_of(c)) c->dropped = true;
      iso_bit++;
    }
    iso_second = !iso_second;
    return v;
  }
  fake_isapnp_card* c = config_card();
  if (!c) return 0xff;
  switch (pnp_address) {
    case STATUS:
      return 1;
    case RESOURCE_DATA:
      // Each read consumes one byte; past the end the value is 0xff until a wake rewinds the
      // position.
      return c->resource_pos < c->resources.size() ? c->resources[c->resource_pos++] : 0xff;
    case IO_BASE_HIGH:
      return c->ldn < c->logdevs.size() ? c->logdevs[c->ldn].ioaddr >> 8 : 0;
    case IO_BASE_LOW:
      return c->ldn < c->logdevs.size() ? c->logdevs[c->ldn].ioaddr & 0xff : 0;
    case IRQ_LEVEL:
      return c->ldn < c->logdevs.size() ? c->logdevs[c->ldn].irq : 0;
    default:
      return 0xff;
  }
}

uint64_t fake_isa_machine::read(uint64_t offset, unsigned int size) {
  uint16_t port = static_cast<uint16_t>(offset);
  // Checked first, so a conflicting device hides even the Plug and Play read port placed on it.
  if (busy_ports.count(port)) return 0;
  if (read_port && port == read_port) return pnp_read();
  uint32_t slot = port >> 12;
  // The top four bits of the port give the slot: 0x5c80 is slot 5. The count check keeps the map
  // lookup from adding an empty slot.
  if (slot >= 1 && (port & 0xfff) == 0xc80 && size == 2 && eisa.count(slot)) return eisa[slot].first;
  if (slot >= 1 && (port & 0xfff) == 0xc82 && size == 2 && eisa.count(slot)) return eisa[slot].second;
  // Bit 3 of the setup byte opens the POS window and the low three bits choose the slot: 0x0d
  // shows slot 5. An open window takes precedence over fixed values in ports.
  if (port >= 0x100 && port < 0x108 && (mca_setup & 8)) {
    auto it = mca.find(mca_setup & 7);
    return it == mca.end() ? 0xff : it->second[port - 0x100];
  }
  if (size == 1 && ports.count(port)) return ports[port];
  return size == 1 ? 0xff : size == 2 ? 0xffff : 0xffffffff;
}

void fake_isa_machine::write(uint64_t offset, unsigned int, uint64_t value) {
  uint16_t port = static_cast<uint16_t>(offset);
  uint8_t v = static_cast<uint8_t>(value);
  if (port == PNP_ADDRESS) {
    // Each write here selects a register and also feeds the key detector below, whatever state the
    // cards are in.
    pnp_address = v;
    // Key recognition: the 32-byte sequence after a reset of the logic.
    // A write that breaks the sequence starts it again, and may itself be
    // its first byte.
    if (v != key_next) {
      key_index = 0;
      key_next = LFSR_START;
    }
    if (v == key_next) {
      key_next = lfsr_step(v, 0);
      // The full key wakes just the cards that wait for it; cards already past that state are left
      // as they are.
      if (++key_index == 32) {
        for (auto& c : cards)
          if (c.state == fake_isapnp_card::WAIT_FOR_KEY) c.state = fake_isapnp_card::SLEEP;
        key_index = 0;
        key_next = LFSR_START;
      }
    }
    return;
  }
  if (port == PNP_WRITE_DATA) {
    pnp_write(pnp_address, v);
    return;
  }
  if (port == 0x96) {
    mca_setup = v;
    if (v & 8) mca_selects++;
    return;
  }
  // The shift leaves out slot 0, so port 0xc84 itself is not recorded.
  if ((port & 0xfff) == 0xc84 && port >> 12) eisa_config_writes.push_back({port, v});
}

}  // namespace zuvo_test
