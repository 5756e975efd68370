// Bus glue of the EtherLink III core: the "3c509" root device that finds
// ISA cards through their identification port and tags them, the EISA
// 3c509, the MCA 3c529 and the ISAPnP 3c515.
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/table_order.h"
#include "core/timer.h"
#include "drivers/bus/eisa.h"
#include "drivers/bus/io.h"
#include "drivers/bus/isapnp.h"
#include "drivers/bus/mca.h"
#include "drivers/ethernet/etherlink3.h"

namespace zuvo {

// Brings EtherLink III cards on several buses to the shared core: each bus's old-style probe works
// out the I/O address and passes the NIC to etherlink3_probe, while the 3c515 is identified and
// then reported as not found. ISA cards need a search first. t509_root_probe finds a free
// identification port, tags the cards by contention, then creates and probes one child device per
// tag. The port it finds stays in t509_id_port, which the ISA probe and disable callbacks use
// later to address a card by tag, so the root probe has to run before them.
constinit uint16_t t509_id_port = 0;
constinit uint32_t t509_card_count = 0;

// The mask ignores bits 8 to 11 of the product word, so 0x9150 reduces to 0x9050 and matches as
// well.
constexpr uint16_t EL3_PRODUCT = 0x9050, EL3_PRODUCT_MASK = 0xf0ff;

// --- ISA identification port ---

void t509_send_id_sequence(uint16_t port) {
  // Two zero writes restart the cards' pattern detectors, so that the sequence is seen from its
  // first byte.
  outb(0, port);
  outb(0, port);
  uint8_t v = 0xff;
  // The 255 bytes come from a shift register: shift left, and fold in 0xcf when a one falls out of
  // the top. It runs 0xff, 0x31, 0x62, 0xc4, 0x47 and so on. A card listens for this exact order,
  // so no other write to the port may come in between.
  for (unsigned int i = 0; i < 255; i++) {
    outb(v, port);
    uint8_t next = static_cast<uint8_t>(v << 1);
    if (v & 0x80) next ^= 0xcf;
    v = next;
  }
}

// An EEPROM word of the selected cards, one bit per read, most significant
// first; cards whose bit loses drop out of the contention.
static uint16_t t509_id_read_eeprom(unsigned int word) {
  outb(static_cast<uint8_t>(T509_ID_READ_EEPROM + word), t509_id_port);
  // The EEPROM needs this time to fetch the word before its first bit can be read.
  mdelay(10);
  uint16_t value = 0;
  // The first bit read ends up in bit 15. All sixteen reads are made even when the caller drops
  // the value, because each read is also a step of the contention.
  for (unsigned int i = 0; i < 16; i++) value = static_cast<uint16_t>(value << 1 | (inb(t509_id_port) & 1));
  return value;
}

// Wakes the cards with the identification sequence, selects this one by its tag and activates it
// at its address; until then the card does not answer at card->ioaddr, which the core is about to
// use.
static int t509_old_probe(legacy_nic* nic, void* hwdev) {
  auto* card = static_cast<t509_card*>(hwdev);
  t509_send_id_sequence(t509_id_port);
  outb(static_cast<uint8_t>(T509_ID_SELECT_TAG + card->tag), t509_id_port);
  // The address is sent as its distance from 0x200 in units of 16: 0x300 gives 0x30, and masked
  // with 0x1f that is 0x10. This reverses the calculation in t509_root_probe.
  outb(static_cast<uint8_t>(T509_ID_ACTIVATE + ((card->ioaddr >> 4) & 0x1f)), t509_id_port);
  nic->ioaddr = card->ioaddr;
  return etherlink3_probe(nic, EL3_PRODUCT, EL3_PRODUCT_MASK);
}

static void t509_old_disable(legacy_nic* nic, void* hwdev) {
  auto* card = static_cast<t509_card*>(hwdev);
  etherlink3_disable(nic);
  outw(EL3_GLOBAL_RESET, static_cast<uint16_t>(card->ioaddr + EL3_CMD));
  mdelay(1);
  // The reset left the card untagged: tag it again.
  t509_send_id_sequence(t509_id_port);
  // Tag 0 selects the card that has just lost its tag; cards that still hold a nonzero tag stay
  // out. The old number is then given back, so a later t509_old_probe can find the card again.
  outb(T509_ID_SELECT_TAG, t509_id_port);
  outb(static_cast<uint8_t>(T509_ID_SET_TAG + card->tag), t509_id_port);
  outb(0, t509_id_port);
}

static void t509_set_drvdata(void* hwdev, void* priv) { static_cast<t509_card*>(hwdev)->priv = priv; }
static void* t509_get_drvdata(void* hwdev) { return static_cast<t509_card*>(hwdev)->priv; }

void t509_root_remove(root_device* rootdev) {
  // The safe form of the loop is needed because each card is freed inside it. The NIC goes first,
  // since t509_old_disable still reads the card's tag and address.
  list_for_each_entry_safe(card, tmp, &rootdev->dev.children, t509_card, dev.siblings) {
    legacy_nic_remove(card, t509_get_drvdata, t509_old_disable);
    list_del(&card->dev.siblings);
    heap_free(card);
  }
}

int t509_root_probe(root_device* rootdev) {
  t509_id_port = 0;
  // A candidate port is taken when bit 0 reads back as one after 0 and then 0xff were written. The
  // first that passes is used for all cards.
  for (uint16_t p = T509_ID_PORT_FIRST; p <= T509_ID_PORT_LAST; p = static_cast<uint16_t>(p + 0x10)) {
    outb(0, p);
    outb(0xff, p);
    if (inb(p) & 1) {
      t509_id_port = p;
      break;
    }
  }
  if (!t509_id_port) return error(ZENOENT, MC_DRIVER, T509_MODULE, 1);

  // Tag the cards one by one: each round the untagged card whose address
  // wins the contention takes the next tag. Tags have three bits, so at
  // most seven cards are told apart.
  t509_card_count = 0;
  for (;;) {
    t509_send_id_sequence(t509_id_port);
    // The first round sets tag 0 on every card, clearing tags left from earlier. Later rounds
    // select tag 0, so the cards numbered so far keep out.
    outb(t509_card_count ? T509_ID_SELECT_TAG : T509_ID_SET_TAG, t509_id_port);
    // With no untagged card left nothing answers with the manufacturer word, and this ends the
    // loop.
    if (t509_id_read_eeprom(EL3_EE_MANUFACTURER) != EL3_MANUFACTURER_3COM) break;
    if (t509_card_count == T509_MAX_TAG) break;
    // These reads are made for the contention alone. The three address words differ between cards,
    // so one card is left at the end to receive the tag.
    for (unsigned int w = 0; w < 3; w++) t509_id_read_eeprom(w);
    t509_card_count++;
    outb(static_cast<uint8_t>(T509_ID_SET_TAG + t509_card_count), t509_id_port);
    outb(0, t509_id_port);
  }

  for (uint32_t tag = 1; tag <= t509_card_count; tag++) {
    auto* card = static_cast<t509_card*>(heap_zalloc(sizeof(t509_card)));
    if (!card) {
      // Cards probed in earlier rounds are already on the child list, so the remove path undoes
      // them.
      t509_root_remove(rootdev);
      return error(ZENOMEM, MC_DRIVER, T509_MODULE, 2);
    }
    card->tag = tag;
    t509_send_id_sequence(t509_id_port);
    outb(static_cast<uint8_t>(T509_ID_SELECT_TAG + tag), t509_id_port);
    uint16_t word = t509_id_read_eeprom(EL3_EE_ADDR_CONFIG);
    // The low five bits of the word give the address in steps of 16 above 0x200: 0x10 becomes
    // 0x100, and so 0x300.
    card->ioaddr = static_cast<uint16_t>(((word << 4) & 0x1f0) + 0x200);
    outb(0, t509_id_port);

    snprintf(card->dev.name, sizeof(card->dev.name), "t509%02x", tag);
    card->dev.driver_name = "3c509";
    card->dev.desc.bus_type = BUS_TYPE_ISA;
    card->dev.desc.vendor = EL3_MANUFACTURER_3COM;
    card->dev.desc.device = 0x9150;
    card->dev.desc.ioaddr = card->ioaddr;
    card->dev.parent = &rootdev->dev;
    list_init(&card->dev.children);
    list_insert_after(&card->dev.siblings, &rootdev->dev.children);
    // A card that fails its probe is unlinked and freed, and the loop goes on with the next tag.
    if (legacy_nic_probe(card, t509_set_drvdata, &card->dev, t509_old_probe, t509_old_disable) != 0) {
      list_del(&card->dev.siblings);
      heap_free(card);
    }
  }
  // Success means that an identification port was found; it is returned even if no card was tagged
  // or bound.
  return 0;
}

static constinit root_driver t509_root_driver = {t509_root_probe, t509_root_remove};
ROOT_DEVICE(t509_root_device, ZT_ROOT_3C509, "3c509", &t509_root_driver);

// --- EISA ---

static int t509_eisa_old_probe(legacy_nic* nic, void* hwdev) {
  auto* eisa = static_cast<eisa_device*>(hwdev);
  nic->irqno = 0;
  nic->ioaddr = eisa->ioaddr;
  // The slot is enabled before the core touches its registers, and t509_eisa_old_disable turns it
  // off only after the core has finished with them.
  eisa_device_enabled(eisa, 1);
  return etherlink3_probe(nic, EL3_PRODUCT, EL3_PRODUCT_MASK);
}
static void t509_eisa_old_disable(legacy_nic* nic, void* hwdev) {
  etherlink3_disable(nic);
  eisa_device_enabled(static_cast<eisa_device*>(hwdev), 0);
}
static void t509_eisa_set_drvdata(void* hwdev, void* priv) {
  eisa_set_drvdata(static_cast<eisa_device*>(hwdev), priv);
}
static void* t509_eisa_get_drvdata(void* hwdev) { return eisa_get_drvdata(static_cast<eisa_device*>(hwdev)); }

static int t509_eisa_probe(eisa_device* eisa) {
  return legacy_nic_probe(eisa, t509_eisa_set_drvdata, &eisa->dev, t509_eisa_old_probe,
                          t509_eisa_old_disable);
}
static void t509_eisa_remove(eisa_device* eisa) {
  legacy_nic_remove(eisa, t509_eisa_get_drvdata, t509_eisa_old_disable);
}

static const eisa_device_id t509_eisa_ids[] = {
    {"3Com 3c509 EtherLink III (EISA)", EL3_MANUFACTURER_3COM, 0x9150},
};
static constinit eisa_driver t509_eisa_driver = {t509_eisa_ids, array_size(t509_eisa_ids),
                                                 t509_eisa_probe, t509_eisa_remove};
EISA_DRIVER(t509_eisa_driver, ZT_EISA_3C509);

// --- MCA ---

static int t529_old_probe(legacy_nic* nic, void* hwdev) {
  auto* mca = static_cast<mca_device*>(hwdev);
  // The upper six bits of the address come from POS byte 4, and 0x200 is fixed: 0x04 gives 0x400
  // and so 0x600. The interrupt is the low nibble of POS byte 5, so 0x1a means 10.
  nic->ioaddr = ((mca->pos[4] << 8) & 0xfc00) | 0x200;
  nic->irqno = mca->pos[5] & 0x0f;
  printf("3c529 board found on MCA at %#hx IRQ %d -", static_cast<uint16_t>(nic->ioaddr), nic->irqno);
  // The adapter's own MCA id is the expected product here, compared in all sixteen bits.
  return etherlink3_probe(nic, mca_id(mca), 0xffff);
}
static void t529_old_disable(legacy_nic* nic, void*) { etherlink3_disable(nic); }
static void t529_set_drvdata(void* hwdev, void* priv) { mca_set_drvdata(static_cast<mca_device*>(hwdev), priv); }
static void* t529_get_drvdata(void* hwdev) { return mca_get_drvdata(static_cast<mca_device*>(hwdev)); }

static int t529_mca_probe(mca_device* mca) {
  return legacy_nic_probe(mca, t529_set_drvdata, &mca->dev, t529_old_probe, t529_old_disable);
}
static void t529_mca_remove(mca_device* mca) { legacy_nic_remove(mca, t529_get_drvdata, t529_old_disable); }

static const mca_device_id t529_ids[] = {
    {"3Com 3c529 EtherLink III (10base2)", 0x627c},
    {"3Com 3c529 EtherLink III (10baseT)", 0x627d},
    {"3Com 3c529 EtherLink III (test mode)", 0x62db},
    {"3Com 3c529 EtherLink III (TP or coax)", 0x62f6},
    {"3Com 3c529 EtherLink III (TP)", 0x62f7},
};
static constinit mca_driver t529_driver = {t529_ids, array_size(t529_ids), t529_mca_probe, t529_mca_remove};
MCA_DRIVER(t529_driver, ZT_MCA_3C529);

// --- ISAPnP 3c515 ---

// The 3c515 is identified but not brought up: its probe checks the card
// and reports it not found, giving back the activation it took.
static int t515_old_probe(legacy_nic* nic, void* hwdev) {
  auto* pnp = static_cast<isapnp_device*>(hwdev);
  uint16_t base = pnp->ioaddr;
  nic->ioaddr = base;
  nic->irqno = pnp->irqno;
  isapnp_device_activation(pnp, 1);
  // Bits 4 to 8 of the card's configuration word must agree with the assigned base. With base
  // 0x310 a word of 0x0100 differs in bit 4 and fails; with base 0x300 it passes.
  bool ok = ((inw(static_cast<uint16_t>(base + 0x2002)) ^ base) & 0x1f0) == 0;
  if (ok) {
    outw(0x87, static_cast<uint16_t>(base + 0x200a));
    // The wait ends after about 5 ms at most. The word is read even if the busy bit is still set,
    // and the manufacturer comparison then decides.
    for (unsigned int t = 0; t < 5 && (inw(static_cast<uint16_t>(base + 0x200a)) & 0x0200); t++) mdelay(1);
    ok = inw(static_cast<uint16_t>(base + 0x200c)) == EL3_MANUFACTURER_3COM;
  }
  if (ok) printf("3c515: identified; not supported\n");
  isapnp_device_activation(pnp, 0);
  return 0;
}
static void t515_old_disable(legacy_nic* nic, void*) {
  outw(EL3_SELECT_WINDOW + 3, static_cast<uint16_t>(nic->ioaddr + EL3_CMD));
}
static void t515_set_drvdata(void* hwdev, void* priv) {
  isapnp_set_drvdata(static_cast<isapnp_device*>(hwdev), priv);
}
static void* t515_get_drvdata(void* hwdev) { return isapnp_get_drvdata(static_cast<isapnp_device*>(hwdev)); }

static int t515_isapnp_probe(isapnp_device* pnp) {
  return legacy_nic_probe(pnp, t515_set_drvdata, &pnp->dev, t515_old_probe, t515_old_disable);
}
static void t515_isapnp_remove(isapnp_device* pnp) {
  legacy_nic_remove(pnp, t515_get_drvdata, t515_old_disable);
}

static const isapnp_device_id t515_ids[] = {{"3c515 (ISAPnP)", EL3_MANUFACTURER_3COM, 0x5051}};
static constinit isapnp_driver t515_driver = {t515_ids, array_size(t515_ids), t515_isapnp_probe,
                                              t515_isapnp_remove};
ISAPNP_DRIVER(t515_driver, ZT_ISAPNP_3C515);

}  // namespace zuvo
