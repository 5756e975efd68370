// Non-volatile storage.
#include "drivers/bus/nvs.h"
#include "core/errors.h"
#include "core/lib/string.h"

namespace zuvo {

// Bytes of the next transfer starting at a word address.
static size_t nvs_fragment(nvs_device* nvs, uint32_t address, size_t remaining) {
  // Without blocks the whole transfer goes in one call.
  if (!nvs->block_size) return remaining;
  // Words left in the block, as bytes; the mask needs a power-of-two block size. With 16-word
  // blocks of 2-byte words, address 0x1d is 13 words in, so 3 words or 6 bytes remain.
  size_t to_boundary = static_cast<size_t>(nvs->block_size - (address & (nvs->block_size - 1)))
                       << nvs->word_len_log2;
  return remaining < to_boundary ? remaining : to_boundary;
}

int nvs_read(nvs_device* nvs, uint32_t address, void* data, size_t len) {
  auto* p = static_cast<uint8_t*>(data);
  while (len) {
    size_t frag = nvs_fragment(nvs, address, len);
    int rc = nvs->read(nvs, address, p, frag);
    if (rc) return rc;
    p += frag;
    // frag counts bytes, address counts words. The shift can drop a part word only in the last
    // fragment, when len reaches 0 anyway.
    address += static_cast<uint32_t>(frag >> nvs->word_len_log2);
    len -= frag;
  }
  return 0;
}

// Stops at the first failure, so earlier fragments stay written.
int nvs_write(nvs_device* nvs, uint32_t address, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint8_t check[64];
  while (len) {
    size_t frag = nvs_fragment(nvs, address, len);
    int rc = nvs->write(nvs, address, p, frag);
    if (rc) return rc;
    // Verify in pieces of the check buffer, word-aligned.
    for (size_t done = 0; done < frag;) {
      size_t piece = frag - done < sizeof(check) ? frag - done : sizeof(check);
      rc = nvs_read(nvs, address + static_cast<uint32_t>(done >> nvs->word_len_log2), check, piece);
      if (rc) return rc;
      if (memcmp(check, p + done, piece) != 0) return error(ZEIO, MC_CORE, NVS_MODULE);
      done += piece;
    }
    p += frag;
    address += static_cast<uint32_t>(frag >> nvs->word_len_log2);
    len -= frag;
  }
  return 0;
}

}  // namespace zuvo
