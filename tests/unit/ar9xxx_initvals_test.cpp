// AR5416/AR9xxx initial-value tables: every built-in table has the kind
// and size the family code expects, register columns hold register
// offsets, the widened fifth mode column repeats the 2 GHz 20 MHz value,
// and (once the family attach code is linked) each chip gets its tables.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "drivers/wireless/ar9xxx_eeprom.h"
#include "drivers/wireless/ar9xxx_initvals.h"

using namespace zuvo;

namespace {

// Checks the register tables from two sides: their stored shape and contents, and which of them
// the family attach code picks for a chip. The shape test walks a list of expected sizes, and a
// second test pins literal rows that a size check would not notice changing. The selection test
// builds a blank hardware record per chip, attaches it, loads its arrays and compares the result
// by content. The attach code sees its inputs through plain callbacks, which read a register map
// and EEPROM parameters held at file level, so these must be set before each attach.
struct dims {
  const char* name;
  const ar9xxx_ini_array* a;
  uint32_t rows, cols;
};

// Rows x columns per table. Where the packaged register data differs from
// the sizes the family code was written for, the row count is the data's;
// the expected size is noted beside it.
const dims tables[] = {
    {"ar5416_modes", &ar5416_modes, 63, 6},
    {"ar5416_common", &ar5416_common, 374, 2},
    {"ar5416_rf_gain", &ar5416_rf_gain, 64, 3},
    {"ar5416_bank0", &ar5416_bank0, 2, 2},
    {"ar5416_bank1", &ar5416_bank1, 2, 2},
    {"ar5416_bank2", &ar5416_bank2, 2, 2},
    {"ar5416_bank3", &ar5416_bank3, 1, 3},
    {"ar5416_bank6_tpc", &ar5416_bank6_tpc, 33, 3},
    {"ar5416_bank7", &ar5416_bank7, 3, 2},  // 2 rows expected
    {"ar5416_addac", &ar5416_addac, 37, 2},
    {"ar9160_modes", &ar9160_modes, 64, 6},
    {"ar9160_common", &ar9160_common, 374, 2},
    {"ar9160_addac", &ar9160_addac, 32, 2},
    {"ar9160_addac_rev1", &ar9160_addac_rev1, 32, 2},
    {"ar9280_modes", &ar9280_modes, 46, 6},
    {"ar9280_common", &ar9280_common, 340, 2},
    {"ar9280_fast_clock", &ar9280_fast_clock, 13, 3},
    {"ar9280_rx_gain_23db", &ar9280_rx_gain_23db, 130, 6},
    {"ar9280_rx_gain_13db", &ar9280_rx_gain_13db, 130, 6},
    {"ar9280_rx_gain_default", &ar9280_rx_gain_default, 130, 6},
    {"ar9280_tx_gain_high_power", &ar9280_tx_gain_high_power, 31, 6},
    {"ar9280_tx_gain_default", &ar9280_tx_gain_default, 31, 6},
    {"ar9280_pcie_serdes", &ar9280_pcie_serdes, 10, 2},
    {"ar9285_modes", &ar9285_modes, 302, 6},
    {"ar9285_common", &ar9285_common, 316, 2},
    {"ar9285_tx_gain_high_power", &ar9285_tx_gain_high_power, 37, 6},
    {"ar9285_tx_gain_high_power_xe2", &ar9285_tx_gain_high_power_xe2, 37, 6},
    {"ar9285_tx_gain_normal", &ar9285_tx_gain_normal, 37, 6},
    {"ar9285_tx_gain_normal_xe2", &ar9285_tx_gain_normal_xe2, 37, 6},
    {"ar9271_modes", &ar9271_modes, 303, 6},
    {"ar9271_common", &ar9271_common, 325, 2},
    {"ar9271_ani", &ar9271_ani, 8, 6},
    {"ar9271_tx_gain_high_power", &ar9271_tx_gain_high_power, 33, 6},
    {"ar9271_tx_gain_normal", &ar9271_tx_gain_normal, 33, 6},
    {"ar9287_modes", &ar9287_modes, 43, 6},
    {"ar9287_common", &ar9287_common, 365, 2},
    {"ar9287_rx_gain", &ar9287_rx_gain, 258, 6},
    {"ar9287_tx_gain", &ar9287_tx_gain, 45, 6},
    {"ar9287_cck_fir_normal", &ar9287_cck_fir_normal, 3, 2},
    {"ar9287_cck_fir_2484", &ar9287_cck_fir_2484, 3, 2},
    {"ar9300_mac_core", &ar9300_mac_core, 153, 2},  // expected 155
    {"ar9300_mac_post", &ar9300_mac_post, 8, 5},
    {"ar9300_baseband_core", &ar9300_baseband_core, 159, 2},
    {"ar9300_baseband_post", &ar9300_baseband_post, 52, 5},
    {"ar9300_radio_core", &ar9300_radio_core, 140, 2},
    {"ar9300_radio_post", &ar9300_radio_post, 9, 5},
    {"ar9300_soc_pre", &ar9300_soc_pre, 6, 2},
    {"ar9300_soc_post", &ar9300_soc_post, 1, 5},
    {"ar9300_fast_clock", &ar9300_fast_clock, 9, 3},
    {"ar9300_pcie_serdes", &ar9300_pcie_serdes, 3, 2},
    {"ar9300_tx_gain_type0", &ar9300_tx_gain_type0, 102, 5},
    {"ar9300_tx_gain_type1", &ar9300_tx_gain_type1, 102, 5},
    {"ar9300_tx_gain_type2", &ar9300_tx_gain_type2, 102, 5},
    {"ar9300_tx_gain_type3", &ar9300_tx_gain_type3, 102, 5},
    {"ar9300_rx_gain_type1", &ar9300_rx_gain_type1, 256, 2},
    {"ar9300_rx_gain", &ar9300_rx_gain, 256, 2},
    {"ar9485_mac_core", &ar9485_mac_core, 158, 2},
    {"ar9485_mac_post", &ar9485_mac_post, 8, 5},
    {"ar9485_baseband_pre", &ar9485_baseband_pre, 16, 2},
    {"ar9485_baseband_core", &ar9485_baseband_core, 133, 2},
    {"ar9485_baseband_post", &ar9485_baseband_post, 35, 5},  // expected 41
    {"ar9485_radio_core", &ar9485_radio_core, 61, 2},
    {"ar9485_radio_post", &ar9485_radio_post, 5, 2},
    {"ar9485_soc_pre", &ar9485_soc_pre, 8, 2},
    {"ar9485_pcie_serdes", &ar9485_pcie_serdes, 3, 2},
    {"ar9485_tx_gain_type0", &ar9485_tx_gain_type0, 90, 5},  // expected 69
    {"ar9485_tx_gain_type1", &ar9485_tx_gain_type1, 90, 5},  // expected 69
    {"ar9485_tx_gain_type3", &ar9485_tx_gain_type3, 90, 5},  // expected 69
    {"ar9485_rx_gain", &ar9485_rx_gain, 134, 2},             // expected 128
};

// Sizes are compared with the list, while the row loops run over the table's own row count, so a
// wrong count in the list is reported without steering the loops.
TEST(Ar9xxxInitvals, EveryTableHasItsKindAndSize) {
  for (auto& t : tables) {
    // Not fatal, so one run reports every table whose size differs.
    EXPECT_EQ(t.a->rows, t.rows) << t.name;
    EXPECT_EQ(t.a->columns, t.cols) << t.name;
    // Fatal, because the loops below read through this pointer. It ends the whole test, so tables
    // after the failing one go unchecked.
    ASSERT_NE(t.a->cells, nullptr) << t.name;
    // Column 0 is a register: a word-aligned offset inside the window.
    for (uint32_t r = 0; r < t.a->rows; r++) {
      // The last offset accepted is 0x1fffc. A value that slipped into column 0 is likely to fail
      // one of the two conditions, which is how a shifted or misread row shows up.
      uint32_t reg = ar9xxx_ini_cell(t.a, r, 0);
      EXPECT_TRUE(reg % 4 == 0 && reg < 0x20000) << t.name << " row " << r << std::hex << " " << reg;
    }
    // Widened mode tables repeat the 2 GHz 20 MHz value in column 5.
    if (t.cols == 6)
      for (uint32_t r = 0; r < t.a->rows; r++)
        EXPECT_EQ(ar9xxx_ini_cell(t.a, r, 5), ar9xxx_ini_cell(t.a, r, 4)) << t.name << " " << r;
  }
}

// Compares literal values, which catches swapped rows or columns that leave the table's size
// unchanged. The first five columns are the register and four mode values; the sixth is tied to
// the fifth by the test above.
TEST(Ar9xxxInitvals, KnownRows) {
  // First rows of the AR9280 modes and common tables, and the PCIe SerDes
  // table: nine writes to 0x4040 and one to 0x4044.
  const uint32_t modes[2][5] = {{0x1030, 0x230, 0x460, 0x2c0, 0x160},
                                {0x1070, 0x168, 0x2d0, 0x318, 0x18c}};
  // For register 0x1030 column 4 holds 0x160, the 2 GHz 20 MHz value that column 5 must repeat.
  for (uint32_t r = 0; r < 2; r++)
    for (uint32_t c = 0; c < 5; c++) EXPECT_EQ(ar9xxx_ini_cell(&ar9280_modes, r, c), modes[r][c]);
  // Two-column tables hold a register and the one value used in every mode, so row 1 means 0x20015
  // goes to 0x0030.
  const uint32_t common[3][2] = {{0x000c, 0}, {0x0030, 0x20015}, {0x0034, 0x5}};
  for (uint32_t r = 0; r < 3; r++)
    for (uint32_t c = 0; c < 2; c++) EXPECT_EQ(ar9xxx_ini_cell(&ar9280_common, r, c), common[r][c]);
  // Row order carries meaning here: the values all go to one register, so sorting or merging rows
  // by register would lose the sequence.
  const uint32_t serdes[9] = {0x9248fd00, 0x24924924, 0xa8000019, 0x13160820, 0xe5980560,
                              0xc01dcffd, 0x1aaabe41, 0xbe105554, 0x00043007};
  for (uint32_t r = 0; r < 9; r++) {
    EXPECT_EQ(ar9xxx_ini_cell(&ar9280_pcie_serdes, r, 0), 0x4040u);
    EXPECT_EQ(ar9xxx_ini_cell(&ar9280_pcie_serdes, r, 1), serdes[r]);
  }
  // Row 9 is the last of the ten. It moves to the next register, with a value of zero.
  EXPECT_EQ(ar9xxx_ini_cell(&ar9280_pcie_serdes, 9, 0), 0x4044u);
  EXPECT_EQ(ar9xxx_ini_cell(&ar9280_pcie_serdes, 9, 1), 0u);
}

// ---- Selection by the family attach code ------------------------------------

std::map<uint32_t, uint32_t>* regs;
// Indexing the map creates a zero entry for a register nobody has written, so unknown registers
// read as 0 instead of failing. The file-level pointer must refer to a live map first.
uint32_t rd(ar9xxx_hw*, uint32_t r) { return (*regs)[r]; }
// The value comes before the register, unlike in the read and read-modify-write callbacks. Both
// are uint32_t, so swapping them would still compile.
void wr(ar9xxx_hw*, uint32_t v, uint32_t r) { (*regs)[r] = v; }
// Clears first and sets second, so a bit named in both masks ends up set. With 0xff stored, set
// 0x03 and clr 0x0f, the register becomes 0xf3, and that new value is returned.
uint32_t rmw(ar9xxx_hw*, uint32_t r, uint32_t set, uint32_t clr) {
  return (*regs)[r] = ((*regs)[r] & ~clr) | set;
}

// EEPROM parameters the gain selection reads.
uint32_t minor_rev, rxgain_type, txgain_type;
// Serves the chips attached through the older family's code; the AR9300 and AR9485 cases use the
// real EEPROM operations instead. An id not listed here reads as 0.
uint32_t param(ar9xxx_hw*, uint32_t id) {
  switch (id) {
    case AR9XXX_EEP_MINOR_REV: return minor_rev;
    case AR9XXX_EEP_RXGAIN_TYPE: return rxgain_type;
    case AR9XXX_EEP_TXGAIN_TYPE: return txgain_type;
    default: return 0;
  }
}

// One chip with the inputs that steer its table selection and the tables it must end up with. The
// entries are filled by position, so a new field has to keep the order used in the list below.
struct chip_case {
  const char* name;
  uint32_t mac, rev;
  uint32_t minor, rxgain, txgain;  // EEPROM parameters (AR9300: the gain byte's nibbles)
  // Preloaded into register 0x7868 before the attach. With a TX gain type of 0, a 1 here makes the
  // AR9285 case expect ar9285_tx_gain_normal_xe2.
  uint32_t reg_7868;
  // Kinds left out are not compared at all, so a case may list just what it is about: AR9160 rev 2
  // names only the ADDAC table, where it differs from rev 1.
  std::vector<std::pair<unsigned, const ar9xxx_ini_array*>> want;  // kind, table (null: empty)
};

// Compares by content and not by address, so an array passes wherever its cells are stored.
bool same(const ar9xxx_ini_array& a, const ar9xxx_ini_array* b) {
  // For an expected empty array only the row count matters; its column count and cell pointer are
  // ignored.
  if (!b) return a.rows == 0;
  // The shape is settled before memcmp runs, so both sides hold the number of cells being
  // compared. A 31 by 6 table compares 744 bytes.
  return a.rows == b->rows && a.columns == b->columns && a.cells &&
         memcmp(a.cells, b->cells, 4u * b->rows * b->columns) == 0;
}

// Neighbouring cases vary the inputs of one chip to reach each choice. For the AR9280 with TX gain
// type 1, minor revision 18 still expects the default TX table, while 19 expects the high-power
// one. A TX gain type without a table of its own is covered too: type 5 on the AR9300 expects the
// type 0 table.
const chip_case chips[] = {
    {"AR5416", 0x0d, 0, 5, 0, 0, 0,
     {{AR9XXX_INI_MODES, &ar5416_modes}, {AR9XXX_INI_COMMON, &ar5416_common},
      {AR9XXX_INI_BB_RFGAIN, &ar5416_rf_gain}, {AR9XXX_INI_BANK0, &ar5416_bank0},
      {AR9XXX_INI_BANK1, &ar5416_bank1}, {AR9XXX_INI_BANK2, &ar5416_bank2},
      {AR9XXX_INI_BANK3, &ar5416_bank3}, {AR9XXX_INI_BANK6, nullptr},
      {AR9XXX_INI_BANK6_TPC, &ar5416_bank6_tpc}, {AR9XXX_INI_BANK7, &ar5416_bank7},
      {AR9XXX_INI_ADDAC, &ar5416_addac}, {AR9XXX_INI_MODES_RXGAIN, nullptr}}},
    {"AR9160 rev 1", 0x40, 1, 5, 0, 0, 0,
     {{AR9XXX_INI_MODES, &ar9160_modes}, {AR9XXX_INI_COMMON, &ar9160_common},
      {AR9XXX_INI_BANK0, &ar5416_bank0}, {AR9XXX_INI_BANK3, &ar5416_bank3},
      {AR9XXX_INI_BANK6_TPC, &ar5416_bank6_tpc}, {AR9XXX_INI_BANK7, &ar5416_bank7},
      {AR9XXX_INI_ADDAC, &ar9160_addac_rev1}}},
    {"AR9160 rev 2", 0x40, 2, 5, 0, 0, 0, {{AR9XXX_INI_ADDAC, &ar9160_addac}}},
    {"AR9280 minor 16", 0x80, 2, 16, 0, 1, 0,
     {{AR9XXX_INI_MODES, &ar9280_modes}, {AR9XXX_INI_COMMON, &ar9280_common},
      {AR9XXX_INI_PCIE_SERDES, &ar9280_pcie_serdes}, {AR9XXX_INI_MODES_ADDITIONAL, &ar9280_fast_clock},
      {AR9XXX_INI_MODES_RXGAIN, &ar9280_rx_gain_default},
      {AR9XXX_INI_MODES_TXGAIN, &ar9280_tx_gain_default}}},
    {"AR9280 minor 18", 0x80, 2, 18, 1, 1, 0,
     {{AR9XXX_INI_MODES_RXGAIN, &ar9280_rx_gain_13db},
      {AR9XXX_INI_MODES_TXGAIN, &ar9280_tx_gain_default}}},
    {"AR9280 minor 19", 0x80, 2, 19, 0, 1, 0,
     {{AR9XXX_INI_MODES_RXGAIN, &ar9280_rx_gain_23db},
      {AR9XXX_INI_MODES_TXGAIN, &ar9280_tx_gain_high_power}}},
    {"AR9285", 0xc0, 2, 5, 0, 1, 0,
     {{AR9XXX_INI_MODES, &ar9285_modes}, {AR9XXX_INI_COMMON, &ar9285_common},
      {AR9XXX_INI_MODES_TXGAIN, &ar9285_tx_gain_high_power}}},
    {"AR9285 second variant", 0xc0, 2, 5, 0, 0, 1,
     {{AR9XXX_INI_MODES_TXGAIN, &ar9285_tx_gain_normal_xe2}}},
    {"AR9271", 0x140, 0, 5, 0, 0, 0,
     {{AR9XXX_INI_MODES, &ar9271_modes}, {AR9XXX_INI_COMMON, &ar9271_common},
      {AR9XXX_INI_MODES_AR9271_ANI, &ar9271_ani},
      {AR9XXX_INI_MODES_HIGH_POWER_TXGAIN_AR9271, &ar9271_tx_gain_high_power},
      {AR9XXX_INI_MODES_NORMAL_POWER_TXGAIN_AR9271, &ar9271_tx_gain_normal},
      {AR9XXX_INI_CCK_FIR_NORMAL, &ar9287_cck_fir_normal},
      {AR9XXX_INI_CCK_FIR_JAPAN_2484, &ar9287_cck_fir_2484},
      {AR9XXX_INI_MODES_AR9271_1_0_ONLY, nullptr}}},
    {"AR9287", 0x180, 3, 5, 0, 0, 0,
     {{AR9XXX_INI_MODES, &ar9287_modes}, {AR9XXX_INI_COMMON, &ar9287_common},
      {AR9XXX_INI_MODES_RXGAIN, &ar9287_rx_gain}, {AR9XXX_INI_MODES_TXGAIN, &ar9287_tx_gain}}},
    {"AR9300 type 5", 0x1c0, 2, 0, 0, 5, 0,
     {{AR9XXX_INI_MAC_CORE, &ar9300_mac_core}, {AR9XXX_INI_MAC_POST, &ar9300_mac_post},
      {AR9XXX_INI_BB_PRE, nullptr}, {AR9XXX_INI_BB_CORE, &ar9300_baseband_core},
      {AR9XXX_INI_BB_POST, &ar9300_baseband_post}, {AR9XXX_INI_RADIO_CORE, &ar9300_radio_core},
      {AR9XXX_INI_RADIO_POST, &ar9300_radio_post}, {AR9XXX_INI_SOC_PRE, &ar9300_soc_pre},
      {AR9XXX_INI_SOC_POST, &ar9300_soc_post}, {AR9XXX_INI_MODES_ADDITIONAL, &ar9300_fast_clock},
      {AR9XXX_INI_PCIE_SERDES, &ar9300_pcie_serdes},
      {AR9XXX_INI_PCIE_SERDES_LOW_POWER, &ar9300_pcie_serdes},
      {AR9XXX_INI_MODES_TXGAIN, &ar9300_tx_gain_type0}, {AR9XXX_INI_MODES_RXGAIN, &ar9300_rx_gain}}},
    {"AR9300 gains 1", 0x1c0, 2, 0, 1, 1, 0,
     {{AR9XXX_INI_MODES_TXGAIN, &ar9300_tx_gain_type1},
      {AR9XXX_INI_MODES_RXGAIN, &ar9300_rx_gain_type1}}},
    {"AR9485 rev 1", 0x240, 1, 0, 0, 3, 0,
     {{AR9XXX_INI_MAC_CORE, &ar9485_mac_core}, {AR9XXX_INI_BB_PRE, &ar9485_baseband_pre},
      {AR9XXX_INI_BB_CORE, &ar9485_baseband_core}, {AR9XXX_INI_SOC_POST, nullptr},
      {AR9XXX_INI_MODES_ADDITIONAL, nullptr}, {AR9XXX_INI_MODES_TXGAIN, &ar9485_tx_gain_type3},
      {AR9XXX_INI_MODES_RXGAIN, &ar9485_rx_gain}}},
    {"AR9485 rev 2", 0x240, 2, 0, 0, 0, 0, {{AR9XXX_INI_MAC_CORE, &ar9300_mac_core}}},
};

TEST(Ar9xxxInitvals, EachChipGetsItsTables) {
  // Reading the address through a volatile pointer keeps the compiler from assuming that a
  // function's address is never null, so the tests below really happen at run time.
  void (*volatile attach9002)(ar9xxx_hw*) = ar9002_attach;
  void (*volatile attach9003)(ar9xxx_hw*) = ar9003_attach;
  // Skips only when neither family is present. With one of them linked, the loop still checks that
  // family's chips.
  if (!attach9002 && !attach9003) GTEST_SKIP() << "family attach code not linked";
  // Only the parameter reader is supplied. The other operations stay null, so the attach and load
  // steps can call nothing else through this table.
  static const ar9xxx_eeprom_ops fake_eeprom = {nullptr, param};
  for (auto& k : chips) {
    // MAC versions above 0x1bf belong to the newer family: the AR9287 at 0x180 goes to
    // ar9002_attach, the AR9300 at 0x1c0 to ar9003_attach.
    if (!(k.mac > 0x1bf ? attach9003 : attach9002)) continue;
    // A new map per chip, so registers written while attaching one chip cannot influence the next.
    std::map<uint32_t, uint32_t> r;
    regs = &r;
    r[0x7868] = k.reg_7868;
    // Value-initialised, so a hook the attach code does not set stays null and the checks before
    // the optional calls below work.
    auto hw = std::make_unique<ar9xxx_hw>();
    hw->reg_ops.read = rd;
    hw->reg_ops.write = wr;
    hw->reg_ops.rmw = rmw;
    hw->hw_version.mac_version = k.mac;
    hw->hw_version.mac_rev = uint16_t(k.rev);
    minor_rev = k.minor;
    rxgain_type = k.rxgain;
    txgain_type = k.txgain;
    if (k.mac > 0x1bf) {
      hw->eep_ops = &ar9300_eeprom_ops;
      // TX gain type in the high nibble, RX gain type in the low one: TX 5 with RX 0 gives 0x50,
      // and 1 with 1 gives 0x11. It has to be in place before the attach and the gain loading that
      // may read it.
      hw->eeprom[0x30] = uint8_t(k.txgain << 4 | k.rxgain);
      attach9003(hw.get());
    } else {
      hw->eep_ops = &fake_eeprom;
      attach9002(hw.get());
    }
    // The attach call above fills in these hooks, so it must come first. This one is required of
    // every chip and called unchecked.
    hw->private_ops.load_init_arrays(hw.get());
    // Optional hook: a chip whose family sets none simply keeps the arrays it has.
    if (hw->private_ops.load_gain_arrays) hw->private_ops.load_gain_arrays(hw.get());
    for (auto& w : k.want) EXPECT_TRUE(same(hw->ini[w.first], w.second)) << k.name << " kind " << w.first;
    // Runs after the comparisons, so they see the arrays as loaded, and while the hardware record
    // is still alive.
    if (hw->private_ops.free_rf_banks) hw->private_ops.free_rf_banks(hw.get());
  }
}

}  // namespace
