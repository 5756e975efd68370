// IBA7220 bring-up, link and port management, and its PCI driver record.
#include "drivers/infiniband_hca/iba7220.h"

#include "core/lib/string.h"
#include "core/table_order.h"
#include "core/timer.h"

namespace zuvo {

namespace {

// Brings one adapter up from PCI probe to a registered Infiniband device and later takes it down
// again. Probe runs in stages on one error code: map registers, read the GUID, set up send buffers
// and contexts, program the SerDes, then register. The state lives in the iba7220 record behind
// ibdev->drv_priv, and the PCI driver data holds the ib_device that remove needs. The link stays
// disabled until the device is opened, and later link changes are noticed by polling.
constexpr uint64_t GPIO_LED_LINK = 1ull << 3, GPIO_LED_ACTIVE = 1ull << 2;
constexpr int SERDES_RESET_MS = 1000;

constexpr iba_link_regs link_regs = {IBA7220_LINK_STATUS, IBA7220_LINK_CONTROL, IBA7220_GPIO_OE,
                                     GPIO_LED_LINK, GPIO_LED_ACTIVE};

iba7220* of(ib_device* ibdev) { return static_cast<iba7220*>(ibdev->drv_priv); }

void update_link(ib_device* ibdev) { iba_update_link(&of(ibdev)->core, ibdev, &link_regs); }

// Only the link-state bit is examined, so other status bits are neither handled nor cleared here.
void iba7220_poll_eq(ib_device* ibdev) {
  iba7220* hca = of(ibdev);
  if (!(iba7220_read(hca, IBA7220_INT_STATUS) & IBA7220_INT_LINK_STATE)) return;
  update_link(ibdev);
  iba7220_write(hca, IBA7220_INT_CLEAR, IBA7220_INT_LINK_STATE);
}

// Read-modify-write, because the control register is shared with other bits that must survive a
// link change.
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
  return iba_set_port_info(&of(ibdev)->core, ibdev, &link_regs, mad);
}

// The entries are positional. iba7220_poll_eq and iba7220_close have the same signature, so
// swapping them would still compile.
constexpr ib_device_operations iba7220_operations = {
    iba_create_cq,      iba_destroy_cq,    iba7220_create_qp,      iba_modify_qp,
    iba7220_destroy_qp, iba_post_send,     iba_post_recv,          iba_poll_cq,
    iba7220_poll_eq,    iba7220_open,      iba7220_close,          iba_mcast_attach,
    iba_mcast_detach,   iba7220_set_port_info, iba_set_pkey_table,
};

// Drops bit 0 of the reset register, then polls for the ready bit up to 1000 times with 1 ms after
// each miss. Ready on the fourth read, for example, costs three delays.
int serdes_reset(iba7220* hca) {
  uint64_t v = iba7220_read(hca, IBA7220_SERDES_RESET);
  iba7220_write(hca, IBA7220_SERDES_RESET, v & ~1ull);
  bool ready = false;
  for (int i = 0; i < SERDES_RESET_MS && !ready; i++) {
    ready = iba7220_read(hca, IBA7220_STATUS) & IBA7220_STATUS_SERDES_READY;
    if (!ready) mdelay(1);
  }
  // Bit 0 goes back up on both outcomes, so a timeout does not leave it cleared.
  iba7220_write(hca, IBA7220_SERDES_RESET, iba7220_read(hca, IBA7220_SERDES_RESET) | 1);
  return ready ? 0 : iba7220_err(ZETIMEDOUT);
}

}  // namespace

// rc keeps the first failure and the later stages are skipped on it, so cleanup sits in one place
// at the end.
int iba7220_probe(pci_device* pci) {
  ib_device* ibdev = ib_device_alloc(sizeof(iba7220));
  if (!ibdev) return iba7220_err(ZENOMEM);
  iba7220* hca = of(ibdev);
  hca->core.pci = pci;
  hca->core.chip = &iba7220_chip;
  ibdev->op = &iba7220_operations;
  ibdev->dev = &pci->dev;
  ibdev->port = 1;
  ibdev->ports = 1;
  ibdev->link_width_supported = ibdev->link_width_enabled = 3;
  ibdev->link_speed_supported = ibdev->link_speed_enabled = 1;
  pci_set_drvdata(pci, ibdev);

  pci_enable_device(pci);
  uint64_t bar = pci_bar_start(pci, PCI_BASE_ADDRESS_0);
  // A BAR of zero is never mapped. It gives null registers, which the next line turns into
  // ZENOMEM.
  hca->core.regs = bar ? static_cast<uint8_t*>(pci_map_memory(pci, bar, IBA7220_WINDOW)) : nullptr;
  int rc = hca->core.regs ? 0 : iba7220_err(ZENOMEM);

  uint8_t guid[8];
  hca->i2c.hca = &hca->core;
  hca->i2c.gpio_in = IBA7220_GPIO_IN;
  hca->i2c.gpio_oe = IBA7220_GPIO_OE;
  hca->i2c.gpio_out = IBA7220_GPIO_OUT;
  // The I2C lines are driven through GPIO registers, so this needs the window mapped.
  if (!rc) rc = iba_read_guid(&hca->i2c, guid);
  if (!rc) {
    memcpy(ibdev->node_guid, guid, sizeof(guid));
    // The GUID is the low half of the 16-byte GID; the first eight bytes hold the subnet prefix.
    memcpy(ibdev->gid.bytes + 8, guid, sizeof(guid));
    iba_pool_init(&hca->send_pool,
                  static_cast<uint32_t>(iba7220_read(hca, IBA7220_SEND_BUF_BASE) & 0x1fffff),
                  IBA7220_SEND_BUF_SIZE, 0, IBA7220_SEND_BUFS);
    rc = iba_send_avail_alloc(&hca->core, IBA7220_SEND_AVAIL_LEN);
  }
  if (!rc) {
    iba7220_write(hca, IBA7220_SEND_CONTROL, 0xc);
    iba7220_write(hca, IBA7220_RCV_CONTROL, 9ull << 35);
    iba7220_write(hca, IBA7220_PROBE_118, 8);
    iba7220_write(hca, IBA7220_PROBE_120, 0x18);
    iba7220_contexts_init(hca);
    iba7220_write(hca, IBA7220_PROBE_108, 0xdead0);
    set_link_enable(hca, false);
    iba7220_write(hca, IBA7220_LINK_CONTROL, IBA7220_LINK_CONTROL_PROBE);
    // Clears bits 0, 2-4, 16 and 17, then sets bit 2 again; the rest keep their value.
    iba7220_write(hca, IBA7220_PROBE_180,
                  (iba7220_read(hca, IBA7220_PROBE_180) & 0xfffffffffffcffe2ull) | 4);
    rc = iba7220_serdes_init(hca);
    // Must follow serdes_init, so that the reset happens with the tables and microcode already in
    // place.
    if (!rc) rc = serdes_reset(hca);
    if (!rc) {
      iba7220_write(hca, IBA7220_PROBE_3D8, iba7220_read(hca, IBA7220_PROBE_3D8) & ~5ull);
      // Registration comes last, when the hardware is ready for an open call.
      rc = ib_device_register(ibdev);
    }
    // Nested here so that it runs only when the allocation above succeeded.
    if (rc) iba_send_avail_free(&hca->core, IBA7220_SEND_AVAIL_LEN);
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
  // The read that follows flushes the posted write, so the chip has the zero before the
  // send-available memory is freed.
  iba7220_write(hca, IBA7220_SEND_CONTROL, 0);
  (void)iba7220_read(hca, IBA7220_SEND_CONTROL);
  iba_send_avail_free(&hca->core, IBA7220_SEND_AVAIL_LEN);
  ib_device_put(ibdev);
}

static const pci_device_id iba7220_ids[] = {
    {"iba7220", 0x1077, 0x7220, 0},
};

static constinit pci_driver iba7220_driver = {iba7220_ids,   array_size(iba7220_ids), 0, 0,
                                              iba7220_probe, iba7220_remove};
PCI_DRIVER(iba7220_driver, ZT_PCI_IBA7220);

}  // namespace zuvo
