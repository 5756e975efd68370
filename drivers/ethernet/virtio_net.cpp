// Virtio network driver.
#include "drivers/ethernet/virtio_net.h"
#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "drivers/bus/io.h"
#include "drivers/bus/virtio_pci.h"
#include "net/ethernet.h"

namespace zuvo {

// Drives a virtio network device over one receive and one transmit virtqueue, through either the
// legacy I/O-port interface or the modern capability windows. Probe picks the interface, reads
// address and MTU and registers the device; open negotiates features, builds the queues and posts
// receive buffers. Each frame travels as a two-descriptor chain, header then data, with its I/O
// buffer as the token that comes back on completion. Poll collects used chains from both queues
// and posts fresh receive buffers, and close resets the device before freeing what it could still
// write to.
static int virtio_net_err(uint32_t base, uint32_t disc) {
  return error(base, MC_DRIVER, VIRTIO_NET_MODULE, disc);
}

static bool has_feature(uint64_t features, uint32_t bit) { return (features >> bit) & 1; }

// The modern and legacy headers differ in size, so posting and receiving must both use this
// function to agree on where the frame length starts.
static size_t virtio_net_hdr_len(const virtio_net_nic* nic) {
  return nic->virtio_version ? VIRTIO_NET_HDR_MODERN : VIRTIO_NET_HDR_LEGACY;
}

static uint16_t legacy_port(const virtio_net_nic* nic, uint16_t reg) {
  return static_cast<uint16_t>(nic->ioaddr + reg);
}

// An MTU below this cannot carry IPv4; such a report is ignored.
constexpr uint32_t VIRTIO_NET_MIN_MTU = 68;

// Queues.

static void virtio_net_enqueue(virtio_net_nic* nic, int qidx, io_buffer* iobuf) {
  // Every chain of a queue points at the same header area, so received headers overwrite one
  // another. That works because the driver never reads them.
  virtqueue* vq = &nic->virtqueue[qidx];
  vring_list_entry list[2] = {
      {dma_address(&vq->map, vq->header), static_cast<uint32_t>(virtio_net_hdr_len(nic))},
      {dma_address(&iobuf->map, iobuf->data), static_cast<uint32_t>(io_buffer_length(iobuf))},
  };
  // The two counts give the direction: transmit chains are two buffers the device reads, receive
  // chains two buffers it writes. The I/O buffer goes along as the token vring_get_buf returns
  // later.
  if (qidx == VIRTIO_NET_TX_QUEUE) {
    vring_add_buf(vq, list, 2, 0, iobuf, 0);
  } else {
    vring_add_buf(vq, list, 0, 2, iobuf, 0);
  }
  vring_publish(nic->virtio_version ? &nic->vdev : nullptr, nic->ioaddr, vq, 1);
}

// Whether one more two-descriptor chain fits in the queue.
static bool virtio_net_room(virtio_net_nic* nic, int qidx) {
  virtqueue* vq = &nic->virtqueue[qidx];
  // Counts whole chains: in a ring of 256 descriptors, 127 chains in flight still leave room for
  // one more, while 128 do not.
  return 2u * (vring_in_flight(vq) + 1u) <= vq->ring.num;
}

static void virtio_net_refill_rx(net_device* netdev) {
  auto* nic = static_cast<virtio_net_nic*>(netdev->priv);
  size_t len = netdev->max_pkt_len + 4;
  // Stops at the fill target or when the ring has no room for another pair, whichever comes first,
  // so a small ring is never overfilled.
  while (nic->rx_num_iobufs < VIRTIO_NET_RX_FILL && virtio_net_room(nic, VIRTIO_NET_RX_QUEUE)) {
    io_buffer* iobuf = io_buffer_alloc_mapped(len, nic->dma);
    if (!iobuf) return;  // the next poll tries again
    // The list holds every buffer the device currently has, so that close can find and free those
    // never returned.
    list_insert_after(&iobuf->list, &nic->rx_iobufs);
    // The buffer is extended to full length before it is queued, because virtio_net_enqueue takes
    // the descriptor length from it. Poll later cuts it back to what arrived.
    io_buffer_put(iobuf, len);
    virtio_net_enqueue(nic, VIRTIO_NET_RX_QUEUE, iobuf);
    nic->rx_num_iobufs++;
  }
}

static void virtio_net_free_queues(virtio_net_nic* nic) {
  // A null pointer means there are no queues, so a second call does nothing. The array comes
  // zeroed from the heap, so after a partial set-up the queues not reached are still all zero.
  if (!nic->virtqueue) return;
  for (int i = 0; i < VIRTIO_NET_QUEUES; i++) {
    virtio_region_unmap(&nic->virtqueue[i].notification);
    virtqueue_free_memory(&nic->virtqueue[i]);
  }
  heap_free(nic->virtqueue);
  nic->virtqueue = nullptr;
}

static void virtio_net_reset(virtio_net_nic* nic) {
  if (nic->virtio_version) {
    virtio_modern_reset(&nic->vdev);
  } else {
    virtio_legacy_reset(nic->ioaddr);
  }
}

// Net-device operations.

static int virtio_net_open_modern(net_device* netdev) {
  auto* nic = static_cast<virtio_net_nic*>(netdev->priv);
  virtio_modern_device* vdev = &nic->vdev;
  uint64_t features = virtio_modern_get_features(vdev);
  // A modern device must offer its own address; without that feature open marks the device failed
  // and stops.
  if (!has_feature(features, VIRTIO_NET_F_MAC)) {
    virtio_modern_add_status(vdev, VIRTIO_CONFIG_S_FAILED);
    return virtio_net_err(ZEINVAL, 1);
  }
  // Only features that the device offers and the driver knows are accepted.
  uint64_t accepted = features & VIRTIO_NET_MODERN_FEATURES;
  // The 64-bit set is written as two 32-bit halves, with the select register choosing which.
  // Feature bit 32, for example, goes out as bit 0 of half 1.
  virtio_region_write32(vdev, &vdev->common, 0, VIRTIO_PCI_COMMON_GFSELECT);
  virtio_region_write32(vdev, &vdev->common, static_cast<uint32_t>(accepted), VIRTIO_PCI_COMMON_GF);
  virtio_region_write32(vdev, &vdev->common, 1, VIRTIO_PCI_COMMON_GFSELECT);
  virtio_region_write32(vdev, &vdev->common, static_cast<uint32_t>(accepted >> 32),
                        VIRTIO_PCI_COMMON_GF);

  virtio_modern_add_status(vdev, VIRTIO_CONFIG_S_FEATURES_OK);
  // The status is read back because the device refuses the chosen features by leaving FEATURES_OK
  // clear. Queues may be set up only once it has stuck.
  if (!(virtio_region_read8(vdev, &vdev->common, VIRTIO_PCI_COMMON_STATUS) &
        VIRTIO_CONFIG_S_FEATURES_OK)) {
    virtio_modern_add_status(vdev, VIRTIO_CONFIG_S_FAILED);
    return virtio_net_err(ZEINVAL, 2);
  }

  nic->virtqueue = static_cast<virtqueue*>(heap_zalloc(VIRTIO_NET_QUEUES * sizeof(virtqueue)));
  if (!nic->virtqueue) {
    virtio_modern_add_status(vdev, VIRTIO_CONFIG_S_FAILED);
    return virtio_net_err(ZENOMEM, 1);
  }
  // On failure the queues are freed before the device is marked failed, and the null pointer left
  // behind makes poll and irq do nothing.
  if (virtio_modern_setup_queues(vdev, VIRTIO_NET_QUEUES, nic->virtqueue, nic->dma,
                                 VIRTIO_NET_HDR_AREA) != 0) {
    virtio_net_free_queues(nic);
    virtio_modern_add_status(vdev, VIRTIO_CONFIG_S_FAILED);
    return virtio_net_err(ZENOENT, 1);
  }

  // Has to follow the queue set-up, since virtio_net_irq returns at once while there are no
  // queues.
  net_device_irq(netdev, 0);
  // DRIVER_OK goes first because the refill below notifies the device, which a driver may not do
  // before that bit is set.
  virtio_modern_add_status(vdev, VIRTIO_CONFIG_S_DRIVER_OK);
  list_init(&nic->rx_iobufs);
  nic->rx_num_iobufs = 0;
  virtio_net_refill_rx(netdev);
  return 0;
}

static int virtio_net_open_legacy(net_device* netdev) {
  auto* nic = static_cast<virtio_net_nic*>(netdev->priv);
  // Starts from a known state, whatever an earlier user of the device left configured.
  virtio_legacy_reset(nic->ioaddr);
  nic->virtqueue = static_cast<virtqueue*>(heap_zalloc(VIRTIO_NET_QUEUES * sizeof(virtqueue)));
  if (!nic->virtqueue) return virtio_net_err(ZENOMEM, 2);
  for (int i = 0; i < VIRTIO_NET_QUEUES; i++) {
    if (virtio_legacy_setup_queue(nic->ioaddr, i, &nic->virtqueue[i], nic->dma,
                                  VIRTIO_NET_HDR_AREA) < 0) {
      // Releases both queues even if only the first was set up, then resets the device so that it
      // forgets the ring address it was given.
      virtio_net_free_queues(nic);
      virtio_legacy_reset(nic->ioaddr);
      return virtio_net_err(ZENOENT, 2);
    }
  }
  list_init(&nic->rx_iobufs);
  nic->rx_num_iobufs = 0;
  virtio_net_refill_rx(netdev);
  net_device_irq(netdev, 0);
  uint32_t features = inl(legacy_port(nic, VIRTIO_PCI_HOST_FEATURES));
  // The legacy registers carry just the low 32 feature bits, and nothing is accepted that the
  // device did not offer.
  outl(features & static_cast<uint32_t>(VIRTIO_NET_LEGACY_FEATURES),
       legacy_port(nic, VIRTIO_PCI_GUEST_FEATURES));
  outb(VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_DRIVER_OK, legacy_port(nic, VIRTIO_PCI_STATUS));
  return 0;
}

static int virtio_net_open(net_device* netdev) {
  auto* nic = static_cast<virtio_net_nic*>(netdev->priv);
  return nic->virtio_version ? virtio_net_open_modern(netdev) : virtio_net_open_legacy(netdev);
}

static void virtio_net_close(net_device* netdev) {
  auto* nic = static_cast<virtio_net_nic*>(netdev->priv);
  // The reset must come first: until then the device may still write into the rings and posted
  // buffers freed below.
  virtio_net_reset(nic);
  virtio_net_free_queues(nic);
  // The safe form of the loop is needed because each entry is unlinked and freed while the list is
  // walked.
  list_for_each_entry_safe(iobuf, tmp, &nic->rx_iobufs, io_buffer, list) {
    list_del(&iobuf->list);
    io_buffer_free_mapped(iobuf);
  }
  list_init(&nic->rx_iobufs);
  nic->rx_num_iobufs = 0;
}

static int virtio_net_transmit(net_device* netdev, io_buffer* iobuf) {
  auto* nic = static_cast<virtio_net_nic*>(netdev->priv);
  // Two descriptors a frame: refuse rather than overrun the free chain.
  if (!virtio_net_room(nic, VIRTIO_NET_TX_QUEUE)) return virtio_net_err(ZENOBUFS, 1);
  virtio_net_enqueue(nic, VIRTIO_NET_TX_QUEUE, iobuf);
  return 0;
}

static void virtio_net_poll(net_device* netdev) {
  auto* nic = static_cast<virtio_net_nic*>(netdev->priv);
  // Without queues, before open or after close, there is nothing to poll.
  if (!nic->virtqueue) return;
  virtqueue* tx = &nic->virtqueue[VIRTIO_NET_TX_QUEUE];
  virtqueue* rx = &nic->virtqueue[VIRTIO_NET_RX_QUEUE];
  // The status read acknowledges a pending interrupt. With interrupts off
  // and nothing used it is skipped: every device register access is costly
  // under emulation, and a poll loop doing one each turn slows the device.
  if ((netdev->state & NETDEV_IRQ_ENABLED) || vring_has_used(tx) || vring_has_used(rx)) {
    if (nic->virtio_version) {
      virtio_region_read8(&nic->vdev, &nic->vdev.isr, 0);
    } else {
      inb(legacy_port(nic, VIRTIO_PCI_ISR));
    }
  }

  while (vring_has_used(tx)) {
    auto* iobuf = static_cast<io_buffer*>(vring_get_buf(tx, nullptr));
    // The finished buffer is named explicitly, so completion does not depend on the device
    // returning frames in the order they were queued.
    if (iobuf) net_device_transmit_complete_error(netdev, iobuf, 0);
  }

  size_t hdr_len = virtio_net_hdr_len(nic);
  while (vring_has_used(rx)) {
    uint32_t len = 0;
    auto* iobuf = static_cast<io_buffer*>(vring_get_buf(rx, &len));
    if (!iobuf) continue;
    // Taken off the list before it is passed on, so close cannot free it again. The lower count
    // lets the refill at the end post a replacement.
    list_del(&iobuf->list);
    nic->rx_num_iobufs--;
    // The used length comes from the device: it must cover the header and
    // fit the buffer that was posted.
    size_t posted = io_buffer_length(iobuf);
    // The first test keeps the subtraction from wrapping below zero. With a 12-byte header, for
    // instance, a used length of 72 leaves 60 bytes of frame; a used length of 8 is rejected.
    if (len < hdr_len || len - hdr_len > posted) {
      net_device_receive_error(netdev, iobuf, virtio_net_err(ZEIO, 1));
      continue;
    }
    // The tail still stood at the full posted size, so it is set afresh from the start of the
    // data.
    iobuf->tail = iobuf->data + (len - hdr_len);
    net_device_receive(netdev, iobuf);
  }
  virtio_net_refill_rx(netdev);
}

static void virtio_net_irq(net_device* netdev, int enable) {
  auto* nic = static_cast<virtio_net_nic*>(netdev->priv);
  if (!nic->virtqueue) return;
  // Sets or clears a flag in the shared rings instead of writing a device register. By the virtio
  // rules the flag is only a hint, so an interrupt may still come after it is set.
  for (int i = 0; i < VIRTIO_NET_QUEUES; i++) {
    vring_avail* avail = nic->virtqueue[i].ring.avail;
    if (enable) {
      avail->flags = static_cast<uint16_t>(avail->flags & ~VRING_AVAIL_F_NO_INTERRUPT);
    } else {
      avail->flags = static_cast<uint16_t>(avail->flags | VRING_AVAIL_F_NO_INTERRUPT);
    }
  }
}

static constinit const net_device_operations virtio_net_operations = {
    virtio_net_open, virtio_net_close, virtio_net_transmit, virtio_net_poll, virtio_net_irq};

// Probe and remove.

static net_device* virtio_net_alloc(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(sizeof(virtio_net_nic));
  if (!netdev) return nullptr;
  auto* nic = static_cast<virtio_net_nic*>(netdev->priv);
  netdev->op = &virtio_net_operations;
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  nic->vdev.pci = pci;
  // Makes the list valid and empty from the start, before any open has posted a buffer.
  list_init(&nic->rx_iobufs);
  return netdev;
}

static void virtio_net_setup_dma(pci_device* pci, net_device* netdev) {
  auto* nic = static_cast<virtio_net_nic*>(netdev->priv);
  pci_enable_device(pci);
  nic->dma = &pci->dma;
  // Allows DMA addresses of the full 64 bits. The same DMA handle serves the queues, the receive
  // buffers and the network core.
  dma_set_mask(nic->dma, ~static_cast<uint64_t>(0));
  netdev->dma = nic->dma;
}

static void virtio_net_discard(net_device* netdev) {
  net_device_release(netdev);
}

static bool mac_valid(const uint8_t* mac) {
  static constexpr uint8_t zero[ETH_ALEN] = {};
  // Rejects group addresses, which have the low bit of the first byte set, and the all-zero
  // address. A first byte of 0x01 fails; 0x02 passes.
  return !(mac[0] & 1) && memcmp(mac, zero, ETH_ALEN) != 0;
}

static int virtio_net_probe_legacy(pci_device* pci) {
  // Without an I/O window the legacy registers are nowhere: never poke
  // ports near 0.
  if (!pci->ioaddr) return virtio_net_err(ZENODEV, 2);
  net_device* netdev = virtio_net_alloc(pci);
  if (!netdev) return virtio_net_err(ZENOMEM, 3);
  auto* nic = static_cast<virtio_net_nic*>(netdev->priv);
  // Must be set before the first legacy_port call, as every legacy register access is computed
  // from it.
  nic->ioaddr = static_cast<uintptr_t>(pci->ioaddr);
  virtio_net_setup_dma(pci, netdev);
  virtio_legacy_reset(nic->ioaddr);

  uint32_t features = inl(legacy_port(nic, VIRTIO_PCI_HOST_FEATURES));
  if (has_feature(features, VIRTIO_NET_F_MAC)) {
    for (uint16_t i = 0; i < ETH_ALEN; i++)
      netdev->hw_addr[i] = inb(legacy_port(nic, static_cast<uint16_t>(VIRTIO_PCI_CONFIG + VIRTIO_NET_CONFIG_MAC + i)));
  }
  if (has_feature(features, VIRTIO_NET_F_MTU)) {
    const uint8_t field[2] = {inb(legacy_port(nic, VIRTIO_PCI_CONFIG + VIRTIO_NET_CONFIG_MTU)),
                              inb(legacy_port(nic, VIRTIO_PCI_CONFIG + VIRTIO_NET_CONFIG_MTU + 1))};
    // The field is little-endian: bytes 0xdc and 0x05 give 1500, and with the 14-byte Ethernet
    // header the largest packet becomes 1514. Receive buffers are sized from that value at refill.
    uint32_t mtu = load_le16(field);
    if (mtu >= VIRTIO_NET_MIN_MTU) {
      netdev->max_pkt_len = mtu + ETH_HLEN;
      netdev->mtu = mtu;
    }
  }

  int rc = net_device_register(netdev);
  if (rc) {
    virtio_legacy_reset(nic->ioaddr);
    virtio_net_discard(netdev);
    return rc;
  }
  // No link state is read from the device here; the link is reported once, with error code 0.
  net_device_link_error(netdev, 0);
  return 0;
}

static void virtio_net_unmap(virtio_net_nic* nic) {
  // Covers only the windows mapped by probe. The notification window of each queue is unmapped in
  // virtio_net_free_queues.
  virtio_region_unmap(&nic->vdev.device);
  virtio_region_unmap(&nic->vdev.isr);
  virtio_region_unmap(&nic->vdev.common);
}

int virtio_net_probe(pci_device* pci) {
  uint32_t common = virtio_cap_find(pci, VIRTIO_PCI_CAP_COMMON_CFG);
  if (!common) {
    // Without a common configuration capability only the legacy interface is left, and IDs above
    // 0x103f do not have one: 0x1000 goes on to the legacy probe, 0x1041 is refused.
    if (pci->device > 0x103f) return virtio_net_err(ZENODEV, 1);
    return virtio_net_probe_legacy(pci);
  }
  uint32_t isr = virtio_cap_find(pci, VIRTIO_PCI_CAP_ISR_CFG);
  uint32_t notify = virtio_cap_find(pci, VIRTIO_PCI_CAP_NOTIFY_CFG);
  uint32_t access = virtio_cap_find(pci, VIRTIO_PCI_CAP_PCI_CFG_TYPE);
  // Checked before anything is allocated, so a plain return is enough. The device configuration
  // window looked up next is optional.
  if (!isr || !notify || !access) return virtio_net_err(ZEINVAL, 3);
  uint32_t device = virtio_cap_find(pci, VIRTIO_PCI_CAP_DEVICE_CFG);

  net_device* netdev = virtio_net_alloc(pci);
  if (!netdev) return virtio_net_err(ZENOMEM, 4);
  auto* nic = static_cast<virtio_net_nic*>(netdev->priv);
  virtio_modern_device* vdev = &nic->vdev;
  // Records whether the first reset succeeded, which decides if the error path touches the device
  // again.
  bool reset = false;
  int rc = virtio_cap_map(pci, common, 56, 4, 0, 56, &vdev->common);
  if (rc) goto err;
  rc = virtio_cap_map(pci, isr, 1, 1, 0, 1, &vdev->isr);
  if (rc) goto err;
  vdev->notify_cap_pos = notify;
  vdev->cfg_cap_pos = access;
  if (device) {
    // Twelve bytes reach from the station address at the start of the standard layout through the
    // MTU at offsets 10 and 11.
    rc = virtio_cap_map(pci, device, 0, 4, 0, 12, &vdev->device);
    if (rc) goto err;
  }

  virtio_net_setup_dma(pci, netdev);
  rc = virtio_modern_reset(vdev);
  if (rc) goto err;  // a device that never resets is left alone
  reset = true;
  // These status bits must follow the reset, which clears the status register.
  virtio_modern_add_status(vdev, VIRTIO_CONFIG_S_ACKNOWLEDGE);
  virtio_modern_add_status(vdev, VIRTIO_CONFIG_S_DRIVER);

  if (vdev->device.mode != VIRTIO_REGION_NONE) {
    uint64_t features = virtio_modern_get_features(vdev);
    if (has_feature(features, VIRTIO_NET_F_MAC)) {
      for (size_t i = 0; i < ETH_ALEN; i++)
        netdev->hw_addr[i] = virtio_region_read8(vdev, &vdev->device, VIRTIO_NET_CONFIG_MAC + i);
    }
    if (has_feature(features, VIRTIO_NET_F_MTU)) {
      const uint8_t field[2] = {virtio_region_read8(vdev, &vdev->device, VIRTIO_NET_CONFIG_MTU),
                                virtio_region_read8(vdev, &vdev->device, VIRTIO_NET_CONFIG_MTU + 1)};
      uint32_t mtu = load_le16(field);
      if (mtu >= VIRTIO_NET_MIN_MTU) netdev->max_pkt_len = mtu + ETH_HLEN;
    }
  }
  // Also catches an address that was never filled in, when the device has no configuration window
  // or does not offer the feature.
  if (!mac_valid(netdev->hw_addr)) {
    rc = virtio_net_err(ZEADDRNOTAVAIL, 1);
    goto err;
  }

  rc = net_device_register(netdev);
  if (rc) goto err;
  net_device_link_error(netdev, 0);
  // This value selects the modern branch in open, reset, poll and the header size; the legacy
  // probe never sets it.
  nic->virtio_version = 1;
  return 0;

err:
  // The reset has to come before the unmapping, as it works through the common window.
  if (reset) virtio_modern_reset(vdev);
  virtio_net_unmap(nic);
  virtio_net_discard(netdev);
  return rc;
}

void virtio_net_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  auto* nic = static_cast<virtio_net_nic*>(netdev->priv);
  virtio_net_unmap(nic);
  net_device_unregister(netdev);
  net_device_release(netdev);
}

// The first ID can end up on either interface, depending on the capabilities found; the second
// works only through the modern one.
static const pci_device_id virtio_net_ids[] = {
    {"virtio-net", 0x1af4, 0x1000, 0},
    {"virtio-net", 0x1af4, 0x1041, 0},
};

static constinit pci_driver virtio_net_driver = {
    virtio_net_ids, array_size(virtio_net_ids), 0, 0, virtio_net_probe, virtio_net_remove};
PCI_DRIVER(virtio_net_driver, ZT_PCI_VIRTIO_NET);

}  // namespace zuvo
