// Tulip-family driver: identification, station address, SROM media table,
// PHY discovery, reset, media selection and the old-style data path.
#include "drivers/ethernet/tulip.h"

#include "core/byteorder.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

// Drives one adapter from a family of chips that differ in address storage, MII access and media
// setup, so many stages branch on tulip.chip. tulip_probe identifies the chip, allocates the
// rings, reads the station address, parses the media table, scans for PHYs and calls tulip_reset,
// which loads the address filter, chooses a medium, composes op_mode and starts both directions
// last. Later stages depend on earlier ones through the global tulip: the table's fix-up needs the
// address and the PHY scan needs the table. Frames then go out through one transmit descriptor and
// come in round a ring.
constinit tulip_state tulip = {};
constinit uint16_t tulip_ioaddr = 0;

namespace {

constexpr uint8_t first_fallback_address[ETH_ALEN] = {0x00, 0x4c, 0x69, 0x6e, 0x75, 0x78};
// The address given to the latest adapter. It outlives a probe, so an adapter without an address
// of its own can take this one plus one.
constinit uint8_t last_address[ETH_ALEN] = {0x00, 0x4c, 0x69, 0x6e, 0x75, 0x78};

constinit tulip_area* area = nullptr;
constinit dma_mapping area_map = {};

uint32_t csr_read(uint32_t n) { return inl(static_cast<uint16_t>(tulip_ioaddr + tulip_csr(n))); }
void csr_write(uint32_t n, uint32_t v) {
  outl(v, static_cast<uint16_t>(tulip_ioaddr + tulip_csr(n)));
}
// Takes a plain byte offset, for registers outside the numbered set; csr_read takes a register
// number and converts it.
uint32_t io_read(uint32_t off) { return inl(static_cast<uint16_t>(tulip_ioaddr + off)); }
void io_write(uint32_t off, uint32_t v) { outl(v, static_cast<uint16_t>(tulip_ioaddr + off)); }

// Media capabilities by port number.
constexpr uint8_t media_cap[16] = {0,    0,    0,    0x10, 0x03, 0x13, 0x10, 0x18,
                                   0x1b, 0x04, 0x07, 0x05, 0,    0x14, 0x17, 0x14};

// 21041 SIA settings by port 0-4, and CSR14 for SIA leaves without their own.
constexpr uint16_t t21041_csr13[5] = {0xef01, 0xef09, 0xef09, 0xef01, 0xef09};
// These tables have five rows, so the port must be brought within 0-4 before it is used as an
// index.
constexpr uint16_t t21041_csr14[5] = {0xffff, 0xf7fd, 0xf7fd, 0x7f3f, 0x7f3d};
constexpr uint16_t t21041_csr15[5] = {8, 6, 0xe, 8, 8};
constexpr uint16_t t21142_csr14[5] = {0xffff, 0x705, 0x705, 0, 0x7f3d};
// Bit 3 of an entry also decides which CSR14 and CSR15 values tulip_select_media writes: ports 1
// and 2 have it.
constexpr uint8_t t21040_csr13[16] = {2, 0xc, 8, 4, 4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0};

// Replacement media tables for boards whose SROM predates the table
// format: copied over the image from byte 26.
struct srom_fixup {
  // addr is matched against the first three bytes of the station address. The first table word
  // lands on bytes 26 and 27, so 0x1e00 puts 30 at byte 27, the offset of the media table; that is
  // where the third word, the default medium, is stored.
  const char* name;
  uint8_t addr[3];
  uint16_t table[32];
};
constexpr srom_fixup fixups[] = {
    {"Asante",
     {0x00, 0x00, 0x94},
     {0x1e00, 0x0000, 0x0800, 0x0100, 0x018c, 0x0000, 0x0000, 0xe078, 0x0001, 0x0050, 0x0018}},
    {"SMC9332DST",
     {0x00, 0x00, 0xc0},
     {0x1e00, 0x0000, 0x0800, 0x041f, 0x0000, 0x009e, 0x0004, 0x009e, 0x0903, 0x006d, 0x0905,
      0x006d}},
    {"Cogent EM100",
     {0x00, 0x00, 0x92},
     {0x1e00, 0x0000, 0x0800, 0x063f, 0x0107, 0x8021, 0x0108, 0x8021, 0x0100, 0x009e, 0x0104,
      0x009e, 0x0103, 0x006d, 0x0105, 0x006d}},
    {"Maxtech NX-110",
     {0x00, 0x00, 0xe8},
     {0x1e00, 0x0000, 0x0800, 0x0513, 0x1001, 0x009e, 0x0000, 0x009e, 0x0004, 0x009e, 0x0303,
      0x006d, 0x0305, 0x006d}},
    {"Accton EN1207",
     {0x00, 0x00, 0xe8},
     {0x1e00, 0x0000, 0x0800, 0x051f, 0x1b01, 0x0000, 0x0b00, 0x009e, 0x0b04, 0x009e, 0x1b03,
      0x006d, 0x1b05, 0x006d}},
};

// SROM bytes past the image read as 0, so a malformed table cannot lead
// a reader outside it.
uint8_t sb(uint32_t pos) { return pos < TULIP_SROM_LEN ? tulip.srom[pos] : 0; }
// Little-endian. Both bytes go through sb, so a word that straddles the end of the image has a
// zero high byte.
uint16_t sw(uint32_t pos) { return static_cast<uint16_t>(sb(pos) | sb(pos + 1) << 8); }

bool has_mii_leaf() { return tulip.mtable && (tulip.mtable->flags & TULIP_MT_MII); }
// The reset leaf's index, -1 for none. Index 0 is a leaf of its own when
// that leaf is a reset leaf: the flags hold the index alone.
int reset_leaf() {
  if (!tulip.mtable) return -1;
  uint32_t i = tulip.mtable->flags >> 2;
  return i < tulip.mtable->leafcount && tulip.mtable->leaf[i].type == 5 ? static_cast<int>(i) : -1;
}

// Descriptor registers and links hold 32 bits, so the bus address is narrowed here.
uint32_t rx_desc(uint32_t i) {
  return static_cast<uint32_t>(dma_address(&area_map, area->rx_ring + i * TULIP_DESC_LEN));
}
uint32_t tx_desc(uint32_t i) {
  return static_cast<uint32_t>(dma_address(&area_map, area->tx_ring + i * TULIP_DESC_LEN));
}

// Waits count delays rather than read the tick counter: the counter stands
// still while a driver's probe runs at raised priority.
constexpr uint64_t ticks_to_us(uint64_t ticks) { return ticks * 1000000 / 1024; }
constexpr uint64_t TX_POLL_US = 10;

// Looks at descriptor 0 alone, since both the setup frame and ordinary frames use it. The callers
// ignore the result and carry on after a timeout.
bool wait_tx_done() {
  for (uint64_t i = 0; i < ticks_to_us(TULIP_TX_TIMEOUT) / TX_POLL_US; i++) {
    rmb();
    if (!(load_le32(area->tx_ring + TULIP_DESC_STATUS) & TULIP_OWN)) return true;
    udelay(TX_POLL_US);
  }
  return false;
}

}  // namespace

// tulip.chip is the index into these rows, so their order is tied to the chip numbers in tulip_ids
// and in the switch statements.
const tulip_chip_info tulip_chips[16] = {
    {"Digital DC21040 Tulip", 0x000},
    {"Digital DC21041 Tulip", 0x042},
    {"Digital DS21140 Tulip", 0x007},
    {"Digital DS21143 Tulip", 0x15b},
    {"Lite-On 82c168 PNIC", 0x081},
    {"Macronix 98713 PMAC", 0x007},
    {"Macronix 98715 PMAC", 0x002},
    {"Macronix 98725 PMAC", 0x002},
    {"ASIX AX88140", 0x227},
    {"ASIX AX88141", 0x227},
    {"Lite-On PNIC-II", 0x441},
    {"ADMtek Comet", 0x021},
    {"Compex 9881 PMAC", 0x007},
    {"Intel DS21145 Tulip", 0x05b},
    {"Xircom tulip work-alike", 0x05b},
    {"SGThomson STE10/100A", 0x021},
};

// The probe takes the first row that matches, so where rows share vendor and device the upper one
// decides the chip: 10d9:0531 becomes chip 6.
const tulip_id tulip_ids[27] = {
    {"Digital DC21040 Tulip", 0x1011, 0x0002, 0},
    {"Digital DC21041 Tulip", 0x1011, 0x0014, 1},
    {"Digital DS21140A Tulip", 0x1011, 0x0009, 2},
    {"Digital DS21140 Tulip", 0x1011, 0x0009, 2},
    {"Digital DS21143 Tulip", 0x1011, 0x0019, 3},
    {"Digital DS21142 Tulip", 0x1011, 0x0019, 3},
    {"Kingston KNE110tx (PNIC)", 0x11ad, 0x0002, 4},
    {"Lite-On 82c168 PNIC", 0x11ad, 0x0002, 4},
    {"Macronix 98713 PMAC", 0x10d9, 0x0512, 5},
    {"Macronix 98715 PMAC", 0x10d9, 0x0531, 6},
    {"Macronix 98725 PMAC", 0x10d9, 0x0531, 7},
    {"ASIX AX88141", 0x125b, 0x1400, 8},
    {"ASIX AX88140", 0x125b, 0x1400, 9},
    {"Lite-On LC82C115 PNIC-II", 0x11ad, 0xc115, 10},
    {"ADMtek AN981 Comet", 0x1317, 0x0981, 11},
    {"ADMTek AN983 Comet", 0x1113, 0x1216, 11},
    {"ADMTek Comet AN983b", 0x1317, 0x9511, 11},
    {"ADMtek Centaur-P", 0x1317, 0x0985, 11},
    {"ADMtek Centaur-C", 0x1317, 0x1985, 11},
    {"Compex RL100-TX", 0x11f6, 0x9881, 12},
    {"Intel 21145 Tulip", 0x8086, 0x0039, 13},
    {"Xircom Tulip clone", 0x115d, 0x0003, 14},
    {"Davicom DM9102", 0x1282, 0x9102, 2},
    {"Davicom DM9100", 0x1282, 0x9100, 2},
    {"Macronix mxic-98715 (EN1217)", 0x1113, 0x1217, 6},
    {"3Com 3cSOHO100B-TX (ADMtek Centuar)", 0x10b7, 0x9300, 11},
    {"SG Thomson STE10/100A", 0x104a, 0x2774, 11},
};

// Leaf media can reach 0x1f, beyond the 16 ports; those report no capability instead of reading
// past the table.
uint8_t tulip_port_cap(uint32_t port) { return port < array_size(media_cap) ? media_cap[port] : 0; }

void tulip_reset_for_test() {
  memcpy(last_address, first_fallback_address, ETH_ALEN);
  memset(&tulip, 0, sizeof(tulip));
  tulip_ioaddr = 0;
}

// One tick comes to 1000000 / 1024 = 976 microseconds.
void tulip_wait(uint64_t ticks) { udelay(ticks_to_us(ticks)); }

// --- Serial ROM and MII management ---

// The word read is in bits 0-15. Above it the data-out line is kept as
// sampled after each command clock, the last at bit 16: the part drives its
// dummy zero once it has all its address bits and floats high before, so
// reading location 0xff with 8 address bits leaves bit 18 (the sample after
// the sixth address bit) clear on a 64-word part and set on a 256-word one.
uint32_t tulip_read_eeprom(uint16_t io, uint32_t location, uint32_t bits) {
  uint16_t csr9 = static_cast<uint16_t>(io + tulip_csr(TULIP_CSR9));
  // A start bit, the read opcode 10 and the address: location 5 with 6 address bits gives 0x185.
  // The loop sends bits + 5 positions, so two zeros go out ahead of the start bit.
  uint32_t command = (6u << bits) | location;
  uint32_t result = 0;
  outl(TULIP_SROM_SEL, csr9);
  outl(TULIP_SROM_SEL | TULIP_SROM_CS, csr9);
  for (int i = static_cast<int>(bits) + 4; i >= 0; i--) {
    uint32_t d = ((command >> i) & 1) ? TULIP_SROM_DI : 0;
    // The data bit is put out with the clock low and held while the clock rises. The register
    // reads between the writes give the slow part time.
    outl(TULIP_SROM_SEL | TULIP_SROM_CS | d, csr9);
    inl(csr9);
    outl(TULIP_SROM_SEL | TULIP_SROM_CS | TULIP_SROM_CLK | d, csr9);
    result = (result << 1) | ((inl(csr9) & TULIP_SROM_DO) ? 1 : 0);
  }
  outl(TULIP_SROM_SEL | TULIP_SROM_CS, csr9);
  // Sixteen more samples push those of the command up, which is how the command's last one ends at
  // bit 16.
  for (int i = 16; i > 0; i--) {
    outl(TULIP_SROM_SEL | TULIP_SROM_CS | TULIP_SROM_CLK, csr9);
    inl(csr9);
    result = (result << 1) | ((inl(csr9) & TULIP_SROM_DO) ? 1 : 0);
    outl(TULIP_SROM_SEL | TULIP_SROM_CS, csr9);
    inl(csr9);
  }
  // Dropping chip select ends the command, so the next call begins with a new start bit.
  outl(TULIP_SROM_SEL, csr9);
  return result;
}

// At least 32 one bits must come before a management frame; 33 are sent.
static void mdio_sync() {
  for (int i = 0; i < 33; i++) {
    csr_write(TULIP_CSR9, TULIP_MDO);
    csr_read(TULIP_CSR9);
    csr_write(TULIP_CSR9, TULIP_MDO | TULIP_MDC);
    csr_read(TULIP_CSR9);
  }
}

// Highest bit first, with the data set up while the clock is low and held while it rises.
static void mdio_shift_out(uint32_t value, int bits) {
  for (int i = bits - 1; i >= 0; i--) {
    uint32_t d = ((value >> i) & 1) ? TULIP_MDO : 0;
    csr_write(TULIP_CSR9, d);
    csr_read(TULIP_CSR9);
    csr_write(TULIP_CSR9, d | TULIP_MDC);
    csr_read(TULIP_CSR9);
  }
}

// Three ways in: a command register on the PNIC, mapped registers on the Comet and bit-banging on
// the rest. A timeout or an unsupported PHY gives 0xffff, as an absent PHY normally does.
int tulip_mdio_read(uint32_t phy, uint32_t reg) {
  phy &= 0x1f;
  reg &= 0x1f;
  if (tulip.chip == TULIP_LC82C168) {
    csr_write(TULIP_CSR20, 0x60020000 + (phy << 23) + (reg << 18));
    csr_read(TULIP_CSR20);
    csr_read(TULIP_CSR20);
    // Bit 31 stays set while the command runs; then the low 16 bits are the data. The loop is
    // bounded so that a stuck chip ends as 0xffff.
    for (int i = 0; i < 1000; i++) {
      uint32_t v = csr_read(TULIP_CSR20);
      if (!(v & 0x80000000)) return static_cast<int>(v & 0xffff);
    }
    return 0xffff;
  }
  if (tulip.chip == TULIP_COMET) {
    // PHY 1 is the one address these mapped registers stand for; others are reported absent so
    // that a scan finds a single PHY.
    if (phy != 1) return 0xffff;
    return static_cast<int>(io_read(TULIP_COMET_MII + 4 * reg) & 0xffff);
  }
  mdio_sync();
  // Only the low 16 bits go out: two idle ones, start 01, read opcode 10, then five bits each of
  // PHY and register.
  mdio_shift_out((0xf6u << 10) | (phy << 5) | reg, 16);
  uint32_t result = 0;
  for (int i = 0; i < 19; i++) {
    csr_write(TULIP_CSR9, TULIP_MDIR_IN);
    csr_read(TULIP_CSR9);
    result = (result << 1) | ((csr_read(TULIP_CSR9) & TULIP_MDI) ? 1 : 0);
    csr_write(TULIP_CSR9, TULIP_MDIR_IN | TULIP_MDC);
    csr_read(TULIP_CSR9);
  }
  // Of the 19 samples the last is shifted away and the first two, from the turnaround, are masked
  // off, which leaves the 16 data bits.
  return static_cast<int>((result >> 1) & 0xffff);
}

void tulip_mdio_write(uint32_t phy, uint32_t reg, uint32_t value) {
  phy &= 0x1f;
  reg &= 0x1f;
  value &= 0xffff;
  // Start 01, write opcode 01 and turnaround 10 around the PHY and register fields. The same word
  // serves the PNIC command register and the bit-banged frame.
  uint32_t command = (phy << 23) | (reg << 18) | 0x50020000 | value;
  if (tulip.chip == TULIP_LC82C168) {
    csr_write(TULIP_CSR20, command);
    for (int i = 0; i < 1000; i++)
      if (!(csr_read(TULIP_CSR20) & 0x80000000)) break;
    return;
  }
  if (tulip.chip == TULIP_COMET) {
    if (phy == 1) io_write(TULIP_COMET_MII + 4 * reg, value);
    return;
  }
  mdio_sync();
  mdio_shift_out(command, 32);
  // Two clocks with the line released finish the frame and leave the bus idle.
  for (int i = 0; i < 2; i++) {
    csr_write(TULIP_CSR9, TULIP_MDIR_IN);
    csr_read(TULIP_CSR9);
    csr_write(TULIP_CSR9, TULIP_MDIR_IN | TULIP_MDC);
    csr_read(TULIP_CSR9);
  }
}

// --- Media table ---

void tulip_parse_media_table(const uint8_t* addr) {
  // tulip.mtable points at tulip.media only after a successful parse, so a null mtable is how
  // other code knows there is no table.
  tulip_media_table* mt = &tulip.media;
  memset(mt, 0, sizeof(*mt));
  tulip.mtable = nullptr;
  // Bytes 0-7 repeated at 16-23 mark the older image layout. Such a board gets a replacement table
  // chosen by its address prefix, or none if the prefix is unknown.
  if (!memcmp(tulip.srom, tulip.srom + 16, 8)) {
    const srom_fixup* fix = nullptr;
    for (size_t i = 0; i < array_size(fixups); i++) {
      if (memcmp(fixups[i].addr, addr, 3)) continue;
      fix = &fixups[i];
      // Two boards share the 00:00:e8 prefix; the second has 0x55 at byte 26.
      if (addr[2] == 0xe8 && tulip.srom[26] == 0x55 && i + 1 < array_size(fixups))
        fix = &fixups[i + 1];
      break;
    }
    if (!fix) return;
    // The whole 64-byte table is copied, zeros after the listed words included, so nothing of the
    // old image remains in bytes 26-89.
    for (size_t i = 0; i < array_size(fix->table); i++)
      store_le16(tulip.srom + 26 + 2 * i, fix->table[i]);
  }
  // Byte 27 holds the offset of the table, 0 for none. The 21041 goes without one and uses its own
  // register tables instead.
  uint32_t p = tulip.srom[27];
  if (!p || tulip.chip == TULIP_DC21041) return;
  mt->defaultmedia = sw(p);
  p += 2;
  // This byte is there only for chips with the flag. Reading it for others would take the leaf
  // count as the direction and shift every leaf by one.
  if (tulip.flags & TULIP_CSR12_IN_SROM) mt->csr12dir = sb(p++);
  uint32_t count = sb(p++);
  uint32_t n = 0;
  // Stops at the claimed count or at the room in leaf[], whichever comes first; n ends as the
  // number of leaves really taken.
  for (; n < count && n < TULIP_MAX_LEAVES; n++) {
    // A leaf that does not lie wholly inside the image ends the table.
    if (p + 2 > TULIP_SROM_LEN) break;
    tulip_media_leaf* leaf = &mt->leaf[n];
    uint8_t b0 = tulip.srom[p];
    uint32_t len;
    // Bit 7 clear is the compact form: four bytes, with leaf->data at the medium byte itself.
    if (!(b0 & 0x80)) {
      len = 4;
      if (p + len > TULIP_SROM_LEN) break;
      leaf->type = 0;
      leaf->media = b0 & 0x3f;
      leaf->data = static_cast<uint8_t>(p);
      if ((sb(p + 2) & 0x61) == 1) mt->flags |= TULIP_MT_MII;
    } else {
      // Extended form: the low six bits plus one are the length, so 0x8c means 13 bytes. The type
      // follows, and leaf->data points past both.
      len = (b0 & 0x3fu) + 1;
      if (p + len > TULIP_SROM_LEN) break;
      leaf->type = sb(p + 1);
      leaf->data = static_cast<uint8_t>(p + 2);
      switch (leaf->type) {
        case 1:
        case 3:
          mt->flags |= TULIP_MT_MII;
          leaf->media = TULIP_MII_PORT;
          break;
        case 0:
        case 2:
        case 4: {
          mt->flags |= TULIP_MT_NONMII;
          leaf->media = sb(p + 2) & 0x1f;
          // Each medium adds its bit from the MII advertisement register: 0x20 and 0x40 for 10
          // half and full, 0x80 and 0x100 for 100 half and full, 0x200 for 100BASE-T4.
          switch (leaf->media) {
            case 0:
              tulip.sym_advertise |= 0x20;
              break;
            case 3:
              tulip.sym_advertise |= 0x80;
              break;
            case 4:
              tulip.sym_advertise |= 0x40;
              break;
            case 5:
              tulip.sym_advertise |= 0x100;
              break;
            case 6:
              tulip.sym_advertise |= 0x200;
              break;
            default:
              break;
          }
          // The leaf for medium 0 also supplies the CSR15 pair for tulip_nway_start. With bit 0x40
          // the leaf carries three register words first, so the pair sits six bytes further on and
          // the low half comes from the leaf instead of being 8.
          if (leaf->type == 2 && !(sb(p + 2) & 0x3f)) {
            bool custom = sb(p + 2) & 0x40;
            uint32_t base = custom ? sw(p + 7) : 8;
            uint32_t first = custom ? sw(p + 9) : sw(p + 3);
            uint32_t second = custom ? sw(p + 11) : sw(p + 5);
            mt->csr15dir = (first << 16) + base;
            mt->csr15val = (second << 16) + base;
          }
          break;
        }
        case 5:
          // The index is kept above the two flag bits: leaf 2 adds 8. A later reset leaf replaces
          // an earlier one.
          mt->flags = static_cast<uint8_t>((mt->flags & 3) | (n & 0x3f) << 2);
          leaf->media = sb(p + 2) & 0xf;
          break;
        default:
          // 0x13 lies outside the 16 port numbers, so a leaf of unknown type cannot match a wanted
          // or default medium.
          leaf->media = 0x13;
          break;
      }
    }
    p += len;
  }
  // A table without a usable leaf is no table.
  if (!n) {
    memset(mt, 0, sizeof(*mt));
    return;
  }
  // The number parsed, not the number claimed; at least 1, which tulip_choose_leaf relies on.
  mt->leafcount = static_cast<uint8_t>(n);
  tulip.mtable = mt;
}

// --- Media selection ---

void tulip_nway_start() {
  // Port 0 stands for a medium still to be settled by negotiation. sym_advertise decides what is
  // offered: 0x61 gives 0xffff for CSR14 and sets bit 0x200 in op_mode through its 0x40 bit.
  tulip.port = 0;
  uint32_t s = tulip.sym_advertise;
  uint32_t csr14 = ((s & 0x780) << 9) | ((s & 0x20) << 1) | 0xffbf;
  // This chip gets no register writes here; tulip_reset loads op_mode into CSR6 later.
  if (tulip.chip == TULIP_PNIC2) {
    tulip.op_mode = ((s << 3) & 0x200) | 0x1000000;
    return;
  }
  csr_write(TULIP_CSR13, 1);
  csr_write(TULIP_CSR14, csr14);
  tulip.op_mode = ((s << 3) & 0x200) | 0x82420000;
  csr_write(TULIP_CSR6, tulip.op_mode);
  if (tulip.mtable && tulip.mtable->csr15dir) {
    // Direction first, then the value, so that the pins are outputs by the time the value arrives.
    csr_write(TULIP_CSR15, tulip.mtable->csr15dir);
    csr_write(TULIP_CSR15, tulip.mtable->csr15val);
  } else {
    // A 16-bit write, which leaves the upper half of CSR15 alone.
    outw(8, static_cast<uint16_t>(tulip_ioaddr + tulip_csr(TULIP_CSR15)));
  }
  csr_write(TULIP_CSR12, tulip.chip == TULIP_DC21041 ? 0xef01 : 0x1301);
}

// The leaf holds a PHY index, an init sequence, a reset sequence and then capability words, each
// sequence with its length in front. Type 3 has 16-bit entries for CSR15, type 1 has bytes for
// CSR12.
static uint32_t select_mii_leaf(int kind, const tulip_media_leaf& leaf) {
  uint32_t p = leaf.data;
  uint32_t phy = sb(p);
  uint32_t init_len = sb(p + 1);
  uint32_t end;
  tulip.port = TULIP_MII_PORT;
  if (leaf.type == 3) {
    uint32_t init = p + 2;
    // With data at 40 and two init words, init is at 42, the reset length at 46 and the reset
    // words at 47. One reset word puts end at 49 and the advertisement at 51.
    uint32_t rst_len = sb(init + 2 * init_len);
    uint32_t rst = init + 2 * init_len + 1;
    // The reset sequence is stored second but sent first, so that the init values are the ones
    // left in force.
    for (uint32_t i = 0; i < rst_len; i++)
      csr_write(TULIP_CSR15, static_cast<uint32_t>(sw(rst + 2 * i)) << 16);
    for (uint32_t i = 0; i < init_len; i++)
      csr_write(TULIP_CSR15, static_cast<uint32_t>(sw(init + 2 * i)) << 16);
    end = rst + 2 * rst_len;
  } else {
    uint32_t init = p + 2;
    uint32_t rst_len = sb(init + init_len);
    uint32_t rst = init + init_len + 1;
    // Bit 0x100 marks a write of the pin directions, which must come before the values.
    csr_write(TULIP_CSR12, 0x100 | tulip.media.csr12dir);
    for (uint32_t i = 0; i < rst_len; i++) csr_write(TULIP_CSR12, sb(rst + i));
    for (uint32_t i = 0; i < init_len; i++) csr_write(TULIP_CSR12, sb(init + i));
    end = rst + rst_len;
  }
  // Leaves name PHYs by index; an index past the PHYs found is ignored.
  if (phy < TULIP_MAX_PHYS) {
    tulip.advertising[phy] = static_cast<uint16_t>(sw(end + 2) | 1);
    // find_phys calls with kind 2, before phys[] has been filled, so the PHY is written only for
    // kind 1.
    if (kind == 1) {
      if (!tulip.mii_advertise) tulip.mii_advertise = tulip.advertising[phy];
      tulip_mdio_write(tulip.phys[phy], 4, tulip.mii_advertise);
    }
  }
  return 0x20e0000;
}

static uint32_t select_sia_leaf(const tulip_media_leaf& leaf) {
  uint32_t p = leaf.data;
  uint16_t setup[5];
  // Read whether or not the leaf has its own register words: with bit 0x40 these are CSR13, CSR14,
  // the low half of CSR15 and two upper halves; without it, the upper halves come first.
  for (uint32_t i = 0; i < 5; i++) setup[i] = sw(p + 1 + 2 * i);
  uint32_t port = sb(p) & 0xf;
  tulip.port = port;
  if (tulip_port_cap(port) & TULIP_CAP_FD) tulip.full_duplex = 1;
  // The reset leaf's words go out before the medium is set up, so they cannot undo it.
  if (int r = reset_leaf(); r >= 0) {
    uint32_t rst = tulip.media.leaf[r].data;
    uint32_t n = sb(rst);
    for (uint32_t i = 0; i < n; i++)
      csr_write(TULIP_CSR15, static_cast<uint32_t>(sw(rst + 1 + 2 * i)) << 16);
  }
  if (sb(p) & 0x40) {
    // CSR13 is cleared first and set last, which holds the serial interface in reset while the
    // other registers change.
    csr_write(TULIP_CSR13, 0);
    csr_write(TULIP_CSR14, setup[1]);
    csr_write(TULIP_CSR15, static_cast<uint32_t>(setup[3]) << 16 | setup[2]);
    csr_write(TULIP_CSR15, static_cast<uint32_t>(setup[4]) << 16 | setup[2]);
    csr_write(TULIP_CSR13, setup[0]);
  } else {
    csr_write(TULIP_CSR13, 0);
    // Ports above 4 have no row in the table and get a fixed value.
    csr_write(TULIP_CSR14, port <= 4 ? t21142_csr14[port] : 0x3ff7f);
    csr_write(TULIP_CSR15, static_cast<uint32_t>(setup[0]) << 16 | 8);
    csr_write(TULIP_CSR15, static_cast<uint32_t>(setup[1]) << 16 | 8);
    csr_write(TULIP_CSR13, 1);
  }
  if (leaf.type == 2) return 0x82420000;
  // For type 4 the third word carries mode bits in the same layout as a compact leaf: 0x61 << 18
  // gives 0x1840000, and the result is 0x83860000.
  return ((static_cast<uint32_t>(setup[2]) << 18) & 0x1c40000) | 0x82020000;
}

void tulip_select_media(int kind) {
  uint32_t m;
  if (tulip.mtable) {
    // An index outside the table falls back to leaf 0, which exists whenever mtable is set.
    const tulip_media_leaf& leaf =
        tulip.media.leaf[tulip.cur_leaf < tulip.media.leafcount ? tulip.cur_leaf : 0];
    uint32_t p = leaf.data;
    switch (leaf.type) {
      case 0:
        tulip.port = sb(p);
        csr_write(TULIP_CSR12, 0x100 | tulip.media.csr12dir);
        csr_write(TULIP_CSR12, sb(p + 1));
        m = ((static_cast<uint32_t>(sb(p + 2)) << 18) & 0x1c40000) | 0x2000000;
        break;
      case 2:
      case 4:
        m = select_sia_leaf(leaf);
        break;
      case 1:
      case 3:
        m = select_mii_leaf(kind, leaf);
        break;
      default:
        m = 0x20e0000;
        break;
    }
  } else if (tulip.chip == TULIP_DC21041) {
    // A port above 4 borrows the settings of port 0; tulip.port itself keeps its value.
    uint32_t port = tulip.port > 4 ? 0 : tulip.port;
    csr_write(TULIP_CSR13, 0);
    csr_write(TULIP_CSR14, t21041_csr14[port]);
    csr_write(TULIP_CSR15, t21041_csr15[port]);
    csr_write(TULIP_CSR13, t21041_csr13[port]);
    m = 0x80020000;
  } else if (tulip.chip == TULIP_LC82C168) {
    // With a PHY the MII port is used; otherwise the built-in transceiver is set up as port 0.
    if (tulip.phy_count) {
      tulip.port = TULIP_MII_PORT;
      csr_write(TULIP_CSR15, 1);
      csr_write(TULIP_CSR23, 0x201b07a);
      m = 0x810c0000;
    } else {
      tulip.port = 0;
      csr_write(TULIP_CSR12, 0x32);
      csr_write(TULIP_CSR23, 0x1b078);
      csr_write(TULIP_CSR23, 0x201b078);
      m = 0x420000;
    }
  } else if (tulip.chip == TULIP_DC21040) {
    csr_read(TULIP_CSR12);
    if (tulip_port_cap(tulip.port) & TULIP_CAP_FD) tulip.full_duplex = 1;
    csr_write(TULIP_CSR11, 0x6969);
    csr_write(TULIP_CSR13, 0);
    uint32_t v = tulip.port < 16 ? t21040_csr13[tulip.port] : 0;
    if (v & 8) {
      csr_write(TULIP_CSR14, 0x705);
      csr_write(TULIP_CSR15, 6);
    } else {
      csr_write(TULIP_CSR14, 0xffff);
      csr_write(TULIP_CSR15, 0);
    }
    csr_write(TULIP_CSR13, v | 0x8f01);
    m = 0x20000;
  } else {
    tulip.port = tulip.phy_count ? TULIP_MII_PORT : 3;
    if (tulip_port_cap(tulip.port) & TULIP_CAP_MII)
      m = 0x20e0000;
    else
      m = (tulip_port_cap(tulip.port) & TULIP_CAP_AUI) ? 0x28600000 : 0x38600000;
  }
  // Keeps the low 16 bits of the old mode except 0x200, which is decided afresh by full_duplex: an
  // old 0x2200 contributes 0x2000.
  tulip.op_mode = m | (tulip.op_mode & 0xfdff) | (tulip.full_duplex ? TULIP_OP_FD : 0);
}

// --- Reset ---

static void build_rings() {
  for (uint32_t i = 0; i < TULIP_RX_RING; i++) {
    uint8_t* d = area->rx_ring + i * TULIP_DESC_LEN;
    store_le32(d + TULIP_DESC_CONTROL,
               TULIP_BUF_LEN | (i == TULIP_RX_RING - 1 ? TULIP_END_OF_RING : 0));
    store_le32(d + TULIP_DESC_BUF1, static_cast<uint32_t>(dma_address(&area_map, area->rx_buf[i])));
    store_le32(d + TULIP_DESC_BUF2, rx_desc((i + 1) % TULIP_RX_RING));
    // Ownership is written last, so the chip cannot see a descriptor as its own before the buffer
    // and link are in place.
    wmb();
    store_le32(d + TULIP_DESC_STATUS, TULIP_OWN);
  }
  uint32_t txbuf = static_cast<uint32_t>(dma_address(&area_map, area->tx_buf));
  for (uint32_t i = 0; i < TULIP_TX_RING; i++) {
    uint8_t* d = area->tx_ring + i * TULIP_DESC_LEN;
    // No transmit descriptor starts out owned by the chip. They share one buffer, which works
    // because a single frame is in flight at a time.
    store_le32(d + TULIP_DESC_STATUS, 0);
    store_le32(d + TULIP_DESC_CONTROL,
               i == TULIP_TX_RING - 1 ? TULIP_END_OF_RING | TULIP_BUF_LEN : 0);
    store_le32(d + TULIP_DESC_BUF1, txbuf);
    store_le32(d + TULIP_DESC_BUF2, tx_desc((i + 1) % TULIP_TX_RING));
  }
  wmb();
}

// Within the low byte only bits 0x2a survive: 0x82420082 becomes 0x82420002.
static uint32_t low_byte_masked(uint32_t v) { return (v & ~0xffu) | (v & 0x2a); }

void tulip_choose_leaf() {
  // Needs a table with at least one leaf. A requested port is tried first, then the table's
  // default medium, then a fallback from the end of the list.
  const tulip_media_table* mt = tulip.mtable;
  int found = -1;
  if (tulip.port) {
    // Ports with an MII look for the MII leaf whatever their own number, and port 12 looks for
    // medium 0.
    uint32_t want = (tulip_port_cap(tulip.port) & TULIP_CAP_MII) ? TULIP_MII_PORT
                    : tulip.port == 12                           ? 0
                                                                 : tulip.port;
    for (int i = 0; i < mt->leafcount && found < 0; i++)
      if (mt->leaf[i].media == want) found = i;
  }
  // With bit 0x800 the table names no fixed medium, as in 0x0800, so the search goes straight to
  // the fallback.
  if (found < 0 && !(mt->defaultmedia & 0x800)) {
    for (int i = 0; i < mt->leafcount && found < 0; i++)
      if (mt->leaf[i].media == (mt->defaultmedia & 0xf)) found = i;
  }
  if (found < 0) {
    // Walks back from the last leaf past the full-duplex ones. If all are full duplex it ends at
    // leaf 0, so the index is valid in any case.
    found = mt->leafcount - 1;
    while (found > 0 && (tulip_port_cap(mt->leaf[found].media) & TULIP_CAP_FD)) found--;
  }
  tulip.cur_leaf = static_cast<uint32_t>(found);
}

// Used by the probe to start the chip and by tulip_disable to quiet it, so it must work from any
// state the chip may be in. It needs area to be allocated, since both rings are rebuilt.
void tulip_reset(legacy_nic* nic) {
  const uint8_t* addr = nic->node_addr;
  csr_write(TULIP_CSR6, csr_read(TULIP_CSR6) & ~(TULIP_OP_TX | TULIP_OP_RX));
  if (tulip.phy_count || has_mii_leaf()) csr_write(TULIP_CSR6, 0x814c0000);

  // The reset needs a tick to take effect, and the bus settings are lost in it, so they are
  // written afterwards and given a tick of their own.
  csr_write(TULIP_CSR0, TULIP_BUS_RESET);
  tulip_wait(1);
  csr_write(TULIP_CSR0, tulip.bus_mode);
  tulip_wait(1);

  // The chip starts again at the first receive descriptor, so the software index must do the same
  // or polling would watch the wrong one.
  tulip.cur_rx = 0;
  build_rings();

  if (tulip.chip == TULIP_PNIC2) {
    io_write(TULIP_PNIC2_PAR0, static_cast<uint32_t>(addr[2]) << 16 | addr[4] |
                                   static_cast<uint32_t>(addr[5]) << 8 |
                                   static_cast<uint32_t>(addr[3]) << 24);
    // The multiplication copies the 16-bit value into both halves: address bytes 0x12 and 0x34
    // give 0x3412, then 0x34123412.
    io_write(TULIP_PNIC2_PAR1, (static_cast<uint32_t>(addr[1]) << 8 | addr[0]) * 0x10001);
  }

  if (tulip.flags & TULIP_MC_HASH_ONLY) {
    if (tulip.flags & TULIP_IS_ASIX) {
      // CSR13 selects a filter word and CSR14 takes its contents: 0 and 1 are the station address,
      // 2 and 3 the multicast hash, left empty.
      csr_write(TULIP_CSR13, 0);
      csr_write(TULIP_CSR14, load_le32(addr));
      csr_write(TULIP_CSR13, 1);
      csr_write(TULIP_CSR14, load_le16(addr + 4));
      csr_write(TULIP_CSR13, 2);
      csr_write(TULIP_CSR14, 0);
      csr_write(TULIP_CSR13, 3);
      csr_write(TULIP_CSR14, 0);
    } else if (tulip.chip == TULIP_COMET) {
      io_write(TULIP_COMET_PAR0, load_le32(addr));
      io_write(TULIP_COMET_PAR1, load_le16(addr + 4));
      io_write(TULIP_COMET_MAR0, 0);
      io_write(TULIP_COMET_MAR1, 0);
    }
  } else {
    // Perfect filter: our address, then the broadcast address in every
    // other slot.
    memset(area->tx_buf, 0xff, TULIP_SETUP_LEN);
    // A filter word carries two address bytes in its low half, so one slot takes three words, 12
    // bytes.
    for (uint32_t i = 0; i < 3; i++) {
      area->tx_buf[4 * i] = addr[2 * i];
      area->tx_buf[4 * i + 1] = addr[2 * i + 1];
    }
    // The setup frame borrows descriptor 0 and the transmit buffer, so it must be finished before
    // the first real frame; wait_tx_done below sees to that.
    store_le32(area->tx_ring + TULIP_DESC_CONTROL, TULIP_TX_SETUP | TULIP_SETUP_LEN);
    wmb();
    store_le32(area->tx_ring + TULIP_DESC_STATUS, TULIP_OWN);
  }

  csr_write(TULIP_CSR3, rx_desc(0));
  csr_write(TULIP_CSR4, tx_desc(0));

  tulip.saved_port = tulip.port;
  if (!tulip.port) tulip.port = tulip.default_port;
  if (tulip.mtable) tulip_choose_leaf();
  // Cleared because tulip_select_media carries over low bits of the previous mode.
  tulip.op_mode = 0;

  if (tulip.port) {
    // With an MII medium the chip's own serial interface is switched off first.
    if (tulip.chip == TULIP_DC21143 && (tulip_port_cap(tulip.port) & TULIP_CAP_MII)) {
      csr_write(TULIP_CSR13, 0);
      csr_write(TULIP_CSR14, 0);
      csr_write(TULIP_CSR15, 8);
    }
    tulip_select_media(1);
  } else {
    switch (tulip.chip) {
      case TULIP_DC21041:
      case TULIP_PNIC2:
        tulip_nway_start();
        break;
      case TULIP_DC21143:
        if (tulip.phy_count) {
          // Called for the leaf's pin sequences and the PHY advertisement; the mode it composes is
          // replaced just below.
          tulip_select_media(1);
          csr_write(TULIP_CSR6, 0x82020000);
          tulip.op_mode = 0x820e0000;
          tulip.port = TULIP_MII_PORT;
          csr_write(TULIP_CSR13, 0);
          csr_write(TULIP_CSR14, 0);
        } else {
          tulip_nway_start();
        }
        break;
      case TULIP_LC82C168:
        if (tulip.phy_count) {
          tulip.port = TULIP_MII_PORT;
          tulip.op_mode = tulip.full_duplex ? 0x814c0200 : 0x814c0000;
          csr_write(TULIP_CSR15, 1);
        } else {
          if (csr_read(TULIP_CSR5) & 0x10) {
            uint32_t csr23 = csr_read(TULIP_CSR23);
            if (csr23 & 0x78000000) {
              // Negotiation has left its result in CSR23. Ports 5 and 3 are odd and take the f
              // branch, port 4 does not: 0x10000000 gives port 4 with full duplex, 0x40000000 port
              // 3 without.
              tulip.port = (csr23 & 0x20000000) ? 5 : (csr23 & 0x40000000) ? 3 : 4;
              uint32_t f = tulip.port & 1;
              csr_write(TULIP_CSR12, f | 0x32);
              if (f) csr_write(TULIP_CSR23, 0x1f868);
              uint32_t m = f ? 0x1860000 : 0x420000;
              if (csr23 & 0x30000000) {
                tulip.full_duplex = 1;
                m |= TULIP_OP_FD;
              }
              tulip.op_mode = m;
              csr_write(TULIP_CSR6, m | TULIP_OP_RX);
              csr_write(TULIP_CSR6, m | TULIP_OP_RX | TULIP_OP_TX);
            }
          } else {
            csr_write(TULIP_CSR12, 0x32);
            tulip.op_mode = 0x420000;
            csr_write(TULIP_CSR23, 0x1b078);
            csr_write(TULIP_CSR23, 0x201b078);
          }
        }
        break;
      case TULIP_MX98713:
      case TULIP_COMPEX9881:
        tulip.op_mode = tulip.full_duplex ? 0x1880200 : 0x1880000;
        // The 16-bit read keeps the low half, and the constant supplies the upper one.
        csr_write(TULIP_CSR16,
                  inw(static_cast<uint16_t>(tulip_ioaddr + tulip_csr(TULIP_CSR16))) | 0xf370000);
        break;
      case TULIP_MX98715:
      case TULIP_MX98725:
        tulip.op_mode = 0x1a80200;
        csr_write(TULIP_CSR16,
                  inw(static_cast<uint16_t>(tulip_ioaddr + tulip_csr(TULIP_CSR16))) | 0xf370000);
        csr_write(TULIP_CSR20,
                  inw(static_cast<uint16_t>(tulip_ioaddr + tulip_csr(TULIP_CSR20))) | 0x11000);
        break;
      case TULIP_AX88140:
      case TULIP_AX88141:
        tulip.op_mode = tulip.phy_count ? 0x40100 : 0x100;
        break;
      case TULIP_COMET:
        io_write(TULIP_COMET_CTRL, io_read(TULIP_COMET_CTRL) | 1);
        tulip.op_mode = 0x40000;
        break;
      default:
        tulip_select_media(1);
        break;
    }
  }

  // The mode is set with both directions off, then the transmitter alone is started to carry the
  // setup frame. The write to CSR1 makes the chip look at the ring at once.
  csr_write(TULIP_CSR6, tulip.op_mode & ~(TULIP_OP_TX | TULIP_OP_RX));
  if (!(tulip.flags & TULIP_MC_HASH_ONLY)) {
    csr_write(TULIP_CSR6, tulip.op_mode | TULIP_OP_TX);
    csr_write(TULIP_CSR1, 0);
    wait_tx_done();
  }

  if (tulip.chip == TULIP_LC82C168) {
    int b = tulip_mdio_read(tulip.phys[0], 1);
    int l = tulip_mdio_read(tulip.phys[0], 5);
    // The link bit latches low, so a clear bit is read a second time before the link is taken as
    // down.
    if (b != 0xffff && ((b & 4) || (tulip_mdio_read(tulip.phys[0], 1) & 4))) {
      tulip.full_duplex = (l & 0x140) != 0;
      uint32_t m = tulip.op_mode;
      // No 100 Mb/s mode in common sets the 10 Mb/s bit: with 0x1e1 advertised and 0x61 from the
      // partner, 0x380 matches nothing, and the partner's 0x40 turns on full duplex.
      if (!(tulip.advertising[0] & l & 0x380))
        m |= 0x400000;
      else
        m &= ~0x400000u;
      if (l & 0x140)
        m |= TULIP_OP_FD;
      else
        m &= ~TULIP_OP_FD;
      tulip.op_mode = m;
    }
  }

  tulip.op_mode = low_byte_masked(tulip.op_mode) | 0x80;
  csr_write(TULIP_CSR6, low_byte_masked(csr_read(TULIP_CSR6)) | 0x80);
  // The receiver goes on only here, after rings, filter and medium are ready.
  csr_write(TULIP_CSR6, low_byte_masked(tulip.op_mode) | TULIP_OP_TX | 0x80 | TULIP_OP_RX);
}

// --- Data path ---

void tulip_transmit(legacy_nic* nic, const char* dest, unsigned int type, unsigned int size,
                    const char* data) {
  // The old interface has no failure path: a frame larger than the
  // transmit buffer is not sent.
  if (size > TULIP_BUF_LEN - ETH_HLEN) return;
  uint32_t c = csr_read(TULIP_CSR6);
  // The transmitter is stopped so that CSR4 can be pointed back at descriptor 0, which takes every
  // frame.
  csr_write(TULIP_CSR6, c & ~TULIP_OP_TX);

  uint8_t* buf = area->tx_buf;
  memcpy(buf, dest, ETH_ALEN);
  memcpy(buf + ETH_ALEN, nic->node_addr, ETH_ALEN);
  store_be16(buf + 2 * ETH_ALEN, static_cast<uint16_t>(type));
  memcpy(buf + ETH_HLEN, data, size);
  // The mask leaves a small total as it is. Padding is zeroed so that bytes of an earlier frame
  // are not sent along.
  uint32_t len = (size + ETH_HLEN) & 0xfff;
  if (len < LEGACY_MIN_FRAME) {
    memset(buf + len, 0, LEGACY_MIN_FRAME - len);
    len = LEGACY_MIN_FRAME;
  }

  // First and last together: the whole frame lies in one buffer. The length must be in memory
  // before ownership passes, hence the barrier.
  store_le32(area->tx_ring + TULIP_DESC_CONTROL, len | TULIP_TX_FIRST | TULIP_TX_LAST);
  wmb();
  store_le32(area->tx_ring + TULIP_DESC_STATUS, TULIP_OWN);
  wmb();
  csr_write(TULIP_CSR4, tx_desc(0));
  csr_write(TULIP_CSR6, c | TULIP_OP_TX);
  csr_write(TULIP_CSR1, 0);
  wait_tx_done();
  // Stopping again also covers a timeout: the buffer can be filled anew by the next call without
  // waiting for the old frame.
  csr_write(TULIP_CSR6, c & ~TULIP_OP_TX);
}

int tulip_poll(legacy_nic* nic, int retrieve) {
  uint8_t* d = area->rx_ring + tulip.cur_rx * TULIP_DESC_LEN;
  rmb();
  uint32_t status = load_le32(d + TULIP_DESC_STATUS);
  // Still owned by the chip, so nothing has arrived. Frames fill the ring in order, which makes
  // one descriptor enough to look at.
  if (status & TULIP_OWN) return 0;
  if (!retrieve) return 1;
  // Bits 16-29 hold the length with the check sequence: 64 is passed on as 60.
  uint32_t len = (status >> 16) & 0x3fff;
  nic->packetlen = len;
  // Frames with the error summary, and lengths the buffers cannot hold
  // (the reported length includes the frame check sequence, which is not
  // passed on), are dropped.
  bool ok = !(status & TULIP_RX_ERROR) && len >= ETH_HLEN + TULIP_FCS_LEN &&
            len - TULIP_FCS_LEN <= LEGACY_RX_BUFFER;
  if (ok) {
    nic->packetlen = len - TULIP_FCS_LEN;
    memcpy(nic->packet, area->rx_buf[tulip.cur_rx], nic->packetlen);
  }
  wmb();
  // Overwrites the whole status, so the old length and error bits go as the descriptor returns to
  // the chip. A dropped frame takes this path too and cannot block the ring.
  store_le32(d + TULIP_DESC_STATUS, TULIP_OWN);
  wmb();
  tulip.cur_rx = (tulip.cur_rx + 1) % TULIP_RX_RING;
  // A receiver that found the ring full has suspended itself: clear the
  // status and ask it to look at the ring again.
  if (csr_read(TULIP_CSR5) & TULIP_STATUS_RU) {
    csr_write(TULIP_CSR5, TULIP_STATUS_RU);
    csr_write(TULIP_CSR2, 0);
  }
  return ok ? 1 : 0;
}

void tulip_disable(legacy_nic* nic, void*) {
  // The reset ends with both directions running, so they are stopped again below; the memory may
  // be freed only after that.
  tulip_reset(nic);
  csr_write(TULIP_CSR7, 0);
  csr_write(TULIP_CSR6, csr_read(TULIP_CSR6) & ~(TULIP_OP_TX | TULIP_OP_RX));
  csr_read(TULIP_CSR8);
  if (area) dma_free(&area_map, area, sizeof(*area));
  area = nullptr;
}

static void tulip_irq(legacy_nic*, legacy_irq_action) {}

static constinit legacy_nic_operations tulip_operations = {legacy_nic_connect_dummy, tulip_poll,
                                                           tulip_transmit, tulip_irq};

// --- Probe ---

static void read_station_address(legacy_nic* nic) {
  uint8_t* addr = nic->node_addr;
  // The byte sum spots a missing address: 0 for six zero bytes, 0x5fa = 6 * 255 for six bytes of
  // 0xff.
  uint32_t sum = 0;
  if (tulip.chip == TULIP_DC21040 ||
      (tulip.chip == TULIP_DC21041 && (csr_read(TULIP_CSR9) & 0x8000))) {
    // A 21041 that reports this bit is handled as a 21040 from here on, in chip_start and
    // tulip_reset as well.
    tulip.chip = TULIP_DC21040;
    // The write rewinds the address ROM; each read then yields the next byte, with bit 31 set
    // until it is valid. The retry limit keeps a silent ROM from hanging the probe.
    csr_write(TULIP_CSR9, 0);
    for (int i = 0; i < 6; i++) {
      uint32_t v;
      int tries = 100000;
      do v = csr_read(TULIP_CSR9);
      while ((v & 0x80000000) && --tries);
      addr[i] = static_cast<uint8_t>(v);
      sum += v & 0xff;
    }
  } else if (tulip.chip == TULIP_LC82C168) {
    for (uint32_t i = 0; i < 3; i++) {
      // Each command fetches one 16-bit word, that is two address bytes, the low one first.
      io_write(TULIP_PNIC_SROM, i | 0x600);
      uint32_t v;
      int tries = 100000;
      do v = csr_read(TULIP_CSR9);
      while ((v & 0x80000000) && --tries);
      store_le16(addr + 2 * i, static_cast<uint16_t>(v));
      sum += (v & 0xff) + ((v >> 8) & 0xff);
    }
  } else if (tulip.chip == TULIP_COMET) {
    // This chip holds its address in the filter registers already, so it is read back from there.
    store_le32(addr, io_read(TULIP_COMET_PAR0));
    store_le16(addr + 4, static_cast<uint16_t>(io_read(TULIP_COMET_PAR1)));
    for (int i = 0; i < 6; i++) sum += addr[i];
  } else {
    uint32_t bits = (tulip_read_eeprom(tulip_ioaddr, 0xff, 8) & TULIP_SROM_WIDE) ? 8 : 6;
    // The whole image is kept, not just the address, because the media table is parsed from it
    // later.
    for (uint32_t i = 0; i < TULIP_SROM_LEN / 2; i++)
      store_le16(tulip.srom + 2 * i,
                 static_cast<uint16_t>(tulip_read_eeprom(tulip_ioaddr, i, bits)));
    uint32_t off = 0;
    // Offset 20 belongs to the newer layout, 0 to the older one with its repeated first bytes, and
    // 2 to images that begin ff ff 00.
    if (memcmp(tulip.srom, tulip.srom + 16, 8)) off = 20;
    if (tulip.srom[0] == 0xff && tulip.srom[1] == 0xff && tulip.srom[2] == 0) off = 2;
    for (int i = 0; i < 6; i++) {
      addr[i] = tulip.srom[off + i];
      sum += addr[i];
    }
  }
  // Some images store the address with the bytes of each pair swapped: a0 00 at the front is
  // turned into 00 a0, and the other two pairs likewise.
  if ((addr[0] == 0xa0 || addr[0] == 0xc0) && addr[1] == 0) {
    for (int i = 0; i < 6; i += 2) {
      uint8_t t = addr[i];
      addr[i] = addr[i + 1];
      addr[i + 1] = t;
    }
  }
  if (sum == 0 || sum == 0x5fa) {
    // The first adapter without an address gets the built-in one with its last byte raised from
    // 0x78 to 0x79, the next 0x7a. Only that byte counts, with no carry.
    memcpy(addr, last_address, ETH_ALEN);
    addr[5]++;
  }
  memcpy(last_address, addr, ETH_ALEN);
}

static void find_phys() {
  // Scans when the chip always calls for it, when it has an MII and no table, or when the table
  // has an MII leaf. Otherwise phy_count stays 0.
  if (!((tulip.flags & TULIP_ALWAYS_CHECK_MII) ||
        (!tulip.mtable && (tulip.flags & TULIP_HAS_MII)) || has_mii_leaf()))
    return;
  if (has_mii_leaf()) {
    for (uint32_t i = 0; i < tulip.media.leafcount; i++) {
      if (tulip.media.leaf[i].media != TULIP_MII_PORT) continue;
      tulip.cur_leaf = i;
      uint32_t port = tulip.port;
      // The leaf's sequences may be needed before a PHY answers at all, so they are run ahead of
      // the scan; the port they set is put back.
      tulip_select_media(2);
      tulip.port = port;
      break;
    }
  }
  uint32_t n = 0;
  for (uint32_t phy = 0; phy < 32 && n < TULIP_MAX_PHYS; phy++) {
    int s = tulip_mdio_read(phy, 1);
    // Turns away an empty address: 0xffff fails both halves and 0 has no ability bits, while a
    // typical 0x7809 passes the second.
    if (!((s & 0x8301) == 0x8001 || (!(s & 0x8000) && (s & 0x7800)))) continue;
    int c = tulip_mdio_read(phy, 0);
    int a = tulip_mdio_read(phy, 4);
    uint32_t wanted;
    // A common setting comes first, then the table's value for this index. Failing both, the PHY's
    // own value is adopted and becomes the common setting for those found after it.
    if (tulip.mii_advertise)
      wanted = tulip.mii_advertise;
    else if (tulip.advertising[n])
      wanted = tulip.advertising[n];
    else
      tulip.mii_advertise = static_cast<uint16_t>(wanted = static_cast<uint32_t>(a));
    wanted |= tulip.flags & TULIP_HAS_PWRDWN;
    tulip.phys[n++] = static_cast<uint8_t>(phy);
    if (wanted != static_cast<uint32_t>(a)) tulip_mdio_write(phy, 4, wanted);
    // Turns on autonegotiation and keeps the other control bits.
    tulip_mdio_write(phy, 0, static_cast<uint32_t>(c) | 0x1000 | (tulip.full_duplex ? 0x100 : 0));
  }
  tulip.phy_count = n;
  // The table promises a PHY but none answered: address 1 is assumed for later accesses, while
  // phy_count stays 0.
  if (has_mii_leaf() && !n) tulip.phys[0] = 1;
}

// Gives each chip the settings it needs between the PHY scan and the reset. Branches look at
// phy_count, so the scan must have run.
static void chip_start() {
  switch (tulip.chip) {
    case TULIP_DC21040:
      csr_write(TULIP_CSR13, 0);
      csr_write(TULIP_CSR13, 4);
      break;
    case TULIP_DC21041:
      // Without a media table nothing has been collected to advertise, so 10 Mb/s half and full
      // duplex are offered.
      if (!tulip.sym_advertise) tulip.sym_advertise = 0x61;
      csr_write(TULIP_CSR13, 0);
      csr_write(TULIP_CSR14, 0xffffffff);
      csr_write(TULIP_CSR15, 8);
      csr_write(TULIP_CSR6, csr_read(TULIP_CSR6) | 0x200);
      csr_write(TULIP_CSR13, 0xef01);
      break;
    case TULIP_DC21143:
    case TULIP_PNIC2:
      if (tulip.phy_count || (tulip_port_cap(tulip.port) & TULIP_CAP_MII)) {
        csr_write(TULIP_CSR6, 0x82020000);
        csr_write(TULIP_CSR13, 0);
        csr_write(TULIP_CSR14, 0);
        csr_write(TULIP_CSR6, 0x820e0000);
      } else {
        tulip_nway_start();
      }
      break;
    case TULIP_LC82C168:
      if (!tulip.phy_count) {
        csr_write(TULIP_CSR6, 0x420000);
        csr_write(TULIP_CSR12, 0x30);
        csr_write(TULIP_CSR23, 0x1f078);
        csr_write(TULIP_CSR23, 0x201f078);
      }
      break;
    case TULIP_MX98713:
    case TULIP_COMPEX9881:
      csr_write(TULIP_CSR6, 0);
      csr_write(TULIP_CSR14, 0x711c0);
      csr_write(TULIP_CSR13, 1);
      break;
    case TULIP_MX98715:
    case TULIP_MX98725:
      csr_write(TULIP_CSR6, 0x1a80000);
      csr_write(TULIP_CSR14, 0xffffffff);
      csr_write(TULIP_CSR12, 0x1000);
      break;
    case TULIP_COMET:
      break;
    default:
      if (tulip.mtable) csr_write(TULIP_CSR12, 0x100 | tulip.media.csr12dir);
      break;
  }
}

int tulip_probe(legacy_nic* nic, void* hwdev) {
  auto* pci = static_cast<pci_device*>(hwdev);
  if (!pci->ioaddr) return 0;
  memset(&tulip, 0, sizeof(tulip));
  tulip_ioaddr = static_cast<uint16_t>(pci->ioaddr);
  nic->ioaddr = static_cast<uint32_t>(pci->ioaddr & ~3ull);
  nic->irqno = 0;
  tulip.vendor_device = static_cast<uint32_t>(pci->device) << 16 | pci->vendor;
  tulip.name = pci->id ? pci->id->name : "";
  pci_enable_device(pci);

  // Interrupts are masked and both directions stopped first, since the chip may still be running
  // from an earlier user.
  csr_write(TULIP_CSR7, 0);
  csr_write(TULIP_CSR6, csr_read(TULIP_CSR6) & ~(TULIP_OP_TX | TULIP_OP_RX));
  csr_read(TULIP_CSR8);

  tulip.ident = -1;
  for (size_t i = 0; i < array_size(tulip_ids); i++) {
    if (tulip_ids[i].vendor == pci->vendor && tulip_ids[i].device == pci->device) {
      tulip.ident = static_cast<int>(i);
      break;
    }
  }
  if (tulip.ident < 0 || tulip_ids[tulip.ident].chip < 0) return 0;
  tulip.chip = tulip_ids[tulip.ident].chip;
  tulip.flags = tulip_chips[tulip.chip].flags;
  // Clears the power-management word in configuration space before the registers are relied on.
  if (tulip.flags & TULIP_HAS_ACPI) pci_write_config_dword(pci, 0x40, 0);
  // All ones is what a read returns when nothing answers, so the adapter is given up before memory
  // is allocated.
  if (csr_read(TULIP_CSR5) == 0xffffffff) return 0;
  pci_read_config_byte(pci, PCI_REVISION, &tulip.revision);

  area = static_cast<tulip_area*>(dma_alloc(&pci->dma, &area_map, sizeof(tulip_area), 32));
  if (!area) return 0;
  memset(area, 0, sizeof(*area));

  read_station_address(nic);

  tulip.bus_mode = 0x1a08000;
  if (tulip.chip == TULIP_DC21143 && tulip.revision == 0x41) tulip.bus_mode = 0xa08000;
  if (tulip.flags & TULIP_IS_ASIX) tulip.bus_mode = 0x1a0a000;

  // The order matters: the fix-ups go by the station address, the PHY scan uses the table and
  // chip_start uses the scan.
  if (tulip.flags & TULIP_HAS_MEDIA_TABLE) tulip_parse_media_table(nic->node_addr);
  find_phys();
  chip_start();

  tulip_reset(nic);
  nic->nic_op = &tulip_operations;
  nic->rx_frames = TULIP_RX_RING;
  // A pause for the medium to settle before the wrapper starts to use the adapter.
  tulip_wait(TULIP_PROBE_SETTLE);
  return 1;
}

// --- PCI binding ---

static void tulip_set_drvdata(void* hwdev, void* priv) {
  pci_set_drvdata(static_cast<pci_device*>(hwdev), priv);
}
static void* tulip_get_drvdata(void* hwdev) {
  return pci_get_drvdata(static_cast<pci_device*>(hwdev));
}

// The wrapper owns the driver's private data and stores it through the setter; tulip_pci_remove
// fetches it again with the getter.
static int tulip_pci_probe(pci_device* pci) {
  return legacy_nic_probe(pci, tulip_set_drvdata, &pci->dev, tulip_probe, tulip_disable);
}

static void tulip_pci_remove(pci_device* pci) {
  legacy_nic_remove(pci, tulip_get_drvdata, tulip_disable);
}

// Some of these ids have no identification row: the record claims them
// and the probe reports no device.
static const pci_device_id tulip_pci_ids[] = {
    {"dc21040", 0x1011, 0x0002, 0},         {"ds21140", 0x1011, 0x0009, 0},
    {"dc21041", 0x1011, 0x0014, 0},         {"ds21142", 0x1011, 0x0019, 0},
    {"3csoho100b-tx", 0x10b7, 0x9300, 0},   {"ali1563", 0x10b9, 0x5261, 0},
    {"mx98713", 0x10d9, 0x0512, 0},         {"mx98715", 0x10d9, 0x0531, 0},
    {"mxic-98715", 0x1113, 0x1217, 0},      {"lc82c115", 0x11ad, 0xc115, 0},
    {"82c168", 0x11ad, 0x0002, 0},          {"dm9100", 0x1282, 0x9100, 0},
    {"dm9102", 0x1282, 0x9102, 0},          {"dm9009", 0x1282, 0x9009, 0},
    {"dm9132", 0x1282, 0x9132, 0},          {"centaur-p", 0x1317, 0x0985, 0},
    {"an981", 0x1317, 0x0981, 0},           {"an983", 0x1113, 0x1216, 0},
    {"an983b", 0x1317, 0x9511, 0},          {"centaur-c", 0x1317, 0x1985, 0},
    {"intel21145", 0x8086, 0x0039, 0},      {"ax88140", 0x125b, 0x1400, 0},
    {"rl100tx", 0x11f6, 0x9881, 0},         {"xircomtulip", 0x115d, 0x0003, 0},
    {"tulip-0981", 0x104a, 0x0981, 0},      {"SGThomson-STE10100A", 0x104a, 0x2774, 0},
    {"tulip-9511", 0x1113, 0x9511, 0},      {"tulip-1561", 0x1186, 0x1561, 0},
    {"tulip-a120", 0x1259, 0xa120, 0},      {"tulip-ab02", 0x13d1, 0xab02, 0},
    {"tulip-ab03", 0x13d1, 0xab03, 0},      {"tulip-ab08", 0x13d1, 0xab08, 0},
    {"lanfinity", 0x14f1, 0x1803, 0},       {"tulip-8410", 0x1626, 0x8410, 0},
    {"tulip-1737-ab08", 0x1737, 0xab08, 0}, {"tulip-ab09", 0x1737, 0xab09, 0},
};

static constinit pci_driver tulip_driver = {tulip_pci_ids,   array_size(tulip_pci_ids), 0, 0,
                                            tulip_pci_probe, tulip_pci_remove};
PCI_DRIVER(tulip_driver, ZT_PCI_TULIP);

}  // namespace zuvo
