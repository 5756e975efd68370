// The "ISAPnP" root device.
#include "drivers/bus/isapnp.h"
#include "core/byteorder.h"

#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/io.h"

namespace zuvo {

// Gives Plug and Play ISA cards their select numbers and binds drivers to their logical devices.
// isapnp_bus_probe first finds a read port by trial isolation, which numbers the cards from 1,
// then wakes each number in turn, walks its resource data and offers each logical device to the
// matching drivers. Register reads go through isapnp_read_port, so it must be set before them.
// Cards obey register writes only after the key, so a sequence starts with isapnp_send_key and
// ends with isapnp_wait_for_key.
ZT_DEFINE(isapnp_drivers);

constinit uint16_t isapnp_read_port = 0;

constexpr int ISAPNP_SERIAL_BITS = 72;
constexpr int ISAPNP_RESOURCE_POLLS = 20;
constexpr uint32_t ISAPNP_MAX_CSN = 255;
// Resource data of a card is a few hundred bytes; a walk that reads more
// than this is on a broken card and stops.
constexpr uint32_t ISAPNP_MAX_RESOURCE_BYTES = 4096;

static void isapnp_write_address(uint8_t reg) { outb(reg, ISAPNP_ADDRESS); }
static void isapnp_write_data(uint8_t value) { outb(value, ISAPNP_WRITE_DATA); }
static uint8_t isapnp_read_data() { return inb(isapnp_read_port); }
static void isapnp_write_byte(uint8_t reg, uint8_t value) {
  isapnp_write_address(reg);
  isapnp_write_data(value);
}
static uint8_t isapnp_read_byte(uint8_t reg) {
  isapnp_write_address(reg);
  return isapnp_read_data();
}
static void isapnp_wait_for_key() {
  isapnp_write_byte(ISAPNP_CONFIGCONTROL, ISAPNP_CONFIG_WAIT_FOR_KEY);
}
static void isapnp_reset_csn() { isapnp_write_byte(ISAPNP_CONFIGCONTROL, ISAPNP_CONFIG_RESET_CSN); }
static void isapnp_wake(uint8_t csn) { isapnp_write_byte(ISAPNP_WAKE, csn); }
static void isapnp_logical_device(uint8_t ldn) {
  isapnp_write_byte(ISAPNP_LOGICALDEVICENUMBER, ldn);
}

// Shifts right and puts bit 0 xor bit 1 xor the input into bit 7. From the seed 0x6a with input 0,
// bits 0 and 1 are 0 and 1, so the shifted 0x35 becomes 0xb5.
static uint8_t isapnp_lfsr_next(uint8_t lfsr, int input_bit) {
  return static_cast<uint8_t>((lfsr >> 1) | (((lfsr ^ (lfsr >> 1) ^ input_bit) & 1) << 7));
}

// The initiation key: two zeros reset the cards' key logic, then the
// 32-byte sequence.
static void isapnp_send_key() {
  delay_milliseconds(1);
  isapnp_write_address(0);
  isapnp_write_address(0);
  uint8_t key = ISAPNP_LFSR_SEED;
  for (int i = 0; i < 32; i++) {
    isapnp_write_address(key);
    key = isapnp_lfsr_next(key, 0);
  }
}

uint8_t isapnp_checksum(const uint8_t* id) {
  uint8_t lfsr = ISAPNP_LFSR_SEED;
  for (int i = 0; i < 8; i++) {
    for (int bit = 0; bit < 8; bit++) lfsr = isapnp_lfsr_next(lfsr, (id[i] >> bit) & 1);
  }
  return lfsr;
}

// Isolates every card answering at `port`: the number of cards given
// card select numbers, 0 when none answered, -1 when something else
// drives the port.
static int isapnp_try_isolate(uint16_t port) {
  isapnp_read_port = port;
  isapnp_wait_for_key();
  isapnp_send_key();
  // Old numbers are cleared, so each trial port numbers the cards from 1 again.
  isapnp_reset_csn();
  delay_milliseconds(2);
  isapnp_wait_for_key();
  isapnp_send_key();
  isapnp_wake(0);
  // The register holds port bits 2 to 9, and the cards take the low two as 1: 0x213 is written as
  // 0x84. The candidate ports all have those two bits set.
  isapnp_write_byte(ISAPNP_READPORT, static_cast<uint8_t>(port >> 2));
  delay_milliseconds(1);

  int csn = 0;
  int result;
  for (;;) {
    isapnp_write_address(ISAPNP_SERIALISOLATION);
    delay_milliseconds(1);
    uint8_t id[9] = {};
    int seen = 0, good = 0;
    for (int bit = 0; bit < ISAPNP_SERIAL_BITS; bit++) {
      // Each serial bit takes two reads. A card sending a 1 drives 0x55 and then 0xaa; other pairs
      // count as 0.
      uint16_t pair = static_cast<uint16_t>(isapnp_read_data() << 8);
      delay_milliseconds(1);
      pair |= isapnp_read_data();
      delay_milliseconds(1);
      uint8_t& byte = id[bit / 8];
      // Bits arrive lowest first, so each one enters at the top and moves down; after eight, the
      // first is bit 0.
      byte = static_cast<uint8_t>(byte >> 1);
      if (pair == 0x55aa) {
        byte |= 0x80;
        good++;
      }
      if (pair != 0xffff) seen++;
    }
    // A pass without a single 1 bit means no card is left to number. If none was numbered at all,
    // pairs other than 0xffff show that something else drives the port.
    if (!good) {
      result = csn ? csn : (seen ? -1 : 0);
      break;
    }
    if (isapnp_checksum(id) != id[8]) {
      result = -1;
      break;
    }
    csn++;
    // The card that won this pass takes the number and stays out of later ones, because waking 0
    // puts it to sleep and calls back the cards still without a number.
    isapnp_write_byte(ISAPNP_CARDSELECTNUMBER, static_cast<uint8_t>(csn));
    delay_milliseconds(1);
    isapnp_wake(0);
    delay_milliseconds(1);
    if (csn == static_cast<int>(ISAPNP_MAX_CSN)) {
      result = csn;
      break;
    }
  }
  isapnp_wait_for_key();
  isapnp_read_port = 0;
  return result;
}

static void isapnp_find_read_port() {
  for (uint16_t port = ISAPNP_READ_PORT_MIN; port <= ISAPNP_READ_PORT_MAX;
       port += ISAPNP_READ_PORT_STEP) {
    if (port >= ISAPNP_READ_PORT_SKIP_MIN && port <= ISAPNP_READ_PORT_SKIP_MAX) continue;
    // A result of 0 also ends the search, so with no card present the first quiet port is kept,
    // and the walk in isapnp_bus_probe then stops at number 1.
    if (isapnp_try_isolate(port) >= 0) {
      isapnp_read_port = port;
      return;
    }
  }
}

static uint8_t isapnp_read_resource_byte() {
  for (int i = 0; i < ISAPNP_RESOURCE_POLLS; i++) {
    if (isapnp_read_byte(ISAPNP_STATUS) & 1) return isapnp_read_byte(ISAPNP_RESOURCEDATA);
    delay_milliseconds(1);
  }
  // The timeout value has its top bit set, which isapnp_bus_probe takes as no card when it is the
  // first serial byte.
  return 0xff;
}

// Walks the awake card's resource data to the identifier of logical device
// `ldn`; false when the card has fewer logical devices.
static bool isapnp_find_logdev(uint8_t ldn, uint8_t identifier[4]) {
  uint32_t count = 0;
  uint32_t budget = ISAPNP_MAX_RESOURCE_BYTES;
  auto skip = [&](uint32_t n) {
    if (n > budget) return false;
    budget -= n;
    while (n--) isapnp_read_resource_byte();
    return true;
  };
  while (budget) {
    budget--;
    uint8_t tag = isapnp_read_resource_byte();
    uint32_t len;
    uint8_t name;
    // Bit 7 marks a large item, with a two-byte length after the tag. A small item packs both into
    // the tag: 0x15 is name 2, ISAPNP_TAG_LOGDEVID, with 5 bytes.
    if (tag & 0x80) {
      if (budget < 2) return false;
      budget -= 2;
      len = isapnp_read_resource_byte();
      len |= static_cast<uint32_t>(isapnp_read_resource_byte()) << 8;
      name = tag;
    } else {
      name = (tag >> 3) & 15;
      len = tag & 7;
    }
    if (!(tag & 0x80) && name == ISAPNP_TAG_LOGDEVID) {
      if (len > budget) return false;
      budget -= len;
      // All len bytes are read though at most four are kept, or the next tag would be taken from
      // inside this item.
      for (uint32_t i = 0; i < len; i++) {
        uint8_t b = isapnp_read_resource_byte();
        if (i < 4) identifier[i] = b;
      }
      if (++count > ldn) return true;
      continue;
    }
    if (!(tag & 0x80) && name == ISAPNP_TAG_END) return false;
    if (!skip(len)) return false;
  }
  return false;
}

static bool isapnp_id_matches(const isapnp_device* isapnp, const isapnp_device_id* id) {
  // The mask skips bits 8 to 11 of the product, the revision digit: 0x9150 matches 0x9050, but
  // 0xa050 doesn't.
  return id->vendor_id == isapnp->vendor_id && ((id->prod_id ^ isapnp->prod_id) & 0xf0ff) == 0;
}

static int isapnp_offer(isapnp_device* isapnp) {
  for_each_table_entry(driver, isapnp_drivers) {
    for (uint32_t i = 0; i < driver->id_count; i++) {
      const isapnp_device_id* id = &driver->ids[i];
      if (!isapnp_id_matches(isapnp, id)) continue;
      isapnp->driver = driver;
      isapnp->dev.driver_name = id->name;
      if (driver->probe(isapnp) == 0) return 0;
    }
  }
  return error(ZENOENT, MC_DRIVER, ISAPNP_MODULE, 2);
}

int isapnp_bus_probe(root_device* rootdev) {
  // Without drivers nothing could bind: leave the ports alone.
  if (isapnp_drivers_table.size() == 0) return 0;
  if (!isapnp_read_port) isapnp_find_read_port();
  // Without a read port nothing can answer.
  if (!isapnp_read_port) return 0;

  isapnp_device* isapnp = nullptr;
  for (uint32_t csn = 1; csn <= ISAPNP_MAX_CSN; csn++) {
    // The counter is wider than the number it holds, since a uint8_t would wrap after 255 and
    // never end the loop.
    for (uint32_t ldn = 0; ldn <= 255; ldn++) {
      isapnp_wait_for_key();
      isapnp_send_key();
      isapnp_wake(static_cast<uint8_t>(csn));
      uint8_t serial[9];
      // Waking a card rewinds its data to the nine-byte serial identifier, which must be read off
      // before the resource items.
      for (uint8_t& b : serial) b = isapnp_read_resource_byte();
      if (serial[0] & 0x80) {
        isapnp_wait_for_key();
        heap_free(isapnp);
        return 0;  // no card with this number: the cards are all seen
      }
      uint8_t identifier[4];
      if (!isapnp_find_logdev(static_cast<uint8_t>(ldn), identifier)) {
        isapnp_wait_for_key();
        break;  // next card
      }
      if (!isapnp) {
        isapnp = static_cast<isapnp_device*>(heap_zalloc(sizeof(*isapnp)));
        if (!isapnp) {
          isapnp_wait_for_key();
          isapnp_bus_remove(rootdev);
          return error(ZENOMEM, MC_DRIVER, ISAPNP_MODULE, 1);
        }
      }
      memset(isapnp, 0, sizeof(*isapnp));
      isapnp->csn = static_cast<uint8_t>(csn);
      isapnp->logdev = static_cast<uint8_t>(ldn);
      // The I/O base and IRQ registers read below belong to the logical device selected here.
      isapnp_logical_device(isapnp->logdev);
      isapnp->vendor_id = load_le16(identifier);
      isapnp->prod_id = load_le16(identifier + 2);
      isapnp->ioaddr = static_cast<uint16_t>(isapnp_read_byte(ISAPNP_IOBASE_HI) << 8);
      isapnp->ioaddr |= isapnp_read_byte(ISAPNP_IOBASE_LO);
      isapnp->irqno = isapnp_read_byte(ISAPNP_IRQNO);
      // Configuration ends before drivers are offered the device, as isapnp_device_activation runs
      // the whole key sequence itself.
      isapnp_wait_for_key();

      snprintf(isapnp->dev.name, sizeof(isapnp->dev.name), "ISAPnP%02x:%02x", isapnp->csn,
               isapnp->logdev);
      isapnp->dev.desc.bus_type = BUS_TYPE_ISAPNP;
      isapnp->dev.desc.vendor = isapnp->vendor_id;
      isapnp->dev.desc.device = isapnp->prod_id;
      isapnp->dev.desc.ioaddr = isapnp->ioaddr;
      isapnp->dev.desc.irq = isapnp->irqno;
      isapnp->dev.parent = &rootdev->dev;
      list_init(&isapnp->dev.children);
      list_insert_after(&isapnp->dev.siblings, &rootdev->dev.children);
      if (isapnp_offer(isapnp) == 0) {
        isapnp = nullptr;
      } else {
        list_del(&isapnp->dev.siblings);
      }
    }
  }
  heap_free(isapnp);
  return 0;
}

void isapnp_bus_remove(root_device* rootdev) {
  list_for_each_entry_safe(isapnp, tmp, &rootdev->dev.children, isapnp_device, dev.siblings) {
    isapnp->driver->remove(isapnp);
    list_del(&isapnp->dev.siblings);
    heap_free(isapnp);
  }
}

// The cards are waiting for the key when a driver calls this, so the card has to be woken by its
// number and the logical device selected again before the write.
void isapnp_device_activation(isapnp_device* isapnp, int activation) {
  isapnp_wait_for_key();
  isapnp_send_key();
  isapnp_wake(isapnp->csn);
  isapnp_logical_device(isapnp->logdev);
  isapnp_write_byte(ISAPNP_ACTIVATE, static_cast<uint8_t>(activation));
  delay_milliseconds(1);
  isapnp_wait_for_key();
}

static constinit root_driver isapnp_root_driver = {isapnp_bus_probe, isapnp_bus_remove};
ROOT_DEVICE(isapnp_root_device, ZT_ROOT_ISAPNP, "ISAPnP", &isapnp_root_driver);

}  // namespace zuvo
