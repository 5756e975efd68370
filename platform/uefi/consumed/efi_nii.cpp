// Net device over a card's software UNDI: command descriptor blocks to the
// UNDI entry point, and the callbacks it needs (delay, critical sections,
// register access and DMA mapping) through the card's PCI I/O.
#include "platform/uefi/consumed/efi_nii.h"

#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "core/umalloc.h"
#include "net/ethernet.h"
#include "net/netdevice.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/consumed/efi_snpnet.h"

namespace zuvo {

namespace {

// Drives a network card through its UNDI entry point. efi_nii_start opens the NII and PCI I/O
// protocols, registers the callbacks with the START command, reads sizes and addresses, and
// registers a net device. Opening that device initialises the UNDI with working memory, transmit
// and poll then exchange frames with it, and closing shuts it down again. Every command goes
// through efi_nii_issue, while the UNDI calls back into the cb_ functions, which find the nic by
// the unique id given at START. The nic holds the shared state: one transmit buffer, one receive
// buffer and the list of DMA mappings.
constexpr uint32_t MOD = EFI_MODULE_NII;
// PCI cards have BARs 0 to 5, so 6 can stand for none.
constexpr uint32_t NO_BAR = 6;
constexpr int RX_PER_POLL = 4;

// Discriminators of firmware failure sites.
enum : uint32_t { D_OPEN = 1, D_PCI_LOCATE, D_PCI_OPEN, D_BAR, D_UNDI, D_FRAME, D_RX_LEN };

using get_bar_attributes_fn = efi_status(EFIAPI*)(efi_pci_io_protocol* self, uint8_t bar,
                                                  uint64_t* supports, void** resources);

efi_boot_services* bs() { return efi_systab->boot_services; }
efi_nii_nic* nic_of(net_device* netdev) { return static_cast<efi_nii_nic*>(netdev->priv); }
efi_nii_nic* nic_of(uint64_t unique_id) {
  return reinterpret_cast<efi_nii_nic*>(static_cast<uintptr_t>(unique_id));
}
uint64_t addr_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }
template <typename F>
uint64_t fn_addr(F* f) {
  return reinterpret_cast<uintptr_t>(f);
}

// A failed UNDI command as an error of this driver.
int undi_error(int rc) { return error(ZEIO, MC_DRIVER, MOD, static_cast<uint32_t>(-rc)); }

// Turns a failure into a driver error. Callers that must tell one UNDI status code from another
// use efi_nii_issue directly.
int issue(efi_nii_nic* nic, uint32_t op, void* cpb, size_t cpb_len, void* db, size_t db_len) {
  int rc = efi_nii_issue(nic, op, cpb, cpb_len, db, db_len);
  return rc < 0 ? undi_error(rc) : rc;
}

// Packs opcode and flags into one word that efi_nii_issue splits again: opcode 0x0012 with flags
// 0x0003 becomes 0x00030012. Flags must fit in 16 bits.
constexpr uint32_t with_flags(uint16_t op, uint32_t flags) { return op | flags << 16; }

// UNDI callbacks.

void EFIAPI cb_delay(uint64_t, uint64_t microseconds) { udelay(microseconds); }

// Enable enters the critical section by raising the task priority, and the level to return to is
// kept in the nic until the matching disable.
void EFIAPI cb_block(uint64_t unique_id, uint32_t enable) {
  efi_nii_nic* nic = nic_of(unique_id);
  if (enable)
    nic->saved_tpl = bs()->raise_tpl(TPL_NOTIFY);
  else
    bs()->restore_tpl(nic->saved_tpl);
}

// Performs one register access of len bytes. An unsupported length or a missing BAR makes the call
// do nothing, so a read then leaves the buffer as it was.
void EFIAPI cb_mem_io(uint64_t unique_id, uint8_t code, uint8_t len, uint64_t port,
                      uint64_t buffer) {
  efi_nii_nic* nic = nic_of(unique_id);
  efi_pci_width width;
  switch (len) {
    case 1: width = EFI_PCI_WIDTH_UINT8; break;
    case 2: width = EFI_PCI_WIDTH_UINT16; break;
    case 4: width = EFI_PCI_WIDTH_UINT32; break;
    case 8: width = EFI_PCI_WIDTH_UINT64; break;
    default: return;
  }
  bool memory = code & (UNDI_MEM_READ | UNDI_MEM_WRITE);
  bool write = code & (UNDI_IO_WRITE | UNDI_MEM_WRITE);
  uint32_t bar = memory ? nic->mem_bar : nic->io_bar;
  if (bar >= NO_BAR) return;
  const efi_pci_io_access& access = memory ? nic->pci_io->mem : nic->pci_io->io;
  auto* data = reinterpret_cast<void*>(static_cast<uintptr_t>(buffer));
  if (write)
    access.write(nic->pci_io, width, static_cast<uint8_t>(bar), port, 1, data);
  else
    access.read(nic->pci_io, width, static_cast<uint8_t>(bar), port, 1, data);
}

// Maps a buffer for DMA and records the mapping, so that cb_unmap can find it by CPU address. The
// callback has no return value: a failure shows only as a device address of 0, which is why the
// result is cleared first.
void EFIAPI cb_map(uint64_t unique_id, uint64_t address, uint32_t size, uint32_t direction,
                   uint64_t device_address_ptr) {
  efi_nii_nic* nic = nic_of(unique_id);
  auto* device_address = reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(device_address_ptr));
  if (!device_address) return;
  *device_address = 0;
  efi_pci_io_operation op;
  // The PCI I/O names are from the card's side: data coming from the device is a bus master write
  // to memory.
  switch (direction) {
    case UNDI_DMA_TO_AND_FROM_DEVICE: op = EFI_PCI_IO_BUS_MASTER_COMMON_BUFFER; break;
    case UNDI_DMA_FROM_DEVICE: op = EFI_PCI_IO_BUS_MASTER_WRITE; break;
    case UNDI_DMA_TO_DEVICE: op = EFI_PCI_IO_BUS_MASTER_READ; break;
    default: return;
  }
  auto* map = static_cast<efi_nii_mapping*>(heap_zalloc(sizeof(efi_nii_mapping)));
  if (!map) return;
  // Passed in and out: map() lowers it when it can cover less. If 4096 bytes are asked for and
  // 2048 come back, the mapping is undone and reported as a failure.
  uint64_t bytes = size;
  efi_physical_address mapped = 0;
  efi_status status =
      nic->pci_io->map(nic->pci_io, op, reinterpret_cast<void*>(static_cast<uintptr_t>(address)),
                       &bytes, &mapped, &map->mapping);
  if (!efi_is_error(status) && bytes < size) {
    // Only part of the buffer is reachable: the UNDI cannot use it.
    nic->pci_io->unmap(nic->pci_io, map->mapping);
    status = EFI_OUT_OF_RESOURCES;
  }
  if (efi_is_error(status)) {
    heap_free(map);
    return;
  }
  map->address = address;
  list_insert_after(&map->list, &nic->mappings);
  *device_address = mapped;
}

// Releases the first mapping recorded for this address; an unknown address is ignored.
void EFIAPI cb_unmap(uint64_t unique_id, uint64_t address, uint32_t, uint32_t, uint64_t) {
  efi_nii_nic* nic = nic_of(unique_id);
  list_for_each_entry(map, &nic->mappings, efi_nii_mapping, list) {
    if (map->address != address) continue;
    nic->pci_io->unmap(nic->pci_io, map->mapping);
    list_del(&map->list);
    heap_free(map);
    // Leaves at once, because stepping the loop further would read the entry just freed.
    return;
  }
}

void EFIAPI cb_sync(uint64_t, uint64_t address, uint32_t size, uint32_t direction,
                    uint64_t device_address) {
  // Equal addresses mean the device works on the buffer itself, so there is nothing to copy.
  if (address == device_address) return;
  auto* cpu = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
  auto* dev = reinterpret_cast<void*>(static_cast<uintptr_t>(device_address));
  if (direction == UNDI_DMA_FROM_DEVICE)
    memcpy(cpu, dev, size);
  else
    memcpy(dev, cpu, size);
}

// Releases mappings the UNDI left behind, once it is stopped or failed to start. The safe form of
// the loop is needed because each entry is freed on the way.
void unmap_all(efi_nii_nic* nic) {
  list_for_each_entry_safe(map, tmp, &nic->mappings, efi_nii_mapping, list) {
    nic->pci_io->unmap(nic->pci_io, map->mapping);
    list_del(&map->list);
    heap_free(map);
  }
}

// Initialise and shutdown with the working memory.

int nii_initialise(efi_nii_nic* nic, uint16_t flags) {
  void* memory = nullptr;
  if (nic->buffer_len) {
    memory = umalloc(nic->buffer_len);
    if (!memory) return error(ZENOMEM, MC_DRIVER, MOD);
  }
  efi_undi_cpb_initialize cpb{};
  cpb.memory_addr = addr_of(memory);
  cpb.memory_length = static_cast<uint32_t>(nic->buffer_len);
  efi_undi_db_initialize db{};
  int rc = issue(nic, with_flags(UNDI_OP_INITIALIZE, flags), &cpb, sizeof(cpb), &db, sizeof(db));
  if (rc < 0) {
    if (memory) ufree(memory);
    return rc;
  }
  nic->buffer = memory;
  return 0;
}

void nii_shutdown(efi_nii_nic* nic) {
  // A failed shutdown keeps the memory: the UNDI may still use it.
  if (issue(nic, UNDI_OP_SHUTDOWN, nullptr, 0, nullptr, 0) < 0) return;
  if (nic->buffer) ufree(nic->buffer);
  nic->buffer = nullptr;
}

// Net-device operations.

int efi_nii_open(net_device* netdev) {
  efi_nii_nic* nic = nic_of(netdev);
  int rc = nii_initialise(nic, 0);
  // The first attempt lets the UNDI look for a cable. If it fails for whatever reason, a second
  // one skips the detection, so that the device can open without a link.
  if (rc < 0) rc = nii_initialise(nic, UNDI_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE);
  if (rc < 0) return rc;

  uint32_t imp = nic->undi->implementation;
  // The current link-layer address is programmed, which may differ from the permanent one. The
  // result is ignored, so a refusal does not stop the open.
  if (imp & UNDI_IMP_STATION_ADDR_SETTABLE) {
    efi_undi_cpb_station_address cpb{};
    memcpy(cpb.station_addr, netdev->ll_addr, netdev->ll_protocol->ll_addr_len);
    issue(nic, UNDI_OP_STATION_ADDRESS, &cpb, sizeof(cpb), nullptr, 0);
  }

  // Unicast reception is always requested; the wider filters are added only if the UNDI says it
  // implements them.
  uint32_t filters = UNDI_OPFLAGS_RECEIVE_FILTER_ENABLE | UNDI_OPFLAGS_RECEIVE_FILTER_UNICAST;
  if (imp & UNDI_IMP_BROADCAST_RX) filters |= UNDI_OPFLAGS_RECEIVE_FILTER_BROADCAST;
  if (imp & UNDI_IMP_PROMISCUOUS_RX) filters |= UNDI_OPFLAGS_RECEIVE_FILTER_PROMISCUOUS;
  if (imp & UNDI_IMP_ALL_MULTICAST_RX) filters |= UNDI_OPFLAGS_RECEIVE_FILTER_ALL_MULTICAST;
  rc = issue(nic, with_flags(UNDI_OP_RECEIVE_FILTERS, filters), nullptr, 0, nullptr, 0);
  if (rc < 0) {
    nii_shutdown(nic);
    return rc;
  }
  return 0;
}

void efi_nii_close(net_device* netdev) {
  efi_nii_nic* nic = nic_of(netdev);
  // Shutdown comes first because the UNDI has been given the addresses of both buffers released
  // below.
  nii_shutdown(nic);
  if (io_buffer* tx = nic->tx_iobuf) {
    nic->tx_iobuf = nullptr;
    net_device_transmit_complete_error(netdev, tx, error(ZECANCELED, MC_DRIVER, MOD));
  }
  if (nic->rx_iobuf) {
    io_buffer_free(nic->rx_iobuf);
    nic->rx_iobuf = nullptr;
  }
}

// One frame is in flight at a time. While tx_iobuf is set, further frames are deferred until
// efi_nii_poll sees the completion.
int efi_nii_transmit(net_device* netdev, io_buffer* iobuf) {
  efi_nii_nic* nic = nic_of(netdev);
  if (nic->tx_iobuf) {
    net_device_transmit_defer(netdev, iobuf);
    return 0;
  }
  efi_undi_cpb_transmit cpb{};
  cpb.frame_addr = addr_of(iobuf->data);
  cpb.data_len = static_cast<uint32_t>(io_buffer_length(iobuf));
  int rc = issue(nic, UNDI_OP_TRANSMIT, &cpb, sizeof(cpb), nullptr, 0);
  if (rc < 0) return rc;
  // Recorded only after the UNDI accepts the command, so a refused frame is never completed by the
  // poll.
  nic->tx_iobuf = iobuf;
  return 0;
}

void efi_nii_poll(net_device* netdev) {
  efi_nii_nic* nic = nic_of(netdev);

  uint32_t flags = UNDI_OPFLAGS_GET_INTERRUPT_STATUS;
  // Transmitted buffers are asked about only while one is outstanding.
  if (nic->tx_iobuf) flags |= UNDI_OPFLAGS_GET_TRANSMITTED_BUFFERS;
  if (nic->media) flags |= UNDI_OPFLAGS_GET_MEDIA_STATUS;
  efi_undi_db_get_status status{};
  int stat = efi_nii_issue(nic, with_flags(UNDI_OP_GET_STATUS, flags), nullptr, 0, &status,
                           sizeof(status));
  if (stat < 0) return;

  if (nic->tx_iobuf && !(stat & UNDI_STATFLAGS_NO_TXBUFS_WRITTEN)) {
    io_buffer* tx = nic->tx_iobuf;
    // Cleared before the completion call, so that the slot is already free if completing leads to
    // another transmit.
    nic->tx_iobuf = nullptr;
    net_device_transmit_complete_error(netdev, tx, 0);
  }

  for (int i = 0; i < RX_PER_POLL; i++) {
    // A buffer left from an earlier poll that found no data is reused, so idle polling does not
    // allocate each time.
    io_buffer* iobuf = nic->rx_iobuf;
    if (!iobuf) iobuf = io_buffer_alloc(static_cast<size_t>(nic->max_frame_len));
    if (!iobuf) break;
    nic->rx_iobuf = iobuf;
    size_t room = io_buffer_tailroom(iobuf);
    efi_undi_cpb_receive cpb{};
    cpb.buffer_addr = addr_of(iobuf->tail);
    cpb.buffer_len = static_cast<uint32_t>(room);
    efi_undi_db_receive db{};
    // Calls efi_nii_issue directly, since the plain status code is needed to tell "no data", the
    // normal end of the loop, from a real error.
    int rc = efi_nii_issue(nic, UNDI_OP_RECEIVE, &cpb, sizeof(cpb), &db, sizeof(db));
    if (rc == -UNDI_STATCODE_NO_DATA) break;
    if (rc < 0) {
      net_device_receive_error(netdev, nullptr, undi_error(rc));
      break;
    }
    if (db.frame_len > room) {
      // A length beyond the buffer is never believed.
      net_device_receive_error(netdev, nullptr, error(ZEMSGSIZE, MC_DRIVER, MOD, D_RX_LEN));
      break;
    }
    io_buffer_put(iobuf, db.frame_len);
    // The frame now belongs to the network stack; keeping the pointer would let the next receive
    // overwrite it.
    nic->rx_iobuf = nullptr;
    net_device_receive(netdev, iobuf);
  }

  if (nic->media) {
    if (stat & UNDI_STATFLAGS_NO_MEDIA)
      net_device_link_down(netdev);
    else if (netdev->link_rc != 0)
      net_device_link_up(netdev);
  }
}

// There is no interrupt operation: the device is driven by polling alone.
constinit const net_device_operations nii_operations = {efi_nii_open, efi_nii_close,
                                                        efi_nii_transmit, efi_nii_poll, nullptr};

int nii_supported(efi_handle device) {
  return efi_net_supported(device, &efi_nii31_protocol_guid, MOD);
}

// The lowest-numbered memory and I/O BARs of the card.
int find_bars(efi_nii_nic* nic) {
  nic->mem_bar = NO_BAR;
  nic->io_bar = NO_BAR;
  auto get = reinterpret_cast<get_bar_attributes_fn>(nic->pci_io->get_bar_attributes);
  // Without this function both BARs stay at NO_BAR, and cb_mem_io then ignores register accesses.
  if (!get) return 0;
  // Counting down lets lower BARs overwrite higher ones: with memory in BARs 2 and 0, mem_bar is
  // first 2 and ends as 0.
  for (int bar = 5; bar >= 0; bar--) {
    void* resources = nullptr;
    efi_status status = get(nic->pci_io, static_cast<uint8_t>(bar), nullptr, &resources);
    if (status == EFI_UNSUPPORTED) continue;
    if (efi_is_error(status)) return efi_driver_error(status, MOD, D_BAR);
    if (!resources) continue;
    // A QWORD address-space descriptor: tag, 16-bit length, resource type.
    const auto* desc = static_cast<const uint8_t*>(resources);
    if (desc[0] == ACPI_TAG_QWORD_ADDRESS_SPACE) {
      if (desc[3] == ACPI_RESOURCE_MEMORY) nic->mem_bar = static_cast<uint32_t>(bar);
      if (desc[3] == ACPI_RESOURCE_IO) nic->io_bar = static_cast<uint32_t>(bar);
    }
    // The descriptor buffer was allocated for the caller, who has to free it.
    bs()->free_pool(resources);
  }
  return 0;
}

}  // namespace

// Builds a command block on the stack and calls the UNDI with the priority raised. Returns the
// negated status code on failure, and otherwise the low 14 bits of the status flags, so callers
// test for rc < 0 and may read flags from any other result.
int efi_nii_issue(efi_nii_nic* nic, uint32_t op, void* cpb, size_t cpb_len, void* db,
                  size_t db_len) {
  efi_undi_cdb cdb{};
  cdb.op_code = static_cast<uint16_t>(op);
  cdb.op_flags = static_cast<uint16_t>(op >> 16);
  cdb.cpb_size = static_cast<uint16_t>(cpb_len);
  cdb.db_size = static_cast<uint16_t>(db_len);
  cdb.cpb_addr = addr_of(cpb);
  cdb.db_addr = addr_of(db);
  cdb.if_num = nic->nii->if_num;
  efi_priority_record tpl;
  efi_priority_raise(&tpl);
  nic->issue(addr_of(&cdb));
  efi_priority_restore(&tpl);
  if (cdb.stat_code) return -static_cast<int>(cdb.stat_code);
  return cdb.stat_flags & 0x3fff;
}

// Brings the card up step by step, with each failure jumping to the label that undoes what has
// been done so far. Blocks in braces keep their initialised variables out of the way of those
// gotos.
int efi_nii_start(efi_device* efidev) {
  efi_handle device = efidev->device;
  net_device* netdev = ethernet_device_alloc(sizeof(efi_nii_nic));
  if (!netdev) return error(ZENOMEM, MC_DRIVER, MOD);
  netdev->op = &nii_operations;
  efi_nii_nic* nic = nic_of(netdev);
  nic->efidev = efidev;
  nic->mem_bar = NO_BAR;
  nic->io_bar = NO_BAR;
  list_init(&nic->mappings);
  // Only the pointer is set here; the address itself is filled in once the UNDI has reported it.
  netdev->ll_broadcast = nic->broadcast;
  efi_device_info(device, "NII", &nic->dev);
  nic->dev.driver_name = "NII";
  nic->dev.parent = &efidev->dev;
  list_init(&nic->dev.children);
  list_insert_after(&nic->dev.siblings, &efidev->dev.children);
  netdev->dev = &nic->dev;
  efidev->priv = netdev;

  int rc;
  void* iface = nullptr;
  efi_status status =
      bs()->open_protocol(device, &efi_nii31_protocol_guid, &iface, efi_image_handle, device,
                          EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
  if (efi_is_error(status)) {
    rc = efi_driver_error(status, MOD, D_OPEN);
    goto err_open;
  }
  nic->nii = static_cast<efi_nii_protocol*>(iface);

  {
    // The UNDI structure, checked before anything in it is used.
    auto* undi = nic->nii ? reinterpret_cast<efi_undi_pxe*>(static_cast<uintptr_t>(nic->nii->id))
                          : nullptr;
    if (!undi || undi->signature != UNDI_PXE_SIGNATURE) {
      rc = error(ZENODEV, MC_DRIVER, MOD, D_UNDI);
      goto err_undi;
    }
    if (undi->implementation & UNDI_IMP_HW_UNDI) {
      rc = error(ZENOTSUP, MC_DRIVER, MOD, D_UNDI);
      goto err_undi;
    }
    uint64_t entry = undi->entry_point;
    // Without virtual addressing the entry point is an offset from the UNDI structure: a structure
    // at 0x10000 with entry 0x200 is called at 0x10200. The zero test below reads the raw field,
    // because the sum would hide a missing entry.
    if (!(undi->implementation & UNDI_IMP_VIRTUAL_ADDRESSING)) entry += addr_of(undi);
    if (!undi->entry_point) {
      rc = error(ZENODEV, MC_DRIVER, MOD, D_UNDI);
      goto err_undi;
    }
    nic->undi = undi;
    nic->issue = reinterpret_cast<efi_undi_entry_fn>(static_cast<uintptr_t>(entry));
  }

  rc = efi_locate_device(device, &efi_pci_io_protocol_guid, &nic->pci_device);
  if (rc) goto err_undi;
  iface = nullptr;
  // GET_PROTOCOL only borrows the PCI I/O interface, unlike the exclusive open of the NII protocol
  // above.
  status = bs()->open_protocol(nic->pci_device, &efi_pci_io_protocol_guid, &iface,
                               efi_image_handle, device, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (efi_is_error(status) || !iface) {
    rc = efi_is_error(status) ? efi_driver_error(status, MOD, D_PCI_OPEN)
                              : error(ZENODEV, MC_DRIVER, MOD, D_PCI_OPEN);
    goto err_undi;
  }
  nic->pci_io = static_cast<efi_pci_io_protocol*>(iface);

  // Must precede START, since the UNDI may access registers through cb_mem_io from then on.
  rc = find_bars(nic);
  if (rc) goto err_pci;

  {
    efi_undi_cpb_start31 cpb{};
    cpb.delay = fn_addr(cb_delay);
    cpb.block = fn_addr(cb_block);
    cpb.mem_io = fn_addr(cb_mem_io);
    cpb.map_mem = fn_addr(cb_map);
    cpb.unmap_mem = fn_addr(cb_unmap);
    cpb.sync_mem = fn_addr(cb_sync);
    // The UNDI hands this value back to the callbacks, where nic_of turns it into the pointer
    // again, so the nic must stay in place until STOP.
    cpb.unique_id = addr_of(nic);
    rc = issue(nic, UNDI_OP_START, &cpb, sizeof(cpb), nullptr, 0);
    if (rc < 0) {
      // A failed START may already have mapped memory. STOP is not sent, as the UNDI never
      // started.
      unmap_all(nic);
      goto err_pci;
    }
  }

  {
    efi_undi_db_get_init_info info{};
    rc = issue(nic, UNDI_OP_GET_INIT_INFO, nullptr, 0, &info, sizeof(info));
    if (rc < 0) goto err_started;
    if (info.if_type != UNDI_IFTYPE_ETHERNET) {
      rc = error(ZENOTSUP, MC_DRIVER, MOD, D_FRAME);
      goto err_started;
    }
    // A successful rc carries status flags, and this one tells whether efi_nii_poll may ask for
    // media status.
    nic->media = (rc & UNDI_STATFLAGS_GET_STATUS_SUPPORTED) ? 1 : 0;
    nic->buffer_len = info.memory_required;
    // Added in 64 bits so that large reported values cannot wrap past the limit checked below. For
    // plain Ethernet, 1500 + 14 gives 1514.
    nic->max_frame_len = static_cast<uint64_t>(info.frame_data_len) + info.media_header_len;
    // Sizes the system cannot use are refused rather than believed.
    if (info.hw_addr_len != ETH_ALEN || info.media_header_len < ETH_HLEN ||
        info.frame_data_len == 0 || nic->max_frame_len > EFI_NET_MAX_FRAME_LEN) {
      rc = error(ZENOTSUP, MC_DRIVER, MOD, D_FRAME);
      goto err_started;
    }
    netdev->max_pkt_len = static_cast<size_t>(nic->max_frame_len);
    netdev->mtu = 0;  // derived from the frame length at registration
  }

  // The station address is read from an initialised UNDI, so it is brought up briefly here and
  // shut down again; efi_nii_open initialises it anew.
  rc = nii_initialise(nic, UNDI_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE);
  if (rc < 0) goto err_started;
  {
    efi_undi_db_station_address db{};
    rc = issue(nic, UNDI_OP_STATION_ADDRESS, nullptr, 0, &db, sizeof(db));
    if (rc < 0) {
      nii_shutdown(nic);
      goto err_started;
    }
    memcpy(netdev->ll_addr, db.station_addr, ETH_ALEN);
    memcpy(netdev->hw_addr, db.permanent_addr, ETH_ALEN);
    memcpy(nic->broadcast, db.broadcast_addr, sizeof(nic->broadcast));
  }
  nii_shutdown(nic);

  rc = net_device_register(netdev);
  if (rc) goto err_started;
  // Without media status the poll never changes the link, so it is declared up once here.
  if (!nic->media) net_device_link_up(netdev);
  return 0;

// The labels fall through in reverse order of setup, so each entry point also runs all the later
// steps.
err_started:
  issue(nic, UNDI_OP_STOP, nullptr, 0, nullptr, 0);
  unmap_all(nic);
err_pci:
  bs()->close_protocol(nic->pci_device, &efi_pci_io_protocol_guid, efi_image_handle, device);
err_undi:
  bs()->close_protocol(device, &efi_nii31_protocol_guid, efi_image_handle, device);
err_open:
  list_del(&nic->dev.siblings);
  net_device_release(netdev);
  efidev->priv = nullptr;
  // The caller gets a negative value even if a failing step left a positive rc.
  return rc < 0 ? rc : error(ZEIO, MC_DRIVER, MOD);
}

// Undoes efi_nii_start in reverse. The net device is unregistered while the UNDI still runs, and
// the mappings go after STOP, when the UNDI no longer needs them. A null priv means that start
// failed or stop has already run.
void efi_nii_stop(efi_device* efidev) {
  auto* netdev = static_cast<net_device*>(efidev->priv);
  if (!netdev) return;
  efi_nii_nic* nic = nic_of(netdev);
  net_device_unregister(netdev);
  issue(nic, UNDI_OP_STOP, nullptr, 0, nullptr, 0);
  unmap_all(nic);
  bs()->close_protocol(nic->pci_device, &efi_pci_io_protocol_guid, efi_image_handle,
                       efidev->device);
  bs()->close_protocol(efidev->device, &efi_nii31_protocol_guid, efi_image_handle,
                       efidev->device);
  list_del(&nic->dev.siblings);
  net_device_release(netdev);
  efidev->priv = nullptr;
}

static constinit efi_driver efi_nii_driver = {"NII", nii_supported, efi_nii_start, efi_nii_stop};
EFI_DRIVER(efi_nii_driver, ZT_EFIDRV_NII);

}  // namespace zuvo
