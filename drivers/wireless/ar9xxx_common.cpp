// AR9xxx routines on the common block: BSSID mask, MAC cycle counters and the
// listen time derived from them, key-cache entry reset, band CTL lookup.
#include "drivers/wireless/ar9xxx_hw.h"

namespace zuvo {

namespace {

enum : uint32_t {
  AR_MIBC = 0x0040,
  AR_MIBC_FMC = 0x2,
  AR_BSSMSKL = 0x80e0,
  AR_BSSMSKU = 0x80e4,
  AR_TFCNT = 0x80ec,
  AR_RFCNT = 0x80f0,
  AR_RCCNT = 0x80f4,
  AR_CCCNT = 0x80f8,
  AR_KEYTABLE_0 = 0x8800,
  AR_KEYTABLE_TYPE_TKIP = 4,
  AR_KEYTABLE_TYPE_CLR = 7,
};

uint32_t rd(ar9xxx_common* c, uint32_t reg) { return c->ops->read(c->ah, reg); }
void wr(ar9xxx_common* c, uint32_t reg, uint32_t v) { c->ops->write(c->ah, v, reg); }

constexpr uint32_t keyreg(uint32_t entry, uint32_t off) { return AR_KEYTABLE_0 + 32 * entry + off; }

}  // namespace

void ar9xxx_write_bssid_mask(ar9xxx_common* common) {
  const uint8_t* m = common->bssidmask;
  wr(common, AR_BSSMSKL, m[0] | m[1] << 8 | m[2] << 16 | uint32_t(m[3]) << 24);
  wr(common, AR_BSSMSKU, m[4] | m[5] << 8);
}

void ar9xxx_update_cycle_counters(ar9xxx_common* common) {
  wr(common, AR_MIBC, AR_MIBC_FMC);
  uint32_t cycles = rd(common, AR_CCCNT);
  uint32_t busy = rd(common, AR_RCCNT);
  uint32_t rx = rd(common, AR_RFCNT);
  uint32_t tx = rd(common, AR_TFCNT);
  wr(common, AR_CCCNT, 0);
  wr(common, AR_RFCNT, 0);
  wr(common, AR_RCCNT, 0);
  wr(common, AR_TFCNT, 0);
  wr(common, AR_MIBC, 0);
  common->cc_ani.cycles += cycles;
  common->cc_ani.rx_busy += busy;
  common->cc_ani.rx_frame += rx;
  common->cc_ani.tx_frame += tx;
}

int32_t ar9xxx_get_listen_time(ar9xxx_common* common) {
  ar9xxx_cycle_counters& cc = common->cc_ani;
  uint32_t div = common->clockrate * 1000;
  // A clock rate of zero (no channel yet) gives no listen time rather than
  // a division fault.
  uint32_t t = div ? (cc.cycles - cc.rx_frame - cc.tx_frame) / div : 0;
  cc = {};
  return int32_t(t);
}

bool ar9xxx_keycache_reset_entry(ar9xxx_common* common, uint16_t entry) {
  if (entry >= common->keymax) return false;
  uint32_t type = rd(common, keyreg(entry, 0x14));
  for (uint32_t w = 0; w < 5; w++) wr(common, keyreg(entry, 4 * w), 0);
  wr(common, keyreg(entry, 0x14), AR_KEYTABLE_TYPE_CLR);
  wr(common, keyreg(entry, 0x18), 0);
  wr(common, keyreg(entry, 0x1c), 0);
  // The MIC half of a TKIP entry lives 64 entries on; for entries whose
  // partner would lie past the key cache (into the baseband registers) there
  // is none to clear.
  uint32_t mic = entry + 64u;
  if (type == AR_KEYTABLE_TYPE_TKIP && mic < common->keymax) {
    for (uint32_t w = 0; w < 4; w++) wr(common, keyreg(mic, 4 * w), 0);
    if (common->crypt_caps & AR9XXX_CRYPT_CAP_MIC_COMBINED) {
      wr(common, keyreg(mic, 0x10), 0);
      wr(common, keyreg(mic, 0x14), AR_KEYTABLE_TYPE_CLR);
    }
  }
  return true;
}

uint16_t ar9xxx_regulatory_band_ctl(const ar9xxx_regulatory* reg, unsigned band) {
  // Without a regulatory domain pair the code 0xe0 ("no specific domain")
  // lets the transmit-power code take the smallest limit of all domains.
  if (!reg->regpair) return band <= 1 ? 0xe0 : 0xff;
  switch (band) {
    case 0: return reg->regpair->reg_2ghz_ctl;
    case 1: return reg->regpair->reg_5ghz_ctl;
    default: return 0xff;
  }
}

}  // namespace zuvo
