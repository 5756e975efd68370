// IBA7220 SerDes: register transactions through the access gateway, the
// three programming tables and the microcontroller image.
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/infiniband_hca/iba7220.h"

namespace zuvo {

namespace {

// Programs the SerDes through a gateway that must be requested before transactions and released
// after them. The start-up order is fixed: first table, a pause, second table, the whole microcode
// image written, the whole image read back and compared, then the last table. Each transaction
// waits for the register to be ready both before and after it, and the first error ends the
// sequence and is returned to probe.
constexpr int SERDES_POLLS = 500;
constexpr uint32_t SERDES_TARGET = 0x10000;  // the SerDes registers
// The upper half of an address selects the target: 2 for the microcontroller here, 1 for the
// SerDes registers.
constexpr uint32_t UC_CONTROL = 0x20060, UC_ADDR_HI = 0x20660, UC_ADDR_LO = 0x20460,
                   UC_DATA = 0x20860;
constexpr size_t UC_BLOCK = 64;

// Programming tables: bits 0-15 address (bits 4-8 a channel, 0x1f every
// channel), 16-23 value, 24-31 mask; an entry with top byte 0 ends a table.
constexpr uint32_t TABLE1[] = {0xffd401f6, 0xff2d0bf6, 0x0f0311f6, 0xff104ff7,
                               0xff3051f7, 0xff401df6, 0xff040df7, 0xff041ff6, 0};
// The last entry before the terminator, 0xff802a70, names channel 7 alone, so 0x80 goes to the
// single address 0x12a70.
constexpr uint32_t TABLE2[] = {0xff000df7, 0xff3f01f9, 0xff3b03f9, 0xff9c13f9, 0xffb415f9,
                               0xff390df9, 0xff330ff9, 0xff104ff7, 0xff0011f7, 0xff0043f7,
                               0xff0213f7, 0xff0247f7, 0xff0c37f7, 0xff0c39f7, 0xff103df7,
                               0xff103ff7, 0xff200df6, 0xff000df6, 0xff802a70, 0};
// Mask 0x38 with value 0 clears bits 3-5 of a register that both earlier tables set to 0x10, which
// leaves it 0 on the four channels.
constexpr uint32_t TABLE3[] = {0x38004ff7, 0};

int serdes_request(iba7220* hca) {
  iba7220_write(hca, IBA7220_SERDES_ACCESS, 1);
  for (int i = 0; i < SERDES_POLLS; i++) {
    if (iba7220_read(hca, IBA7220_SERDES_ACCESS) & IBA7220_SERDES_GRANTED) return 0;
    udelay(1);
  }
  return iba7220_err(ZETIMEDOUT);
}

void serdes_release(iba7220* hca) { iba7220_write(hca, IBA7220_SERDES_ACCESS, 0); }

int serdes_wait(iba7220* hca) {
  for (int i = 0; i < SERDES_POLLS; i++) {
    uint32_t v = static_cast<uint32_t>(iba7220_read(hca, IBA7220_SERDES_XACT));
    // Failure is tested first, so a word with both bits set counts as an error.
    if (v & IBA7220_XACT_FAILED) return iba7220_err(ZEIO);
    if (v & IBA7220_XACT_READY) return 0;
    udelay(1);
  }
  return iba7220_err(ZETIMEDOUT);
}

// One transaction; a read leaves the byte read in *data.
int serdes_xact(iba7220* hca, uint32_t addr, bool read, uint8_t* data) {
  // The register must be idle before a new word is written; a failure still showing there also
  // ends the call.
  int rc = serdes_wait(hca);
  if (rc) return rc;
  // Packs the address low half at bit 8, the target at bit 25 and, for a write, the value in the
  // low byte. Writing 1 to 0x20060 gives 0x04006001.
  uint32_t word = (addr & 0xffff) << 8 | (addr >> 16) << 25 | (read ? IBA7220_XACT_READ : 0) |
                  (read ? 0 : *data);
  iba7220_write(hca, IBA7220_SERDES_XACT, word);
  rc = serdes_wait(hca);
  if (rc) return rc;
  if (read) *data = static_cast<uint8_t>(iba7220_read(hca, IBA7220_SERDES_XACT));
  return 0;
}

// Takes the value as a copy because serdes_xact wants a pointer it can also store through.
int serdes_put(iba7220* hca, uint32_t addr, uint8_t v) { return serdes_xact(hca, addr, false, &v); }

// The gateway is held for one entry at a time. Entry 0x0f0311f6 reaches addresses 0x11006,
// 0x11016, 0x11026 and 0x11036.
int apply_table(iba7220* hca, const uint32_t* table) {
  for (; table[0] >> 24; table++) {
    uint32_t entry = table[0];
    uint32_t channel = (entry >> 4) & 0x1f;
    uint32_t first = channel == 0x1f ? 0 : channel, last = channel == 0x1f ? 3 : channel;
    uint8_t value = static_cast<uint8_t>(entry >> 16), mask = static_cast<uint8_t>(entry >> 24);
    int rc = serdes_request(hca);
    if (rc) return rc;
    for (uint32_t ch = first; ch <= last && !rc; ch++) {
      uint32_t addr = ch << 4 | (entry & 0xf) | (entry & 0x7e00) | SERDES_TARGET;
      uint8_t v = value;
      if (mask != 0xff) {
        uint8_t old = 0;
        rc = serdes_xact(hca, addr, true, &old);
        // Merges under the mask: old 0xa5 with mask 0x0f and value 0x03 becomes 0xa3. After a
        // failed read the result is dropped, as the write below tests rc.
        v = static_cast<uint8_t>((old & ~mask) | (value & mask));
      }
      if (!rc) rc = serdes_put(hca, addr, v);
    }
    serdes_release(hca);
    if (rc) return rc;
  }
  return 0;
}

// One 64-byte block of microcontroller memory at `at`: written from `buf`,
// or read back into it.
int microcode_block(iba7220* hca, size_t at, uint8_t* buf, bool write) {
  int rc = serdes_request(hca);
  if (rc) return rc;
  rc = serdes_put(hca, UC_CONTROL, write ? 1 : 2);
  // Offset 0x1fc0 is sent as 0x1f and then 0xc0.
  if (!rc) rc = serdes_put(hca, UC_ADDR_HI, static_cast<uint8_t>(at >> 8));
  if (!rc) rc = serdes_put(hca, UC_ADDR_LO, static_cast<uint8_t>(at & 0xff));
  // The offset is sent once per block while 64 bytes pass through one data register, so this
  // relies on the address advancing by itself.
  for (size_t i = 0; i < UC_BLOCK && !rc; i++) rc = serdes_xact(hca, UC_DATA, !write, buf + i);
  if (!rc) rc = serdes_put(hca, UC_CONTROL, 0);
  // Reached on failure too, so the gateway is not kept after an error.
  serdes_release(hca);
  return rc;
}

}  // namespace

int iba7220_serdes_init(iba7220* hca) {
  // Checked before any register is touched. It also guarantees that the fixed-length loops below
  // stay inside the image.
  if (iba7220_microcode.len != IBA7220_MICROCODE_LEN) return iba7220_err(ZENOENT);
  int rc = apply_table(hca, TABLE1);
  if (rc) return rc;
  udelay(415);
  rc = apply_table(hca, TABLE2);
  if (rc) return rc;
  uint8_t block[UC_BLOCK];
  for (size_t at = 0; at < IBA7220_MICROCODE_LEN; at += UC_BLOCK) {
    memcpy(block, iba7220_microcode.data + at, UC_BLOCK);
    rc = microcode_block(hca, at, block, true);
    if (rc) return rc;
  }
  // The comparison starts only after all 128 blocks are written, so it checks the final contents
  // of the memory.
  for (size_t at = 0; at < IBA7220_MICROCODE_LEN; at += UC_BLOCK) {
    rc = microcode_block(hca, at, block, false);
    if (rc) return rc;
    if (memcmp(block, iba7220_microcode.data + at, UC_BLOCK) != 0) return iba7220_err(ZEIO);
  }
  return apply_table(hca, TABLE3);
}

}  // namespace zuvo
