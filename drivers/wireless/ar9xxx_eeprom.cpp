// AR5416/AR9xxx EEPROM framework: layout choice, the word reader, the
// checks the 16-bit-word layouts share, and the power-calibration arithmetic
// (frequency bins, interpolation, pier brackets, VPD and PDADC tables,
// target powers and band-edge limits).
#include "drivers/wireless/ar9xxx_eeprom.h"

#include "core/byteorder.h"
#include "core/timer.h"

namespace zuvo {

// Loads and checks the calibration EEPROM, then turns its raw bytes into power limits, target
// powers and power-detector tables. Attach picks the ops table by MAC version, has it fill
// hw->eeprom and then check the image; the pointer must be set first because the shared check and
// the pier code consult it. The layouts hand in pointers to their own records, and the arithmetic
// here places the channel between two calibrated points and interpolates. A failed fill returns
// AR9XXX_EIO, otherwise the result of the check is passed on.
int ar9xxx_eeprom_attach(ar9xxx_hw* hw) {
  uint32_t mac = ar9xxx_macver(hw);
  if (ar9xxx_is_ar9003(hw))
    hw->eep_ops = &ar9300_eeprom_ops;
  else if (mac == AR9XXX_SREV_AR9287)
    hw->eep_ops = &ar9xxx_eeprom_9287_ops;
  else if (mac == AR9XXX_SREV_AR9285 || mac == AR9XXX_SREV_AR9271)
    hw->eep_ops = &ar9xxx_eeprom_4k_ops;
  else
    hw->eep_ops = &ar9xxx_eeprom_def_ops;
  if (!hw->eep_ops->fill(hw)) return AR9XXX_EIO;
  return hw->eep_ops->check(hw);
}

bool ar9xxx_eeprom_read_word(ar9xxx_common* common, uint32_t off, uint16_t* data) {
  return common->bus_ops->eeprom_read(common, off, data);
}

// Image byte 2 * i comes from EEPROM word first + i, so layout offsets count from the start of the
// image, not of the EEPROM. A failed read stops at once and leaves the image partly filled.
bool ar9xxx_eeprom_fill_words(ar9xxx_hw* hw, uint32_t first, uint32_t words) {
  for (uint32_t i = 0; i < words; i++) {
    uint16_t w;
    if (!ar9xxx_eeprom_read_word(&hw->common, first + i, &w)) return false;
    // Stored low byte first whatever the host order, because ar9xxx_eep16 assembles its value from
    // single bytes in that order.
    store_le16(&hw->eeprom[2 * i], w);
  }
  return true;
}

// Magic, byte order, length and XOR checksum of a 16-bit-word image; when
// the EEPROM reads byte-swapped the whole image is swapped and the listed
// u16 fields swapped back, the listed u32 fields byte-reversed.
int ar9xxx_eeprom_check_image(ar9xxx_hw* hw, uint32_t words, const uint16_t* u16_fields,
                              unsigned n16, const uint16_t* u32_fields, unsigned n32) {
  uint16_t magic;
  // Word 0 is read from the device, not from hw->eeprom, since an image that starts at a later
  // word does not contain the magic.
  if (!ar9xxx_eeprom_read_word(&hw->common, 0, &magic)) return AR9XXX_EIO;
  bool swapped;
  if (magic == AR9XXX_EEPROM_MAGIC)
    swapped = false;
  else if (magic == AR9XXX_EEPROM_MAGIC_SWAPPED)
    swapped = true;
  else
    return AR9XXX_EINVAL;
  uint8_t* eep = hw->eeprom;
  // This swap moves byte-sized fields to their proper offsets but leaves multi-byte fields
  // big-endian; the field lists repair those further down.
  if (swapped)
    for (uint32_t i = 0; i < words; i++) store_le16(&eep[2 * i], swap16(load_le16(&eep[2 * i])));
  uint16_t length = load_le16(&eep[0]);
  // The length is needed before the field repair, so it gets a swap of its own.
  if (swapped) length = swap16(length);
  // A length beyond the image is cut so that the sum stays inside it: with 188 words, 376 and 500
  // both sum 188 words. A length of 0 sums nothing, leaves sum at 0 and is refused below.
  uint32_t summed = length > 2 * words ? words : length / 2u;
  uint16_t sum = 0;
  // The sum must run before the listed fields are swapped back. If every word is swapped the XOR
  // is merely swapped too, and 0xffff reads the same both ways; swapping just some words would
  // change the result.
  for (uint32_t i = 0; i < summed; i++) sum ^= load_le16(&eep[2 * i]);
  if (swapped) {
    for (unsigned i = 0; i < n16; i++)
      store_le16(&eep[u16_fields[i]], swap16(load_le16(&eep[u16_fields[i]])));
    for (unsigned i = 0; i < n32; i++)
      store_le32(&eep[u32_fields[i]], swap32(load_le32(&eep[u32_fields[i]])));
  }
  if (sum != 0xffff) return AR9XXX_EINVAL;
  // These read the version word from the image, so the field repair has to come first. 0xe012
  // gives version 14, revision 18 and passes; 0xe000 gives revision 0 and is refused.
  if (hw->eep_ops->version(hw) != AR9XXX_EEP_MAJOR || hw->eep_ops->revision(hw) <= 0)
    return AR9XXX_EINVAL;
  return 0;
}

// Byte-sized fields (operating mode, MAC address, chain masks) are left out on purpose: the
// whole-image swap has already put them in place, and listing them would scramble them.
const uint16_t ar9xxx_base_u16_fields[AR9XXX_BASE_U16_FIELDS] = {
    AR9XXX_BASE_LENGTH, 0x02, AR9XXX_BASE_VERSION, AR9XXX_BASE_REG0,
    AR9XXX_BASE_REG1,   AR9XXX_BASE_RF_SILENT, 0x16, AR9XXX_BASE_OP_CAP,
};

int ar9xxx_eeprom_base_version(ar9xxx_hw* hw) { return ar9xxx_eep16(hw, AR9XXX_BASE_VERSION) >> 12; }
int ar9xxx_eeprom_base_revision(ar9xxx_hw* hw) {
  return ar9xxx_eep16(hw, AR9XXX_BASE_VERSION) & 0xfff;
}

bool ar9xxx_eeprom_base_param(ar9xxx_hw* hw, uint32_t id, uint32_t* value) {
  switch (id) {
    // The address is a byte string, so its pairs are read big-endian, unlike the other 16-bit
    // fields. The LSW id yields the first two bytes: 0x12, 0x34 gives 0x1234.
    case AR9XXX_EEP_MAC_MSW: *value = load_be16(&hw->eeprom[AR9XXX_BASE_MAC + 4]); return true;
    case AR9XXX_EEP_MAC_MID: *value = load_be16(&hw->eeprom[AR9XXX_BASE_MAC + 2]); return true;
    case AR9XXX_EEP_MAC_LSW: *value = load_be16(&hw->eeprom[AR9XXX_BASE_MAC]); return true;
    case AR9XXX_EEP_REG_0: *value = ar9xxx_eep16(hw, AR9XXX_BASE_REG0); return true;
    case AR9XXX_EEP_REG_1: *value = ar9xxx_eep16(hw, AR9XXX_BASE_REG1); return true;
    case AR9XXX_EEP_OP_CAP: *value = ar9xxx_eep16(hw, AR9XXX_BASE_OP_CAP); return true;
    case AR9XXX_EEP_OP_MODE: *value = ar9xxx_eep8(hw, AR9XXX_BASE_OP_MODE); return true;
    case AR9XXX_EEP_RF_SILENT: *value = ar9xxx_eep16(hw, AR9XXX_BASE_RF_SILENT); return true;
    case AR9XXX_EEP_MINOR_REV: *value = uint32_t(ar9xxx_eeprom_base_revision(hw)); return true;
    case AR9XXX_EEP_TX_MASK: *value = ar9xxx_eep8(hw, AR9XXX_BASE_TX_MASK); return true;
    case AR9XXX_EEP_RX_MASK: *value = ar9xxx_eep8(hw, AR9XXX_BASE_RX_MASK); return true;
    default: return false;
  }
}

uint16_t ar9xxx_eeprom_spur_at(ar9xxx_hw* hw, uint16_t entries, uint16_t index) {
  // Spur channels come from the EEPROM only in the EEPROM spur mode.
  if (hw->config.spurmode != 2 || index >= 5) return AR9XXX_NO_SPUR;
  // Entries are 4 bytes apart with the channel in the first two, so index 3 reads at entries + 12.
  return ar9xxx_eep16(hw, static_cast<uint16_t>(entries + 4 * index));
}

// Bins step by 1 MHz on 2 GHz and by 5 MHz on 5 GHz: 112 becomes 2412 and 76 becomes 5180. The
// unused marker comes back as 255, below any real frequency.
uint16_t ar9xxx_fbin_to_freq(uint8_t fbin, bool is_2ghz) {
  if (fbin == AR9XXX_BCHAN_UNUSED) return fbin;
  return is_2ghz ? static_cast<uint16_t>(2300 + fbin) : static_cast<uint16_t>(4800 + 5 * fbin);
}

// Inverse of ar9xxx_fbin_to_freq for frequencies on its grid. On 5 GHz the division rounds down,
// so 5183 and 5180 both give 76.
uint8_t ar9xxx_freq_to_fbin(uint16_t freq, bool is_2ghz) {
  return is_2ghz ? static_cast<uint8_t>(freq - 2300) : static_cast<uint8_t>((freq - 4800) / 5);
}

// Weights each end value by the distance to the opposite end and truncates the quotient. Target 5
// between 4 and 8 with values 10 and 20 gives (1 * 20 + 3 * 10) / 4 = 12. A target outside the
// ends extrapolates along the same line.
int ar9xxx_interpolate(uint16_t target, uint16_t src_left, uint16_t src_right, int16_t target_left,
                       int16_t target_right) {
  // Equal ends would divide by zero below.
  if (src_right == src_left) return target_left;
  return ((int(target) - src_left) * target_right + (int(src_right) - target) * target_left) /
         (int(src_right) - src_left);
}

// Needs an ascending list. True means one index serves, either an exact hit or a target clamped to
// an end, and left equals right; false means the target lies strictly between two entries. In {10,
// 20, 30}, 20 gives 1, 1 and true, 25 gives 1, 2 and false, and 40 gives 2, 2 and true.
bool ar9xxx_find_bracket(uint8_t target, const uint8_t* list, uint16_t size, uint16_t* left,
                         uint16_t* right) {
  // An empty list has nothing to bracket: index 0 is the caller's only
  // entry, and nothing past the list is read.
  if (size == 0 || target <= list[0]) {
    *left = *right = 0;
    return true;
  }
  if (target >= list[size - 1]) {
    *left = *right = static_cast<uint16_t>(size - 1);
    return true;
  }
  for (uint16_t i = 0; i < size - 1; i++) {
    if (list[i] == target) {
      *left = *right = i;
      return true;
    }
    if (target < list[i + 1]) {
      *left = i;
      *right = static_cast<uint16_t>(i + 1);
      return false;
    }
  }
  *left = *right = static_cast<uint16_t>(size - 1);
  return true;
}

// Entry i holds the detector value at power pwr_min + 2 * i, so a range of 10 to 40 fills 16
// entries. A reversed range leaves the table untouched, and entries past the range are not
// written.
void ar9xxx_fill_vpd_table(uint8_t pwr_min, uint8_t pwr_max, const uint8_t* pwr_list,
                           const uint8_t* vpd_list, uint16_t intercepts, uint8_t* vpd_table) {
  if (pwr_max < pwr_min) return;
  unsigned n = (pwr_max - pwr_min) / 2u + 1;
  if (n > AR9XXX_VPD_SIZE) n = AR9XXX_VPD_SIZE;
  for (unsigned i = 0; i < n; i++) {
    uint8_t power = static_cast<uint8_t>(pwr_min + 2 * i);
    // One intercept is a single point: nothing to interpolate between.
    if (intercepts < 2) {
      vpd_table[i] = vpd_list[0];
      continue;
    }
    uint16_t l, r;
    ar9xxx_find_bracket(power, pwr_list, intercepts, &l, &r);
    // At either end the bracket collapses to one index. It is widened to two neighbours here so
    // that a power outside the list follows the slope of the outermost segment.
    if (r < 1) r = 1;
    if (l == intercepts - 1) l = static_cast<uint16_t>(intercepts - 2);
    // An exact hit inside the list still has l equal to r, and two intercepts may share a power;
    // both take the stored value.
    if (pwr_list[l] == pwr_list[r])
      vpd_table[i] = vpd_list[l];
    else
      vpd_table[i] = static_cast<uint8_t>(
          ar9xxx_interpolate(power, pwr_list[l], pwr_list[r], vpd_list[l], vpd_list[r]));
  }
}

// Each entry is a bin followed by its powers, size bytes in total. A frequency at or below the
// first entry uses that entry, an exact match its own, and one past the last used entry that last
// one; between two entries the powers are interpolated.
static void get_target_powers(const uint8_t* entries, uint16_t count, unsigned size,
                              uint16_t freq, bool is_2ghz, ar9xxx_target_power* out,
                              uint16_t rates) {
  unsigned sel = 0, lo = 0, hi = 0;
  bool bracket = false;
  if (count > 0 && freq > ar9xxx_fbin_to_freq(entries[0], is_2ghz)) {
    unsigned i = 0;
    bool found = false;
    for (; i < count && entries[i * size] != AR9XXX_BCHAN_UNUSED; i++) {
      uint16_t f = ar9xxx_fbin_to_freq(entries[i * size], is_2ghz);
      if (freq == f) {
        sel = i;
        found = true;
        break;
      }
      // With entries at 2412 and 2437, 2422 stops here at i = 1. Powers of 40 and 30 then give (10
      // * 30 + 15 * 40) / 25 = 36.
      if (i > 0 && freq < f && freq > ar9xxx_fbin_to_freq(entries[(i - 1) * size], is_2ghz)) {
        lo = i - 1;
        hi = i;
        bracket = found = true;
        break;
      }
    }
    if (!found) sel = i > 0 ? i - 1 : 0;
  }
  // The output structure has room for eight powers.
  if (rates > 8) rates = 8;
  if (!bracket) {
    out->fbin = entries[sel * size];
    for (unsigned r = 0; r < rates; r++) out->power[r] = entries[sel * size + 1 + r];
    return;
  }
  const uint8_t* a = &entries[lo * size];
  const uint8_t* b = &entries[hi * size];
  out->fbin = ar9xxx_freq_to_fbin(freq, is_2ghz);
  for (unsigned r = 0; r < rates; r++)
    out->power[r] = static_cast<uint8_t>(
        ar9xxx_interpolate(freq, ar9xxx_fbin_to_freq(a[0], is_2ghz),
                           ar9xxx_fbin_to_freq(b[0], is_2ghz), a[1 + r], b[1 + r]));
}

void ar9xxx_get_legacy_target_powers(ar9xxx_hw* hw, const ar9xxx_channel* chan,
                                     const uint8_t* entries, uint16_t count,
                                     ar9xxx_target_power* out, uint16_t rates, bool ext_chan) {
  ar9xxx_chan_centers c;
  ar9xxx_channel_centers(hw, chan, &c);
  get_target_powers(entries, count, 5, ext_chan ? c.ext_center : c.ctl_center,
                    ar9xxx_chan_is_2ghz(chan), out, rates);
}

void ar9xxx_get_ht_target_powers(ar9xxx_hw* hw, const ar9xxx_channel* chan,
                                 const uint8_t* entries, uint16_t count,
                                 ar9xxx_target_power* out, uint16_t rates, bool is_ht40) {
  ar9xxx_chan_centers c;
  ar9xxx_channel_centers(hw, chan, &c);
  get_target_powers(entries, count, 9, is_ht40 ? c.synth_center : c.ctl_center,
                    ar9xxx_chan_is_2ghz(chan), out, rates);
}

// The low six bits of a control byte are the limit. Its top two bits, if not both zero, extend
// that limit to frequencies between this edge and the next. With edges at 2412 (0x5e) and 2432,
// 2422 gets 30; with 0x1e there it would get 63, meaning no edge limit. Edges must ascend.
uint16_t ar9xxx_get_max_edge_power(uint16_t freq, const uint8_t* edges, bool is_2ghz, int count) {
  for (int i = 0; i < count && edges[2 * i] != AR9XXX_BCHAN_UNUSED; i++) {
    uint16_t f = ar9xxx_fbin_to_freq(edges[2 * i], is_2ghz);
    if (freq == f) return edges[2 * i + 1] & 0x3f;
    if (i > 0 && freq < f) {
      if (ar9xxx_fbin_to_freq(edges[2 * (i - 1)], is_2ghz) < freq && (edges[2 * i - 1] & 0xc0))
        return edges[2 * i - 1] & 0x3f;
      break;
    }
  }
  return 63;
}

// Pier record format of the chip's layout: PD gains and intercepts a gain.
static void pier_format(ar9xxx_hw* hw, unsigned* gains, unsigned* intercepts) {
  // The layout is recognised by the identity of its ops table, so a new layout with another record
  // shape needs a branch here.
  if (hw->eep_ops == &ar9xxx_eeprom_9287_ops) {
    *gains = 4;
    *intercepts = 1;
  } else if (hw->eep_ops == &ar9xxx_eeprom_4k_ops) {
    *gains = 2;
    *intercepts = 5;
  } else {
    *gains = 4;
    *intercepts = 5;
  }
}

// Builds one detector table per PD gain at the channel frequency, then joins them into a single
// PDADC table with the power boundaries where one gain hands over to the next.
void ar9xxx_get_gain_boundaries_pdadcs(ar9xxx_hw* hw, const ar9xxx_channel* chan,
                                       const uint8_t* pier_data, const uint8_t* pier_fbins,
                                       uint16_t available, uint16_t overlap,
                                       uint16_t boundaries[AR9XXX_PD_GAINS],
                                       uint8_t pdadc[AR9XXX_NUM_PDADC], uint16_t pd_gains) {
  unsigned gains, icepts;
  pier_format(hw, &gains, &icepts);
  // A record holds the powers of all gains first and their detector values after them, which is
  // why the VPD pointers below skip gains * icepts bytes.
  const unsigned rec = 2 * gains * icepts;
  if (pd_gains > gains) pd_gains = static_cast<uint16_t>(gains);

  ar9xxx_chan_centers c;
  ar9xxx_channel_centers(hw, chan, &c);
  bool is_2ghz = ar9xxx_chan_is_2ghz(chan);
  uint16_t piers = 0;
  while (piers < available && pier_fbins[piers] != AR9XXX_BCHAN_UNUSED) piers++;
  uint16_t l, r;
  // A channel outside the calibrated piers also counts as exact and uses the nearest end pier
  // unchanged.
  bool exact = ar9xxx_find_bracket(ar9xxx_freq_to_fbin(c.synth_center, is_2ghz), pier_fbins,
                                   piers, &l, &r);

  // Zeroed because the slope below reads entry 1 even when a gain has a single entry; the
  // difference then falls below 1 and is raised to 1.
  uint8_t vpd[AR9XXX_PD_GAINS][AR9XXX_VPD_SIZE] = {};
  uint8_t vpd_l[AR9XXX_PD_GAINS][AR9XXX_VPD_SIZE] = {};
  uint8_t vpd_r[AR9XXX_PD_GAINS][AR9XXX_VPD_SIZE] = {};
  uint8_t min_pwr[AR9XXX_PD_GAINS] = {}, max_pwr[AR9XXX_PD_GAINS] = {};
  const uint8_t* pl = &pier_data[l * rec];
  const uint8_t* pr = &pier_data[r * rec];
  for (unsigned i = 0; i < pd_gains; i++) {
    const uint8_t* pwr_l = &pl[i * icepts];
    const uint8_t* vpdl = &pl[gains * icepts + i * icepts];
    if (exact) {
      min_pwr[i] = pwr_l[0];
      max_pwr[i] = pwr_l[icepts - 1];
      if (max_pwr[i] < min_pwr[i]) max_pwr[i] = min_pwr[i];
      ar9xxx_fill_vpd_table(min_pwr[i], max_pwr[i], pwr_l, vpdl, icepts, vpd[i]);
      continue;
    }
    const uint8_t* pwr_r = &pr[i * icepts];
    const uint8_t* vpdr = &pr[gains * icepts + i * icepts];
    // Only the power range that both piers cover is kept. Starting both tables at the same minimum
    // makes index j mean the same power in each, so they can be blended entry by entry.
    min_pwr[i] = pwr_l[0] > pwr_r[0] ? pwr_l[0] : pwr_r[0];
    max_pwr[i] = pwr_l[icepts - 1] < pwr_r[icepts - 1] ? pwr_l[icepts - 1] : pwr_r[icepts - 1];
    if (max_pwr[i] < min_pwr[i]) max_pwr[i] = min_pwr[i];
    ar9xxx_fill_vpd_table(min_pwr[i], max_pwr[i], pwr_l, vpdl, icepts, vpd_l[i]);
    ar9xxx_fill_vpd_table(min_pwr[i], max_pwr[i], pwr_r, vpdr, icepts, vpd_r[i]);
    unsigned n = (max_pwr[i] - min_pwr[i]) / 2u + 1;
    if (n > AR9XXX_VPD_SIZE) n = AR9XXX_VPD_SIZE;
    for (unsigned j = 0; j < n; j++)
      vpd[i][j] = static_cast<uint8_t>(ar9xxx_interpolate(
          ar9xxx_freq_to_fbin(c.synth_center, is_2ghz), pier_fbins[l], pier_fbins[r],
          vpd_l[i][j], vpd_r[i][j]));
  }

  unsigned k = 0;
  for (unsigned i = 0; i < pd_gains; i++) {
    // Boundaries count table steps of two power units. Between gains it is the midpoint of this
    // maximum and the next minimum: 40 and 30 give 70 / 4 = 17.
    int b = i == pd_gains - 1u ? max_pwr[i] / 2 : (max_pwr[i] + min_pwr[i + 1]) / 4;
    if (b > 63) b = 63;
    if (i == 0 && ar9xxx_is_ar5416(hw) && hw->hw_version.mac_rev == 0) b = 23;
    boundaries[i] = static_cast<uint16_t>(b);

    // ss indexes this gain's table and may start negative, which asks for values below its lowest
    // measured power. Later gains start overlap - 1 steps below the previous boundary, so
    // neighbouring sections overlap.
    int ss;
    if (i == 0)
      ss = ar9xxx_is_ar9280_or_later(hw) ? -(min_pwr[0] / 2) : 0;
    else
      ss = boundaries[i - 1] - min_pwr[i] / 2 - overlap + 1;
    int step = vpd[i][1] - vpd[i][0];
    if (step < 1) step = 1;
    for (; ss < 0 && k < AR9XXX_NUM_PDADC - 1; ss++) {
      int v = vpd[i][0] + ss * step;
      pdadc[k++] = static_cast<uint8_t>(v < 0 ? 0 : v);
    }
    int size = (max_pwr[i] - min_pwr[i]) / 2 + 1;
    if (size > int(AR9XXX_VPD_SIZE)) size = AR9XXX_VPD_SIZE;
    // Last index this gain must reach. On AR9280 and later, a lone gain from 10 to 40 with overlap
    // 6 has boundary 20 and target 21: 5 values extrapolated below, 16 copied and 6 extrapolated
    // above.
    int target = static_cast<uint8_t>(boundaries[i] + overlap - min_pwr[i] / 2);
    int limit = target < size ? target : size;
    for (; ss < limit && k < AR9XXX_NUM_PDADC - 1; ss++) pdadc[k++] = vpd[i][ss];
    step = size >= 2 ? vpd[i][size - 1] - vpd[i][size - 2] : 1;
    if (step < 1) step = 1;
    if (target >= limit)
      for (; ss <= target && k < AR9XXX_NUM_PDADC - 1; ss++) {
        int v = vpd[i][size - 1] + (ss - limit + 1) * step;
        pdadc[k++] = static_cast<uint8_t>(v > 255 ? 255 : v);
      }
  }
  // Unused gains still need a boundary. With no gains at all the value is 63 and the PDADC table
  // becomes all zero.
  uint16_t last = pd_gains ? boundaries[pd_gains - 1] : 63;
  for (unsigned i = pd_gains; i < AR9XXX_PD_GAINS; i++)
    boundaries[i] = hw->eep_ops == &ar9xxx_eeprom_4k_ops ? 58 : last;
  // The loops above stop at 127 entries at the latest, so at least the last slot is filled by
  // repeating the final value.
  uint8_t fill = k ? pdadc[k - 1] : 0;
  for (; k < AR9XXX_NUM_PDADC; k++) pdadc[k] = fill;
}

void ar9xxx_analog_shift_write(ar9xxx_hw* hw, uint32_t reg, uint32_t val) {
  ar9xxx_reg_write(hw, reg, val);
  udelay(100);
}

// The mask is in register position while val is not; bits of val that fall outside the mask are
// dropped. Going through the write helper keeps the 100 microsecond wait after the access.
void ar9xxx_analog_shift_rmw(ar9xxx_hw* hw, uint32_t reg, uint32_t mask, uint32_t shift,
                             uint32_t val) {
  uint32_t v = ar9xxx_reg_read(hw, reg);
  v = (v & ~mask) | ((val << shift) & mask);
  ar9xxx_analog_shift_write(hw, reg, v);
}

}  // namespace zuvo
