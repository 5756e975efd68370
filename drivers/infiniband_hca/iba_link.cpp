// IBA7220/IBA7322 GUID EEPROM and link state.
#include "drivers/infiniband_hca/iba_link.h"

#include "core/timer.h"
#include "infiniband/ib_mad.h"

namespace zuvo {

namespace {

constexpr uint64_t GPIO_SCL = 1, GPIO_SDA = 2;
constexpr unsigned int GPIO_IN_SHIFT = 48;
constexpr uint32_t EEPROM_ADDR = 0x51, EEPROM_ADDR_ALT = 0x50;
constexpr unsigned int EEPROM_GUID = 3;
constexpr unsigned int LINK_STATE_SHIFT = 5, LINK_STATE_MASK = 7;
constexpr uint64_t LINK_DDR = 1ull << 8, LINK_4X = 1ull << 9;
constexpr unsigned int REQ_STATE_SHIFT = 19;
constexpr int PORT_STATE_POLLS = 20;
constexpr size_t PORT_INFO_STATE = 32;  // attribute byte holding the requested port state

// Steps outwards twice, from the bit_basher to the i2c_bit_basher around it and from there to the
// iba_gpio_i2c. It holds only for a basher embedded in that way, as the one set up by
// iba_read_guid is.
iba_gpio_i2c* of_basher(bit_basher* basher) {
  auto* i2cbit = reinterpret_cast<i2c_bit_basher*>(reinterpret_cast<uint8_t*>(basher) -
                                                   offsetof(i2c_bit_basher, basher));
  return reinterpret_cast<iba_gpio_i2c*>(reinterpret_cast<uint8_t*>(i2cbit) -
                                         offsetof(iba_gpio_i2c, i2cbit));
}

uint64_t line_mask(unsigned int line) { return line == I2C_BIT_SCL ? GPIO_SCL : GPIO_SDA; }

int read_line(bit_basher* basher, unsigned int line) {
  iba_gpio_i2c* bus = of_basher(basher);
  return ((iba_read(bus->hca, bus->gpio_in) >> GPIO_IN_SHIFT) & line_mask(line)) != 0;
}

// High releases the line; low drives it to 0.
void write_line(bit_basher* basher, unsigned int line, unsigned long value) {
  iba_gpio_i2c* bus = of_basher(basher);
  uint64_t mask = line_mask(line);
  uint64_t oe = iba_read(bus->hca, bus->gpio_oe);
  if (value) {
    oe &= ~(mask << GPIO_IN_SHIFT);
  } else {
    // The output data bit is cleared before the output is enabled, otherwise the line could
    // briefly be driven high from an old data value.
    iba_write(bus->hca, bus->gpio_out, iba_read(bus->hca, bus->gpio_out) & ~mask);
    oe |= mask << GPIO_IN_SHIFT;
  }
  iba_write(bus->hca, bus->gpio_oe, oe);
  mb();
}

constexpr bit_basher_operations lines = {nullptr, nullptr, write_line, read_line};

unsigned int link_state(uint64_t status) { return (status >> LINK_STATE_SHIFT) & LINK_STATE_MASK; }

}  // namespace

// The caller must have filled in the bus's hca and GPIO register offsets, since the line callbacks
// read them from the first transfer on.
int iba_read_guid(iba_gpio_i2c* bus, uint8_t guid[8]) {
  int rc = i2c_bit_basher_init(&bus->i2cbit, &lines);
  if (rc) return rc;
  i2c_interface* i2c = &bus->i2cbit.i2c;
  static constexpr uint32_t addrs[] = {EEPROM_ADDR, EEPROM_ADDR_ALT};
  for (uint32_t addr : addrs) {
    bus->eeprom = {addr, 1, 1};
    // A read of zero bytes tests whether a device answers. The first address that answers ends the
    // search, so an error in the GUID read itself is returned and the other address is not tried.
    if (i2c->read(i2c, &bus->eeprom, 0, nullptr, 0) == 0)
      return i2c->read(i2c, &bus->eeprom, EEPROM_GUID, guid, 8);
  }
  return iba_err(bus->hca, ZENODEV);
}

void iba_update_link(iba_hca* hca, ib_device* ibdev, const iba_link_regs* link) {
  uint64_t status = iba_read(hca, link->status);
  unsigned int state = link_state(status);
  // The chip counts port states from 0 and InfiniBand from 1, so a status field of 3 becomes 4,
  // active.
  ibdev->port_state = static_cast<uint8_t>(state + 1);
  ibdev->link_width_active = (status & LINK_4X) ? 2 : 1;
  ibdev->link_speed_active = (status & LINK_DDR) ? 2 : 1;
  // Both LED bits are cleared first and then set as the state asks, while the other output enables
  // are kept: state 0 lights neither, 1 and 2 the link LED, 3 both.
  uint64_t oe = iba_read(hca, link->gpio_oe) & ~(link->led_link | link->led_active);
  if (state != 0) oe |= link->led_link;
  if (state > 2) oe |= link->led_active;
  iba_write(hca, link->gpio_oe, oe);
  ib_port_state_changed(ibdev);
}

int iba_set_port_info(iba_hca* hca, ib_device* ibdev, const iba_link_regs* link, ib_mad* mad) {
  // The state is the low four bits of the byte; 0 means no change and skips the request.
  unsigned int wanted = mad->bytes[IB_SMP_DATA + PORT_INFO_STATE] & 0xf;
  if (wanted) {
    uint64_t state = wanted - 1;
    uint64_t ctl = iba_read(hca, link->control) & ~(3ull << REQ_STATE_SHIFT);
    iba_write(hca, link->control, ctl | (state & 3) << REQ_STATE_SHIFT);
    // Waits at most about 20 microseconds. Running out is no error: the refresh below reports
    // whatever state the link has by then.
    for (int i = 0; i < PORT_STATE_POLLS; i++) {
      if (link_state(iba_read(hca, link->status)) == state) break;
      udelay(1);
    }
  }
  iba_update_link(hca, ibdev, link);
  return 0;
}

}  // namespace zuvo
