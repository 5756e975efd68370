// SPI master over a bit basher; every clock edge is 1 us apart.
#include "drivers/bus/spi_bit.h"

#include "core/errors.h"
#include "core/timer.h"

namespace zuvo {

static spi_bit_basher* spi_bit_of(spi_bus* bus) { return reinterpret_cast<spi_bit_basher*>(bus); }

static void spi_bit_set_slave_select(spi_bit_basher* spibit, unsigned int slave, bool select) {
  uint32_t level = spibit->bus.mode & SPI_MODE_SSPOL;
  if (!select) level ^= SPI_MODE_SSPOL;
  udelay(1);
  bit_basher_write(&spibit->basher, SPI_BIT_SS(slave), level);
  udelay(1);
}

// Clocks `len` bits; bit offsets count from the buffer's start in the
// given order.
static void spi_bit_transfer(spi_bit_basher* spibit, const void* data_out, void* data_in,
                             size_t len, uint32_t endianness) {
  const auto* out = static_cast<const uint8_t*>(data_out);
  auto* in = static_cast<uint8_t*>(data_in);
  uint32_t cpha = spibit->bus.mode & SPI_MODE_CPHA ? 1 : 0;
  uint32_t sclk = spibit->bus.mode & SPI_MODE_CPOL ? 1 : 0;
  for (size_t step = 0; step < 2 * len; step++) {
    size_t offset = endianness == SPI_BIT_BIG_ENDIAN ? len - 1 - step / 2 : step / 2;
    size_t byte = offset / 8;
    uint8_t mask = static_cast<uint8_t>(1u << (offset % 8));
    if (sclk == cpha) {
      bit_basher_write(&spibit->basher, SPI_BIT_MOSI, out ? out[byte] & mask : 0);
    } else if (in) {
      if (bit_basher_read(&spibit->basher, SPI_BIT_MISO) & 1)
        in[byte] = static_cast<uint8_t>(in[byte] | mask);
      else
        in[byte] = static_cast<uint8_t>(in[byte] & ~mask);
    }
    udelay(1);
    sclk ^= 1;
    bit_basher_write(&spibit->basher, SPI_BIT_SCLK, sclk);
  }
}

// A value of up to 32 bits, most significant first: stored so that bit
// offset 0 is the value's bit 0.
static void spi_bit_send_value(spi_bit_basher* spibit, uint32_t value, uint32_t bits) {
  uint8_t out[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                    static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  spi_bit_transfer(spibit, out, nullptr, bits > 32 ? 32 : bits, SPI_BIT_BIG_ENDIAN);
}

int spi_bit_rw(spi_bus* bus, spi_device* device, unsigned int command, int address,
               const void* data_out, void* data_in, size_t len) {
  spi_bit_basher* spibit = spi_bit_of(bus);
  bit_basher_open(&spibit->basher);
  spi_bit_set_slave_select(spibit, device->slave, false);
  bit_basher_write(&spibit->basher, SPI_BIT_SCLK, bus->mode & SPI_MODE_CPOL);
  spi_bit_set_slave_select(spibit, device->slave, true);

  spi_bit_send_value(spibit, command, device->command_len);

  if (address >= 0) {
    if (device->address_len) {
      spi_bit_send_value(spibit, static_cast<uint32_t>(address), device->address_len);
    } else {
      // The device answers its last address bit with a dummy zero. A part
      // that never does is cut off at 32 bits rather than clocked forever.
      uint8_t bit = static_cast<uint8_t>(address & 1);
      uint8_t read = 1;
      while (read && device->address_len < 32) {
        spi_bit_transfer(spibit, &bit, &read, 1, SPI_BIT_BIG_ENDIAN);
        device->address_len++;
      }
      if (read) {
        device->address_len = 0;
        spi_bit_set_slave_select(spibit, device->slave, false);
        bit_basher_close(&spibit->basher);
        return error(ZEIO, MC_DRIVER, SPI_MODULE);
      }
    }
  }

  spi_bit_transfer(spibit, data_out, data_in, len * 8, spibit->endianness);

  spi_bit_set_slave_select(spibit, device->slave, false);
  bit_basher_close(&spibit->basher);
  return 0;
}

void spi_bit_basher_init(spi_bit_basher* spibit) { spibit->bus.rw = spi_bit_rw; }

}  // namespace zuvo
