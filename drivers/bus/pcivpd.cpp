// PCI Vital Product Data.
#include "drivers/bus/pcivpd.h"
#include "core/byteorder.h"

#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/pcicap.h"

namespace zuvo {

// Reads and writes Vital Product Data one aligned dword at a time through an address register,
// whose top bit signals completion, and a data register. The byte-level read and write sit on
// that, pci_vpd_find parses resources and keyword fields using the read, and pci_vpd_resize
// combines all three. A one-dword cache in pci_vpd serves the many small reads of the parser and
// is dropped before each write. pci_vpd_init must run first, since it sets the device, the cache
// and the capability offset.
constexpr uint32_t PCI_VPD_ADDRESS = 2;
constexpr uint32_t PCI_VPD_DATA = 4;
constexpr uint16_t PCI_VPD_FLAG = 0x8000;
constexpr uint16_t PCI_VPD_ADDRESS_MASK = 0x7fff;
constexpr int PCI_VPD_MAX_POLLS = 100;

int pci_vpd_init(pci_vpd* vpd, pci_device* pci) {
  vpd->pci = pci;
  pci_vpd_invalidate_cache(vpd);
  vpd->cap = pci_find_capability(pci, PCI_CAP_ID_VPD);
  // `cap` stays 0 here, which later dword reads and all writes check before touching the device.
  if (!vpd->cap) return error(ZENOTTY, MC_DRIVER, PCI_VPD_MODULE, 1);
  return 0;
}

static int pci_vpd_read_dword(pci_vpd* vpd, uint32_t address, uint32_t* data) {
  if (!vpd->cap) return error(ZENOTTY, MC_DRIVER, PCI_VPD_MODULE, 2);
  // Addresses passed in are at most 0x7fff, so the empty marker -1 never matches.
  if (vpd->cache.address == static_cast<int32_t>(address)) {
    *data = vpd->cache.data;
    return 0;
  }
  // Writing the address with the flag clear starts a read; the device sets the flag once the data
  // register is filled.
  pci_write_config_word(vpd->pci, vpd->cap + PCI_VPD_ADDRESS,
                        static_cast<uint16_t>(address & PCI_VPD_ADDRESS_MASK));
  for (int i = 0; i < PCI_VPD_MAX_POLLS; i++) {
    uint16_t flag;
    pci_read_config_word(vpd->pci, vpd->cap + PCI_VPD_ADDRESS, &flag);
    if (flag & PCI_VPD_FLAG) {
      pci_read_config_dword(vpd->pci, vpd->cap + PCI_VPD_DATA, data);
      // Recorded only after completion, so a timeout never leaves a wrong dword in the cache.
      vpd->cache.address = static_cast<int32_t>(address);
      vpd->cache.data = *data;
      return 0;
    }
    delay_milliseconds(1);
  }
  return error(ZETIMEDOUT, MC_DRIVER, PCI_VPD_MODULE, 3);
}

// VPD addresses are 15 bits; a transfer that would wrap fails instead.
static bool pci_vpd_in_range(uint32_t address, size_t len) {
  // The address is tested first so the subtraction cannot wrap: at 0x7ffe a length of 2 fits and 3
  // does not.
  return address <= PCI_VPD_ADDRESS_MASK && len <= PCI_VPD_ADDRESS_MASK + 1u - address;
}

// Address 5 with length 6 takes bytes 1 to 3 of the dword at 4, then bytes 0 to 2 of the dword at
// 8. On an error the buffer may be partly filled.
int pci_vpd_read(pci_vpd* vpd, uint32_t address, void* buf, size_t len) {
  if (!pci_vpd_in_range(address, len)) return error(ZENXIO, MC_DRIVER, PCI_VPD_MODULE, 4);
  auto* out = static_cast<uint8_t*>(buf);
  uint32_t skip = address & 3;
  for (uint32_t aligned = address & ~3u; len; aligned += 4) {
    uint32_t data;
    int rc = pci_vpd_read_dword(vpd, aligned, &data);
    if (rc) return rc;
    for (uint32_t i = skip; i < 4 && len; i++, len--) *out++ = static_cast<uint8_t>(data >> (8 * i));
    skip = 0;
  }
  return 0;
}

int pci_vpd_write(pci_vpd* vpd, uint32_t address, const void* buf, size_t len) {
  // Checked here because whole dwords are written without going through pci_vpd_read_dword.
  if (!vpd->cap) return error(ZENOTTY, MC_DRIVER, PCI_VPD_MODULE, 5);
  if (!pci_vpd_in_range(address, len)) return error(ZENXIO, MC_DRIVER, PCI_VPD_MODULE, 6);
  const auto* in = static_cast<const uint8_t*>(buf);
  uint32_t skip = address & 3;
  for (uint32_t aligned = address & ~3u; len; aligned += 4) {
    uint32_t data = 0;
    // A partly covered dword is read first so its other bytes survive; a fully covered one needs
    // no read.
    if (skip || len < 4) {
      int rc = pci_vpd_read_dword(vpd, aligned, &data);
      if (rc) return rc;
    }
    for (uint32_t i = skip; i < 4 && len; i++, len--) {
      data = (data & ~(0xffu << (8 * i))) | static_cast<uint32_t>(*in++) << (8 * i);
    }
    skip = 0;
    // Dropped before the write, so even a timed-out write cannot leave the old value cached.
    pci_vpd_invalidate_cache(vpd);
    // Data must be in place first, because writing the address with the flag set starts the write.
    // The device clears the flag when done.
    pci_write_config_dword(vpd->pci, vpd->cap + PCI_VPD_DATA, data);
    pci_write_config_word(vpd->pci, vpd->cap + PCI_VPD_ADDRESS,
                          static_cast<uint16_t>(aligned | PCI_VPD_FLAG));
    int i = 0;
    for (; i < PCI_VPD_MAX_POLLS; i++) {
      uint16_t flag;
      pci_read_config_word(vpd->pci, vpd->cap + PCI_VPD_ADDRESS, &flag);
      if (!(flag & PCI_VPD_FLAG)) break;
      delay_milliseconds(1);
    }
    // Dwords before this one have already been written and are not rolled back.
    if (i == PCI_VPD_MAX_POLLS) return error(ZETIMEDOUT, MC_DRIVER, PCI_VPD_MODULE, 7);
  }
  return 0;
}

int pci_vpd_find(pci_vpd* vpd, uint32_t field, uint32_t* address, size_t* len) {
  uint32_t want = pci_vpd_tag(field);
  uint32_t addr = 0;
  uint32_t tag;
  size_t res_len;
  for (;;) {
    // A structure without an end tag ends at the top of the address space.
    if (addr > PCI_VPD_ADDRESS_MASK) return error(ZENOENT, MC_DRIVER, PCI_VPD_MODULE, 8);
    uint8_t byte;
    int rc = pci_vpd_read(vpd, addr++, &byte, 1);
    if (rc) return rc;
    // A set top bit marks a large resource with a two-byte length. Otherwise tag and length share
    // the byte: 0x78 is tag 0x0f with length 0.
    if (byte & 0x80) {
      uint8_t l[2];
      rc = pci_vpd_read(vpd, addr, l, 2);
      if (rc) return rc;
      addr += 2;
      tag = byte;
      res_len = load_le16(l);
    } else {
      tag = byte >> 3;
      res_len = byte & 7;
    }
    // Tested before the end tag, so a search for the end tag itself succeeds.
    if (tag == want) break;
    if (tag == PCI_VPD_TAG_END && !(byte & 0x80)) {
      return error(ZENOENT, MC_DRIVER, PCI_VPD_MODULE, 9);
    }
    addr += static_cast<uint32_t>(res_len);
  }
  uint16_t keyword = pci_vpd_field_keyword(field);
  if (!keyword) {
    *address = addr;
    *len = res_len;
    return 0;
  }
  size_t remaining = res_len;
  // Each field starts with three bytes, two of keyword and one of data length.
  while (remaining >= 3) {
    uint8_t hdr[3];
    int rc = pci_vpd_read(vpd, addr, hdr, 3);
    if (rc) return rc;
    addr += 3;
    remaining -= 3;
    if (load_le16(hdr) == keyword) {
      *address = addr;
      *len = hdr[2];
      return 0;
    }
    // A length that overruns the resource would make `remaining` wrap, so the search stops.
    if (hdr[2] > remaining) break;
    addr += hdr[2];
    remaining -= hdr[2];
  }
  return error(ZENOENT, MC_DRIVER, PCI_VPD_MODULE, 10);
}

// Moves the bytes between the field and "RW" and lets "RW" absorb the difference. Only headers and
// moved bytes are written; filling in the field's data is left to the caller.
int pci_vpd_resize(pci_vpd* vpd, uint32_t field, size_t len, uint32_t* address) {
  uint32_t rw_address;
  size_t rw_len;
  int rc = pci_vpd_find(vpd, PCI_VPD_RW_FIELD, &rw_address, &rw_len);
  if (rc) return rc;

  uint32_t field_address;
  size_t field_len;
  uint32_t header, move_from;
  size_t move_len, room;
  if (pci_vpd_find(vpd, field, &field_address, &field_len) == 0) {
    // Only bytes ahead of "RW" can be shifted against it.
    if (field_address > rw_address) return error(ZENXIO, MC_DRIVER, PCI_VPD_MODULE, 11);
    header = field_address - 3;
    move_from = field_address + static_cast<uint32_t>(field_len);
    // The field is "RW" itself, or overlaps it: nothing sensible to do.
    if (move_from > rw_address - 3) return error(ZENXIO, MC_DRIVER, PCI_VPD_MODULE, 12);
    move_len = rw_address - 3 - move_from;
    room = field_len + rw_len;
  } else {
    header = move_from = rw_address - 3;
    move_len = 0;
    // A new field also needs its own 3-byte header, paid for out of the "RW" space.
    room = rw_len < 3 ? 0 : rw_len - 3;
  }
  if (room > PCI_VPD_MAX_FIELD) room = PCI_VPD_MAX_FIELD;
  if (len > room) return error(ZENOSPC, MC_DRIVER, PCI_VPD_MODULE, 13);
  // "RW" keeps its end; a length byte cannot hold more than 255.
  uint32_t rw_header = header + (len ? 3 + static_cast<uint32_t>(len) : 0) +
                       static_cast<uint32_t>(move_len);
  // With the field's data at 100 and length 8, and "RW" data at 123 and length 50, growing to 12
  // puts the "RW" header at 97 + 15 + 12 = 124 and leaves 173 - 127 = 46 bytes.
  size_t new_rw = rw_address + rw_len - (rw_header + 3);
  if (new_rw > PCI_VPD_MAX_FIELD) return error(ZENOSPC, MC_DRIVER, PCI_VPD_MODULE, 15);

  uint8_t* moved = static_cast<uint8_t*>(heap_malloc(move_len ? move_len : 1));
  if (!moved) return error(ZENOMEM, MC_DRIVER, PCI_VPD_MODULE, 14);
  // Saved before any write, because the new header or the shifted bytes can overlap the old ones.
  rc = move_len ? pci_vpd_read(vpd, move_from, moved, move_len) : 0;
  uint32_t pos = header;
  if (!rc && len) {
    uint16_t keyword = pci_vpd_field_keyword(field);
    uint8_t hdr[3] = {static_cast<uint8_t>(keyword), static_cast<uint8_t>(keyword >> 8),
                      static_cast<uint8_t>(len)};
    rc = pci_vpd_write(vpd, header, hdr, 3);
    if (address) *address = header + 3;
    pos = header + 3 + static_cast<uint32_t>(len);
  }
  // On removal `pos` is still the old header's place, so the bytes slide down over the field.
  if (!rc && move_len) rc = pci_vpd_write(vpd, pos, moved, move_len);
  if (!rc) {
    uint8_t hdr[3] = {'R', 'W', static_cast<uint8_t>(new_rw)};
    rc = pci_vpd_write(vpd, rw_header, hdr, 3);
  }
  heap_free(moved);
  return rc;
}

}  // namespace zuvo
