// 10-gigabit adapter with a firmware command mailbox.
#include "drivers/ethernet/myri10ge.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/stdlib.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "core/types.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pcicap.h"
#include "net/ethernet.h"

namespace zuvo {

// Drives the adapter by sending its firmware commands through a mailbox and reading the answers
// from shared memory. Probe takes the station address from configuration space, maps the register
// window, registers the device and then offers an options store. Open allocates one shared area
// for command responses, receive completions and event records, then has the firmware name its
// registers and rings before receive buffers are posted. Poll reads that area for sent counts,
// link changes and received lengths. A non-null area marks the device as open, and the firmware is
// reset before memory it was given is freed.
static int myri_err(uint32_t base, uint32_t at) { return error(base, MC_DRIVER, MYRI10GE_MODULE, at); }

static myri10ge_private* myri_of(net_device* netdev) {
  return static_cast<myri10ge_private*>(netdev->priv);
}

// --- EEPROM through the vendor-specific capability ---

static void cap_wr8(myri10ge_private* m, uint32_t reg, uint8_t v) {
  // Offsets are relative to the capability that probe found, so these helpers need m->cap set but
  // no mapped window. That lets the address be read before the device is enabled.
  pci_write_config_byte(m->pci, m->cap + reg, v);
}
static void cap_wr32(myri10ge_private* m, uint32_t reg, uint32_t v) {
  pci_write_config_dword(m->pci, m->cap + reg, v);
}
static uint8_t cap_rd8(myri10ge_private* m, uint32_t reg) {
  uint8_t v = 0;
  pci_read_config_byte(m->pci, m->cap + reg, &v);
  return v;
}
static uint32_t cap_rd32(myri10ge_private* m, uint32_t reg) {
  uint32_t v = 0;
  pci_read_config_dword(m->pci, m->cap + reg, &v);
  return v;
}

// Six hexadecimal numbers, each followed by one separator.
static int parse_mac(const char* text, const char* end, uint8_t* mac) {
  for (unsigned int i = 0; i < ETH_ALEN; i++) {
    // Checked before each number. The step over a separator can leave the pointer beyond the end,
    // which makes the difference negative and fails here before anything is read.
    if (end - text < 2) return myri_err(ZENOTSUP, MYRI10GE_AT_MAC);
    char* after;
    mac[i] = static_cast<uint8_t>(strtoul(text, &after, 16));
    // The conversion stops at the first character that is not a hexadecimal digit, and one
    // character is skipped whatever it is. In "02:00:5e:10:20:30" the first pass yields 0x02 and
    // leaves the text at "00".
    text = after + 1;
  }
  return 0;
}

static int myri10ge_read_mac(net_device* netdev) {
  myri10ge_private* m = myri_of(netdev);
  // In this mode, writing the locate value makes the address and data registers read back as the
  // start and length of the string area.
  cap_wr8(m, MYRI10GE_CAP_MODE, MYRI10GE_MODE_LOCATE);
  cap_wr32(m, MYRI10GE_CAP_ADDR, MYRI10GE_LOCATE_STRINGS);
  uint32_t address = cap_rd32(m, MYRI10GE_CAP_ADDR);
  uint32_t len = cap_rd32(m, MYRI10GE_CAP_DATA);
  // The copy below moves whole words into a fixed buffer, so a length that is too long or not a
  // multiple of four is refused. The access mode is switched off on this way out too.
  if (len > MYRI10GE_STRINGS_MAX || (len & 3)) {
    cap_wr8(m, MYRI10GE_CAP_MODE, MYRI10GE_MODE_OFF);
    return myri_err(ZENOTSUP, MYRI10GE_AT_MAC);
  }
  char strings[MYRI10GE_STRINGS_MAX + 1];
  cap_wr8(m, MYRI10GE_CAP_MODE, MYRI10GE_MODE_READ32);
  for (uint32_t i = 0; i < len; i += 4) {
    cap_wr8(m, MYRI10GE_CAP_ADDR, static_cast<uint8_t>(address));
    // Storing the word big-endian puts the characters in reading order: 0x4d41433d becomes "MAC=".
    store_be32(strings + i, cap_rd32(m, MYRI10GE_CAP_DATA));
    address += 4;
  }
  cap_wr8(m, MYRI10GE_CAP_MODE, MYRI10GE_MODE_OFF);
  strings[len] = '\0';  // the last string ends within the buffer
  return myri10ge_parse_strings(strings, len, netdev->hw_addr);
}

// Walks zero-terminated strings laid end to end. The caller must have put a zero at strings[len],
// since the length of the last string is found by scanning for it. An area without a "MAC=" entry
// gives the initial error, a malformed entry ends the walk at once, and with several good ones the
// last wins.
int myri10ge_parse_strings(const char* strings, size_t len, uint8_t* mac) {
  const char* end = strings + len;
  int rc = myri_err(ZENOTSUP, MYRI10GE_AT_MAC);
  for (const char* s = strings; s < end; s += strlen(s) + 1) {
    if (strncmp(s, "MAC=", 4) != 0) continue;
    rc = parse_mac(s + 4, end, mac);
    if (rc) return rc;
  }
  return rc;
}

static myri10ge_private* myri_of_nvs(nvs_device* nvs) {
  return container_of(nvs, myri10ge_private, nvs);
}

int myri10ge_nvs_read(nvs_device* nvs, uint32_t address, void* buffer, size_t len) {
  myri10ge_private* m = myri_of_nvs(nvs);
  auto* out = static_cast<uint8_t*>(buffer);
  // The two upper address bytes are written first and the low one last, before the loop begins to
  // shift bytes out.
  cap_wr8(m, MYRI10GE_CAP_READ_ADDR + 2, static_cast<uint8_t>(address >> 16));
  cap_wr8(m, MYRI10GE_CAP_READ_ADDR + 1, static_cast<uint8_t>(address >> 8));
  cap_wr8(m, MYRI10GE_CAP_READ_ADDR, static_cast<uint8_t>(address));
  // Each address written shifts the byte at the one before into the data
  // register.
  for (size_t i = 0; i < len; i++) {
    uint32_t next = address + static_cast<uint32_t>(i) + 1;
    cap_wr8(m, MYRI10GE_CAP_READ_ADDR, static_cast<uint8_t>(next));
    // The upper address bytes are rewritten only on a carry: when next reaches 0x100 the low byte
    // has just been written as 0, and the middle byte now becomes 1.
    if ((next & 0xff) == 0) cap_wr8(m, MYRI10GE_CAP_READ_ADDR + 1, static_cast<uint8_t>(next >> 8));
    if ((next & 0xffff) == 0) cap_wr8(m, MYRI10GE_CAP_READ_ADDR + 2, static_cast<uint8_t>(next >> 16));
    // Four shifts fill the register with the earliest byte on top. Reading from address 0, the
    // writes of 1, 2, 3 and 4 bring in bytes 0 to 3, stored here in that order.
    if ((i & 3) == 3) store_be32(out + i - 3, cap_rd32(m, MYRI10GE_CAP_READ_DATA));
  }
  // A tail of one to three bytes sits in the low end of the register, newest lowest. With a length
  // of 6, the low byte goes to out[5] and the next one to out[4].
  if (size_t left = len & 3) {
    uint32_t data = cap_rd32(m, MYRI10GE_CAP_READ_DATA);
    for (size_t i = 0; i < left; i++) out[len - 1 - i] = static_cast<uint8_t>(data >> (8 * i));
  }
  return 0;
}

int myri10ge_nvs_write(nvs_device* nvs, uint32_t address, const void* data, size_t len) {
  myri10ge_private* m = myri_of_nvs(nvs);
  cap_wr32(m, MYRI10GE_CAP_WRITE_READY, address << 8 | 0xff);
  // The part takes no write until its status reads ready: a bounded wait.
  for (unsigned int i = 0; cap_rd8(m, MYRI10GE_CAP_READ_DATA) != 0xff; i++) {
    // Tested before the sleep, so the wait lasts MYRI10GE_NVS_WAIT rounds of 1 ms. On timeout
    // write mode has not been entered and no data byte has been sent.
    if (i == MYRI10GE_NVS_WAIT) return myri_err(ZETIMEDOUT, MYRI10GE_AT_NVS);
    cap_wr8(m, MYRI10GE_CAP_READ_ADDR, static_cast<uint8_t>(address));
    mdelay(1);
  }
  cap_wr8(m, MYRI10GE_CAP_MODE, MYRI10GE_MODE_WRITE8);
  cap_wr32(m, MYRI10GE_CAP_ADDR, address);
  const auto* in = static_cast<const uint8_t*>(data);
  // The address is set once, and the bytes then follow one another through the same data register.
  for (size_t i = 0; i < len; i++) cap_wr8(m, MYRI10GE_CAP_DATA, in[i]);
  cap_wr32(m, MYRI10GE_CAP_ADDR, 0xffffffff);
  cap_wr8(m, MYRI10GE_CAP_MODE, MYRI10GE_MODE_OFF);
  return 0;
}

// Non-volatile options in the last sector, when the header offers them and
// the string area ends before it.
static int myri10ge_options(net_device* netdev) {
  myri10ge_private* m = myri_of(netdev);
  // The read function is installed while the size is still 0, because the header that gives the
  // size is itself read through it.
  m->nvs = {0, 0, 0, myri10ge_nvs_read, myri10ge_nvs_write};
  uint8_t header[MYRI10GE_HDR_LEN];
  myri10ge_nvs_read(&m->nvs, 0, header, sizeof(header));
  // A part without options is no failure: probe goes on, and nvo_registered stays false.
  if (!load_be32(header + MYRI10GE_HDR_OPTIONS)) return 0;
  uint32_t size = load_be32(header + MYRI10GE_HDR_SIZE);
  uint32_t sector = load_be32(header + MYRI10GE_HDR_SECTOR);
  uint32_t strings = load_be32(header + MYRI10GE_HDR_STRINGS);
  uint8_t length[4];
  myri10ge_nvs_read(&m->nvs, strings, length, sizeof(length));
  uint64_t strings_end = uint64_t(strings) + load_be32(length);
  // Comparing sector with size first keeps the subtraction from wrapping, and the 64-bit sum keeps
  // a large string length from doing so. With a size of 0x100000 and a sector of 0x10000, the
  // options start at 0xf0000 and the strings must end there or earlier.
  if (sector > size || size - sector < strings_end || sector < MYRI10GE_NVO_LEN) return 0;
  m->nvs.size = size;
  m->nvs.block_size = sector;
  nvo_init(&m->nvo, &m->nvs, size - sector, MYRI10GE_NVO_LEN, nullptr, &netdev->refcnt);
  int rc = nvo_register(&m->nvo, &netdev->settings.block);
  if (rc) return rc;
  // Remove unregisters the options only when this is set.
  m->nvo_registered = true;
  return 0;
}

// --- Firmware commands ---

static void mbox_wr(myri10ge_private* m, uint32_t off, uint32_t v) {
  // The mailbox holds big-endian words, hence the conversion ahead of the write.
  writel(to_be32(v), static_cast<volatile uint8_t*>(m->mailbox) + off);
}

// Sends one command and sleeps in 1 ms steps until the firmware has answered. On success the
// answer replaces data[0], so callers pass an array they can afford to lose; on failure the array
// is unchanged.
static int myri10ge_command(myri10ge_private* m, uint32_t command, uint32_t data[3]) {
  uint8_t* response = m->area + MYRI10GE_AREA_RESPONSE;
  // Marked pending before the command goes out, so that the result of the previous command cannot
  // be taken for this one.
  store_be32(response + 4, MYRI10GE_PENDING);
  mbox_wr(m, 0, command);
  for (unsigned int i = 0; i < 3; i++) mbox_wr(m, 4 + 4 * i, data[i]);
  mbox_wr(m, 0x10, 0);
  // The upper half of the address, at 0x10, is written as zero. This holds because open refuses an
  // area whose address lies above 4 GiB.
  mbox_wr(m, 0x14, static_cast<uint32_t>(dma_address(&m->area_map, response)));
  for (uint32_t off = 0x18; off < 0x3c; off += 4) mbox_wr(m, off, 0);
  // The last word must not overtake the rest, or the firmware could see it with parts of the
  // command still old.
  wmb();
  mbox_wr(m, 0x3c, 0);
  for (unsigned int i = 0; i < MYRI10GE_COMMAND_WAIT; i++) {
    mdelay(1);
    rmb();
    uint32_t result = load_be32(response + 4);
    if (result == 0) {
      data[0] = load_be32(response);
      return 0;
    }
    if (result != MYRI10GE_PENDING) return myri_err(ZEIO, MYRI10GE_AT_COMMAND);
  }
  return myri_err(ZETIMEDOUT, MYRI10GE_AT_COMMAND);
}

// A register the firmware names by its offset in the window, `len` bytes.
static volatile void* myri_reg(myri10ge_private* m, uint32_t offset, size_t len) {
  // The offset is tested on its own first, so the subtraction cannot wrap. In a window of 0x1000
  // bytes, offset 0xffc leaves 4 bytes, and a request for 8 gives null.
  if (offset > m->regs_len || len > m->regs_len - offset) return nullptr;
  return io_at(m->regs, offset);
}

// --- Rings ---

static void myri10ge_irq(net_device* netdev, int enable) {
  // Interrupts are switched through the PCI command register, not the window, so probe can turn
  // them off before anything is mapped.
  myri10ge_private* m = myri_of(netdev);
  uint16_t command = 0;
  pci_read_config_word(m->pci, PCI_COMMAND, &command);
  command = enable ? command & ~MYRI10GE_CMD_INTX_DISABLE : command | MYRI10GE_CMD_INTX_DISABLE;
  pci_write_config_word(m->pci, PCI_COMMAND, command);
}

// Returns null both when memory runs out and when the buffer lies too high; callers treat the two
// alike. The address is tested after the reserve because the card is given the shifted start.
static io_buffer* myri10ge_rx_alloc(myri10ge_private* m) {
  io_buffer* iobuf = io_buffer_alloc_mapped(MYRI10GE_RX_BUF_LEN, m->dma);
  if (!iobuf) return nullptr;
  io_buffer_reserve(iobuf, MYRI10GE_RX_SHIFT);
  // The card takes 32-bit addresses.
  if (dma_address(&iobuf->map, iobuf->data) >> 32) {
    io_buffer_free_mapped(iobuf);
    return nullptr;
  }
  return iobuf;
}

static void myri10ge_post_receive(myri10ge_private* m, io_buffer* iobuf) {
  volatile uint8_t* desc =
      static_cast<volatile uint8_t*>(m->rx_ring) + (m->rx_posted & m->rx_mask) * MYRI10GE_RX_DESC;
  // The upper address word goes first and the barrier holds back the lower one, so the card cannot
  // pair a new low word with an old upper word.
  writel(0, desc);
  wmb();
  writel(to_be32(static_cast<uint32_t>(dma_address(&iobuf->map, iobuf->data))), desc + 4);
  // Two masks apply to one counter: rx_mask follows the ring size the firmware reported, while
  // this one follows the driver's own, possibly smaller, slot table.
  m->rx_iobuf[m->rx_posted & (MYRI10GE_NUM_RX - 1)] = iobuf;
  m->rx_posted++;
}

// Runs on a partly opened device as well as a fully open one. If the firmware was given any of
// this memory it must have been reset first. Clearing the area pointer also turns poll into a
// no-op.
static void myri10ge_clear_open_state(myri10ge_private* m) {
  for (io_buffer*& iobuf : m->rx_iobuf) {
    io_buffer_free_mapped(iobuf);
    iobuf = nullptr;
  }
  if (m->area) dma_free(&m->area_map, m->area, MYRI10GE_AREA_LEN);
  m->area = nullptr;
  m->irq_claim = m->irq_deassert = nullptr;
  m->tx_ring = m->rx_ring = nullptr;
  m->tx_mask = m->rx_mask = 0;
  m->tx_posted = m->tx_done = m->rx_posted = m->rx_done = 0;
  // Transmit buffers are only forgotten here, not freed, unlike the receive buffers above.
  for (io_buffer*& iobuf : m->tx_iobuf) iobuf = nullptr;
}

// Zero is refused explicitly. For 8, 8 & 7 is 0 and passes; for 12, 12 & 11 is 8 and fails.
static bool power_of_two(uint32_t v) { return v && !(v & (v - 1)); }

// Runs the commands in a fixed order and returns at the first failure without undoing anything:
// open resets the firmware and clears the state.
static int myri10ge_bring_up(net_device* netdev) {
  myri10ge_private* m = myri_of(netdev);
  uint32_t area = static_cast<uint32_t>(dma_address(&m->area_map, m->area));
  const uint8_t* mac = netdev->ll_addr;
  struct step {
    uint32_t command;
    uint32_t data[3];
  };
  step before[] = {
      {MYRI10GE_CMD_RESET, {}},
      {MYRI10GE_CMD_SET_INTRQ_SIZE, {MYRI10GE_INTRQ_SIZE, 0, 0}},
      {MYRI10GE_CMD_SET_INTRQ_DMA, {area + MYRI10GE_AREA_DONE, 0, 0}},
  };
  for (step& s : before) {
    int rc = myri10ge_command(m, s.command, s.data);
    if (rc) return rc;
  }
  uint32_t data[3] = {};
  int rc;
  // Registers the firmware names, each checked against the window.
  volatile void** named[] = {&m->irq_claim, &m->irq_deassert, nullptr};
  const uint32_t naming[] = {MYRI10GE_CMD_GET_IRQ_ACK_OFFSET, MYRI10GE_CMD_GET_IRQ_DEASSERT_OFFSET,
                             MYRI10GE_CMD_GET_IRQ_COAL_OFFSET};
  const size_t named_len[] = {8, 4, 4};  // the claim register has a second word
  for (unsigned int i = 0; i < 3; i++) {
    // Cleared on each round because the previous answer was left in data[0].
    data[0] = data[1] = data[2] = 0;
    if ((rc = myri10ge_command(m, naming[i], data))) return rc;
    volatile void* reg = myri_reg(m, data[0], named_len[i]);
    if (!reg) return myri_err(ZERANGE, MYRI10GE_AT_RING);
    // The two interrupt registers are kept for poll. The third has no place to be kept and is just
    // set to zero once.
    if (named[i])
      *named[i] = reg;
    else
      writel(0, reg);
  }
  // Big-endian loads, so 02:00:5e:10:20:30 is sent as 0x02005e10 and 0x2030.
  uint32_t set_mac[3] = {load_be32(mac), load_be16(mac + 4), 0};
  if ((rc = myri10ge_command(m, MYRI10GE_CMD_SET_MAC, set_mac))) return rc;
  static const uint32_t enables[] = {MYRI10GE_CMD_ENABLE_FLOW_CONTROL, MYRI10GE_CMD_ENABLE_PROMISC};
  for (uint32_t command : enables) {
    uint32_t none[3] = {};
    if ((rc = myri10ge_command(m, command, none))) return rc;
  }
  // Ring sizes: powers of two, and room for the slots this driver keeps.
  uint32_t tx_size[3] = {}, rx_size[3] = {};
  if ((rc = myri10ge_command(m, MYRI10GE_CMD_GET_SEND_RING_SIZE, tx_size))) return rc;
  if ((rc = myri10ge_command(m, MYRI10GE_CMD_GET_RX_RING_SIZE, rx_size))) return rc;
  uint32_t tx_entries = tx_size[0] / MYRI10GE_TX_DESC, rx_entries = rx_size[0] / MYRI10GE_RX_DESC;
  // Slots are found by masking a free-running counter, which works only for powers of two. The
  // sizes were reported in bytes and divided into entries above.
  if (!power_of_two(tx_entries) || !power_of_two(rx_entries)) return myri_err(ZEPROTO, MYRI10GE_AT_RING);
  if (tx_entries < MYRI10GE_NUM_TX || rx_entries < MYRI10GE_NUM_RX)
    return myri_err(ZEPROTO, MYRI10GE_AT_RING);
  m->tx_mask = tx_entries - 1;
  m->rx_mask = rx_entries - 1;
  uint32_t tx_off[3] = {}, rx_off[3] = {};
  if ((rc = myri10ge_command(m, MYRI10GE_CMD_GET_SEND_OFFSET, tx_off))) return rc;
  if ((rc = myri10ge_command(m, MYRI10GE_CMD_GET_SMALL_RX_OFFSET, rx_off))) return rc;
  // The whole ring must fit in the window, not just its start, since later descriptor writes are
  // not checked again.
  m->tx_ring = myri_reg(m, tx_off[0], tx_entries * MYRI10GE_TX_DESC);
  m->rx_ring = myri_reg(m, rx_off[0], rx_entries * MYRI10GE_RX_DESC);
  if (!m->tx_ring || !m->rx_ring) return myri_err(ZERANGE, MYRI10GE_AT_RING);
  step after[] = {
      {MYRI10GE_CMD_SET_MTU, {MYRI10GE_MTU, 0, 0}},
      {MYRI10GE_CMD_SET_SMALL_BUFFER, {MYRI10GE_RX_BUF_LEN, 0, 0}},
      {MYRI10GE_CMD_SET_BIG_BUFFER, {MYRI10GE_RX_BUF_LEN, 0, 0}},
      {MYRI10GE_CMD_SET_STATS_DMA, {area + MYRI10GE_AREA_STATS, 0, MYRI10GE_STATS_LEN}},
  };
  for (step& s : after) {
    if ((rc = myri10ge_command(m, s.command, s.data))) return rc;
  }
  // Buffers are posted once the rings are mapped and the sizes announced, and before the interface
  // goes up. If one cannot be allocated, those already posted are freed by open after it has reset
  // the firmware.
  for (unsigned int i = 0; i < MYRI10GE_NUM_RX; i++) {
    io_buffer* iobuf = myri10ge_rx_alloc(m);
    if (!iobuf) return myri_err(ZENOMEM, MYRI10GE_AT_ALLOC);
    myri10ge_post_receive(m, iobuf);
  }
  uint32_t up[3] = {};
  return myri10ge_command(m, MYRI10GE_CMD_ETHERNET_UP, up);
}

static int myri10ge_open(net_device* netdev) {
  myri10ge_private* m = myri_of(netdev);
  m->mailbox = io_at(m->regs, MYRI10GE_MAILBOX);
  myri10ge_irq(netdev, 0);
  m->area = static_cast<uint8_t*>(
      dma_alloc(m->dma, &m->area_map, MYRI10GE_AREA_LEN, MYRI10GE_AREA_ALIGN));
  if (!m->area) return myri_err(ZENOMEM, MYRI10GE_AT_ALLOC);
  if (dma_address(&m->area_map, m->area) >> 32) {  // handed over as 32 bits
    myri10ge_clear_open_state(m);
    return myri_err(ZENOMEM, MYRI10GE_AT_ALLOC);
  }
  // Zero means no event and no received frame, so poll finds nothing until the firmware writes.
  memset(m->area, 0, MYRI10GE_AREA_LEN);
  int rc = myri10ge_bring_up(netdev);
  if (rc) {
    // Stop the firmware before the buffers it was given go back.
    uint32_t none[3] = {};
    // The outcome of this reset is ignored, and the caller gets the error that stopped the
    // bring-up.
    myri10ge_command(m, MYRI10GE_CMD_RESET, none);
    myri10ge_clear_open_state(m);
  }
  return rc;
}

static void myri10ge_close(net_device* netdev) {
  myri10ge_private* m = myri_of(netdev);
  myri10ge_irq(netdev, 0);
  uint32_t none[3] = {};
  // The reset comes before the buffers are freed because the card may still be writing into them.
  myri10ge_command(m, MYRI10GE_CMD_RESET, none);
  myri10ge_clear_open_state(m);
}

static int myri10ge_transmit(net_device* netdev, io_buffer* iobuf) {
  myri10ge_private* m = myri_of(netdev);
  // The unsigned difference stays right when the counters wrap: 1 - 0xffffffff is 2.
  if (m->tx_posted - m->tx_done > MYRI10GE_NUM_TX - 1) return myri_err(ZENOBUFS, MYRI10GE_AT_TX);
  // Padding comes before the length is taken, so the mapping and the descriptor both cover the
  // added bytes.
  io_buffer_pad(iobuf, MYRI10GE_MIN_LEN);
  size_t len = io_buffer_length(iobuf);
  int rc = dma_map(m->dma, &iobuf->map, iobuf->data, len, DMA_TX);
  if (rc) return rc;
  uint64_t address = dma_address(&iobuf->map, iobuf->data);
  if (address >> 32) {
    // A refused buffer goes back without a mapping, and the ring has not been touched.
    dma_unmap(&iobuf->map);
    iobuf->map = {};
    return myri_err(ZENOMEM, MYRI10GE_AT_TX);
  }
  m->tx_iobuf[m->tx_posted & (MYRI10GE_NUM_TX - 1)] = iobuf;
  volatile uint8_t* desc =
      static_cast<volatile uint8_t*>(m->tx_ring) + (m->tx_posted & m->tx_mask) * MYRI10GE_TX_DESC;
  writel(0, desc);
  writel(to_be32(static_cast<uint32_t>(address)), desc + 4);
  writel(to_be32(static_cast<uint32_t>(len)), desc + 8);
  // The last word goes out after the barrier, so the card cannot see it together with an address
  // or length from the slot's earlier use.
  wmb();
  writel(MYRI10GE_TX_LAST_WORD, desc + 0xc);
  m->tx_posted++;
  return 0;
}

static void myri10ge_poll_events(net_device* netdev) {
  myri10ge_private* m = myri_of(netdev);
  volatile uint8_t* area = m->area;
  uint8_t valid = area[MYRI10GE_AREA_VALID];
  if (!valid) return;
  writel(0, m->irq_deassert);
  if (valid & 1) writel(to_be32(3), m->irq_claim);
  // The barrier keeps the sent count from being read earlier than the valid byte that announced
  // it.
  if (valid & 2) {
    rmb();
    uint32_t sent = load_be32(m->area + MYRI10GE_AREA_SEND_DONE);
    // Completions never pass what was posted, whatever count is reported.
    while (m->tx_done != sent && m->tx_done != m->tx_posted) {
      // The slot is emptied and counted as done before the completion is reported.
      m->tx_iobuf[m->tx_done & (MYRI10GE_NUM_TX - 1)] = nullptr;
      m->tx_done++;
      net_device_transmit_complete_next_error(netdev, 0);
    }
  }
  if (area[MYRI10GE_AREA_LINK_CHANGED]) {
    if (load_be32(m->area + MYRI10GE_AREA_LINK_UP) == 1)
      net_device_link_up(netdev);
    else
      net_device_link_down(netdev);
  }
  // The firmware clears the record once it saw the deassert: a bounded wait.
  for (unsigned int i = 0; area[MYRI10GE_AREA_VALID] && i < MYRI10GE_VALID_WAIT; i++) udelay(1);
  // This is the claim register's second word, the reason 8 bytes were checked for it. It is
  // written after the wait, even if that ran out.
  writel(to_be32(3), static_cast<volatile uint8_t*>(m->irq_claim) + 4);
}

static void myri10ge_poll(net_device* netdev) {
  myri10ge_private* m = myri_of(netdev);
  // Before open and after close there is no area to read.
  if (!m->area) return;
  myri10ge_poll_events(netdev);
  while (m->rx_done != m->rx_posted) {
    uint8_t* entry = m->area + MYRI10GE_AREA_DONE + (m->rx_done & (MYRI10GE_DONE_COUNT - 1)) * 4;
    rmb();
    size_t len = load_be16(entry + 2);
    // A zero length marks an entry the card has not filled yet.
    if (!len) break;
    // The replacement is allocated before the frame is taken. Without one the entry is left as it
    // is, so the next poll finds the same frame and the ring never runs short of buffers.
    io_buffer* fresh = myri10ge_rx_alloc(m);
    if (!fresh) break;
    unsigned int slot = m->rx_done & (MYRI10GE_NUM_RX - 1);
    io_buffer* iobuf = m->rx_iobuf[slot];
    m->rx_iobuf[slot] = nullptr;
    // The length comes from the card: never past the buffer.
    if (len > io_buffer_tailroom(iobuf) || len > MYRI10GE_RX_BUF_LEN - MYRI10GE_RX_SHIFT) {
      net_device_receive_error(netdev, iobuf, myri_err(ZEIO, MYRI10GE_AT_RX));
    } else {
      io_buffer_put(iobuf, len);
      net_device_receive(netdev, iobuf);
    }
    // Cleared before the new buffer is posted; otherwise the old length would pass for a new frame
    // when the index comes round to this entry again.
    store_be16(entry + 2, 0);
    wmb();
    // With MYRI10GE_NUM_RX buffers always outstanding, the posted counter selects the slot that
    // was just emptied. Both counters then advance by one, which keeps that distance.
    myri10ge_post_receive(m, fresh);
    m->rx_done++;
  }
}

static constinit const net_device_operations myri10ge_operations = {
    myri10ge_open, myri10ge_close, myri10ge_transmit, myri10ge_poll, myri10ge_irq};

// --- Probe and remove ---

int myri10ge_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(sizeof(myri10ge_private));
  if (!netdev) return myri_err(ZENOMEM, MYRI10GE_AT_ALLOC);
  netdev->op = &myri10ge_operations;
  netdev->rx_frames_held = MYRI10GE_NUM_RX;
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  myri10ge_private* m = myri_of(netdev);
  memset(m, 0, sizeof(*m));
  m->pci = pci;
  m->dma = &pci->dma;
  myri10ge_irq(netdev, 0);

  int rc = myri_err(ZENOTSUP, MYRI10GE_AT_MAC);
  m->cap = static_cast<uint8_t>(pci_find_capability(pci, MYRI10GE_CAP_VENDOR));
  // Without the capability the preset error stands and probe ends here.
  if (m->cap) rc = myri10ge_read_mac(netdev);
  if (rc) {
    net_device_release(netdev);
    return rc;
  }
  pci_enable_device(pci);
  dma_set_mask(m->dma, 0xffffffffull);
  // The window holds the mailbox and every register the firmware names.
  m->regs_len = pci_bar_size(pci, PCI_BASE_ADDRESS_0);
  // The window must hold at least the whole mailbox. The private state was zeroed, so a skipped
  // mapping shows up as a null pointer below.
  if (pci->membase && m->regs_len >= MYRI10GE_MAILBOX + MYRI10GE_MAILBOX_LEN)
    m->regs = pci_map_memory(pci, pci->membase, m->regs_len);
  if (!m->regs) {
    net_device_release(netdev);
    return myri_err(ZENODEV, MYRI10GE_AT_MAP);
  }
  rc = net_device_register(netdev);
  if (rc) {
    net_device_release(netdev);
    return rc;
  }
  // The options attach to the settings of a device that is already registered, so a failure here
  // has to unregister it again.
  rc = myri10ge_options(netdev);
  if (rc) {
    net_device_unregister(netdev);
    net_device_release(netdev);
    return rc;
  }
  return 0;
}

void myri10ge_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  myri10ge_private* m = myri_of(netdev);
  // Options go first, then the device, the reverse of probe. The private state they live in
  // disappears with the release.
  if (m->nvo_registered) nvo_unregister(&m->nvo);
  net_device_unregister(netdev);
  net_device_release(netdev);
}

static const pci_device_id myri10ge_ids[] = {
    {"myri10ge", 0x14c1, 0x0008, 0},
};

static constinit pci_driver myri10ge_driver = {myri10ge_ids, array_size(myri10ge_ids), 0, 0,
                                               myri10ge_probe, myri10ge_remove};
PCI_DRIVER(myri10ge_driver, ZT_PCI_MYRI10GE);

}  // namespace zuvo
