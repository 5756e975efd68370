// 3c905 family bus-master driver.
#include "drivers/ethernet/t90x.h"

#include <stddef.h>

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

// Drives the adapter through two descriptor lists in memory that it reads and writes by bus
// mastering. Opening picks the transceiver, builds the lists and starts both directions; transmit
// links a descriptor to the list, and the poll completes sent buffers, hands received ones to the
// core and refills empty slots. Lists are changed only while the engine concerned is stalled, with
// barriers so that the adapter sees finished descriptors. The selected register window is cached
// in the adapter state, so window changes must go through t90x_set_window.
static int t90x_err(uint32_t base, uint32_t disc) { return error(base, MC_DRIVER, T90X_MODULE, disc); }

static t90x_nic* nic_of(net_device* netdev) { return static_cast<t90x_nic*>(netdev->priv); }
static uint16_t port(const t90x_nic* nic, uint16_t offset) {
  return static_cast<uint16_t>(nic->ioaddr + offset);
}

// Reads the copy that the probe took, not the chip: word 10 is bytes 20 and 21, low byte first.
uint16_t t90x_eeprom_word(const t90x_nic* nic, unsigned int i) { return load_le16(nic->eeprom + 2 * i); }

// Issues a command and waits, bounded, for it to finish; ETIMEDOUT when
// it does not.
static int t90x_command(t90x_nic* nic, uint16_t number, uint16_t arg) {
  // The argument has to stay within the low 11 bits, as the command number starts above them.
  outw(static_cast<uint16_t>(number << 11 | arg), port(nic, T90X_CMD));
  for (unsigned int i = 0; i < T90X_COMMAND_POLLS; i++)
    if (!(inw(port(nic, T90X_CMD)) & 0x1000)) return 0;
  return t90x_err(ZETIMEDOUT, 1);
}

static void t90x_set_window(t90x_nic* nic, uint8_t window) {
  // Skips the command when the window is already selected. The value 0xff matches no window and so
  // forces the next selection.
  if (nic->window == window) return;
  t90x_command(nic, T90X_SELECT_WINDOW, window);
  nic->window = window;
}

static int t90x_reset(t90x_nic* nic) {
  int rc = t90x_command(nic, T90X_GLOBAL_RESET, 4);
  // The reset brings the adapter back to window 0.
  nic->window = 0xff;
  t90x_set_window(nic, 2);
  for (uint16_t off = 0; off < 6; off += 2) outw(0, port(nic, static_cast<uint16_t>(T90X_W2_STATION_MASK + off)));
  // The reset leaves both directions enabled, so a caller that wants the adapter quiet has to
  // disable them afterwards. Only the result of the global reset itself is returned.
  t90x_command(nic, T90X_TX_ENABLE, 0);
  t90x_command(nic, T90X_RX_ENABLE, 0);
  t90x_command(nic, T90X_SET_STATUS_ENB, 0x404);
  t90x_command(nic, T90X_ACK_INTR, 0x661);
  return rc;
}

// --- EEPROM ---

static bool eeprom_wait(t90x_nic* nic) {
  for (unsigned int i = 0; i < T90X_EEPROM_POLLS; i++) {
    if (!(inw(port(nic, T90X_W0_EEPROM_CMD)) & 0x8000)) return true;
    udelay(1);
  }
  return false;
}

static int t90x_eeprom_read(nvs_device* nvs, uint32_t address, void* data, size_t len) {
  // The nvs device is embedded in the adapter state, so its address minus the member offset gives
  // the adapter.
  auto* nic = reinterpret_cast<t90x_nic*>(reinterpret_cast<uint8_t*>(nvs) - offsetof(t90x_nic, nvs));
  // One call transfers exactly one 16-bit word, in line with the word and block size set in
  // t90x_probe.
  if (len != 2) return t90x_err(ZEINVAL, 2);
  t90x_set_window(nic, 0);
  if (!eeprom_wait(nic)) return t90x_err(ZETIMEDOUT, 2);
  // The word number is added to the read command: word 10 becomes 0x8a, or 0x23a on the 3c556.
  uint16_t command = static_cast<uint16_t>((nic->is_3c556 ? 0x230 : 0x80) + address);
  outw(command, port(nic, T90X_W0_EEPROM_CMD));
  if (!eeprom_wait(nic)) return t90x_err(ZETIMEDOUT, 3);
  // Stored low byte first, the order in which t90x_eeprom_word loads it again.
  store_le16(data, inw(port(nic, T90X_W0_EEPROM_DATA)));
  return 0;
}

static int t90x_eeprom_write(nvs_device*, uint32_t, const void*, size_t) { return t90x_err(ZENOTSUP, 1); }

// --- Lists ---

static uint8_t* tx_desc(t90x_nic* nic, unsigned int i) { return nic->tx_list + i * T90X_DESC_LEN; }
static uint8_t* rx_desc(t90x_nic* nic, unsigned int i) { return nic->rx_list + i * T90X_DESC_LEN; }

// The barrier keeps this read of a word the adapter writes behind the reads made before it.
static uint32_t shared32(const uint8_t* p) {
  rmb();
  return load_le32(p);
}

static void t90x_refill(t90x_nic* nic) {
  for (unsigned int i = 0; i < T90X_RING; i++) {
    uint8_t* d = rx_desc(nic, i);
    // A slot is refilled when it has no buffer and its status still says complete; t90x_open marks
    // new descriptors that way on purpose.
    if (nic->rx_buf[i] || !(shared32(d + T90X_DESC_STATUS) & T90X_UP_COMPLETE)) continue;
    io_buffer* iobuf = io_buffer_alloc(T90X_RX_BUF);
    // Running out of memory is not an error here: the slot stays empty and a later poll tries
    // again.
    if (!iobuf) return;
    uint32_t address = bus_address(iobuf->data);
    if (!address) {
      io_buffer_free(iobuf);
      return;
    }
    nic->rx_buf[i] = iobuf;
    t90x_command(nic, T90X_STALL, T90X_UP_STALL);
    store_le32(d + T90X_DESC_ADDR, address);
    store_le32(d + T90X_DESC_LEN_FIELD, T90X_LAST_FRAG | T90X_RX_BUF);
    // Address and length must be visible before the status is cleared, since a cleared status
    // gives the descriptor to the adapter.
    wmb();
    store_le32(d + T90X_DESC_STATUS, 0);
    wmb();
    t90x_command(nic, T90X_STALL, T90X_UP_UNSTALL);
  }
}

static void t90x_free_lists(t90x_nic* nic) {
  for (io_buffer*& iobuf : nic->rx_buf) {
    io_buffer_free(iobuf);
    iobuf = nullptr;
  }
  for (io_buffer*& iobuf : nic->tx_buf) iobuf = nullptr;  // the net device owns them
  // Either pointer may be null here, because t90x_open also calls this when an allocation failed
  // halfway.
  if (nic->tx_list) heap_free_block(nic->tx_list, T90X_LIST_LEN);
  if (nic->rx_list) heap_free_block(nic->rx_list, T90X_LIST_LEN);
  nic->tx_list = nic->rx_list = nullptr;
}

// --- Net device operations ---

static int t90x_open(net_device* netdev) {
  t90x_nic* nic = nic_of(netdev);
  if (nic->is_3c556) {
    t90x_set_window(nic, 2);
    outw(inw(port(nic, T90X_W2_OPTIONS_556)) | 0x4000, port(nic, T90X_W2_OPTIONS_556));
  }
  t90x_set_window(nic, 2);
  for (uint16_t i = 0; i < ETH_ALEN; i++) outb(netdev->hw_addr[i], port(nic, i));
  for (uint16_t off = 6; off < 0x0c; off++) outb(0, port(nic, off));

  t90x_set_window(nic, 3);
  uint16_t media = inw(port(nic, T90X_W3_MEDIA));
  if (!nic->later) media &= 0x7f;
  // Later tests override earlier ones, so their order is the priority. Media 0x18 first selects 3
  // for bit 0x10, then ends at 8 because bit 0x08 is set without 0x02.
  uint32_t xcvr = (media & 0x01) ? 6 : 8;
  if (media & 0x04) xcvr = 5;
  if (media & 0x10) xcvr = 3;
  if (media & 0x20) xcvr = 1;
  if (media & 0x40) xcvr = 6;
  if ((media & 0x02) || (media & 0x0a) == 0x08) xcvr = 8;
  uint16_t hint = t90x_eeprom_word(nic, 22);
  // On later adapters EEPROM word 22 can overrule the choice when its high byte is 0x5a: 0x5a04
  // selects transceiver 4.
  if (nic->later && (hint >> 8) == 0x5a) xcvr = hint & 0xf;

  if (xcvr == 3) t90x_command(nic, T90X_START_COAX, 0);
  t90x_set_window(nic, 3);
  uint32_t config = inl(port(nic, T90X_W3_CONFIG));
  // Replaces bits 20 to 23 and keeps the rest; transceiver 8 goes in as 0x800000.
  outl((config & 0xff0fffff) | xcvr << 20, port(nic, T90X_W3_CONFIG));
  t90x_command(nic, T90X_TX_RESET, 0);
  if (!nic->later) outb(1, port(nic, T90X_TX_THRESHOLD));

  t90x_command(nic, T90X_SET_RX_FILTER, 7);
  t90x_command(nic, T90X_SET_INTR_ENB, 0x404);
  t90x_command(nic, T90X_SET_STATUS_ENB, 0x404);
  t90x_command(nic, T90X_ACK_INTR, 0x661);

  nic->tx_list = static_cast<uint8_t*>(heap_alloc_block(T90X_LIST_LEN, 16, 0));
  // The second list is allocated only if the first was, so testing rx_list covers both. A bus
  // address of 0 is treated as a failure too.
  nic->rx_list = nic->tx_list ? static_cast<uint8_t*>(heap_alloc_block(T90X_LIST_LEN, 16, 0)) : nullptr;
  if (!nic->rx_list || !bus_address(nic->tx_list) || !bus_address(nic->rx_list)) {
    t90x_free_lists(nic);
    t90x_reset(nic);
    return t90x_err(ZENOMEM, 1);
  }
  memset(nic->tx_list, 0, T90X_LIST_LEN);
  memset(nic->rx_list, 0, T90X_LIST_LEN);
  nic->tx_prod = nic->tx_cnt = nic->tx_cons = 0;
  nic->rx_idx = 0;
  for (unsigned int i = 0; i < T90X_RING; i++) {
    uint8_t* d = rx_desc(nic, i);
    // The modulo makes the last descriptor point back to the first, closing the receive ring.
    store_le32(d + T90X_DESC_NEXT, bus_address(rx_desc(nic, (i + 1) % T90X_RING)));
    store_le32(d + T90X_DESC_STATUS, T90X_UP_COMPLETE);  // to be refilled
  }
  // Buffers are attached before the adapter is told where the list is, and reception is enabled
  // last of all.
  t90x_refill(nic);
  t90x_command(nic, T90X_STALL, T90X_UP_STALL);
  outl(bus_address(nic->rx_list), port(nic, T90X_UP_LIST_PTR));
  t90x_command(nic, T90X_STALL, T90X_UP_UNSTALL);

  t90x_set_window(nic, 3);
  outl(T90X_RX_BUF, port(nic, T90X_W3_MAX_PACKET));
  t90x_command(nic, T90X_TX_ENABLE, 0);
  t90x_command(nic, T90X_RX_ENABLE, 0);
  return 0;
}

static void t90x_close(net_device* netdev) {
  t90x_nic* nic = nic_of(netdev);
  // The reset has to come before the lists are freed, or the adapter could go on writing to
  // released memory. Because t90x_reset enables both directions again, they are disabled
  // explicitly after it.
  t90x_reset(nic);
  t90x_command(nic, T90X_RX_DISABLE, 0);
  t90x_command(nic, T90X_TX_DISABLE, 0);
  t90x_free_lists(nic);
}

static int t90x_transmit(net_device* netdev, io_buffer* iobuf) {
  t90x_nic* nic = nic_of(netdev);
  // A full list waits in the core for the next completion.
  if (nic->tx_cnt >= T90X_RING) {
    net_device_transmit_defer(netdev, iobuf);
    return 0;
  }
  uint32_t address = bus_address(iobuf->data);
  if (!address) return t90x_err(ZEINVAL, 4);
  uint32_t len = static_cast<uint32_t>(io_buffer_length(iobuf));
  unsigned int i = nic->tx_prod;
  uint8_t* d = tx_desc(nic, i);
  nic->tx_buf[i] = iobuf;
  // A zero link ends the list at this descriptor until the next transmit appends to it.
  store_le32(d + T90X_DESC_NEXT, 0);
  // Older adapters take the frame length in this word as well; later ones get a constant and use
  // the length field below.
  store_le32(d + T90X_DESC_STATUS, nic->later ? 0x10008000u : (len | 0x8000));
  store_le32(d + T90X_DESC_ADDR, address);
  store_le32(d + T90X_DESC_LEN_FIELD, len | T90X_LAST_FRAG);
  wmb();

  t90x_command(nic, T90X_STALL, T90X_DN_STALL);
  // Links the new descriptor behind the previous one; for slot 0 that is slot T90X_RING - 1.
  store_le32(tx_desc(nic, (i + T90X_RING - 1) % T90X_RING) + T90X_DESC_NEXT, bus_address(d));
  wmb();
  // A zero list pointer means the engine has run out of work and must be given the new descriptor.
  // Otherwise it gets there through the link just written.
  if (inl(port(nic, T90X_DN_LIST_PTR)) == 0) outl(bus_address(d), port(nic, T90X_DN_LIST_PTR));
  t90x_command(nic, T90X_STALL, T90X_DN_UNSTALL);

  nic->tx_prod = (i + 1) % T90X_RING;
  nic->tx_cnt++;
  return 0;
}

static void t90x_poll(net_device* netdev) {
  t90x_nic* nic = nic_of(netdev);
  // Keeps the event bits and drops the window number and the in-progress bit above them.
  uint16_t status = inw(port(nic, T90X_CMD)) & 0xfff;
  if (!status) return;
  t90x_command(nic, T90X_ACK_INTR, status);
  if (status & 0x4) outb(0, port(nic, T90X_TX_STATUS));

  // Everything before the descriptor the engine is on has gone out. By the
  // count, not the indices: with the list full they are equal.
  uint32_t current = inl(port(nic, T90X_DN_LIST_PTR));
  // With slots 0, 1 and 2 queued and the engine on slot 2, slots 0 and 1 are completed. A zero
  // pointer matches no descriptor, so everything queued is completed.
  while (nic->tx_cnt && current != bus_address(tx_desc(nic, nic->tx_cons))) {
    io_buffer* iobuf = nic->tx_buf[nic->tx_cons];
    // The slot is given up before the core is told, so it is already free if the completion leads
    // to another transmit.
    nic->tx_buf[nic->tx_cons] = nullptr;
    nic->tx_cnt--;
    nic->tx_cons = (nic->tx_cons + 1) % T90X_RING;
    net_device_transmit_complete_error(netdev, iobuf, 0);
  }

  for (unsigned int n = 0; n < T90X_RING; n++) {
    unsigned int i = nic->rx_idx;
    uint8_t* d = rx_desc(nic, i);
    uint32_t st = shared32(d + T90X_DESC_STATUS);
    io_buffer* iobuf = nic->rx_buf[i];
    // Empty slots keep their complete status, so the status alone does not prove that a frame is
    // there; the buffer must exist as well.
    if (!(st & (T90X_UP_COMPLETE | T90X_UP_ERROR)) || !iobuf) break;
    size_t len = st & T90X_UP_LENGTH;
    if (st & T90X_UP_ERROR) {
      net_device_receive_error(netdev, iobuf, t90x_err(ZEINVAL, 5));
    } else if (len > io_buffer_tailroom(iobuf)) {
      // A length the buffer cannot hold is the adapter's fault.
      net_device_receive_error(netdev, iobuf, t90x_err(ZEINVAL, 6));
    } else {
      io_buffer_put(iobuf, len);
      net_device_receive(netdev, iobuf);
    }
    // In each of the three cases above the buffer has passed to the core, so the slot must forget
    // it before t90x_refill looks for empty ones.
    nic->rx_buf[i] = nullptr;
    nic->rx_idx = (i + 1) % T90X_RING;
  }
  t90x_refill(nic);
}

static void t90x_irq(net_device* netdev, int enable) {
  t90x_nic* nic = nic_of(netdev);
  if (enable) {
    t90x_command(nic, T90X_SET_INTR_ENB, 0x404);
    // Acknowledges events left from before, so that they do not raise an interrupt now.
    t90x_command(nic, T90X_ACK_INTR, 0x661);
  } else {
    t90x_command(nic, T90X_SET_INTR_ENB, 0);
  }
}

static constinit const net_device_operations t90x_operations = {t90x_open, t90x_close, t90x_transmit,
                                                                t90x_poll, t90x_irq};

// --- Probe and remove ---

int t90x_probe(pci_device* pci) {
  if (!pci->ioaddr) return t90x_err(ZEINVAL, 7);
  net_device* netdev = ethernet_device_alloc(sizeof(t90x_nic));
  if (!netdev) return t90x_err(ZENOMEM, 2);
  netdev->op = &t90x_operations;
  netdev->rx_frames_held = T90X_RING;
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  t90x_nic* nic = nic_of(netdev);
  memset(nic, 0, sizeof(*nic));

  pci_enable_device(pci);
  uint16_t device = pci->device;
  nic->is_3c556 = device == 0x6055;
  // Every device other than these four is handled as the later type, which affects the transmit
  // descriptor, the media bits and the EEPROM size.
  nic->later = !(device == 0x9000 || device == 0x9001 || device == 0x9050 || device == 0x9051);
  nic->window = 0xff;
  nic->ioaddr = static_cast<uint16_t>(pci->ioaddr);
  nic->nvs.word_len_log2 = 1;
  // Counted in 16-bit words: 32 words are the 64 bytes read below, 23 are the 46. Word 22, used in
  // t90x_open, is thus the last one read on older adapters.
  nic->nvs.size = nic->later ? 32 : 23;
  nic->nvs.block_size = 1;
  nic->nvs.read = t90x_eeprom_read;
  nic->nvs.write = t90x_eeprom_write;

  // A reset that never finishes or an EEPROM that never answers leaves
  // the adapter unbound.
  int rc = t90x_reset(nic);
  if (rc == 0) rc = nvs_read(&nic->nvs, 0, nic->eeprom, nic->later ? 64 : 46);
  if (rc == 0) {
    // Words 10 to 12 hold the station address with the first byte on top: 0x0010 is stored as 00
    // 10.
    for (unsigned int i = 0; i < 3; i++) store_be16(netdev->hw_addr + 2 * i, t90x_eeprom_word(nic, 10 + i));
    rc = net_device_register(netdev);
  }
  if (rc) {
    // The adapter state lives in the net device, so releasing it frees both.
    net_device_release(netdev);
    return rc;
  }
  // The link is reported as up without asking the adapter.
  net_device_link_error(netdev, 0);
  return 0;
}

void t90x_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  t90x_nic* nic = nic_of(netdev);
  t90x_reset(nic);
  t90x_command(nic, T90X_RX_DISABLE, 0);
  t90x_command(nic, T90X_TX_DISABLE, 0);
  // Unregistering comes before the release, as the device and the adapter state inside it must
  // exist until the core has let go of them.
  net_device_unregister(netdev);
  net_device_release(netdev);
}

static const pci_device_id t90x_ids[] = {
    {"3c556", 0x10b7, 0x6055, 0},         {"3c905-tpo", 0x10b7, 0x9000, 0},
    {"3c905-t4", 0x10b7, 0x9001, 0},      {"3c905-tpo100", 0x10b7, 0x9050, 0},
    {"3c905-combo", 0x10b7, 0x9051, 0},   {"3c905b-tpo", 0x10b7, 0x9004, 0},
    {"3c905b-combo", 0x10b7, 0x9005, 0},  {"3c905b-tpb2", 0x10b7, 0x9006, 0},
    {"3c905b-fl", 0x10b7, 0x900a, 0},     {"3c905b-tpo100", 0x10b7, 0x9055, 0},
    {"3c905b-t4", 0x10b7, 0x9056, 0},     {"3c905b-9058", 0x10b7, 0x9058, 0},
    {"3c905b-fx", 0x10b7, 0x905a, 0},     {"3c905c-tpo", 0x10b7, 0x9200, 0},
    {"3c920b-emb-ati", 0x10b7, 0x9202, 0}, {"3c920b-emb-wnm", 0x10b7, 0x9210, 0},
    {"3c980", 0x10b7, 0x9800, 0},         {"3c9805", 0x10b7, 0x9805, 0},
    {"3csoho100-tx", 0x10b7, 0x7646, 0},  {"3c450", 0x10b7, 0x4500, 0},
    {"3c982a", 0x10b7, 0x1201, 0},        {"3c982b", 0x10b7, 0x1202, 0},
};

static constinit pci_driver t90x_driver = {t90x_ids,   array_size(t90x_ids), 0, 0,
                                           t90x_probe, t90x_remove};
PCI_DRIVER(t90x_driver, ZT_PCI_3C905);

}  // namespace zuvo
