// The "cs89x0" ISA probe: identification, EEPROM, chip reset and medium
// detection through the PacketPage window.
#include "drivers/ethernet/cs89x0.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/table_order.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

// Identifies an ISA controller through an index/data port pair, reads its EEPROM, then resets it
// and tests which medium answers. cs89x0_isa_probe screens the address and chip ID and passes
// cs89x0_probe_nic to the legacy wrapper. What the probe learns is kept in this one global, which
// is cleared when a probe starts. The register helpers take the port base from it, so base has to
// be set before any of them runs. The probe returns 0 on success as well as on failure, so the
// wrapper is not given a working adapter.
constinit cs89x0_state cs89x0 = {};

namespace {

uint16_t port(uint16_t offset) { return static_cast<uint16_t>(cs89x0.base + offset); }
// The pointer port selects the register and the data port then reaches it. The two steps belong
// together: another pointer write in between would redirect the access.
uint16_t pp_read(uint16_t reg) {
  outw(reg, port(CS_PP_POINTER));
  return inw(port(CS_PP_DATA));
}
void pp_write(uint16_t reg, uint16_t value) {
  outw(reg, port(CS_PP_POINTER));
  outw(value, port(CS_PP_DATA));
}
// Sends the value as two byte-wide writes, low byte first: 0x1234 puts 0x34 on the data port and
// 0x12 on the port after it.
void pp_write_bytes(uint16_t reg, uint16_t value) {
  outw(reg, port(CS_PP_POINTER));
  outb(static_cast<uint8_t>(value), port(CS_PP_DATA));
  outb(static_cast<uint8_t>(value >> 8), port(static_cast<uint16_t>(CS_PP_DATA + 1)));
}

void wait_ticks(uint64_t ticks) {
  uint64_t end = current_ticks() + ticks;
  while (current_ticks() < end) udelay(100);
}
// Waits up to `ticks` for `reg` & mask to equal want.
bool wait_for(uint16_t reg, uint16_t mask, uint16_t want, uint64_t ticks) {
  uint64_t end = current_ticks() + ticks;
  // The register is tested before the clock, so it is read at least once even when the deadline
  // has already passed.
  for (;;) {
    if ((pp_read(reg) & mask) == want) return true;
    if (current_ticks() >= end) return false;
    udelay(100);
  }
}

void clear_line() {
  printf("\r");
  for (int i = 0; i < 79; i++) printf(" ");
  printf("\rcs: ");
}

bool is_cs8900() { return cs89x0.chip_type == 0; }

// Resets the chip and loads the station address, leaving the receive, transmit and buffer
// configuration registers at 0. It relies on chip_type, irq and mem_base, so the probe fills those
// in first.
void reset_chip(const uint8_t* mac) {
  pp_write(PP_SELF_CTL, static_cast<uint16_t>(pp_read(PP_SELF_CTL) | 0x40));
  wait_ticks(2);
  if (!is_cs8900()) {
    // An irq of 0xffff means none was chosen, and the register is then left alone.
    if (cs89x0.irq != 0xffff) pp_write_bytes(PP_CS8920_ISA_INT, cs89x0.irq);
    if (cs89x0.mem_base) pp_write_bytes(PP_CS8920_MEM_BASE, static_cast<uint16_t>(cs89x0.mem_base));
  }
  wait_for(PP_SELF_ST, 0x80, 0x80, 2);
  pp_write(PP_BUS_CTL, 0);
  // The address goes in as three little-endian words: 00:11:22:33:44:55 is written as 0x1100,
  // 0x3322, 0x5544 at PP_IA, +2 and +4.
  for (unsigned int i = 0; i < 3; i++) pp_write(static_cast<uint16_t>(PP_IA + 2 * i), load_le16(mac + 2 * i));
  pp_write(PP_RX_CTL, 0x0d00);
  pp_write(PP_RX_CFG, 0);
  pp_write(PP_TX_CFG, 0);
  pp_write(PP_BUF_CFG, 0);
  // Leaves the window on register 0, PP_CHIP_ID, which cs89x0_isa_probe reads through the data
  // port without selecting it at even addresses.
  outw(0, port(CS_PP_POINTER));
}

// Bit 7 of adapter_cnf sets the polarity. With the bit set, a request for on writes 0x2000 and off
// writes 0xa000; with it clear the two swap. The long wait lets the change settle before a medium
// is tested.
void dc_dc(int on_not) {
  bool bit = (cs89x0.adapter_cnf >> 7) & 1;
  pp_write(PP_SELF_CTL, bit == (on_not != 0) ? 0x2000 : 0xa000);
  wait_ticks(1024);
}

// Returns 0x20 when the link bit shows up, 0 otherwise. A CS8900 stops there; the other chips go
// on to autonegotiation.
uint16_t test_tp() {
  printf("attempting %s:", "TP");
  pp_write(PP_LINE_CTL, static_cast<uint16_t>(cs89x0.line_ctl_base & ~0x100));
  dc_dc(0);
  wait_ticks(4);
  if (!(pp_read(PP_LINE_ST) & 0x80)) return 0;
  if (is_cs8900()) return 0x20;
  pp_write(PP_AUTONEG_CTL, cs89x0.auto_neg_cnf & 0x83c0);
  // Negotiation is waited for when 0x100 is set with 0x8000 and 0x200 both clear: 0x0140
  // qualifies, 0x8100 does not. A timeout is printed but the medium still counts as found.
  if ((cs89x0.auto_neg_cnf & 0x8300) == 0x100) {
    printf(" negotiating duplex... ");
    if (!wait_for(PP_AUTONEG_ST, 0x80, 0, 40960)) printf("time out ");
  }
  printf(pp_read(PP_AUTONEG_ST) & 0x8000 ? "using full duplex" : "using half duplex");
  return 0x20;
}

// Judges the medium by sending one frame and reading the transmit event. Returns 0x60 for BNC,
// 0x40 for AUI, or 0 if the frame did not go out.
uint16_t test_coax(bool bnc, const uint8_t* mac) {
  printf("attempting %s:", bnc ? "BNC" : "AUI");
  dc_dc(bnc ? 1 : 0);
  pp_write(PP_LINE_CTL, static_cast<uint16_t>((cs89x0.line_ctl_base & ~0x300) | 0x100));
  // A test frame to the adapter's own address.
  uint8_t f[60] = {};
  memcpy(f, mac, 6);
  memcpy(f + 6, mac, 6);
  // Bytes 12 and 13 form the length field: 0x002e is 46, the 60-byte frame less its 14-byte
  // header.
  f[12] = 0x00;
  f[13] = 0x2e;
  f[15] = 0xf3;
  pp_write(PP_LINE_CTL, static_cast<uint16_t>(pp_read(PP_LINE_CTL) | 0x80));
  outw(0xc0, port(CS_TX_CMD_PORT));
  outw(60, port(CS_TX_LEN_PORT));
  // Command and length are announced first, and data may follow once the chip reports room for the
  // frame.
  if (!wait_for(PP_BUS_ST, 0x100, 0x100, 2)) return 0;
  for (unsigned int i = 0; i < 60; i += 2) outw(load_le16(f + i), port(CS_DATA_PORT));
  printf(" sending test packet ");
  wait_ticks(2);
  // Success needs 0x100 set and 0x40 clear, so a reading of 0x140 counts as a failure.
  if ((pp_read(PP_TX_EVENT) & 0x140) == 0x100) {
    printf("succeeded");
    return bnc ? 0x60 : 0x40;
  }
  printf("failed");
  return 0;
}

// The names lack their closing parenthesis, which callers print. Any value other than 0x20 or 0x40
// comes out as BNC, so a zero medium must be ruled out first.
const char* medium_name(uint16_t media) {
  return media == 0x20 ? "10Base-T (RJ-45" : media == 0x40 ? "10Base-5 (AUI" : "10Base-2 (BNC";
}

int fail() {
  outw(0, port(CS_PP_POINTER));
  return 0;
}

}  // namespace

static int cs89x0_probe_nic(legacy_nic* nic, void* hwdev) {
  cs89x0 = {};
  cs89x0.irq = 0xffff;
  // Bit 0 of the listed address is a flag, not part of the port: 0x301 becomes 0x300.
  cs89x0.base = static_cast<uint16_t>(static_cast<isa_device*>(hwdev)->ioaddr & ~1);
  nic->ioaddr = cs89x0.base;
  uint16_t id = pp_read(PP_PRODUCT_ID);
  // The mask drops the revision bits. An id of 0x6300 gives chip_type 0x6000, and its bits 8 to 12
  // hold 3, printed as revision D.
  cs89x0.chip_type = id & 0xe0ff;
  char digit = is_cs8900() ? '0' : '2';
  const char* suffix = cs89x0.chip_type == 0x6000 ? "M" : "";
  printf("\ncs: cs89%c0%s rev %c, base %#hX", digit, suffix, 'A' + ((id >> 8) & 0x1f), cs89x0.base);

  if (!(pp_read(PP_SELF_ST) & 0x200)) {
    printf("\ncs: no EEPROM...\n");
    return fail();
  }
  uint16_t words[CS_EEPROM_WORDS];
  uint16_t sum = 0;
  for (unsigned int i = 0; i < CS_EEPROM_WORDS; i++) {
    // The busy bit must clear before a command is given and again before its data is read.
    if (!wait_for(PP_SELF_ST, 0x100, 0, 4096)) {
      printf("\ncs: EEPROM read failed...\n");
      return fail();
    }
    pp_write(PP_EE_CMD, static_cast<uint16_t>(0x200 + CS_EEPROM_FIRST + i));
    if (!wait_for(PP_SELF_ST, 0x100, 0, 4096)) {
      printf("\ncs: EEPROM read failed...\n");
      return fail();
    }
    words[i] = pp_read(PP_EE_DATA);
    sum = static_cast<uint16_t>(sum + words[i]);
  }
  // The 16-bit sum wraps, and the stored words are expected to bring it to exactly 0.
  if (sum) {
    printf("\ncs: EEPROM checksum bad...\n");
    return fail();
  }
  cs89x0.isa_config = words[3];
  // The EEPROM holds the address in units of 256 bytes: 0x0d00 becomes 0xd0000.
  cs89x0.mem_base = static_cast<uint32_t>(words[4]) << 8;
  cs89x0.auto_neg_cnf = words[7];
  cs89x0.adapter_cnf = words[8];
  uint16_t cnf = cs89x0.adapter_cnf;
  printf("%s%s%s, addr ", (cnf & 1) ? ", RJ-45" : "", (cnf & 2) ? ", AUI" : "", (cnf & 4) ? ", BNC" : "");

  uint16_t isa_int = is_cs8900() ? 0 : pp_read(PP_CS8920_ISA_INT);
  // A CS8920 that already reports an interrupt from 1 to 14 keeps it; otherwise the EEPROM's low
  // four bits decide.
  if (!is_cs8900() && isa_int >= 1 && isa_int <= 14) {
    cs89x0.irq = isa_int;
  } else if (is_cs8900()) {
    uint16_t i = cs89x0.isa_config & 0xf;
    static constexpr uint16_t irqs[4] = {10, 11, 12, 5};
    // Passes values 0 to 3, which keeps the index inside the table: 2 selects IRQ 12.
    if (!(i & 0xc)) {
      cs89x0.irq = irqs[i];
    } else {
      printf("\ncs: BUG: isa_config is %d\n", i);
      cs89x0.irq = i;
    }
  } else {
    cs89x0.irq = cs89x0.isa_config & 0xf;
  }
  nic->irqno = static_cast<uint8_t>(cs89x0.irq);
  for (unsigned int i = 0; i < 3; i++) store_le16(nic->node_addr + 2 * i, words[i]);

  cs89x0.line_ctl_base = (cnf & 0xc000) == 0xc000 ? 0x4000 : 0;
  uint16_t media = cnf & 0x60;
  // Zero in the media bits means autodetect, which needs at least one connector. A fixed medium
  // needs its own: cnf 0x41 asks for AUI (0x40) but has just RJ-45 (1), so it is refused.
  bool present = media == 0x20 ? (cnf & 1) : media == 0x40 ? (cnf & 2) : media == 0x60 ? (cnf & 4) : (cnf & 7);
  if (!present) {
    printf("cs: EEPROM is configured for unavailable media\n");
    pp_write(PP_LINE_CTL, static_cast<uint16_t>(pp_read(PP_LINE_CTL) & ~0xc0));
    return fail();
  }

  reset_chip(nic->node_addr);

  bool failed = false;
  if (media) {
    uint16_t got = media == 0x20 ? test_tp() : test_coax(media == 0x60, nic->node_addr);
    if (!got) {
      clear_line();
      printf("%s%s", medium_name(media), ") has no cable\n");
      // With 0x40 set in auto_neg_cnf, the configured medium is used even though its test found no
      // cable.
      failed = !(cs89x0.auto_neg_cnf & 0x40);
    }
  } else {
    pp_write(PP_LINE_CTL, static_cast<uint16_t>(cs89x0.line_ctl_base | 0x200));
    // Tried in the order TP, AUI, BNC; the first success ends the search.
    if (cnf & 1) media = test_tp();
    if (!media && (cnf & 2)) media = test_coax(false, nic->node_addr);
    if (!media && (cnf & 4)) media = test_coax(true, nic->node_addr);
    if (!media) {
      printf("no media detected\n");
      return fail();
    }
  }
  if (failed) {
    printf("no network cable attached to configured media\n");
    return fail();
  }
  clear_line();
  printf("using %s)\n", medium_name(media));
  cs89x0.media = media;

  pp_write(PP_LINE_CTL, static_cast<uint16_t>(pp_read(PP_LINE_CTL) | 0xc0));
  // No receive or transmit operations: the adapter is not bound.
  return 0;
}

// Works on the adapter last probed, since reset_chip takes its ports from the global.
static void cs89x0_disable(legacy_nic* nic, void*) { reset_chip(nic->node_addr); }
static void cs89x0_set_drvdata(void* hwdev, void* priv) { isa_set_drvdata(static_cast<isa_device*>(hwdev), priv); }
static void* cs89x0_get_drvdata(void* hwdev) { return isa_get_drvdata(static_cast<isa_device*>(hwdev)); }

int cs89x0_isa_probe(isa_device* isa) {
  uint16_t base = static_cast<uint16_t>(isa->ioaddr & ~1);
  // An odd address asks for the pointer check and for register 0 to be selected before the chip ID
  // is read. Even addresses are probed without a write.
  if (isa->ioaddr & 1) {
    // The PacketPage pointer reads 0011 in its top four bits; a floating
    // bus (all ones) is not taken for a sleeping controller.
    if ((inw(static_cast<uint16_t>(base + CS_PP_POINTER)) & 0xf000) != 0x3000)
      return error(ZENODEV, MC_DRIVER, CS89X0_MODULE, 1);
    outw(0, static_cast<uint16_t>(base + CS_PP_POINTER));
  }
  if (inw(static_cast<uint16_t>(base + CS_PP_DATA)) != CS89X0_CHIP_ID)
    return error(ZENODEV, MC_DRIVER, CS89X0_MODULE, 2);
  return legacy_nic_probe(isa, cs89x0_set_drvdata, &isa->dev, cs89x0_probe_nic, cs89x0_disable);
}

void cs89x0_isa_remove(isa_device* isa) { legacy_nic_remove(isa, cs89x0_get_drvdata, cs89x0_disable); }

// The even addresses come first, then the same bases with bit 0 set, so the write-free probes lead
// the list.
static constexpr uint16_t cs89x0_addresses[] = {0x300, 0x320, 0x340, 0x200, 0x220, 0x240, 0x260, 0x280,
                                                0x2a0, 0x2c0, 0x2e0, 0x301, 0x321, 0x341, 0x201, 0x221,
                                                0x241, 0x261, 0x281, 0x2a1, 0x2c1, 0x2e1};
static constinit isa_driver cs89x0_isa_driver = {
    "cs89x0", cs89x0_addresses, array_size(cs89x0_addresses), 0x630e, 0x0007, cs89x0_isa_probe,
    cs89x0_isa_remove};
ISA_DRIVER(cs89x0_isa_driver, ZT_ISA_CS89X0);

}  // namespace zuvo
