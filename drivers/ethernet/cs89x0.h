// The ISA driver "cs89x0" for CS8900/CS8920 controllers: identifies the
// controller through its PacketPage window, checks its EEPROM, resets it
// and detects the connected medium, then reports it not found; it has no
// receive or transmit operations and never binds.
#pragma once

#include "drivers/bus/isa.h"
#include "drivers/bus/legacy.h"

namespace zuvo {

constexpr uint32_t CS89X0_MODULE = 34;

enum : uint16_t {
  CS_PP_POINTER = 0x0a,
  CS_PP_DATA = 0x0c,
  CS_TX_CMD_PORT = 0x04,
  CS_TX_LEN_PORT = 0x06,
  CS_DATA_PORT = 0x00,
};
// PacketPage registers.
enum : uint16_t {
  PP_CHIP_ID = 0x0000,
  PP_PRODUCT_ID = 0x0002,
  PP_EE_CMD = 0x0040,
  PP_EE_DATA = 0x0042,
  PP_RX_CFG = 0x0102,
  PP_RX_CTL = 0x0104,
  PP_TX_CFG = 0x0106,
  PP_BUF_CFG = 0x010a,
  PP_LINE_CTL = 0x0112,
  PP_SELF_CTL = 0x0114,
  PP_BUS_CTL = 0x0116,
  PP_AUTONEG_CTL = 0x011c,
  PP_TX_EVENT = 0x0128,
  PP_LINE_ST = 0x0134,
  PP_SELF_ST = 0x0136,
  PP_BUS_ST = 0x0138,
  PP_AUTONEG_ST = 0x013e,
  PP_IA = 0x0158,
  PP_CS8920_MEM_BASE = 0x0348,
  PP_CS8920_ISA_INT = 0x0370,
};
constexpr uint16_t CS89X0_CHIP_ID = 0x630e;
constexpr unsigned int CS_EEPROM_FIRST = 0x1c, CS_EEPROM_WORDS = 20;

// What the probe found, for the adapter last probed.
struct cs89x0_state {
  uint16_t base;
  uint16_t chip_type;  // 0 CS8900, 0x6000 CS8920M, other CS8920
  uint16_t adapter_cnf, auto_neg_cnf, isa_config;
  uint32_t mem_base;
  uint16_t irq;  // 0xffff: none
  uint16_t line_ctl_base;
  uint16_t media;  // 0x20, 0x40, 0x60 for the medium in use; 0 none
};
extern cs89x0_state cs89x0;

int cs89x0_isa_probe(isa_device* isa);
void cs89x0_isa_remove(isa_device* isa);

}  // namespace zuvo
