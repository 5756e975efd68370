// Non-volatile storage: the common face of word-addressed EEPROMs and
// flash parts on network cards; transfers split at block boundaries.
#pragma once

#include "core/types.h"

namespace zuvo {

constexpr uint32_t NVS_MODULE = 0x10;

struct nvs_device {
  uint32_t word_len_log2;  // a word is 1 << word_len_log2 bytes
  uint32_t size;           // words
  uint32_t block_size;     // words; 0 = no blocks
  int (*read)(nvs_device* nvs, uint32_t address, void* data, size_t len);
  int (*write)(nvs_device* nvs, uint32_t address, const void* data, size_t len);
};

int nvs_read(nvs_device* nvs, uint32_t address, void* data, size_t len);
// Writes and reads each fragment back; a difference fails with EIO.
int nvs_write(nvs_device* nvs, uint32_t address, const void* data, size_t len);

}  // namespace zuvo
