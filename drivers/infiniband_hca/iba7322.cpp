// IBA7322 bring-up, per-port link handling and its PCI driver record.
#include "drivers/infiniband_hca/iba7322.h"

#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/table_order.h"
#include "core/timer.h"
#include "drivers/bus/pcicap.h"

namespace zuvo {

namespace {

// Drives a two-port chip as up to two Infiniband devices that share one iba7322 record. Probe
// resets the chip, sets up the shared buffers and the registers of both ports, then creates and
// registers a device for each port found present. Port operations pick their registers from
// ibdev->port, which counts from 1, while the arrays here are indexed from 0. The PCI driver data
// holds the shared record, not a device, and remove unregisters the ports before freeing it.
constexpr int RESET_MS = 1000;
constexpr int SERDES_POLLS = 500;
constexpr uint32_t SERDES_TARGETS[] = {0x20000, 0x30000};
constexpr unsigned int SERDES_LANES = 4;
// The data sits in the upper 32 bits of the transaction word, so data bits 9-11 are word bits
// 41-43. The low half is dropped to make room for a new address and command.
constexpr uint64_t SERDES_DATA_KEEP = 0xfffff1ff00000000ull;  // data bits 9-11 cleared
constexpr uint64_t SERDES_WRITE = 0x08000000;
constexpr uint32_t COMMON_BUFS = 32, COMMON_BUF_SIZE = 4096, VL15_BUF_SIZE = 8192;
// The two offsets are 0x2000 apart, exactly one VL15 buffer.
constexpr uint32_t VL15_OFFSET[IBA7322_PORTS] = {0x40000, 0x42000};
constexpr uint64_t BASE_MASK = 0x1fffff;
constexpr unsigned int CHIP_REV_BOTH_PORTS = 6;
constexpr uint64_t GPIO_LED_LINK[IBA7322_PORTS] = {1ull << 1, 1ull << 3};
constexpr uint64_t GPIO_LED_ACTIVE[IBA7322_PORTS] = {1ull << 0, 1ull << 2};

// Both port devices lead to the same record, so a change to it through one port is seen by the
// other.
iba7322* of(ib_device* ibdev) { return static_cast<iba7322*>(ibdev->drv_priv); }

uint64_t port_read(ib_device* ibdev, uint32_t reg) {
  return iba_read(&of(ibdev)->core, iba7322_port_reg(reg, ibdev->port));
}
void port_write(ib_device* ibdev, uint32_t reg, uint64_t v) {
  iba_write(&of(ibdev)->core, iba7322_port_reg(reg, ibdev->port), v);
}

// Built on each call because the register addresses and LED bits depend on the port. The callers
// keep the result on the stack for that one call.
iba_link_regs link_regs(ib_device* ibdev) {
  unsigned int p = ibdev->port;
  return {iba7322_port_reg(IBA7322_PORT_LINK_STATUS, p),
          iba7322_port_reg(IBA7322_PORT_LINK_CONTROL, p), IBA7322_GPIO_OE,
          GPIO_LED_LINK[p - 1], GPIO_LED_ACTIVE[p - 1]};
}

void update_link(ib_device* ibdev) {
  iba_link_regs regs = link_regs(ibdev);
  iba_update_link(&of(ibdev)->core, ibdev, &regs);
}

void iba7322_poll_eq(ib_device* ibdev) {
  uint64_t status = port_read(ibdev, IBA7322_PORT_INT_STATUS);
  if (!status) return;
  // Exactly the bits just read are cleared, and before the link is updated, so a change that
  // arrives during the update stays pending for the next poll.
  port_write(ibdev, IBA7322_PORT_INT_CLEAR, status);
  if (status & IBA7322_INT_LINK_STATE) update_link(ibdev);
}

// The enable bit is in the port's own link control register, so opening or closing one port leaves
// the other alone.
void set_link_enable(ib_device* ibdev, bool on) {
  uint64_t v = port_read(ibdev, IBA7322_PORT_LINK_CONTROL);
  port_write(ibdev, IBA7322_PORT_LINK_CONTROL,
             on ? (v | IBA7322_LINK_ENABLE) : (v & ~IBA7322_LINK_ENABLE));
}

int iba7322_open(ib_device* ibdev) {
  set_link_enable(ibdev, true);
  return 0;
}

void iba7322_close(ib_device* ibdev) { set_link_enable(ibdev, false); }

int iba7322_set_port_info(ib_device* ibdev, ib_mad* mad) {
  iba_link_regs regs = link_regs(ibdev);
  return iba_set_port_info(&of(ibdev)->core, ibdev, &regs, mad);
}

constexpr ib_device_operations iba7322_operations = {
    iba_create_cq,      iba_destroy_cq,    iba7322_create_qp,      iba_modify_qp,
    iba7322_destroy_qp, iba_post_send,     iba_post_recv,          iba_poll_cq,
    iba7322_poll_eq,    iba7322_open,      iba7322_close,          iba_mcast_attach,
    iba_mcast_detach,   iba7322_set_port_info, iba_set_pkey_table,
};

// Resets the chip, keeping the PCI configuration across it. A chip that
// still answers all ones afterwards never left reset.
int chip_reset(iba7322* hca) {
  pci_config_backup_data backup;
  pci_config_backup(hca->core.pci, &backup, nullptr);
  iba_write(&hca->core, IBA7322_CONTROL, 1);
  mdelay(RESET_MS);
  // The restore must come before the revision read: the reset can lose the BAR setting, and
  // without it the register window does not answer.
  pci_config_restore(hca->core.pci, &backup, nullptr);
  if (iba_read(&hca->core, IBA7322_REVISION) == ~0ull) return iba7322_err(ZETIMEDOUT);
  return 0;
}

int serdes_wait(iba7322* hca) {
  for (int i = 0; i < SERDES_POLLS; i++) {
    if (iba_read(&hca->core, IBA7322_SERDES_XACT) & IBA7322_XACT_READY) return 0;
    udelay(1);
  }
  return iba7322_err(ZETIMEDOUT);
}

// Clears data bits 9-11 of register 4 of each lane of both register-bus
// targets (read, then write back).
int serdes_adjust(iba7322* hca) {
  iba_hca* core = &hca->core;
  for (uint32_t target : SERDES_TARGETS) {
    for (uint32_t lane = 0; lane < SERDES_LANES; lane++) {
      // Lanes 0 to 3 map to 0, 1, 3 and 4 before the shift, which gives register offsets 0x004,
      // 0x084, 0x184 and 0x204.
      uint32_t addr = target | ((lane / 2 + lane) << 7) | 4;
      uint64_t field = uint64_t{addr & 0xffff} << 16;
      // Claims the bus of one target: 0x20000 gives 5 and 0x30000 gives 7. The zero written
      // further down releases it on success and failure alike.
      iba_write(core, IBA7322_SERDES_REQUEST, ((addr >> 16) * 2) | 1);
      int rc = serdes_wait(hca);
      if (!rc) {
        // Without the write bit this starts a read of the register, whose data is fetched once the
        // transaction is ready.
        iba_write(core, IBA7322_SERDES_XACT, field);
        rc = serdes_wait(hca);
      }
      if (!rc) {
        uint64_t v = iba_read(core, IBA7322_SERDES_XACT);
        iba_write(core, IBA7322_SERDES_XACT, (v & SERDES_DATA_KEEP) | field | SERDES_WRITE);
        rc = serdes_wait(hca);
      }
      iba_write(core, IBA7322_SERDES_REQUEST, 0);
      // The first timeout ends the loop, so lanes already handled keep their change and later ones
      // are not touched.
      if (rc) return rc;
    }
  }
  return 0;
}

// Writes the register of port 1 and then that of port 2, so callers can give each port its own
// value.
void write_both(iba7322* hca, uint32_t reg, uint64_t v1, uint64_t v2) {
  iba_write(&hca->core, iba7322_port_reg(reg, 1), v1);
  iba_write(&hca->core, iba7322_port_reg(reg, 2), v2);
}

void init_registers(iba7322* hca) {
  iba_hca* core = &hca->core;
  write_both(hca, IBA7322_PORT_PROBE_11C0, 8, 8);
  iba_write(core, IBA7322_SEND_CONTROL, 4);
  iba_write(core, IBA7322_RCV_CONTROL, 1ull << 47);
  write_both(hca, IBA7322_PORT_RCV_CONTROL, 7ull << 39, 7ull << 39);
  write_both(hca, IBA7322_PORT_QP_MAP_A, 0x14831040, 0x16939461);
  write_both(hca, IBA7322_PORT_QP_MAP_B, 0x41cc, 0x45ed);
  write_both(hca, IBA7322_PORT_PROBE_1170, 0, 1);
  iba_write(core, IBA7322_PROBE_118, 8);
  iba_write(core, IBA7322_PROBE_120, 0x18);
  iba7322_contexts_init(hca);
  write_both(hca, IBA7322_PORT_PROBE_1108, 0xdead0, 0xdead0);
  write_both(hca, IBA7322_PORT_PROBE_1280, 0x1f7, 0x1f7);
  write_both(hca, IBA7322_PORT_PROBE_12F8, 9, 9);
  write_both(hca, IBA7322_PORT_LINK_CONTROL, IBA7322_LINK_CONTROL_PROBE, IBA7322_LINK_CONTROL_PROBE);
  for (unsigned int port = 1; port <= IBA7322_PORTS; port++) {
    uint32_t reg = iba7322_port_reg(IBA7322_PORT_PROBE_1568, port);
    // Clears bits 0, 2-6, 8, 16 and 17, then sets bits 2 and 5; the others keep what the chip had.
    iba_write(core, reg, (iba_read(core, reg) & 0xfffffffffffcfe82ull) | 0x24);
  }
}

ib_device* port_device(iba7322* hca, unsigned int port) {
  // No private area is requested because drv_priv is pointed at the shared record, which outlives
  // the device.
  ib_device* ibdev = ib_device_alloc(0);
  if (!ibdev) return nullptr;
  ibdev->drv_priv = hca;
  ibdev->op = &iba7322_operations;
  ibdev->dev = &hca->core.pci->dev;
  ibdev->port = port;
  ibdev->ports = IBA7322_PORTS;
  ibdev->link_width_supported = ibdev->link_width_enabled = 2;
  ibdev->link_speed_supported = ibdev->link_speed_enabled = 1;
  memcpy(ibdev->node_guid, hca->guid, sizeof(hca->guid));
  memcpy(ibdev->gid.bytes + 8, hca->guid, sizeof(hca->guid));
  // Both ports share one node GUID, so the port is merged into the last GID byte: a GUID ending in
  // 0x10 gives 0x10 for port 1 and 0x11 for port 2.
  ibdev->gid.bytes[15] |= static_cast<uint8_t>(port - 1);
  return ibdev;
}

// Drops the devices before the record they point to. Registered ports must be unregistered first,
// since this only puts references. Probe also uses it after early failures, when both device
// entries are still null.
void free_record(iba7322* hca) {
  for (ib_device*& ibdev : hca->ibdev) {
    if (ibdev) ib_device_put(ibdev);
    ibdev = nullptr;
  }
  iba_send_avail_free(&hca->core, IBA7322_SEND_AVAIL_LEN);
  heap_free(hca);
}

}  // namespace

int iba7322_probe(pci_device* pci) {
  // The zeroed memory matters: null device entries mark absent ports for probe, remove and
  // free_record.
  auto* hca = static_cast<iba7322*>(heap_zalloc(sizeof(iba7322)));
  if (!hca) return iba7322_err(ZENOMEM);
  iba_hca* core = &hca->core;
  core->pci = pci;
  core->chip = &iba7322_chip;
  pci_enable_device(pci);
  uint64_t bar = pci_bar_start(pci, PCI_BASE_ADDRESS_0);
  core->regs = bar ? static_cast<uint8_t*>(pci_map_memory(pci, bar, IBA7322_WINDOW)) : nullptr;
  // The reset comes before other register set-up, which it would otherwise wipe out.
  int rc = core->regs ? chip_reset(hca) : iba7322_err(ZENOMEM);

  hca->i2c.hca = core;
  hca->i2c.gpio_in = IBA7322_GPIO_IN;
  hca->i2c.gpio_oe = IBA7322_GPIO_OE;
  hca->i2c.gpio_out = IBA7322_GPIO_OUT;
  if (!rc) rc = iba_read_guid(&hca->i2c, hca->guid);
  if (!rc) {
    uint64_t bases = iba_read(core, IBA7322_SEND_BUF_BASE);
    // One register carries both bases: bits 0-20 for the common buffers and bits 32-52 for the
    // VL15 buffers.
    uint32_t common = static_cast<uint32_t>(bases & BASE_MASK);
    uint32_t vl15 = static_cast<uint32_t>((bases >> 32) & BASE_MASK);
    iba_pool_init(&hca->pools[IBA7322_POOL_COMMON], common, COMMON_BUF_SIZE, 0, COMMON_BUFS);
    // Each port gets a pool of a single VL15 buffer with its own token, apart from the 32 common
    // buffers the ports share.
    for (unsigned int p = 0; p < IBA7322_PORTS; p++)
      iba_pool_init(&hca->pools[IBA7322_POOL_VL15_PORT1 + p], vl15 + VL15_OFFSET[p], VL15_BUF_SIZE,
                    static_cast<uint16_t>(IBA7322_VL15_TOKEN + p), 1);
    rc = iba_send_avail_alloc(core, IBA7322_SEND_AVAIL_LEN);
  }
  if (!rc) {
    init_registers(hca);
    serdes_adjust(hca);  // a register-bus timeout leaves the SerDes as it is
    write_both(hca, IBA7322_PORT_PROBE_15D8, 0, 0);

    uint64_t lanes = iba_read(core, IBA7322_LANES);
    bool both = ((iba_read(core, IBA7322_REVISION) >> 32) & 0xff) == CHIP_REV_BOTH_PORTS;
    // Lane bits 0-2 belong to port 1 and bits 3-5 to port 2, so a value of 0x08 means port 2
    // alone. Chip revision 6 counts as having both whatever the lane bits say.
    bool present[IBA7322_PORTS] = {both || (lanes & 7) != 0, both || ((lanes >> 3) & 7) != 0};
    for (unsigned int p = 0; p < IBA7322_PORTS && !rc; p++) {
      // An absent port keeps a null entry. If neither is present, probe still succeeds, with no
      // device registered.
      if (!present[p]) continue;
      hca->ibdev[p] = port_device(hca, p + 1);
      if (!hca->ibdev[p]) rc = iba7322_err(ZENOMEM);
    }
  }
  if (!rc && hca->ibdev[0]) rc = ib_device_register(hca->ibdev[0]);
  if (!rc && hca->ibdev[1]) {
    rc = ib_device_register(hca->ibdev[1]);
    // free_record does not unregister, so port 1 has to be withdrawn here when port 2 fails.
    if (rc && hca->ibdev[0]) ib_device_unregister(hca->ibdev[0]);
  }
  if (rc) {
    free_record(hca);
    return rc;
  }
  // Set only on success, so the failure path has no driver data to clear.
  pci_set_drvdata(pci, hca);
  return 0;
}

void iba7322_remove(pci_device* pci) {
  auto* hca = static_cast<iba7322*>(pci_get_drvdata(pci));
  // The unsigned index is tested before it is decremented, so the body sees 1 and then 0, the
  // reverse of the registration order.
  for (unsigned int p = IBA7322_PORTS; p-- > 0;)
    if (hca->ibdev[p]) ib_device_unregister(hca->ibdev[p]);
  // Written once no port is registered any more, and before free_record gives up the
  // send-available memory.
  iba_write(&hca->core, IBA7322_SEND_CONTROL, 0);
  free_record(hca);
  pci_set_drvdata(pci, nullptr);
}

static const pci_device_id iba7322_ids[] = {
    {"iba7322", 0x1077, 0x7322, 0},
};

static constinit pci_driver iba7322_driver = {iba7322_ids,   array_size(iba7322_ids), 0, 0,
                                              iba7322_probe, iba7322_remove};
PCI_DRIVER(iba7322_driver, ZT_PCI_IBA7322);

}  // namespace zuvo
