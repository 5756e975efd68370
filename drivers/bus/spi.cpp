// SPI EEPROM and flash parts, and three-wire EEPROMs, as non-volatile
// storage over an SPI bus.
#include "drivers/bus/spi.h"

#include "core/errors.h"
#include "core/timer.h"

namespace zuvo {

// Some small parts carry address bit 8 in command bit 3.
static unsigned int spi_command(spi_device* device, unsigned int command, uint32_t address) {
  // Reading address 0x1a5 turns command 0x03 into 0x0b.
  if (device->munge_address & 1) command |= ((address >> 8) & 1) << 3;
  return command;
}

int spi_eeprom_read(nvs_device* nvs, uint32_t address, void* data, size_t len) {
  spi_device* device = nvs_to_spi(nvs);
  spi_bus* bus = device->bus;
  return bus->rw(bus, device, spi_command(device, SPI_READ, address), static_cast<int>(address),
                 nullptr, data, len);
}

// Returns once the part reports that it is idle, so a following access does not meet a busy part.
int spi_eeprom_write(nvs_device* nvs, uint32_t address, const void* data, size_t len) {
  spi_device* device = nvs_to_spi(nvs);
  spi_bus* bus = device->bus;
  // The part drops its write-enable latch after each write, so this precedes every one as its own
  // transaction.
  int rc = bus->rw(bus, device, SPI_WREN, -1, nullptr, nullptr, 0);
  if (rc) return rc;
  rc = bus->rw(bus, device, spi_command(device, SPI_WRITE, address), static_cast<int>(address),
               data, nullptr, len);
  if (rc) return rc;
  for (int i = 0; i < 50; i++) {
    udelay(20);
    uint8_t status = 0;
    rc = bus->rw(bus, device, SPI_RDSR, -1, nullptr, &status, sizeof(status));
    if (rc) return rc;
    if (!(status & SPI_STATUS_NRDY)) return 0;
  }
  // The write was already sent, so the contents may have changed despite the error.
  return error(ZETIMEDOUT, MC_DRIVER, SPI_MODULE);
}

int threewire_read(nvs_device* nvs, uint32_t address, void* data, size_t len) {
  spi_device* device = nvs_to_spi(nvs);
  spi_bus* bus = device->bus;
  return bus->rw(bus, device, THREEWIRE_READ, static_cast<int>(address), nullptr, data, len);
}

int threewire_write(nvs_device* nvs, uint32_t address, const void* data, size_t len) {
  spi_device* device = nvs_to_spi(nvs);
  spi_bus* bus = device->bus;
  // Writes are refused until this enable command, which is told apart by its address bits being
  // all ones.
  int rc = bus->rw(bus, device, THREEWIRE_EWEN, THREEWIRE_EWEN_ADDRESS, nullptr, nullptr, 0);
  if (rc) return rc;
  rc = bus->rw(bus, device, THREEWIRE_WRITE, static_cast<int>(address), data, nullptr, len);
  if (rc) return rc;
  mdelay(10);  // the write cycle; the part gives no status
  return 0;
}

// Length 0 makes the bus count address bits until the part answers with its dummy zero, and store
// the count in `address_len`. The word read is discarded.
int threewire_detect_address_len(spi_device* device) {
  spi_bus* bus = device->bus;
  device->address_len = 0;
  // The length is in bytes: a word_len_log2 of 1 reads 2.
  return bus->rw(bus, device, THREEWIRE_READ, 0, nullptr, nullptr,
                 static_cast<size_t>(1) << device->nvs.word_len_log2);
}

}  // namespace zuvo
