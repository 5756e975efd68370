// AR9003-family descriptors, the TX status ring and the interrupt status.
#pragma once

#include "drivers/wireless/ar9xxx_hw.h"

namespace zuvo {

void ar9003_mac_attach(ar9xxx_hw* hw);

constexpr unsigned AR9003_TXDESC_WORDS = 23;
constexpr unsigned AR9003_TXSTATUS_WORDS = 9;
constexpr uint32_t AR9003_TXC_INFO = 0x168cc017;  // vendor id, TX, control, 23 words
constexpr uint32_t AR9XXX_HW_CAP_RAC = 1u << 7;   // read-and-clear status registers

// Checksum of a TX descriptor: words 0-9 summed, folded to 16 bits.
uint32_t ar9003_desc_checksum(const void* ds);

}  // namespace zuvo
