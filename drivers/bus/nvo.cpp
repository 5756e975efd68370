// Non-volatile option blocks.
#include "drivers/bus/nvo.h"

#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"

namespace zuvo {

// Keeps DHCP-style options in a checksummed region of non-volatile storage, mirrored on the heap
// and served as settings. nvo_init only fills in the block; nvo_register loads and checks the
// region, after which fetches read the heap copy and stores change it, then write the whole region
// back. When the option list needs another size, its realloc hook resizes the device region first
// and then the copy. nvo_realloc keeps data, len and the option window in step.
static nvo_block* nvo_of_options(dhcp_options* options) {
  return reinterpret_cast<nvo_block*>(reinterpret_cast<uint8_t*>(options) -
                                      offsetof(nvo_block, dhcpopts));
}

static nvo_block* nvo_of_settings(settings_block* block) {
  return reinterpret_cast<nvo_block*>(reinterpret_cast<uint8_t*>(block) -
                                      offsetof(nvo_block, settings));
}

// Byte sum modulo 256; a valid region, checksum byte included, sums to 0.
static uint8_t nvo_checksum(const nvo_block* nvo) {
  uint8_t sum = 0;
  for (size_t i = 0; i < nvo->len; i++) sum = static_cast<uint8_t>(sum + nvo->data[i]);
  return sum;
}

static int nvo_realloc(nvo_block* nvo, size_t len) {
  void* data = heap_realloc(nvo->data, len);
  if (!data) return error(ZENOMEM, MC_CORE, NVO_MODULE);
  nvo->data = static_cast<uint8_t*>(data);
  nvo->len = len;
  if (len) {
    // Options start after the checksum byte: a 64-byte region leaves 63 bytes for them.
    nvo->dhcpopts.data = nvo->data + 1;
    nvo->dhcpopts.max_len = len - 1;
  } else {
    nvo->dhcpopts.data = nullptr;
    nvo->dhcpopts.used_len = 0;
    nvo->dhcpopts.max_len = 0;
  }
  return 0;
}

static int nvo_realloc_dhcpopt(dhcp_options* options, size_t len) {
  nvo_block* nvo = nvo_of_options(options);
  if (!nvo->resize) return dhcp_options_no_realloc(options, len);
  // One more byte for the checksum; an empty option list drops the region altogether rather than
  // keep a lone checksum.
  size_t region = len ? len + 1 : 0;
  int rc = nvo->resize(nvo, region);
  if (rc) return rc;
  return nvo_realloc(nvo, region);
}

static bool nvo_applies(settings_block*, const setting* request) {
  return !request->scope && dhcp_option_tag_applies(request->tag);
}

static int nvo_store(settings_block* block, const setting* request, const void* data,
                     size_t len) {
  nvo_block* nvo = nvo_of_settings(block);
  int rc = dhcp_options_store(&nvo->dhcpopts, static_cast<uint32_t>(request->tag), data, len);
  if (rc) return rc;
  // With an empty region there is no checksum byte to update and nothing to write.
  if (!nvo->len) return 0;
  // Makes the sum 0 again: with an old checksum of 0x10 and other bytes summing to 0x25, the total
  // is 0x35 and the new byte 0xdb.
  nvo->data[0] = static_cast<uint8_t>(nvo->data[0] - nvo_checksum(nvo));
  return nvs_write(nvo->nvs, nvo->address, nvo->data, nvo->len);
}

static int nvo_fetch(settings_block* block, setting* request, void* data, size_t len) {
  nvo_block* nvo = nvo_of_settings(block);
  return dhcp_options_fetch(&nvo->dhcpopts, static_cast<uint32_t>(request->tag), data, len);
}

static constinit const settings_operations nvo_settings_operations = {
    nullptr, nvo_applies, nvo_store, nvo_fetch, nullptr,
};

void nvo_init(nvo_block* nvo, nvs_device* nvs, uint32_t address, size_t len,
              int (*resize)(nvo_block* nvo, size_t len), reference_count* refcnt) {
  nvo->nvs = nvs;
  nvo->address = address;
  nvo->len = len;
  nvo->data = nullptr;
  nvo->resize = resize;
  dhcp_options_init(&nvo->dhcpopts, nullptr, 0, nvo_realloc_dhcpopt);
  settings_init(&nvo->settings, &nvo_settings_operations, refcnt, nullptr);
}

int nvo_register(nvo_block* nvo, settings_block* parent) {
  size_t len = nvo->len;
  // A region larger than the device (or past its end) cannot be read. A
  // device of size 0 has no word address space (VPD addresses fields by
  // identifier) and checks each transfer itself.
  uint64_t words = (static_cast<uint64_t>(len) + (1u << nvo->nvs->word_len_log2) - 1) >>
                   nvo->nvs->word_len_log2;
  if (nvo->nvs->size && (nvo->address > nvo->nvs->size || words > nvo->nvs->size - nvo->address))
    return error(ZEINVAL, MC_CORE, NVO_MODULE);
  int rc = nvo_realloc(nvo, len);
  if (rc) return rc;
  if (len) {
    rc = nvs_read(nvo->nvs, nvo->address, nvo->data, len);
    if (rc) {
      nvo_realloc(nvo, 0);
      // nvo_realloc has set len to 0; the old value is put back so that a later nvo_register reads
      // the same region.
      nvo->len = len;
      return rc;
    }
    // A first option tag of 0, or a region with no room beyond the checksum, also counts as empty.
    if (nvo_checksum(nvo) != 0 || (len > 1 && nvo->data[1] == 0) || len == 1)
      memset(nvo->data, 0, len);
  }
  // Options that run past the region are not trusted either.
  if (len > 1 && dhcp_options_check(&nvo->dhcpopts) != 0) memset(nvo->data, 0, len);
  dhcp_options_update_length(&nvo->dhcpopts);
  rc = settings_register(&nvo->settings, parent, "nvo");
  if (rc) {
    nvo_realloc(nvo, 0);
    nvo->len = len;
    return rc;
  }
  return 0;
}

void nvo_unregister(nvo_block* nvo) {
  settings_unregister(&nvo->settings);
  nvo_realloc(nvo, 0);
}

}  // namespace zuvo
