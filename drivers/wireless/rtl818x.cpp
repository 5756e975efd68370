// Realtek RTL8180/RTL8185 802.11 controllers: probe with the EEPROM read,
// one receive and one transmit descriptor ring, and the stack's operations.
// Everything radio-specific is left to the RF module the EEPROM names.
#include "drivers/wireless/rtl818x.h"

#include "core/byteorder.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/io.h"

namespace zuvo {

// Drives the chip through port I/O and two DMA rings, without interrupt handlers of its own: the
// stack calls poll, which reaps both rings. Probe identifies the chip, reads the EEPROM, picks the
// RF module from the table defined here and registers the device. Open allocates the rings, resets
// the chip, lets the RF module initialize, and enables receive and transmit last; close undoes
// this before freeing the memory. The rate indices that config stores go into each transmit
// descriptor. The r8185 flag found at probe selects between the two chip variants throughout.
ZT_DEFINE(rtl818x_rf_modules);

const uint16_t rtl818x_rates[RTL818X_NR_RATES] = {10, 20, 55, 110, 60, 90,
                                                  120, 180, 240, 360, 480, 540};

// Descriptor words are little-endian.
static uint32_t to_le32(uint32_t v) {
  uint32_t r;
  store_le32(&r, v);
  return r;
}
static uint32_t from_le32(uint32_t v) { return load_le32(&v); }
static uint16_t to_le16(uint16_t v) {
  uint16_t r;
  store_le16(&r, v);
  return r;
}

// The private area: the reserved size, or more when the record outgrows it.
static constexpr size_t RTL818X_PRIV_ALLOC =
    sizeof(rtl818x_priv) > RTL818X_PRIV_LEN ? sizeof(rtl818x_priv) : RTL818X_PRIV_LEN;

uint8_t rtl818x_ioread8(rtl818x_priv* priv, uint16_t reg) {
  return inb(static_cast<uint16_t>(priv->iobase + reg));
}
uint16_t rtl818x_ioread16(rtl818x_priv* priv, uint16_t reg) {
  return inw(static_cast<uint16_t>(priv->iobase + reg));
}
uint32_t rtl818x_ioread32(rtl818x_priv* priv, uint16_t reg) {
  return inl(static_cast<uint16_t>(priv->iobase + reg));
}
void rtl818x_iowrite8(rtl818x_priv* priv, uint16_t reg, uint8_t value) {
  outb(value, static_cast<uint16_t>(priv->iobase + reg));
}
void rtl818x_iowrite16(rtl818x_priv* priv, uint16_t reg, uint16_t value) {
  outw(value, static_cast<uint16_t>(priv->iobase + reg));
}
void rtl818x_iowrite32(rtl818x_priv* priv, uint16_t reg, uint32_t value) {
  outl(value, static_cast<uint16_t>(priv->iobase + reg));
}

static uint8_t rd8(rtl818x_priv* p, uint16_t r) { return rtl818x_ioread8(p, r); }
static uint16_t rd16(rtl818x_priv* p, uint16_t r) { return rtl818x_ioread16(p, r); }
static uint32_t rd32(rtl818x_priv* p, uint16_t r) { return rtl818x_ioread32(p, r); }
static void wr8(rtl818x_priv* p, uint16_t r, uint8_t v) { rtl818x_iowrite8(p, r, v); }
static void wr16(rtl818x_priv* p, uint16_t r, uint16_t v) { rtl818x_iowrite16(p, r, v); }
static void wr32(rtl818x_priv* p, uint16_t r, uint32_t v) { rtl818x_iowrite32(p, r, v); }

// Puts the address in the low byte and the data above it, and writes that once with bit 7 set and
// then without it. Address 0x10 with data 0x5a gives 0x5a90, then 0x5a10. The second form is
// repeated up to ten times until the read port returns the data's low byte; the caller is not told
// if it never does.
void rtl818x_write_phy(net80211_device* dev, uint8_t address, uint32_t data) {
  rtl818x_priv* priv = rtl818x_priv_of(dev);
  uint32_t v = address | data << 8;
  wr32(priv, RTL818X_PHY, v | 0x80);
  for (int i = 0; i < 10; i++) {
    wr32(priv, RTL818X_PHY, v);
    if (rd8(priv, RTL818X_PHY_READ) == (data & 0xff)) break;
  }
}

// The analog parameters accept a write only while the chip is in config mode and CONFIG3 has its
// write-enable bit set, so both are opened around the one write and closed in reverse order. It
// ends in normal mode: a caller that was in config mode has to enter it again.
void rtl818x_set_anaparam(rtl818x_priv* priv, uint32_t value) {
  wr8(priv, RTL818X_EEPROM_CMD, RTL818X_EEPROM_CMD_CONFIG);
  wr8(priv, RTL818X_CONFIG3, rd8(priv, RTL818X_CONFIG3) | RTL818X_CONFIG3_ANAPARAM_WRITE);
  wr32(priv, RTL818X_ANAPARAM, value);
  wr8(priv, RTL818X_CONFIG3, rd8(priv, RTL818X_CONFIG3) & ~RTL818X_CONFIG3_ANAPARAM_WRITE);
  wr8(priv, RTL818X_EEPROM_CMD, RTL818X_EEPROM_CMD_NORMAL);
}

// Channels 1 to 14 map to slots 0 to 13 as filled from the EEPROM; other numbers give 0 instead of
// reading outside the array.
uint16_t rtl818x_txpower(rtl818x_priv* priv, const net80211_channel* channel) {
  unsigned n = channel->channel_nr;
  return n >= 1 && n <= 14 ? priv->txpower[n - 1] : 0;
}

// ---- EEPROM lines ----

static constexpr uint8_t rtl818x_ee_lines[] = {RTL818X_EEPROM_CK, RTL818X_EEPROM_WRITE,
                                               RTL818X_EEPROM_READ, RTL818X_EEPROM_CS};

static rtl818x_priv* priv_of_basher(bit_basher* basher) {
  return container_of(basher, rtl818x_priv, spibit.basher);
}

// The line number indexes rtl818x_ee_lines, whose order therefore has to match the bit-basher's
// SPI line numbers. The value is ANDed with the line's mask, so a high level must arrive with that
// bit set, as all ones does. The other bits of the register, including the mode, are written back
// unchanged.
static void rtl818x_spi_write_bit(bit_basher* basher, unsigned int line, unsigned long value) {
  if (line >= sizeof(rtl818x_ee_lines)) return;
  rtl818x_priv* priv = priv_of_basher(basher);
  uint8_t mask = rtl818x_ee_lines[line];
  uint8_t reg = rd8(priv, RTL818X_EEPROM_CMD);
  wr8(priv, RTL818X_EEPROM_CMD, static_cast<uint8_t>((reg & ~mask) | (value & mask)));
  // Reading back makes sure the write has reached the chip before the 10 microseconds of settling
  // time start.
  rd8(priv, RTL818X_EEPROM_CMD);
  udelay(10);
}

// Returns the line's mask bit when high, not 1, so callers may only test for nonzero.
static int rtl818x_spi_read_bit(bit_basher* basher, unsigned int line) {
  if (line >= sizeof(rtl818x_ee_lines)) return 0;
  return rd8(priv_of_basher(basher), RTL818X_EEPROM_CMD) & rtl818x_ee_lines[line];
}

static constinit const bit_basher_operations rtl818x_basher_operations = {
    nullptr, nullptr, rtl818x_spi_write_bit, rtl818x_spi_read_bit};

// ---- Rings ----

static void rtl818x_free_rx(rtl818x_priv* priv) {
  for (io_buffer*& iob : priv->rx_buf) {
    io_buffer_free_mapped(iob);
    iob = nullptr;
  }
  if (priv->rx_ring)
    dma_free(&priv->rx_ring_map, priv->rx_ring, sizeof(rtl818x_rx_desc) * RTL818X_NR_RX_DESC);
  priv->rx_ring = nullptr;
}

// Frames still in the ring go back to the stack as cancelled, since the stack waits for a
// completion of each frame it queued. Both this and rtl818x_free_rx also run after a partly failed
// open, where the ring pointer may still be null.
static void rtl818x_free_tx(net80211_device* dev, rtl818x_priv* priv) {
  for (io_buffer*& iob : priv->tx_buf) {
    if (!iob) continue;
    dma_unmap(&iob->map);
    net80211_transmit_complete(dev, iob, 0, rtl818x_err(ZECANCELED, 1));
    iob = nullptr;
  }
  if (priv->tx_ring)
    dma_free(&priv->tx_ring_map, priv->tx_ring, sizeof(rtl818x_tx_desc) * RTL818X_NR_TX_DESC);
  priv->tx_ring = nullptr;
}

// Only the last descriptor carries EOR, which sends the chip back to the first one. The low bits
// tell it how large the buffer is.
static uint32_t rx_flags_for(unsigned i) {
  return RTL818X_RX_DESC_OWN | (i == RTL818X_NR_RX_DESC - 1 ? RTL818X_RX_DESC_EOR : 0) |
         static_cast<uint32_t>(RTL818X_RX_BUF_LEN);
}

static uint32_t bus32(const io_buffer* iob) {
  return static_cast<uint32_t>(dma_address(&iob->map, iob->data));
}

// Hands slot i to the chip, both at first fill and after each receive. The flags word is rebuilt
// whole because the chip has replaced it with status and length. The address must be visible
// before OWN is, or the chip could write a frame to a stale address; the first barrier keeps that
// order.
static void rtl818x_give_rx(rtl818x_priv* priv, unsigned i) {
  rtl818x_rx_desc* d = &priv->rx_ring[i];
  d->rx_buf = to_le32(bus32(priv->rx_buf[i]));
  wmb();
  d->flags = to_le32(rx_flags_for(i));
  wmb();
}

// Returns at the first failure without cleaning up; rtl818x_open then frees whatever was
// allocated. The rings come from 32-bit DMA memory because the chip's ring registers and
// descriptor links hold 32-bit bus addresses.
static int rtl818x_alloc_rings(net80211_device* dev, rtl818x_priv* priv) {
  dma_device* dma = &priv->pdev->dma;
  size_t rx_len = sizeof(rtl818x_rx_desc) * RTL818X_NR_RX_DESC;
  priv->rx_ring = static_cast<rtl818x_rx_desc*>(
      dma_alloc32(dma, &priv->rx_ring_map, rx_len, RTL818X_RING_ALIGN));
  if (!priv->rx_ring) return rtl818x_err(ZENOMEM, 2);
  memset(priv->rx_ring, 0, rx_len);
  priv->rx_ring_dma = static_cast<uint32_t>(dma_address(&priv->rx_ring_map, priv->rx_ring));
  for (unsigned i = 0; i < RTL818X_NR_RX_DESC; i++) {
    priv->rx_buf[i] = io_buffer_alloc_mapped(RTL818X_RX_BUF_LEN, dma);
    if (!priv->rx_buf[i]) return rtl818x_err(ZENOMEM, 3);
    rtl818x_give_rx(priv, i);
  }
  priv->rx_idx = 0;

  size_t tx_len = sizeof(rtl818x_tx_desc) * RTL818X_NR_TX_DESC;
  priv->tx_ring = static_cast<rtl818x_tx_desc*>(
      dma_alloc32(dma, &priv->tx_ring_map, tx_len, RTL818X_RING_ALIGN));
  if (!priv->tx_ring) return rtl818x_err(ZENOMEM, 4);
  // Zeroed flags have OWN clear, which marks every transmit slot as free.
  memset(priv->tx_ring, 0, tx_len);
  priv->tx_ring_dma = static_cast<uint32_t>(dma_address(&priv->tx_ring_map, priv->tx_ring));
  priv->tx_cons = priv->tx_prod = 0;
  // Transmit descriptors are chained by bus address, the last one linking back to the first, where
  // the receive ring uses the EOR flag instead.
  for (unsigned i = 0; i < RTL818X_NR_TX_DESC; i++) {
    unsigned next = (i + 1) % RTL818X_NR_TX_DESC;
    priv->tx_ring[i].next_tx_desc =
        to_le32(priv->tx_ring_dma + static_cast<uint32_t>(next * sizeof(rtl818x_tx_desc)));
  }
  (void)dev;
  return 0;
}

// ---- Operations ----

static int rtl818x_init_hw(rtl818x_priv* priv) {
  wr8(priv, RTL818X_CMD, 0);
  rd8(priv, RTL818X_CMD);
  mdelay(10);
  wr16(priv, RTL818X_INT_MASK, 0);
  wr8(priv, RTL818X_CMD, RTL818X_CMD_RESET);
  mdelay(200);
  if (rd8(priv, RTL818X_CMD) & RTL818X_CMD_RESET) return rtl818x_err(ZETIMEDOUT, 1);
  wr8(priv, RTL818X_EEPROM_CMD, RTL818X_EEPROM_CMD_LOAD);
  mdelay(200);

  if (rd8(priv, RTL818X_CONFIG3) & RTL818X_CONFIG3_CARDBUS) {
    wr8(priv, RTL818X_CONFIG3, rd8(priv, RTL818X_CONFIG3) | 0x02);
    wr16(priv, RTL818X_REG_F4, rd16(priv, RTL818X_REG_F4) | 0xc010);
  }
  wr8(priv, RTL818X_MSR, RTL818X_MSR_NO_LINK);
  // The EEPROM read fills in anaparam for the RTL8180 only; on an RTL8185 it would still be 0.
  if (!priv->r8185) rtl818x_set_anaparam(priv, priv->anaparam);
  wr32(priv, RTL818X_RX_RING, priv->rx_ring_dma);
  wr32(priv, RTL818X_TX_NORM_RING, priv->tx_ring_dma);

  wr8(priv, RTL818X_EEPROM_CMD, RTL818X_EEPROM_CMD_CONFIG);
  uint8_t c2 = rd8(priv, RTL818X_CONFIG2) & ~0x08;
  if (priv->r8185) c2 |= 0x10;
  wr8(priv, RTL818X_CONFIG2, c2);
  wr8(priv, RTL818X_EEPROM_CMD, RTL818X_EEPROM_CMD_NORMAL);
  wr32(priv, RTL818X_REG_48, 0);

  if (priv->r8185) {
    wr8(priv, RTL818X_REG_B0, 0);
    wr8(priv, RTL818X_REG_BE, 0x81);
    wr8(priv, RTL818X_RESP_RATE, 0x80);
    wr16(priv, RTL818X_BRSR, 0x01f3);
    wr8(priv, RTL818X_REG_90, rd8(priv, RTL818X_REG_90) & ~0x40);
    wr8(priv, RTL818X_EEPROM_CMD, RTL818X_EEPROM_CMD_CONFIG);
    wr8(priv, RTL818X_CONFIG3, rd8(priv, RTL818X_CONFIG3) | 0x04);
    wr8(priv, RTL818X_EEPROM_CMD, RTL818X_EEPROM_CMD_NORMAL);
  } else {
    wr16(priv, RTL818X_BRSR, 1);
    wr8(priv, RTL818X_REG_5F, 0);
    wr8(priv, RTL818X_REG_78, 6);
    wr8(priv, RTL818X_REG_79, 0x4c);
  }
  return 0;
}

// On failure both rings are released and the device is as before the call. On success the chip
// runs with its interrupts masked until the stack asks for them through rtl818x_irq.
static int rtl818x_open(net80211_device* dev) {
  rtl818x_priv* priv = rtl818x_priv_of(dev);
  int rc = rtl818x_alloc_rings(dev, priv);
  if (rc == 0) rc = rtl818x_init_hw(priv);
  if (rc) {
    rtl818x_free_rx(priv);
    rtl818x_free_tx(dev, priv);
    return rc;
  }

  priv->rf->init(dev);
  if (priv->r8185) wr16(priv, RTL818X_BRSR, 0x01f3);

  const uint8_t* mac = dev->netdev->ll_addr;
  wr8(priv, RTL818X_EEPROM_CMD, RTL818X_EEPROM_CMD_CONFIG);
  // The six address bytes go out as a 32-bit and a 16-bit little-endian value, so byte 0 lands in
  // the lowest register on any host. The ID registers are written in config mode.
  wr32(priv, RTL818X_MAC0, load_le32(mac));
  wr16(priv, RTL818X_MAC4, load_le16(mac + 4));
  wr8(priv, RTL818X_EEPROM_CMD, RTL818X_EEPROM_CMD_NORMAL);
  wr32(priv, RTL818X_RX_RING, priv->rx_ring_dma);
  wr32(priv, RTL818X_TX_NORM_RING, priv->tx_ring_dma);
  wr16(priv, RTL818X_INT_MASK, 0);
  // All 64 multicast hash bits are set, so the filter passes every group and the stack sorts the
  // frames out.
  wr32(priv, RTL818X_MAR0, 0xffffffff);
  wr32(priv, RTL818X_MAR1, 0xffffffff);

  // On the RTL8180, bits 2 and 3 of rfparam move up to bits 29 and 30: 0x04 adds 0x20000000, and
  // 0x0c adds 0x60000000, giving 0xf014070a, the same value the RTL8185 uses.
  if (priv->r8185)
    priv->rx_conf = 0xf014070a;
  else
    priv->rx_conf = 0x9014070a | static_cast<uint32_t>(priv->rfparam & 0x0c) << 27;
  wr32(priv, RTL818X_RX_CONF, priv->rx_conf);

  if (priv->r8185) {
    wr8(priv, RTL818X_REG_BC, static_cast<uint8_t>((rd8(priv, RTL818X_REG_BC) & 0xfe) | 2));
    wr8(priv, RTL818X_REG_9C, static_cast<uint8_t>((rd8(priv, RTL818X_REG_9C) & 0xfc) | 4));
    wr8(priv, RTL818X_REG_EC, 0x3f);
  }
  uint32_t tc = rd32(priv, RTL818X_TX_CONF);
  tc &= priv->r8185 ? ~(1u << 29) : ~(1u << 30);
  tc |= 0x00c80000;
  tc &= ~(1u << 24);
  wr32(priv, RTL818X_TX_CONF, tc);

  // Enabled last, because from here on the chip may fetch descriptors and write into the receive
  // buffers.
  wr8(priv, RTL818X_CMD,
      rd8(priv, RTL818X_CMD) | RTL818X_CMD_TX_ENABLE | RTL818X_CMD_RX_ENABLE);
  return 0;
}

// Receive and transmit are switched off before the rings are freed; otherwise the chip could still
// write into memory that has been given back.
static void rtl818x_close(net80211_device* dev) {
  rtl818x_priv* priv = rtl818x_priv_of(dev);
  wr16(priv, RTL818X_INT_MASK, 0);
  wr8(priv, RTL818X_CMD,
      rd8(priv, RTL818X_CMD) & ~(RTL818X_CMD_TX_ENABLE | RTL818X_CMD_RX_ENABLE));
  priv->rf->stop(dev);
  wr8(priv, RTL818X_EEPROM_CMD, RTL818X_EEPROM_CMD_CONFIG);
  wr8(priv, RTL818X_CONFIG4, rd8(priv, RTL818X_CONFIG4) | RTL818X_CONFIG4_POWEROFF);
  wr8(priv, RTL818X_EEPROM_CMD, RTL818X_EEPROM_CMD_NORMAL);
  rtl818x_free_rx(priv);
  rtl818x_free_tx(dev, priv);
}

// Queues one frame without waiting for it. An error return comes before the buffer is recorded, so
// the caller still owns it; after a 0 return it belongs to the ring until rtl818x_poll_tx or
// rtl818x_free_tx completes it.
static int rtl818x_transmit(net80211_device* dev, io_buffer* iobuf) {
  rtl818x_priv* priv = rtl818x_priv_of(dev);
  size_t len = io_buffer_length(iobuf);
  // The descriptor's length field holds 12 bits.
  if (len > 0xfff) return rtl818x_err(ZEINVAL, 1);
  uint32_t rate = dev->rates[dev->rate];
  // The rate code sits from bit 24 up and the length in the low 12 bits: 100 bytes at 11 Mb/s,
  // code 3, give 0x03000064.
  uint32_t flags = priv->rate_idx << 24 | static_cast<uint32_t>(len);
  if (priv->r8185)
    flags |= RTL818X_TX_DESC_OWN | RTL818X_TX_DESC_8185 | RTL818X_TX_DESC_FS |
             RTL818X_TX_DESC_LS | RTL818X_TX_DESC_NO_ENC;
  else
    flags |= RTL818X_TX_DESC_OWN | RTL818X_TX_DESC_FS | RTL818X_TX_DESC_LS;

  uint16_t plcp = 0;
  // The RTL8180 needs the frame's air time in microseconds, rounded up, for the PLCP header.
  // Dividing the rate by 5 gives units of 500 kb/s, so the bit count is doubled to match: 16 per
  // byte, with 4 bytes added for the FCS. A rate below 5 would divide by zero and counts as 1
  // Mb/s.
  if (!priv->r8185) {
    uint32_t r = rate / 5;
    if (r == 0) r = 2;
    uint32_t bits = 16 * (static_cast<uint32_t>(len) + 4);
    plcp = static_cast<uint16_t>((bits + r - 1) / r);
    uint32_t rem = bits % r;
    // At 11 Mb/s a rounded-up time can fit two byte counts, and bit 15 tells the receiver to take
    // the smaller. For 102 bytes, bits is 1696 and r is 22: the time is 78 with remainder 2, so
    // plcp becomes 0x804e. For 100 bytes the remainder is 14 and the bit stays clear.
    if (rem >= 1 && rem <= 6) plcp |= 0x8000;
  }

  uint16_t rts = 0;
  // With protection on, the chip sends a CTS first, at the rate whose code starts at bit 19. The
  // duration reserved covers a 10-byte control frame at that rate plus the data frame at its own.
  if (dev->phy_flags & NET80211_PHY_USE_PROTECTION) {
    flags |= priv->rtscts_idx << 19 | RTL818X_TX_DESC_CTS;
    uint16_t rts_rate = dev->rates[dev->rtscts_rate];
    rts = static_cast<uint16_t>(net80211_duration(dev, 10, rts_rate) +
                                net80211_duration(dev, len, static_cast<uint16_t>(rate)));
  }

  rtl818x_tx_desc* d = &priv->tx_ring[priv->tx_prod];
  if (from_le32(d->flags) & RTL818X_TX_DESC_OWN) return rtl818x_err(ZEBUSY, 1);
  int rc = dma_map(&priv->pdev->dma, &iobuf->map, iobuf->data, len, DMA_TX);
  if (rc) return rc;
  priv->tx_buf[priv->tx_prod] = iobuf;
  priv->tx_prod = (priv->tx_prod + 1) % RTL818X_NR_TX_DESC;

  d->rts_duration = to_le16(rts);
  d->retry_limit = 4;
  d->flags2 = 0;
  d->tx_buf = to_le32(bus32(iobuf));
  d->plcp_len = to_le16(plcp);
  d->frame_len = to_le32(static_cast<uint32_t>(len));
  // The other fields have to be visible before OWN is set, as the chip may read the descriptor
  // right after that. The second barrier does the same for the flags ahead of the register write
  // that makes the chip look at the ring.
  wmb();
  d->flags = to_le32(flags);
  wmb();
  wr8(priv, RTL818X_TX_DMA_POLLING, RTL818X_TX_POLL_NORMAL);
  return 0;
}

// Completes frames in the order they were queued, from tx_cons up to the first slot the chip still
// owns. The test for an empty slot is needed too, since an unused descriptor also has OWN clear.
static void rtl818x_poll_tx(net80211_device* dev, rtl818x_priv* priv) {
  for (unsigned n = 0; n < RTL818X_NR_TX_DESC; n++) {
    rtl818x_tx_desc* d = &priv->tx_ring[priv->tx_cons];
    uint32_t flags = from_le32(d->flags);
    io_buffer* iob = priv->tx_buf[priv->tx_cons];
    if ((flags & RTL818X_TX_DESC_OWN) || !iob) break;
    priv->tx_buf[priv->tx_cons] = nullptr;
    dma_unmap(&iob->map);
    int rc = flags & RTL818X_TX_DESC_TX_OK ? 0 : rtl818x_err(ZEIO, 1);
    net80211_transmit_complete(dev, iob, static_cast<int>(flags & 0xff), rc);
    priv->tx_cons = (priv->tx_cons + 1) % RTL818X_NR_TX_DESC;
  }
}

// Takes at most one round of the ring per call, so steady traffic cannot hold the caller here.
// Whatever happens to the frame, its slot goes back to the chip at the end of the loop body.
static void rtl818x_poll_rx(net80211_device* dev, rtl818x_priv* priv) {
  for (unsigned n = 0; n < RTL818X_NR_RX_DESC; n++) {
    unsigned i = priv->rx_idx;
    rtl818x_rx_desc* d = &priv->rx_ring[i];
    rmb();
    uint32_t flags = from_le32(d->flags);
    if (flags & RTL818X_RX_DESC_OWN) break;
    if (!(flags & RTL818X_RX_DESC_ERRORS)) {
      size_t len = flags & 0xfff;
      if (flags & RTL818X_RX_DESC_CRC32_ERR) {
        net80211_receive_error(dev, nullptr, rtl818x_err(ZEIO, 2));
      } else if (len > RTL818X_RX_BUF_LEN) {
        // More than the buffer handed over: the chip's length is wrong.
        net80211_receive_error(dev, nullptr, rtl818x_err(ZEINVAL, 2));
      } else {
        // The replacement is allocated before the full buffer is taken out. If that fails, the
        // frame is dropped and reported, and the old buffer stays in the slot, so the ring never
        // has a slot without memory.
        io_buffer* fresh = io_buffer_alloc_mapped(RTL818X_RX_BUF_LEN, &priv->pdev->dma);
        if (!fresh) {
          net80211_receive_error(dev, nullptr, rtl818x_err(ZENOMEM, 5));
        } else {
          io_buffer* iob = priv->rx_buf[i];
          dma_unmap(&iob->map);
          io_buffer_put(iob, len);
          priv->rx_buf[i] = fresh;
          // The signal is bits 8 to 14 of the status word, taken before rtl818x_give_rx refills
          // the descriptor. The rate code has four bits but the table only 12 entries; the modulo
          // keeps codes 12 to 15 inside it, 13 for instance reading entry 1.
          int signal = static_cast<int>((from_le32(d->rx_status) >> 8) & 0x7f);
          net80211_receive(dev, iob, signal, rtl818x_rates[((flags >> 20) & 0xf) %
                                                            RTL818X_NR_RATES]);
        }
      }
    }
    rtl818x_give_rx(priv, i);
    priv->rx_idx = (i + 1) % RTL818X_NR_RX_DESC;
  }
}

static void rtl818x_poll(net80211_device* dev) {
  rtl818x_priv* priv = rtl818x_priv_of(dev);
  uint16_t status = rd16(priv, RTL818X_INT_STATUS);
  // All ones is what a port read returns when no device answers, so it is not taken as events.
  if (status == 0xffff) return;
  // Acknowledged before the rings are read: an event arriving during the work below sets its bit
  // again and is seen by the next poll.
  wr16(priv, RTL818X_INT_STATUS, status);
  if (status & (RTL818X_INT_TXN_OK | RTL818X_INT_TXN_ERR)) rtl818x_poll_tx(dev, priv);
  if (status & (RTL818X_INT_RX_OK | RTL818X_INT_RX_ERR)) rtl818x_poll_rx(dev, priv);
}

static void rtl818x_irq(net80211_device* dev, int enable) {
  wr16(rtl818x_priv_of(dev), RTL818X_INT_MASK, enable ? 0xffff : 0);
}

static int rate_index(uint16_t rate) {
  for (unsigned i = 0; i < RTL818X_NR_RATES; i++)
    if (rtl818x_rates[i] == rate) return static_cast<int>(i);
  return -1;
}

// Applies only the parts named in changed. A data rate outside the table returns ZEINVAL, by which
// time channel, association and PHY changes have already been made. An unknown protection rate
// falls back to the data rate's code. conf_erp is optional in an RF module, while init, stop and
// set_channel are called without a check.
static int rtl818x_config(net80211_device* dev, int changed) {
  rtl818x_priv* priv = rtl818x_priv_of(dev);
  if ((changed & NET80211_CFG_CHANNEL) && dev->channel < NET80211_MAX_CHANNELS)
    priv->rf->set_channel(dev, &dev->channels[dev->channel]);
  if (changed & NET80211_CFG_ASSOC) {
    for (unsigned i = 0; i < 6; i++)
      wr8(priv, static_cast<uint16_t>(RTL818X_BSSID + i), dev->bssid[i]);
    wr8(priv, RTL818X_MSR,
        dev->state & NET80211_ASSOCIATED ? RTL818X_MSR_INFRA : RTL818X_MSR_NO_LINK);
  }
  if ((changed & NET80211_CFG_PHY_PARAMS) && priv->rf->conf_erp) priv->rf->conf_erp(dev);
  if (changed & NET80211_CFG_RATE) {
    int idx = dev->rate < NET80211_MAX_RATES ? rate_index(dev->rates[dev->rate]) : -1;
    if (idx < 0) return rtl818x_err(ZEINVAL, 3);
    priv->rate_idx = static_cast<uint32_t>(idx);
    int rts = dev->rtscts_rate < NET80211_MAX_RATES ? rate_index(dev->rates[dev->rtscts_rate]) : -1;
    priv->rtscts_idx = static_cast<uint32_t>(rts < 0 ? idx : rts);
  }
  return 0;
}

static constinit const net80211_device_operations rtl818x_operations = {
    rtl818x_open, rtl818x_close, rtl818x_transmit, rtl818x_poll, rtl818x_irq, rtl818x_config};

// ---- Probe and remove ----

static int rtl818x_read_eeprom(rtl818x_priv* priv, net80211_hardware_info* hw) {
  spi_bit_basher_init(&priv->spibit);
  priv->spibit.bus.mode = SPI_MODE_SSPOL;
  priv->spibit.basher.op = &rtl818x_basher_operations;
  priv->spibit.endianness = SPI_BIT_BIG_ENDIAN;
  // The chip reports which EEPROM size is fitted. The address length has to agree with it: 8 bits
  // reach 256 words, 6 bits reach 64.
  bool big = rd32(priv, RTL818X_RX_CONF) & RTL818X_RX_CONF_9356SEL;
  priv->eeprom.nvs = {1, big ? 256u : 64u, 1, threewire_read, threewire_write};
  priv->eeprom.bus = &priv->spibit.bus;
  priv->eeprom.command_len = 3;
  priv->eeprom.address_len = big ? 8 : 6;

  wr8(priv, RTL818X_EEPROM_CMD, RTL818X_EEPROM_CMD_PROGRAM);
  rd8(priv, RTL818X_EEPROM_CMD);
  udelay(10);

  // Holds words 0 to 0x26, the last being the one at 0x20 + 6 read in the power loop.
  uint8_t raw[0x27 * 2];
  int rc = nvs_read(&priv->eeprom.nvs, 0, raw, sizeof(raw));
  if (rc) return rc;
  auto word = [&](unsigned w) { return load_le16(raw + 2 * w); };

  uint8_t rf_id = word(6) & 0xff;
  priv->rf = nullptr;
  // The low byte of word 6 names the radio. Without a matching entry in the table the probe fails
  // with ZENOSYS, as the chip cannot be tuned without its RF module.
  for_each_table_entry(rf, rtl818x_rf_modules) {
    if (rf->id == rf_id) {
      priv->rf = rf;
      break;
    }
  }
  if (!priv->rf) return rtl818x_err(ZENOSYS, 2);

  priv->csthreshold = static_cast<uint8_t>(word(0x17) >> 8);
  if (!priv->r8185) {
    priv->anaparam = word(0x0d) | static_cast<uint32_t>(word(0x0e)) << 16;
    priv->rfparam = word(0x19);
  }
  memcpy(hw->hwaddr, raw + 2 * 7, 6);
  // Each word holds two channels, the odd-numbered one in its low byte: k = 0 fills channels 1 and
  // 2, k = 6 fills 13 and 14. On an RTL8185 a second table supplies the high bytes. With 0x2120 at
  // word 0x10 and 0x3130 at word 0x20, channel 1 gets 0x3020 and channel 2 gets 0x3121.
  for (unsigned k = 0; k < 7; k++) {
    uint16_t w = word(0x10 + k);
    priv->txpower[2 * k] = w & 0xff;
    priv->txpower[2 * k + 1] = w >> 8;
    if (priv->r8185) {
      uint16_t o = word(0x20 + k);
      priv->txpower[2 * k] |= static_cast<uint16_t>((o & 0xff) << 8);
      priv->txpower[2 * k + 1] |= static_cast<uint16_t>(o & 0xff00);
    }
  }
  return 0;
}

// The hardware description is needed only until registration and is freed on both paths.
int rtl818x_probe(pci_device* pdev) {
  auto* hw = static_cast<net80211_hardware_info*>(heap_zalloc(sizeof(net80211_hardware_info)));
  if (!hw) return rtl818x_err(ZENOMEM, 1);
  pci_enable_device(pdev);
  net80211_device* dev = net80211_device_alloc(RTL818X_PRIV_ALLOC);
  if (!dev) {
    heap_free(hw);
    return rtl818x_err(ZENOMEM, 1);
  }
  rtl818x_priv* priv = rtl818x_priv_of(dev);
  memset(priv, 0, sizeof(*priv));
  pci_set_drvdata(pdev, dev);
  dev->netdev->dev = &pdev->dev;
  priv->pdev = pdev;
  priv->iobase = static_cast<uint16_t>(pdev->ioaddr);

  int rc = 0;
  // Declared here without an initializer because the goto below may not jump over an initialized
  // variable in C++.
  uint32_t hwrev;
  if (!pdev->ioaddr) {
    rc = rtl818x_err(ZENXIO, 1);
    goto fail;
  }
  // The revision bits of TX_CONF decide the chip type, not the PCI ID; a value outside these four
  // is refused before the EEPROM is touched.
  hwrev = rd32(priv, RTL818X_TX_CONF) & RTL818X_TX_CONF_HWVER_MASK;
  if (hwrev != 0x04000000 && hwrev != 0x06000000 && hwrev != 0x08000000 && hwrev != 0x0a000000) {
    rc = rtl818x_err(ZENOSYS, 1);
    goto fail;
  }
  priv->r8185 = hwrev & RTL818X_TX_CONF_R8185 ? 1 : 0;

  hw->bands = NET80211_BAND_BIT_2GHZ;
  hw->flags = NET80211_HW_RX_HAS_FCS;
  hw->signal_type = NET80211_SIGNAL_ARBITRARY;
  hw->signal_max = 65;
  hw->channel_change_time = 1000;
  memcpy(hw->rates[NET80211_BAND_2GHZ], rtl818x_rates, sizeof(rtl818x_rates));
  if (priv->r8185) {
    hw->modes = NET80211_MODE_B | NET80211_MODE_G;
    hw->nr_rates[NET80211_BAND_2GHZ] = RTL818X_NR_RATES;
  } else {
    hw->modes = NET80211_MODE_B;
    hw->nr_rates[NET80211_BAND_2GHZ] = 4;
  }
  hw->nr_channels = 0;

  rc = rtl818x_read_eeprom(priv, hw);
  wr8(priv, RTL818X_EEPROM_CMD, RTL818X_EEPROM_CMD_NORMAL);
  if (rc) goto fail;

  rc = net80211_device_register(dev, &rtl818x_operations, hw);
  if (rc) goto fail;
  heap_free(hw);
  return 0;

fail:
  pci_set_drvdata(pdev, nullptr);
  dev->netdev->dev = nullptr;
  net80211_device_free(dev);
  heap_free(hw);
  return rc;
}

// Unregistering comes first, while the private area inside dev still exists; freeing dev releases
// that as well.
void rtl818x_remove(pci_device* pdev) {
  auto* dev = static_cast<net80211_device*>(pci_get_drvdata(pdev));
  net80211_device_unregister(dev);
  net80211_device_free(dev);
}

static const pci_device_id rtl8180_ids[] = {
    {"rtl8180", 0x10ec, 0x8180, 0},
    {"f5d6001", 0x1799, 0x6001, 0},
    {"f5d6020", 0x1799, 0x6020, 0},
    {"dwl510", 0x1186, 0x3300, 0},
};
static const pci_device_id rtl8185_ids[] = {
    {"rtl8185", 0x10ec, 0x8185, 0},
    {"f5d7000", 0x1799, 0x700f, 0},
    {"f5d7010", 0x1799, 0x701f, 0},
};

// Both drivers share probe and remove and differ only in their ID lists and table order.
static constinit pci_driver rtl8180_driver = {rtl8180_ids, array_size(rtl8180_ids), 0, 0,
                                              rtl818x_probe, rtl818x_remove};
static constinit pci_driver rtl8185_driver = {rtl8185_ids, array_size(rtl8185_ids), 0, 0,
                                              rtl818x_probe, rtl818x_remove};
PCI_DRIVER(rtl8180_driver, ZT_PCI_RTL8180);
PCI_DRIVER(rtl8185_driver, ZT_PCI_RTL8185);

}  // namespace zuvo
