// The NODNIC device words: waiting for the firmware, switching the
// interface on and off, the data area's revision and capability words.
#include "drivers/infiniband_hca/nodnic.h"

#include "core/lib/stdio.h"

namespace zuvo {

namespace {
// Drives the adapter's NODNIC mode by reading and writing single words through the gateway.
// nodnic_device_init must come first: it switches the interface on and stores data_offset, from
// which nodnic_device_get_cap computes its addresses. Each write of the interface word is followed
// by a wait until the firmware clears its initialising bit. Failures are returned as a status, and
// a nested one may be printed twice, by the inner routine and again by its caller.
constexpr unsigned int WAIT_INIT_TRIES = 10;
constexpr uint32_t WAIT_INIT_MS = 100;
}  // namespace

void nodnic_report(const char* routine, const char* format, mlx_status status) {
  printf("%s: ", routine);
  // The formats are this layer's own, each with one status in it.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
  printf(format, status);
#pragma clang diagnostic pop
}

mlx_status nodnic_cmd_read(nodnic_device* device, uint32_t address, uint32_t* out) {
  if (!device || !out) return MLX_INVALID_PARAMETER;
  return mlx_gateway_read(device->utils, MLX_SPACE_NODNIC, address, out);
}

mlx_status nodnic_cmd_write(nodnic_device* device, uint32_t address, uint32_t value) {
  if (!device) return MLX_INVALID_PARAMETER;
  return mlx_gateway_write(device->utils, MLX_SPACE_NODNIC, address, value);
}

// Polls up to ten times with 100 ms after each busy reading, so a device that never becomes ready
// costs about one second before MLX_FAILED. A failed read ends the wait at once with its own
// status.
mlx_status nodnic_device_wait_init(nodnic_device* device) {
  for (unsigned int i = 0; i < WAIT_INIT_TRIES; i++) {
    uint32_t status = 0;
    mlx_status st = nodnic_cmd_read(device, NODNIC_STATUS, &status);
    if (st) return st;
    if (!(status & NODNIC_STATUS_INITIALISING)) return MLX_SUCCESS;
    mlx_utils_delay_ms(WAIT_INIT_MS);
  }
  return MLX_FAILED;
}

namespace {

// Writes the interface word and waits for the device, printing under `name`.
mlx_status set_interface(nodnic_device* device, uint32_t value, const char* name) {
  mlx_status st = nodnic_cmd_write(device, NODNIC_INTERFACE, value);
  if (st) {
    nodnic_report(name, "failed to write cmdq_phy_addr + nic_interface (Status = %d)\n", st);
    return st;
  }
  // Waits after switching off as well as on, so success means the firmware has finished the
  // change, not just that the word was written.
  if ((st = nodnic_device_wait_init(device)))
    nodnic_report(name, "failed to initialize device (Status = %d)\n", st);
  return st;
}

mlx_status start_nodnic(nodnic_device* device) {
  static const char name[] = "nodnic_device_start_nodnic";
  // The support bit shares a word with the initialising bit, so the firmware must be ready before
  // that word is read for it.
  mlx_status st = nodnic_device_wait_init(device);
  if (st) {
    nodnic_report(name, "failed to initialize device (Status = %d)\n", st);
    return st;
  }
  uint32_t status = 0;
  if ((st = nodnic_cmd_read(device, NODNIC_STATUS, &status))) {
    nodnic_report("check_nodnic_interface_supported",
                  "failed to read nic_interface_supported (Status = %d)\n", st);
    nodnic_report(name, "failed to check nic_interface_supported (Status = %d)\n", st);
    return st;
  }
  // Nothing has been switched on at this point, so the caller has nothing to undo.
  if (!(status & NODNIC_STATUS_SUPPORTED)) {
    nodnic_report(name, "failed to check nic_interface_supported (Status = %d)\n", MLX_UNSUPPORTED);
    return MLX_UNSUPPORTED;
  }
  return set_interface(device, NODNIC_INTERFACE_ON, name);
}

mlx_status get_nodnic_data(nodnic_device* device) {
  static const char name[] = "nodnic_device_get_nodnic_data";
  // The data area's position is read from the device; the revision and capability addresses are
  // relative to it.
  mlx_status st = nodnic_cmd_read(device, NODNIC_DATA_OFFSET, &device->data_offset);
  if (st) {
    nodnic_report(name, "failed to read nodnic offset (Status = %d)\n", st);
    return st;
  }
  uint32_t word = 0;
  if ((st = nodnic_cmd_read(device, device->data_offset, &word))) {
    nodnic_report(name, "failed to read nodnic revision (Status = %d)\n", st);
    return st;
  }
  device->revision = static_cast<uint8_t>(word >> 24);
  // A revision other than 1 stops here, before any other field is taken from the layout. No
  // message is printed at this point; nodnic_device_init reports the failure.
  if (device->revision != NODNIC_REVISION) return MLX_UNSUPPORTED;
  if ((st = nodnic_cmd_read(device, device->data_offset, &word))) {
    nodnic_report(name, "failed to read nodnic revision (Status = %d)\n", st);
    return st;
  }
  // The same word supplies both values: 0x01230000 means revision 1 and a hw_byte of 0x23.
  device->hw_byte = (word >> 16) & 0xff;
  return MLX_SUCCESS;
}

}  // namespace

mlx_status disable_nodnic_inteface(nodnic_device* device) {
  return set_interface(device, NODNIC_INTERFACE_OFF, "disable_nodnic_inteface");
}

mlx_status nodnic_device_init(nodnic_device* device) {
  if (!device) return MLX_INVALID_PARAMETER;
  mlx_status st = start_nodnic(device);
  if (st) {
    nodnic_report("nodnic_device_init", "nodnic_device_start_nodnic failed (Status = %d)\n", st);
    return st;
  }
  if ((st = get_nodnic_data(device))) {
    // The interface is already on, so it is switched off again before the error is returned. The
    // result of that is dropped, which keeps the first failure in st.
    disable_nodnic_inteface(device);
    nodnic_report("nodnic_device_init", "nodnic_device_get_nodnic_data failed (Status = %d)\n", st);
  }
  return st;
}

mlx_status nodnic_device_teardown(nodnic_device* device) {
  if (!device) return MLX_INVALID_PARAMETER;
  mlx_status st = disable_nodnic_inteface(device);
  if (st)
    nodnic_report("nodnic_device_teardown", "failed to disable nodnic interface (Status = %d)\n", st);
  return st;
}

// Needs the data_offset left by a successful init. Fields are stored as each word arrives, so
// after a failure the earlier ones are already updated and the later ones keep their old values.
mlx_status nodnic_device_get_cap(nodnic_device* device) {
  if (!device) return MLX_INVALID_PARAMETER;
  static const char name[] = "nodnic_device_get_cap";
  uint32_t base = device->data_offset, w = 0;
  mlx_status st;
  if ((st = nodnic_cmd_read(device, base + 0x00, &w))) {
    nodnic_report(name, "failed to read nodnic first dword (Status = %d)\n", st);
    return st;
  }
  device->cap_bit15 = (w >> 15) & 1;
  device->promisc_supported = (w >> 14) & 1;
  device->cap_bit13 = (w >> 13) & 1;
  device->log_eq_size = (w >> 8) & 0x7;
  device->cap_bits7_4 = (w >> 4) & 0xf;
  // Bit 0 holds the port count less one: 0 means one port and 1 means two.
  device->port_count = static_cast<uint8_t>((w & 1) + 1);
  if ((st = nodnic_cmd_read(device, base + 0x04, &w))) {
    nodnic_report(name, "failed to read nodnic second dword (Status = %d)\n", st);
    return st;
  }
  device->log_max_ring = (w >> 24) & 0x3f;
  device->cap_word1 = w & 0xffffff;
  if ((st = nodnic_cmd_read(device, base + 0x08, &device->lkey))) {
    nodnic_report(name, "failed to read nodnic third dword (Status = %d)\n", st);
    return st;
  }
  if ((st = nodnic_cmd_read(device, base + 0x10, &w))) {
    nodnic_report(name, "failed to read nodnic guid_h (Status = %d)\n", st);
    return st;
  }
  // The high half is assigned, which clears any older value, and the low half is merged in after
  // the next read. If that read fails, only the high half is set.
  device->guid = static_cast<uint64_t>(w) << 32;
  if ((st = nodnic_cmd_read(device, base + 0x14, &w))) {
    nodnic_report(name, "failed to read nodnic guid_l (Status = %d)\n", st);
    return st;
  }
  device->guid |= w;
  if ((st = nodnic_cmd_read(device, base + 0x1c, &w))) {
    nodnic_report(name, "failed to read nodnic support_rx_pi_dma (Status = %d)\n", st);
    return st;
  }
  // Three separate feature bits of one word, 31, 29 and 27, each reduced to 0 or 1.
  device->rx_pi_dma = (w >> 31) & 1;
  device->uar_send_db = (w >> 29) & 1;
  device->cq_dbr = (w >> 27) & 1;
  if ((st = nodnic_cmd_read(device, base + 0x20, &w))) {
    nodnic_report(name, "failed to read nodnic log_uar_page_size (Status = %d)\n", st);
    return st;
  }
  device->log_uar_page_size = w & 0xff;
  return MLX_SUCCESS;
}

// A null device is caught by nodnic_cmd_write. Unlike the routines above, a failure here is
// returned without a message.
mlx_status nodnic_device_interrupt_off(nodnic_device* device) {
  return nodnic_cmd_write(device, NODNIC_INTERRUPT_OFF, 1);
}

}  // namespace zuvo
