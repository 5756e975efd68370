// SPI master over a bit basher.
#pragma once

#include "drivers/bus/bitbash.h"
#include "drivers/bus/spi.h"

namespace zuvo {

// Bit-basher lines; slave select n is line SPI_BIT_SS(n).
enum : unsigned int {
  SPI_BIT_SCLK = 0,
  SPI_BIT_MOSI = 1,
  SPI_BIT_MISO = 2,
};
constexpr unsigned int SPI_BIT_SS(unsigned int slave) { return 3 + slave; }

enum : uint32_t {
  SPI_BIT_BIG_ENDIAN = 0,  // most significant bit first
  SPI_BIT_LITTLE_ENDIAN = 1,
};

struct spi_bit_basher {
  spi_bus bus;
  bit_basher basher;
  uint32_t endianness;  // of the data phase
};

void spi_bit_basher_init(spi_bit_basher* spibit);
int spi_bit_rw(spi_bus* bus, spi_device* device, unsigned int command, int address,
               const void* data_out, void* data_in, size_t len);

}  // namespace zuvo
