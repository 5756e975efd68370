// The Tulip-family SROM image as the driver reads it from the card. Input:
// byte 0 the chip index (its flags decide the CSR12 direction byte), byte 1
// the port asked for, then the 128-byte image (short inputs padded with
// zeros). The station address is taken from the image as the probe does;
// the media table is parsed, every leaf is selected as PHY discovery
// selects one, and the leaf the reset chooses is selected as the reset
// does. The reader must stay inside the image and the table inside its
// bounds; the selections write only the chip's registers.
#include <cstdlib>
#include <cstring>

#include "drivers/ethernet/tulip.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/host/fake_hw.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// The chip's I/O window: writes are taken, reads see an idle chip.
struct quiet_io : fake_io {
  uint64_t read(uint64_t, unsigned int) override { return 0; }
  void write(uint64_t, unsigned int, uint64_t) override {}
};

constexpr uint16_t IO_BASE = 0xc000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static fake_bus* bus = [] {
    auto* b = new fake_bus;
    b->logging = false;
    b->map_ports(IO_BASE, 0x100, new quiet_io);
    return b;
  }();
  (void)bus;
  tulip_reset_for_test();
  tulip_ioaddr = IO_BASE;
  tulip.chip = data[0] % 16;
  tulip.flags = tulip_chips[tulip.chip].flags;
  size_t n = size - 2 < TULIP_SROM_LEN ? size - 2 : TULIP_SROM_LEN;
  memcpy(tulip.srom, data + 2, n);

  uint32_t off = memcmp(tulip.srom, tulip.srom + 16, 8) ? 20 : 0;
  if (tulip.srom[0] == 0xff && tulip.srom[1] == 0xff && tulip.srom[2] == 0) off = 2;
  uint8_t addr[6];
  memcpy(addr, tulip.srom + off, sizeof(addr));

  tulip_parse_media_table(addr);
  if (!tulip.mtable) return 0;
  const tulip_media_table& mt = *tulip.mtable;
  if (!mt.leafcount || mt.leafcount > TULIP_MAX_LEAVES) abort();
  // A leaf's data starts inside the image, or just past it for an empty
  // leaf at its end.
  for (uint32_t i = 0; i < mt.leafcount; i++)
    if (mt.leaf[i].data > TULIP_SROM_LEN) abort();

  for (uint32_t i = 0; i < mt.leafcount; i++) {
    tulip.cur_leaf = i;
    tulip_select_media(2);
  }
  tulip.port = data[1] % 16;
  tulip_choose_leaf();
  if (tulip.cur_leaf >= mt.leafcount) abort();
  tulip_select_media(1);
  tulip_nway_start();
  return 0;
}
