// The ISA driver "SMC9000" for the SMC 91C9x/91C1xx family: a 16-port
// window of banked registers, frames kept in the chip's packet memory under
// its MMU, an internal PHY (91C11x) on a bit-banged MII. Legacy NIC
// wrapper; one device at a time.
#pragma once

#include "drivers/bus/isa.h"
#include "drivers/bus/legacy.h"

namespace zuvo {

constexpr uint32_t SMC9000_MODULE = 0x2b;

enum : uint16_t {
  SMC_BANK_SELECT = 0x0e,
  SMC_B0_TCR = 0x00,
  SMC_B0_RCR = 0x04,
  SMC_B0_MIR = 0x08,
  SMC_B0_MCR = 0x0a,  // read: memory multiplier; write: PHY control
  SMC_B1_CONFIG = 0x00,
  SMC_B1_BASE = 0x02,
  SMC_B1_ADDR = 0x04,
  SMC_B2_MMU = 0x00,
  SMC_B2_PNR = 0x02,
  SMC_B2_ARR = 0x03,
  SMC_B2_FIFO = 0x04,
  SMC_B2_POINTER = 0x06,
  SMC_B2_DATA = 0x08,
  SMC_B2_INT = 0x0c,
  SMC_B2_MASK = 0x0d,
  SMC_B3_MII = 0x08,
  SMC_B3_REV = 0x0a,
};
enum : uint16_t {
  SMC_MMU_ALLOC = 0x20,
  SMC_MMU_RESET = 0x40,
  SMC_MMU_RX_RELEASE = 0x80,
  SMC_MMU_RELEASE = 0xa0,
  SMC_MMU_ENQUEUE = 0xc0,
  SMC_PTR_WRITE = 0x4000,
  SMC_PTR_READ = 0x6000,
  SMC_PTR_RX_READ = 0xe000,
  SMC_FIFO_RX_EMPTY = 0x8000,
  SMC_INT_TX = 0x02,
  SMC_INT_ALLOC = 0x08,
  SMC_RX_ERRORS = 0xac00,
  SMC_CONTROL_ODD = 0x20,
  SMC_MII_MDO = 0x01,
  SMC_MII_MDI = 0x02,
  SMC_MII_MCLK = 0x04,
  SMC_MII_MDOE = 0x08,
};

// Polls of the interrupt status before an allocation or a transmission
// counts as lost.
constexpr unsigned int SMC_WAIT_TICKS = 5120;

const char* smc9000_chip_name(uint8_t revision);
uint16_t smc9000_phy_read(uint16_t base, unsigned int phy, unsigned int reg);
void smc9000_phy_write(uint16_t base, unsigned int phy, unsigned int reg, uint16_t value);
int smc9000_isa_probe(isa_device* isa);
void smc9000_isa_remove(isa_device* isa);

}  // namespace zuvo
