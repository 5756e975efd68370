// CRC-32 (reflected, polynomial 0xedb88320).
#pragma once

#include "core/types.h"

namespace zuvo {

// Bitwise CRC from the caller's seed, without final inversion: a standard
// CRC-32 is ~crc32_reflected(0xffffffff, data, len).
uint32_t crc32_reflected(uint32_t seed, const void* data, size_t len);

}  // namespace zuvo
