// The NetXtreme II on-chip processor images: the controller vendor's code,
// generated into bnx2_fw_data.cpp by scripts/bnx2_firmware.py.
#pragma once

#include "core/types.h"

namespace zuvo {

// A section of a processor image at its address in the processor's view;
// null words mean an all-zero area of `len` bytes.
struct bnx2_fw_section {
  uint32_t addr;
  uint32_t len;  // bytes
  const uint32_t* words;
};

enum : int {
  BNX2_FW_TEXT,
  BNX2_FW_DATA,
  BNX2_FW_SBSS,
  BNX2_FW_BSS,
  BNX2_FW_RODATA,
  BNX2_FW_SECTIONS
};

struct bnx2_cpu_image {
  uint32_t start;
  bnx2_fw_section sections[BNX2_FW_SECTIONS];
};

// Instructions of a receive buffer-descriptor processor: 64-bit words, each
// stored as its high half then its low half.
struct bnx2_rv2p_image {
  const uint32_t* words;
  uint32_t count;  // instructions
};

extern const bnx2_cpu_image bnx2_fw_rxp, bnx2_fw_txp, bnx2_fw_tpat, bnx2_fw_com;
extern const bnx2_rv2p_image bnx2_rv2p_proc1, bnx2_rv2p_proc2;

}  // namespace zuvo
