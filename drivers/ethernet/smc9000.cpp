// The "SMC9000" ISA driver: identification, reset, PHY bring-up over the
// bit-banged MII, and frames through the chip's packet memory.
#include "drivers/ethernet/smc9000.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/table_order.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/legacy_pio.h"
#include "net/ethernet.h"

namespace zuvo {

namespace {

// Drives one ISA adapter through a window of banked registers. smc9000_isa_probe checks the chip's
// signature, base address and revision, then the legacy wrapper calls smc9000_probe, which reads
// the station address, resets the chip and negotiates the link through the PHY. After that, poll
// and transmit move frames through the data port, using packet numbers handed out by the chip's
// MMU. The I/O base is shared state set by the probe, and so is the bank selected in the chip:
// code must select the bank before touching a register, and the helpers differ in the bank they
// leave behind.
uint16_t smc_base;

uint16_t port(uint16_t base, uint16_t offset) { return static_cast<uint16_t>(base + offset); }
// The same offset means different registers in different banks: 0x08 is the memory size in bank 0,
// the data port in bank 2 and the MII lines in bank 3.
void bank(uint16_t base, uint16_t b) { outw(b, port(base, SMC_BANK_SELECT)); }

// Indexed by the high nibble of the revision, so 16 entries cover any value. A null entry,
// including the unlisted tail, means the chip is not supported.
const char* const chip_names[16] = {nullptr, nullptr, nullptr, "SMC91C90/91C92", "SMC91C94", "SMC91C95",
                                    nullptr, "SMC91C100", "SMC91C100FD", "SMC91C11xFD"};
const char* const interfaces[3] = {nullptr, "TP", "AUI"};

// Transmitter on with short frames padded; receiver on, CRC stripped.
void smc_enable(uint16_t base) {
  bank(base, 0);
  outw(0x0081, port(base, SMC_B0_TCR));
  outw(0x0300, port(base, SMC_B0_RCR));
}

// Pulses the reset bit, with three discarded reads as the delay between setting and clearing it.
// On return bank 2 is selected, interrupts are masked and both transmitter and receiver are off,
// so smc_enable must follow before frames can move.
void smc_reset(uint16_t base) {
  bank(base, 0);
  outw(0x8000, port(base, SMC_B0_RCR));
  for (int i = 0; i < 3; i++) inw(port(base, SMC_B0_RCR));
  outw(0, port(base, SMC_B0_RCR));
  outw(0, port(base, SMC_B0_TCR));
  bank(base, 2);
  outw(SMC_MMU_RESET, port(base, SMC_B2_MMU));
  outb(0, port(base, SMC_B2_MASK));
}

// Clocks `bits` out on the management register, keeping in each element
// the data-in line sampled after its rising clock edge.
void mii_clock(uint16_t base, uint8_t* bits, unsigned int count) {
  // The caller's bank is remembered and restored at the end, so PHY access can be placed between
  // accesses to another bank.
  uint16_t saved = inw(port(base, SMC_BANK_SELECT)) & 7;
  bank(base, 3);
  uint16_t reg = port(base, SMC_B3_MII);
  // Only the four MII lines in the low nibble change; the other bits of the register are written
  // back as found.
  uint16_t kept = inw(reg) & ~0x0fu;
  for (unsigned int i = 0; i < count; i++) {
    outw(static_cast<uint16_t>(kept | bits[i]), reg);
    udelay(50);
    outw(static_cast<uint16_t>(kept | bits[i] | SMC_MII_MCLK), reg);
    udelay(50);
    bits[i] = static_cast<uint8_t>((bits[i] & ~SMC_MII_MDI) | (inw(reg) & SMC_MII_MDI));
  }
  outw(kept, reg);
  udelay(50);
  bank(base, saved);
}

// Builds the 46 elements that open a management frame: 32 ones, start 01, opcode 10 for a read or
// 01 for a write, then five PHY and five register bits, highest first. PHY 5 becomes 0 0 1 0 1.
// Returns the index after the last element.
unsigned int mii_header(uint8_t* bits, unsigned int n, bool write, unsigned int phy, unsigned int reg) {
  for (int i = 0; i < 32; i++) bits[n++] = SMC_MII_MDOE | SMC_MII_MDO;
  const uint8_t op[4] = {0, 1, static_cast<uint8_t>(write ? 0 : 1), static_cast<uint8_t>(write ? 1 : 0)};
  for (uint8_t b : op) bits[n++] = static_cast<uint8_t>(SMC_MII_MDOE | b);
  for (int i = 4; i >= 0; i--) bits[n++] = static_cast<uint8_t>(SMC_MII_MDOE | ((phy >> i) & 1));
  for (int i = 4; i >= 0; i--) bits[n++] = static_cast<uint8_t>(SMC_MII_MDOE | ((reg >> i) & 1));
  return n;
}

// Needs bank 2 selected. The limit is elapsed ticks, not a number of polls, and the status is
// tested at least once.
bool wait_int(uint16_t base, uint8_t bit) {
  uint64_t end = current_ticks() + SMC_WAIT_TICKS;
  do {
    if (inb(port(base, SMC_B2_INT)) & bit) return true;
    udelay(1000);
  } while (current_ticks() < end);
  return false;
}

}  // namespace

const char* smc9000_chip_name(uint8_t revision) {
  // 0x45 gives SMC91C94 from the table, while 0x46 has the same high nibble but a low nibble above
  // 5 and gives SMC91C96.
  unsigned int id = revision >> 4;
  if (id == 4 && (revision & 0x0f) > 5) return "SMC91C96";
  return chip_names[id];
}

uint16_t smc9000_phy_read(uint16_t base, unsigned int phy, unsigned int reg) {
  uint8_t bits[64] = {};
  mii_header(bits, 0, false, phy, reg);  // then 18 input elements of 0
  mii_clock(base, bits, 64);
  uint16_t value = 0;
  // Elements 0 to 45 are the header. The PHY's sixteen bits, highest first, are taken from 47 to
  // 62; 46 and 63 are clocked but ignored.
  for (unsigned int i = 47; i <= 62; i++) value = static_cast<uint16_t>(value << 1 | ((bits[i] & SMC_MII_MDI) ? 1 : 0));
  return value;
}

void smc9000_phy_write(uint16_t base, unsigned int phy, unsigned int reg, uint16_t value) {
  uint8_t bits[65] = {};
  unsigned int n = mii_header(bits, 0, true, phy, reg);
  // The two turnaround elements stay 0. The data then fills 48 to 63, and the zero element 64 ends
  // the frame with the output driver off.
  n += 2;
  for (int i = 15; i >= 0; i--) bits[n++] = static_cast<uint8_t>(SMC_MII_MDOE | ((value >> i) & 1));
  mii_clock(base, bits, 65);
}

static int smc9000_poll(legacy_nic* nic, int retrieve) {
  uint16_t base = smc_base;
  bank(base, 2);
  if (inw(port(base, SMC_B2_FIFO)) & SMC_FIFO_RX_EMPTY) return 0;
  // A check without retrieval leaves the frame at the head of the FIFO. Once retrieval starts,
  // each way out releases the frame, or the next poll would meet it again.
  if (!retrieve) return 1;
  outw(SMC_PTR_RX_READ, port(base, SMC_B2_POINTER));
  uint16_t data = port(base, SMC_B2_DATA);
  uint16_t status = inw(data);
  if (status & SMC_RX_ERRORS) {
    printf("SMC9000: RX error\n");
    outw(SMC_MMU_RX_RELEASE, port(base, SMC_B2_MMU));
    return 0;
  }
  // The count includes the status and count words just read and the closing control word, six
  // bytes beyond the frame's full words.
  unsigned int n = inw(data) & 0x7ff;
  // A count too small for a header and control word, or one past the
  // packet buffer, loses only this frame.
  if (n < 6 + ETH_HLEN || n - 4 > LEGACY_RX_BUFFER + 2) {
    printf("SMC9000: RX length %d\n", n);
    outw(SMC_MMU_RX_RELEASE, port(base, SMC_B2_MMU));
    return 0;
  }
  unsigned int words = (n - 4) / 2;
  for (unsigned int i = 0; i < words; i++) {
    uint8_t w[2];
    store_le16(w, inw(data));
    // The control byte past a full-size frame is kept only for the test.
    if (2 * i < LEGACY_RX_BUFFER) nic->packet[2 * i] = w[0];
    if (2 * i + 1 < LEGACY_RX_BUFFER) nic->packet[2 * i + 1] = w[1];
  }
  // With a count of 66, 31 words are read and packet[61] is the control byte: the frame is 61
  // bytes if its odd bit is set, otherwise 60. When the control byte falls past the buffer it was
  // not stored, and the frame is taken as even.
  bool odd = n - 5 < LEGACY_RX_BUFFER && (nic->packet[n - 5] & SMC_CONTROL_ODD);
  nic->packetlen = odd ? n - 5 : n - 6;
  outw(SMC_MMU_RX_RELEASE, port(base, SMC_B2_MMU));
  return 1;
}

static void smc9000_transmit(legacy_nic* nic, const char* dest, unsigned int type, unsigned int size,
                             const char* data) {
  uint16_t base = smc_base;
  // Payload plus the 14-byte header, rounded up to even: 100 gives 114 and 101 gives 116.
  unsigned int length = (size + 15) & ~1u;
  if (length > 0x7ff) return;
  unsigned int pages = length >> 8;
  bool allocated = false;
  for (int attempt = 0; attempt < 30 && !allocated; attempt++) {
    bank(base, 2);
    outw(static_cast<uint16_t>(SMC_MMU_ALLOC | pages), port(base, SMC_B2_MMU));
    if (wait_int(base, SMC_INT_ALLOC)) {
      // Acknowledged so that the next allocation does not mistake this event for its own.
      outb(SMC_INT_ALLOC, port(base, SMC_B2_INT));
      allocated = true;
    } else {
      printf("SMC9000: Memory allocation timed out, resetting MMU.\n");
      outw(SMC_MMU_RESET, port(base, SMC_B2_MMU));
    }
  }
  if (!allocated) return;
  // The result is the allocated packet's number, or has its top bit set on failure. Written to the
  // packet number register, it selects the memory that the data port reaches.
  uint8_t result = inb(port(base, SMC_B2_ARR));
  if (result & 0x80) {
    printf("SMC9000: Memory allocation failed. \n");
    return;
  }
  outb(result, port(base, SMC_B2_PNR));
  outw(SMC_PTR_WRITE, port(base, SMC_B2_POINTER));
  uint16_t dport = port(base, SMC_B2_DATA);
  // Placeholder for the status word, which the chip fills in after sending and which is read back
  // below.
  outw(0, dport);
  // The byte count covers status, count, the frame's full words and the
  // control word that carries an odd last byte.
  unsigned int frame = size + ETH_HLEN;
  // A 47-byte payload makes a 61-byte frame: 60 bytes of full words plus 6 gives 66, the same
  // layout that poll decodes.
  uint16_t count = static_cast<uint16_t>((frame & ~1u) + 6);
  outb(static_cast<uint8_t>(count), dport);
  outb(static_cast<uint8_t>(count >> 8), dport);
  legacy_pio_write_frame(dport, dest, nic->node_addr, type, data, size);
  if (size & 1) {
    outb(static_cast<uint8_t>(data[size - 1]), dport);
    outb(SMC_CONTROL_ODD, dport);
  } else {
    outw(0, dport);
  }
  outw(SMC_MMU_ENQUEUE, port(base, SMC_B2_MMU));
  if (!wait_int(base, SMC_INT_TX)) {
    printf("SMC9000: TX timed out, resetting board\n");
    // The reset turns the transmitter and receiver off: turn them on again.
    smc_reset(base);
    smc_enable(base);
    return;
  }
  outb(SMC_INT_TX, port(base, SMC_B2_INT));
  // The low seven bits of the FIFO register name the packet that finished. Selecting it lets its
  // status word be read and makes the release below free the right packet.
  outb(static_cast<uint8_t>(inw(port(base, SMC_B2_FIFO)) & 0x7f), port(base, SMC_B2_PNR));
  outw(SMC_PTR_READ, port(base, SMC_B2_POINTER));
  // Bit 0 of the status word means the frame was sent. The chip clears its transmit enable after a
  // failed frame, so the bit is set again, and bank 2 is reselected for the release.
  if (!(inw(dport) & 1)) {
    bank(base, 0);
    outw(static_cast<uint16_t>(inw(port(base, SMC_B0_TCR)) | 1), port(base, SMC_B0_TCR));
    bank(base, 2);
  }
  outw(SMC_MMU_RELEASE, port(base, SMC_B2_MMU));
}

static constinit legacy_nic_operations smc9000_operations = {legacy_nic_connect_dummy, smc9000_poll,
                                                             smc9000_transmit, legacy_nic_irq_dummy};

static int smc9000_probe(legacy_nic* nic, void* hwdev) {
  uint16_t base = static_cast<isa_device*>(hwdev)->ioaddr;
  smc_base = base;
  nic->ioaddr = base;
  nic->irqno = 0;
  nic->nic_op = &smc9000_operations;

  bank(base, 1);
  for (unsigned int i = 0; i < 3; i++)
    store_le16(nic->node_addr + 2 * i, inw(port(base, static_cast<uint16_t>(SMC_B1_ADDR + 2 * i))));
  bank(base, 0);
  // A multiplier of 1 and a size field of 32 give 1 * 32 * 256 = 8192 bytes, hence three receive
  // frames.
  int memory = ((inw(port(base, SMC_B0_MCR)) >> 9) & 7) * (inw(port(base, SMC_B0_MIR)) & 0xff) * 256;
  // Packet memory in 2 KiB frames, one of them kept for transmission.
  nic->rx_frames = memory > 4096 ? memory / 2048 - 1 : 1;
  bank(base, 3);
  uint8_t rev = static_cast<uint8_t>(inw(port(base, SMC_B3_REV)));
  const char* name = smc9000_chip_name(rev);
  if (!name) return 0;
  bank(base, 1);
  // The connector choice is read before the reset and written back afterwards, so the configured
  // port survives it.
  int iface = (inw(port(base, SMC_B1_CONFIG)) & 0x100) ? 2 : 1;

  smc_reset(base);
  printf("SMC9000 %s\n", "Version 0.99 98-09-30");
  printf("%s rev:%d I/O port:%hX Interface:%s RAM:%d bytes \n", name, rev & 0x0f, base, interfaces[iface],
         memory);

  smc_enable(base);
  bank(base, 1);
  uint16_t config = inw(port(base, SMC_B1_CONFIG));
  outw(static_cast<uint16_t>(iface == 2 ? config | 0x100 : config & ~0x100), port(base, SMC_B1_CONFIG));

  int phy = -1;
  uint16_t id1 = 0, id2 = 0;
  // Takes the first address whose two identifier registers both hold plausible values; 0, 0xffff
  // and 0x8000 count as no answer. Without a PHY the probe still succeeds and only negotiation is
  // skipped.
  for (unsigned int a = 0; a < 32 && phy < 0; a++) {
    id1 = smc9000_phy_read(base, a, 2);
    id2 = smc9000_phy_read(base, a, 3);
    auto ok = [](uint16_t v) { return v != 0 && v != 0xffff && v != 0x8000; };
    if (ok(id1) && ok(id2)) phy = static_cast<int>(a);
  }
  if (phy < 0) {
    printf("No PHY found\n");
    return 1;
  }
  if (id1 == 0x0016 && (id2 & 0xfff0) == 0xf840) printf("PHY=LAN83C183 (LAN91C111 Internal)\n");
  if (id1 == 0x0282 && (id2 & 0xfff0) == 0x1c50) printf("PHY=LAN83C180\n");

  smc9000_phy_write(base, phy, 0, 0x8000);
  bool reset_done = false;
  // The reset bit clears itself when the PHY is ready. Only the first five reads, half a second
  // apart, can succeed; the sixth pass just waits and gives up.
  for (int i = 0; i < 6; i++) {
    bool clear = !(smc9000_phy_read(base, phy, 0) & 0x8000);
    if (clear && i < 5) {
      reset_done = true;
      break;
    }
    mdelay(500);
  }
  if (!reset_done) return 1;

  uint16_t status_out = smc9000_phy_read(base, phy, 0x12);
  smc9000_phy_write(base, phy, 0x13, 0x3fc0);
  bank(base, 0);
  outw(0x38ac, port(base, SMC_B0_MCR));

  uint16_t bmsr = smc9000_phy_read(base, phy, 1);
  // Each ability bit in the PHY's status moves down six places into the advertisement, and bit 0
  // selects IEEE 802.3. A status of 0x7800 gives 0x01e1. It must be written before negotiation is
  // restarted.
  uint16_t adv = 0x0001;
  if (bmsr & 0x8000) adv |= 0x0200;
  if (bmsr & 0x4000) adv |= 0x0100;
  if (bmsr & 0x2000) adv |= 0x0080;
  if (bmsr & 0x1000) adv |= 0x0040;
  if (bmsr & 0x0800) adv |= 0x0020;
  smc9000_phy_write(base, phy, 4, adv);
  smc9000_phy_write(base, phy, 0, 0x1200);

  // Waits up to ten seconds for negotiation to complete, restarting it when the PHY reports a
  // remote fault. Running out of time is not an error.
  for (int i = 0; i < 20; i++) {
    uint16_t st = smc9000_phy_read(base, phy, 1);
    if (st & 0x20) break;
    mdelay(500);
    if (st & 0x10) smc9000_phy_write(base, phy, 0, 0x3300);
  }

  // Bits 0x80 and 0x40 of the saved PHY status choose the value: both set give 0x38ac, only 0x80
  // gives 0x28ac, only 0x40 gives 0x18ac, neither gives 0x08ac.
  uint16_t control = (status_out & 0x80) ? 0x38ac : 0x18ac;
  control = (status_out & 0x40) ? control | 0x1000 : control & ~0x1000;
  bank(base, 0);
  outw(control, port(base, SMC_B0_MCR));
  return 1;
}

static void smc9000_disable(legacy_nic*, void*) {
  uint16_t base = smc_base;
  smc_reset(base);
  bank(base, 2);
  outb(0, port(base, SMC_B2_MASK));
  bank(base, 0);
  outb(0, port(base, SMC_B0_RCR));
  outb(0, port(base, SMC_B0_TCR));
}

static void smc9000_set_drvdata(void* hwdev, void* priv) { isa_set_drvdata(static_cast<isa_device*>(hwdev), priv); }
static void* smc9000_get_drvdata(void* hwdev) { return isa_get_drvdata(static_cast<isa_device*>(hwdev)); }

int smc9000_isa_probe(isa_device* isa) {
  uint16_t base = isa->ioaddr;
  // The first test only reads, so a foreign card at this address is not written to unless its high
  // byte happens to be 0x33. The test is repeated after a write to show that the byte is fixed.
  if ((inw(port(base, SMC_BANK_SELECT)) >> 8) != 0x33) return error(ZENODEV, MC_DRIVER, SMC9000_MODULE, 1);
  outw(0, port(base, SMC_BANK_SELECT));
  if ((inw(port(base, SMC_BANK_SELECT)) >> 8) != 0x33) return error(ZENODEV, MC_DRIVER, SMC9000_MODULE, 2);
  bank(base, 1);
  // The chip reports its own base address: a register value of 0x1800 shifted right by 3 gives
  // 0x300, which must equal the port being probed.
  if (((inw(port(base, SMC_B1_BASE)) >> 3) & 0x3e0) != base) return error(ZENODEV, MC_DRIVER, SMC9000_MODULE, 3);
  bank(base, 3);
  if (!smc9000_chip_name(static_cast<uint8_t>(inw(port(base, SMC_B3_REV)))))
    return error(ZENODEV, MC_DRIVER, SMC9000_MODULE, 4);
  return legacy_nic_probe(isa, smc9000_set_drvdata, &isa->dev, smc9000_probe, smc9000_disable);
}

void smc9000_isa_remove(isa_device* isa) { legacy_nic_remove(isa, smc9000_get_drvdata, smc9000_disable); }

static constexpr uint16_t smc9000_addresses[] = {0x200, 0x220, 0x240, 0x260, 0x280, 0x2a0, 0x2c0, 0x2e0,
                                                 0x300, 0x320, 0x340, 0x360, 0x380, 0x3a0, 0x3c0, 0x3e0};
static constinit isa_driver smc9000_isa_driver = {
    "SMC9000", smc9000_addresses, array_size(smc9000_addresses), 0xd041, 0x8228, smc9000_isa_probe,
    smc9000_isa_remove};
ISA_DRIVER(smc9000_isa_driver, ZT_ISA_SMC9000);

}  // namespace zuvo
