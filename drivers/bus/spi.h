// SPI: buses, SPI EEPROM and flash parts, and three-wire (Microwire-style)
// EEPROMs, the last two presented as non-volatile storage.
#pragma once

#include "drivers/bus/nvs.h"

namespace zuvo {

constexpr uint32_t SPI_MODULE = 0x11;

// Bus mode bits.
enum : uint32_t {
  SPI_MODE_CPHA = 0x01,
  SPI_MODE_CPOL = 0x02,
  SPI_MODE_SSPOL = 0x10,  // slave select active high
};

struct spi_device;

struct spi_bus {
  uint32_t mode;
  // One transaction: command, address (negative: none), data phase.
  int (*rw)(spi_bus* bus, spi_device* device, unsigned int command, int address,
            const void* data_out, void* data_in, size_t len);
};

struct spi_device {
  nvs_device nvs;
  spi_bus* bus;
  uint32_t slave;
  uint32_t command_len;  // bits
  uint32_t address_len;  // bits; 0 = detect on the next transaction
  uint32_t munge_address;  // bit 0: address bit 8 travels in command bit 3
};

inline spi_device* nvs_to_spi(nvs_device* nvs) { return reinterpret_cast<spi_device*>(nvs); }

// SPI EEPROM and flash commands.
enum : unsigned int {
  SPI_WRITE = 0x02,
  SPI_READ = 0x03,
  SPI_RDSR = 0x05,
  SPI_WREN = 0x06,
};
constexpr uint8_t SPI_STATUS_NRDY = 0x01;  // write in progress

// Three-wire EEPROM commands (start bit and opcode).
enum : unsigned int {
  THREEWIRE_EWEN = 0x4,
  THREEWIRE_WRITE = 0x5,
  THREEWIRE_READ = 0x6,
};
constexpr int THREEWIRE_EWEN_ADDRESS = 0x7fffffff;  // all ones in any address length

int spi_eeprom_read(nvs_device* nvs, uint32_t address, void* data, size_t len);
int spi_eeprom_write(nvs_device* nvs, uint32_t address, const void* data, size_t len);
int threewire_read(nvs_device* nvs, uint32_t address, void* data, size_t len);
int threewire_write(nvs_device* nvs, uint32_t address, const void* data, size_t len);
// Measures the address length by reading one word at address 0.
int threewire_detect_address_len(spi_device* device);

}  // namespace zuvo
