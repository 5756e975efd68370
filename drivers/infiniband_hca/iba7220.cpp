// IBA7220 bring-up, link and port management, and its PCI driver record.
#include "drivers/infiniband_hca/iba7220.h"

#include "core/lib/string.h"
#include "core/table_order.h"
#include "core/timer.h"
#include "infiniband/ib_mad.h"

namespace zuvo {

namespace {

constexpr uint64_t GPIO_SCL = 1, GPIO_SDA = 2;
constexpr uint32_t EEPROM_ADDR = 0x51, EEPROM_ADDR_ALT = 0x50;
constexpr unsigned int EEPROM_GUID = 3;
constexpr uint64_t GPIO_LED_LINK = 1ull << 3, GPIO_LED_ACTIVE = 1ull << 2;
constexpr int SERDES_RESET_MS = 1000;
constexpr int PORT_STATE_POLLS = 20;
constexpr unsigned int LINK_STATE_SHIFT = 5, LINK_STATE_MASK = 7;
constexpr uint64_t LINK_DDR = 1ull << 8, LINK_4X = 1ull << 9;
constexpr unsigned int REQ_STATE_SHIFT = 19;
constexpr size_t PORT_INFO_STATE = 32;  // attribute byte holding the requested port state

iba7220* of(ib_device* ibdev) { return static_cast<iba7220*>(ibdev->drv_priv); }

iba7220* of_basher(bit_basher* basher) {
  auto* i2cbit = reinterpret_cast<i2c_bit_basher*>(reinterpret_cast<uint8_t*>(basher) -
                                                   offsetof(i2c_bit_basher, basher));
  return reinterpret_cast<iba7220*>(reinterpret_cast<uint8_t*>(i2cbit) -
                                    offsetof(iba7220, i2cbit));
}

uint64_t line_mask(unsigned int line) { return line == I2C_BIT_SCL ? GPIO_SCL : GPIO_SDA; }

int i2c_read_line(bit_basher* basher, unsigned int line) {
  iba7220* hca = of_basher(basher);
  return ((iba7220_read(hca, IBA7220_GPIO_IN) >> 48) & line_mask(line)) != 0;
}

// High releases the line (open drain); low drives it to 0.
void i2c_write_line(bit_basher* basher, unsigned int line, unsigned long value) {
  iba7220* hca = of_basher(basher);
  uint64_t mask = line_mask(line);
  uint64_t oe = iba7220_read(hca, IBA7220_GPIO_OE);
  if (value) {
    oe &= ~(mask << 48);
  } else {
    iba7220_write(hca, IBA7220_GPIO_OUT, iba7220_read(hca, IBA7220_GPIO_OUT) & ~mask);
    oe |= mask << 48;
  }
  iba7220_write(hca, IBA7220_GPIO_OE, oe);
  mb();
}

constexpr bit_basher_operations i2c_lines = {nullptr, nullptr, i2c_write_line, i2c_read_line};

int find_eeprom(iba7220* hca) {
  int rc = i2c_bit_basher_init(&hca->i2cbit, &i2c_lines);
  if (rc) return rc;
  i2c_interface* i2c = &hca->i2cbit.i2c;
  static constexpr uint32_t addrs[] = {EEPROM_ADDR, EEPROM_ADDR_ALT};
  for (uint32_t addr : addrs) {
    hca->eeprom = {addr, 1, 1};
    if (i2c->read(i2c, &hca->eeprom, 0, nullptr, 0) == 0) return 0;
  }
  return iba7220_err(ZENODEV);
}

void update_link(ib_device* ibdev) {
  iba7220* hca = of(ibdev);
  uint64_t status = iba7220_read(hca, IBA7220_LINK_STATUS);
  unsigned int state = (status >> LINK_STATE_SHIFT) & LINK_STATE_MASK;
  ibdev->port_state = static_cast<uint8_t>(state + 1);
  ibdev->link_width_active = (status & LINK_4X) ? 2 : 1;
  ibdev->link_speed_active = (status & LINK_DDR) ? 2 : 1;
  uint64_t oe = iba7220_read(hca, IBA7220_GPIO_OE) & ~(GPIO_LED_LINK | GPIO_LED_ACTIVE);
  if (state != 0) oe |= GPIO_LED_LINK;
  if (state > 2) oe |= GPIO_LED_ACTIVE;
  iba7220_write(hca, IBA7220_GPIO_OE, oe);
  ib_port_state_changed(ibdev);
}

void iba7220_poll_eq(ib_device* ibdev) {
  iba7220* hca = of(ibdev);
  if (!(iba7220_read(hca, IBA7220_INT_STATUS) & IBA7220_INT_LINK_STATE)) return;
  update_link(ibdev);
  iba7220_write(hca, IBA7220_INT_CLEAR, IBA7220_INT_LINK_STATE);
}

void set_link_enable(iba7220* hca, bool on) {
  uint64_t v = iba7220_read(hca, IBA7220_CONTROL);
  v = on ? (v | IBA7220_CONTROL_LINK_ENABLE) : (v & ~IBA7220_CONTROL_LINK_ENABLE);
  iba7220_write(hca, IBA7220_CONTROL, v);
}

int iba7220_open(ib_device* ibdev) {
  set_link_enable(of(ibdev), true);
  return 0;
}

void iba7220_close(ib_device* ibdev) { set_link_enable(of(ibdev), false); }

int iba7220_set_port_info(ib_device* ibdev, ib_mad* mad) {
  iba7220* hca = of(ibdev);
  unsigned int wanted = mad->bytes[IB_SMP_DATA + PORT_INFO_STATE] & 0xf;
  if (wanted) {
    uint64_t state = wanted - 1;
    uint64_t ctl = iba7220_read(hca, IBA7220_LINK_CONTROL) & ~(3ull << REQ_STATE_SHIFT);
    iba7220_write(hca, IBA7220_LINK_CONTROL, ctl | (state & 3) << REQ_STATE_SHIFT);
    for (int i = 0; i < PORT_STATE_POLLS; i++) {
      uint64_t status = iba7220_read(hca, IBA7220_LINK_STATUS);
      if (((status >> LINK_STATE_SHIFT) & LINK_STATE_MASK) == state) break;
      udelay(1);
    }
  }
  update_link(ibdev);
  return 0;
}

int iba7220_mcast_attach(ib_device*, ib_queue_pair*, const ib_gid*) { return 0; }
void iba7220_mcast_detach(ib_device*, ib_queue_pair*, const ib_gid*) {}
int iba7220_set_pkey_table(ib_device*, ib_mad*) { return 0; }

constexpr ib_device_operations iba7220_operations = {
    iba7220_create_cq,  iba7220_destroy_cq,   iba7220_create_qp,    iba7220_modify_qp,
    iba7220_destroy_qp, iba7220_post_send,    iba7220_post_recv,    iba7220_poll_cq,
    iba7220_poll_eq,    iba7220_open,         iba7220_close,        iba7220_mcast_attach,
    iba7220_mcast_detach, iba7220_set_port_info, iba7220_set_pkey_table,
};

int serdes_reset(iba7220* hca) {
  uint64_t v = iba7220_read(hca, IBA7220_SERDES_RESET);
  iba7220_write(hca, IBA7220_SERDES_RESET, v & ~1ull);
  bool ready = false;
  for (int i = 0; i < SERDES_RESET_MS && !ready; i++) {
    ready = iba7220_read(hca, IBA7220_STATUS) & IBA7220_STATUS_SERDES_READY;
    if (!ready) mdelay(1);
  }
  iba7220_write(hca, IBA7220_SERDES_RESET, iba7220_read(hca, IBA7220_SERDES_RESET) | 1);
  return ready ? 0 : iba7220_err(ZETIMEDOUT);
}

}  // namespace

int iba7220_probe(pci_device* pci) {
  ib_device* ibdev = ib_device_alloc(sizeof(iba7220));
  if (!ibdev) return iba7220_err(ZENOMEM);
  iba7220* hca = of(ibdev);
  hca->pci = pci;
  ibdev->op = &iba7220_operations;
  ibdev->dev = &pci->dev;
  ibdev->port = 1;
  ibdev->ports = 1;
  ibdev->link_width_supported = ibdev->link_width_enabled = 3;
  ibdev->link_speed_supported = ibdev->link_speed_enabled = 1;
  pci_set_drvdata(pci, ibdev);

  pci_enable_device(pci);
  uint64_t bar = pci_bar_start(pci, PCI_BASE_ADDRESS_0);
  hca->regs = bar ? static_cast<uint8_t*>(pci_map_memory(pci, bar, IBA7220_WINDOW)) : nullptr;
  int rc = hca->regs ? 0 : iba7220_err(ZENOMEM);

  uint8_t guid[8];
  if (!rc) rc = find_eeprom(hca);
  if (!rc) {
    i2c_interface* i2c = &hca->i2cbit.i2c;
    rc = i2c->read(i2c, &hca->eeprom, EEPROM_GUID, guid, sizeof(guid));
  }
  if (!rc) {
    memcpy(ibdev->node_guid, guid, sizeof(guid));
    memcpy(ibdev->gid.bytes + 8, guid, sizeof(guid));

    hca->send_buf_base = static_cast<uint32_t>(iba7220_read(hca, IBA7220_SEND_BUF_BASE) & 0x1fffff);
    for (unsigned int i = 0; i < IBA7220_SEND_BUFS; i++) hca->send_free[i] = static_cast<uint8_t>(i);
    hca->send_avail = static_cast<uint64_t*>(
        dma_alloc(&pci->dma, &hca->send_avail_map, IBA7220_SEND_AVAIL_LEN, 64));
    if (!hca->send_avail) rc = iba7220_err(ZENOMEM);
  }
  if (!rc) {
    memset(hca->send_avail, 0, IBA7220_SEND_AVAIL_LEN);
    iba7220_write(hca, IBA7220_SEND_AVAIL_ADDR, dma_address(&hca->send_avail_map, hca->send_avail));
    iba7220_write(hca, IBA7220_SEND_CONTROL, 0xc);
    iba7220_write(hca, IBA7220_RCV_CONTROL, 9ull << 35);
    iba7220_write(hca, IBA7220_PROBE_118, 8);
    iba7220_write(hca, IBA7220_PROBE_120, 0x18);
    iba7220_contexts_init(hca);
    iba7220_write(hca, IBA7220_PROBE_108, 0xdead0);
    set_link_enable(hca, false);
    iba7220_write(hca, IBA7220_LINK_CONTROL, IBA7220_LINK_CONTROL_PROBE);
    iba7220_write(hca, IBA7220_PROBE_180,
                  (iba7220_read(hca, IBA7220_PROBE_180) & 0xfffffffffffcffe2ull) | 4);
    rc = iba7220_serdes_init(hca);
    if (!rc) rc = serdes_reset(hca);
    if (!rc) {
      iba7220_write(hca, IBA7220_PROBE_3D8, iba7220_read(hca, IBA7220_PROBE_3D8) & ~5ull);
      rc = ib_device_register(ibdev);
    }
    if (rc) dma_free(&hca->send_avail_map, hca->send_avail, IBA7220_SEND_AVAIL_LEN);
  }
  if (rc) {
    pci_set_drvdata(pci, nullptr);
    ib_device_put(ibdev);
  }
  return rc;
}

void iba7220_remove(pci_device* pci) {
  auto* ibdev = static_cast<ib_device*>(pci_get_drvdata(pci));
  iba7220* hca = of(ibdev);
  ib_device_unregister(ibdev);
  iba7220_write(hca, IBA7220_SEND_CONTROL, 0);
  (void)iba7220_read(hca, IBA7220_SEND_CONTROL);
  dma_free(&hca->send_avail_map, hca->send_avail, IBA7220_SEND_AVAIL_LEN);
  ib_device_put(ibdev);
}

static const pci_device_id iba7220_ids[] = {
    {"iba7220", 0x1077, 0x7220, 0},
};

static constinit pci_driver iba7220_driver = {iba7220_ids,   array_size(iba7220_ids), 0, 0,
                                              iba7220_probe, iba7220_remove};
PCI_DRIVER(iba7220_driver, ZT_PCI_IBA7220);

}  // namespace zuvo
