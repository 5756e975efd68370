// Legacy NIC wrapper.
#include "drivers/bus/legacy.h"
#include "core/byteorder.h"

#include "core/errors.h"
#include "core/iobuf.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "drivers/bus/pci.h"
#include "net/ethernet.h"

namespace zuvo {

// Lets one driver with the old synchronous interface serve as an Ethernet net device.
// legacy_nic_probe ties the shared record to a new net device and registers it; from then on open,
// close, transmit, poll and irq calls arrive through legacy_operations and reach the driver's
// nic_op. Because the record is shared, legacy_nic_in_use bars a second device until
// legacy_nic_remove clears it.
constinit legacy_nic legacy_nic_record = {};
constinit int legacy_nic_in_use = 0;

int legacy_nic_connect_dummy(legacy_nic*) { return 1; }
void legacy_nic_irq_dummy(legacy_nic*, legacy_irq_action) {}

static int legacy_nic_open(net_device* netdev) {
  legacy_nic* nic = static_cast<legacy_nic*>(netdev->priv);
  if (nic->nic_op->open) nic->nic_op->open(nic);
  return 0;
}
static void legacy_nic_close(net_device* netdev) {
  legacy_nic* nic = static_cast<legacy_nic*>(netdev->priv);
  if (nic->nic_op->close) nic->nic_op->close(nic);
}

static int legacy_nic_transmit(net_device* netdev, io_buffer* iobuf) {
  legacy_nic* nic = static_cast<legacy_nic*>(netdev->priv);
  // Padding comes before the header is split off, so the driver gets at least 46 payload bytes: a
  // 42-byte frame grows to 60 and its size is passed as 46.
  io_buffer_pad(iobuf, LEGACY_MIN_FRAME);
  const uint8_t* header = iobuf->data;
  io_buffer_pull(iobuf, ETH_HLEN);
  unsigned int type = load_be16(header + 12);
  nic->nic_op->transmit(nic, reinterpret_cast<const char*>(header), type,
                        static_cast<unsigned int>(io_buffer_length(iobuf)),
                        reinterpret_cast<const char*>(iobuf->data));
  // The driver's transmit is synchronous: the buffer is completed right after it returns, so the
  // driver must not use the packet later.
  net_device_transmit_complete_error(netdev, iobuf, 0);
  return 0;
}

static void legacy_nic_poll(net_device* netdev) {
  legacy_nic* nic = static_cast<legacy_nic*>(netdev->priv);
  // The buffer has to exist before the driver is asked, because poll with retrieve 1 copies the
  // frame straight into it. One call takes at most one frame.
  io_buffer* iobuf = io_buffer_alloc(LEGACY_RX_BUFFER);
  if (!iobuf) return;  // the driver keeps its frame for a later poll
  nic->packet = iobuf->data;
  nic->packetlen = 0;
  if (nic->nic_op->poll(nic, 1)) {
    // A driver must not report more than the buffer holds.
    if (nic->packetlen > io_buffer_tailroom(iobuf)) {
      net_device_receive_error(netdev, iobuf, error(ZEOVERFLOW, MC_DRIVER, LEGACY_MODULE, 5));
      return;
    }
    io_buffer_put(iobuf, nic->packetlen);
    net_device_receive(netdev, iobuf);
  } else {
    io_buffer_free(iobuf);
  }
}

static void legacy_nic_irq(net_device* netdev, int enable) {
  legacy_nic* nic = static_cast<legacy_nic*>(netdev->priv);
  nic->nic_op->irq(nic, enable ? LEGACY_IRQ_ENABLE : LEGACY_IRQ_DISABLE);
}

static constinit const net_device_operations legacy_operations = {
    legacy_nic_open, legacy_nic_close, legacy_nic_transmit, legacy_nic_poll, legacy_nic_irq,
};

int legacy_nic_probe(void* hwdev, void (*set_drvdata)(void* hwdev, void* priv), device_node* dev,
                     int (*probe)(legacy_nic* nic, void* hwdev),
                     void (*disable)(legacy_nic* nic, void* hwdev)) {
  if (legacy_nic_in_use) return error(ZEBUSY, MC_DRIVER, LEGACY_MODULE, 1);
  net_device* netdev = ethernet_device_alloc(0);
  if (!netdev) return error(ZENOMEM, MC_DRIVER, LEGACY_MODULE, 2);
  legacy_nic* nic = &legacy_nic_record;
  netdev->op = &legacy_operations;
  netdev->priv = nic;
  memset(nic, 0, sizeof(*nic));
  set_drvdata(hwdev, netdev);
  netdev->dev = dev;
  // Set after the memset and before probe, so the MAC the driver writes lands in the net device.
  nic->node_addr = netdev->hw_addr;
  nic->irqno = static_cast<uint8_t>(dev->desc.irq);

  int rc;
  if (!probe(nic, hwdev)) {
    rc = error(ZENODEV, MC_DRIVER, LEGACY_MODULE, 3);
    goto fail;
  }
  dev->desc.irq = nic->irqno;
  netdev->rx_frames_held = nic->rx_frames;
  rc = net_device_register(netdev);
  if (rc) {
    // Only a probe that succeeded is undone with disable; a refused one goes straight to the
    // release.
    disable(nic, hwdev);
    goto fail;
  }
  net_device_link_error(netdev, 0);
  printf("WARNING: Using legacy NIC wrapper on %s\n", netdev->ll_protocol->ntoa(nic->node_addr));
  legacy_nic_in_use = 1;
  return 0;

fail:
  net_device_release(netdev);
  return rc;
}

void legacy_nic_remove(void* hwdev, void* (*get_drvdata)(void* hwdev),
                       void (*disable)(legacy_nic* nic, void* hwdev)) {
  net_device* netdev = static_cast<net_device*>(get_drvdata(hwdev));
  legacy_nic* nic = static_cast<legacy_nic*>(netdev->priv);
  // Unregistering comes first, so that the stack has let go of the net device before the driver
  // disables the card.
  net_device_unregister(netdev);
  disable(nic, hwdev);
  net_device_release(netdev);
  legacy_nic_in_use = 0;
}

size_t legacy_nic_frame(const legacy_nic* nic, uint8_t* buf, const char* dest, unsigned int type,
                        unsigned int size, const char* data) {
  memcpy(buf, dest, ETH_ALEN);
  memcpy(buf + ETH_ALEN, nic->node_addr, ETH_ALEN);
  store_be16(buf + 2 * ETH_ALEN, static_cast<uint16_t>(type));
  memcpy(buf + ETH_HLEN, data, size);
  size_t len = ETH_HLEN + size;
  // A payload of 28 gives 42 bytes, so 18 zeros follow; clearing them keeps old buffer contents
  // off the wire.
  if (len < LEGACY_MIN_FRAME) {
    memset(buf + len, 0, LEGACY_MIN_FRAME - len);
    len = LEGACY_MIN_FRAME;
  }
  return len;
}

void legacy_pci_set_drvdata(void* hwdev, void* priv) {
  pci_set_drvdata(static_cast<pci_device*>(hwdev), priv);
}

void* legacy_pci_get_drvdata(void* hwdev) { return pci_get_drvdata(static_cast<pci_device*>(hwdev)); }

}  // namespace zuvo
