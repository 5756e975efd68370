// The UNDI command dispatcher over the system's Simple Network methods.
// Every block a caller names is checked for presence and size before the
// command touches the device, so a result never runs past the caller's
// buffer and a refused command leaves the device as it was.
#include "platform/uefi/provided/efi_undi.h"

#include "core/iobuf.h"
#include "core/lib/string.h"
#include "net/netdevice.h"
#include "net/protocol.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/provided/efi_snp.h"

namespace zuvo {

// Firmware enters through one shared structure, whose entry point efi_undi_device_init sets to
// efi_undi_issue while giving the device its interface number. efi_undi_issue finds the device by
// that number, and dispatch picks the work by op code. Handlers check the caller's blocks, mostly
// call the device's Simple Network methods, and return an EFI status. They write extra flags
// straight into the descriptor block, and efi_undi_issue turns a failing status into the final
// code and flags. The structure carries a checksum, so a change to its fields must be followed by
// fill_checksum.
constinit efi_undi_pxe efi_undi_structure = {
    .signature = UNDI_PXE_SIGNATURE,
    .len = sizeof(efi_undi_pxe),
    .fudge = 0,
    .rev = 2,
    .if_cnt = 0,
    .major_ver = 3,
    .minor_ver = 1,
    .if_cnt_ext = 0,
    .reserved1 = 0,
    .implementation = 0x400001e6,
    .entry_point = 0,
    .reserved2 = {},
    .bus_cnt = 1,
    .bus_type = {0x6f76755a},  // "Zuvo"
};

namespace {

constexpr uint16_t OP_GET_STATE = 0;
constexpr uint16_t OP_GET_CONFIG_INFO = 4;
constexpr uint16_t OP_RESET = 6;
constexpr uint16_t OP_FILL_HEADER = 15;
// Highest op code handed to dispatch; 18 and above are answered as unsupported without reaching
// it.
constexpr uint16_t OP_LAST = 17;

constexpr uint16_t STATCODE_SUCCESS = 0x0000;
constexpr uint16_t STATCODE_INVALID_CDB = 0x0001;
constexpr uint16_t STATCODE_BUSY = 0x0003;
constexpr uint16_t STATCODE_DEVICE_FAILURE = 0x000a;
constexpr uint16_t STATCODE_BUFFER_FULL = 0x000d;
constexpr uint16_t STATCODE_INVALID_PARAMETER = 0x000e;

// The top two bits mark a finished command. They are cleared with the mask 0x3fff when a command
// fails.
constexpr uint16_t FLAGS_COMPLETE = 0xc000;
// The flag values below overlap (0x0001 is used for three of them), so a bit has meaning only
// together with the op code that was issued.
constexpr uint16_t FLAGS_STARTED = 0x0001;
constexpr uint16_t FLAGS_INITIALIZED = 0x0002;
constexpr uint16_t FLAGS_CABLE_DETECT_SUPPORTED = 0x0003;
constexpr uint16_t FLAGS_INIT_NO_MEDIA = 0x0001;
// Already contains the two completion bits (0xc000 | 0x001b), so it is assigned rather than added
// to the flags.
constexpr uint16_t FLAGS_FILTERS_REPORTED = 0xc01b;
constexpr uint16_t FLAGS_RX_INTERRUPT = 0x0001;
constexpr uint16_t FLAGS_TX_INTERRUPT = 0x0002;
constexpr uint16_t FLAGS_TX_QUEUE_EMPTY = 0x0030;
constexpr uint16_t OPFLAGS_STATION_RESET = 0x0001;
constexpr uint16_t OPFLAGS_FILL_FRAGMENTED = 0x0001;
constexpr uint8_t RX_TYPE_PROMISCUOUS = 4;

using reset_fn = efi_status(EFIAPI*)(efi_simple_network_protocol* self, uint8_t verify);

// The block a command uses: present and at least `len` bytes long, or none.
void* block(uint64_t addr, uint16_t size, size_t len) {
  // A larger block is accepted, and callers use only the first `len` bytes. With len 80, a stated
  // size of 79 gives none.
  if (!addr || size < len) return nullptr;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(addr));
}

// Matches the number that efi_undi_device_init stored, not the net device's own index, which is
// one higher.
efi_snp_device* find(uint16_t if_num) {
  list_for_each_entry(snpdev, &efi_snp_devices, efi_snp_device, list)
    if (snpdev->nii.if_num == if_num) return snpdev;
  return nullptr;
}

// Meant for failures only: EFI_SUCCESS is not a case here and would come out as
// STATCODE_INVALID_CDB, like any status without its own line.
uint16_t statcode_of(efi_status status) {
  switch (status) {
    case EFI_INVALID_PARAMETER: return STATCODE_INVALID_PARAMETER;
    case EFI_UNSUPPORTED: return UNDI_STATCODE_UNSUPPORTED;
    case EFI_NOT_READY: return UNDI_STATCODE_NO_DATA;
    case EFI_OUT_OF_RESOURCES: return STATCODE_BUFFER_FULL;
    case EFI_PROTOCOL_ERROR: return STATCODE_DEVICE_FAILURE;
    default: return STATCODE_INVALID_CDB;
  }
}

// Picks fudge so that all bytes of the structure add up to 0 modulo 256. If the others sum to
// 0x1f0, the 8-bit sum is 0xf0 and fudge becomes 0x10.
void fill_checksum() {
  // The old checksum must not count towards the new sum.
  efi_undi_structure.fudge = 0;
  auto* bytes = reinterpret_cast<const uint8_t*>(&efi_undi_structure);
  uint8_t sum = 0;
  for (size_t i = 0; i < sizeof(efi_undi_structure); i++) sum = static_cast<uint8_t>(sum + bytes[i]);
  efi_undi_structure.fudge = static_cast<uint8_t>(-sum);
}

// Answers from the net device alone, without calling a Simple Network method, so it does not
// depend on the interface having been started.
efi_status get_init_info(efi_snp_device* snpdev, efi_undi_cdb* cdb) {
  auto* db = static_cast<efi_undi_db_get_init_info*>(
      block(cdb->db_addr, cdb->db_size, sizeof(efi_undi_db_get_init_info)));
  if (!db) return EFI_INVALID_PARAMETER;
  net_device* netdev = snpdev->netdev;
  const link_layer_protocol* ll = netdev->ll_protocol;
  memset(db, 0, sizeof(*db));
  size_t hlen = ll->ll_header_len;
  // max_pkt_len includes the link-layer header: 1514 with a 14-byte header gives 1500. The
  // comparison keeps the unsigned subtraction from wrapping.
  db->frame_data_len = static_cast<uint32_t>(netdev->max_pkt_len > hlen ? netdev->max_pkt_len - hlen
                                                                        : 0);
  db->media_header_len = static_cast<uint16_t>(hlen);
  db->hw_addr_len = static_cast<uint16_t>(ll->ll_addr_len);
  // ll_proto is held in network byte order, and only its low byte fits the field.
  db->if_type = static_cast<uint8_t>(from_be16(ll->ll_proto));
  cdb->stat_flags |= FLAGS_CABLE_DETECT_SUPPORTED;
  return EFI_SUCCESS;
}

// One command covers changing, resetting and reading the address. Both blocks are optional, but
// one that is given and too short fails the command before the address is changed.
efi_status station_address(efi_snp_device* snpdev, efi_undi_cdb* cdb) {
  net_device* netdev = snpdev->netdev;
  const link_layer_protocol* ll = netdev->ll_protocol;
  size_t alen = ll->ll_addr_len;
  bool reset = cdb->op_flags & OPFLAGS_STATION_RESET;
  void* cpb = nullptr;
  if (cdb->cpb_addr) {
    cpb = block(cdb->cpb_addr, cdb->cpb_size, alen);
    if (!cpb) return EFI_INVALID_PARAMETER;
  }
  efi_undi_db_station_address* db = nullptr;
  if (cdb->db_addr) {
    db = static_cast<efi_undi_db_station_address*>(
        block(cdb->db_addr, cdb->db_size, sizeof(efi_undi_db_station_address)));
    if (!db) return EFI_INVALID_PARAMETER;
  }
  if (cpb || reset) {
    // Starts zeroed, so the bytes past the link layer's address length are defined when the whole
    // structure is passed on.
    efi_mac_address address{};
    if (cpb) memcpy(address.addr, cpb, alen);
    auto fn = reinterpret_cast<efi_snp_station_address_fn>(snpdev->snp.station_address);
    efi_status status = fn(&snpdev->snp, reset ? 1 : 0, cpb ? &address : nullptr);
    if (status != EFI_SUCCESS) return status;
  }
  // Filled after the change, so the station address reported is the one now in force. The
  // permanent address is derived from the hardware address and does not follow it.
  if (db) {
    memset(db, 0, sizeof(*db));
    memcpy(db->station_addr, netdev->ll_addr, alen);
    if (netdev->ll_broadcast) memcpy(db->broadcast_addr, netdev->ll_broadcast, alen);
    ll->init_addr(netdev->hw_addr, db->permanent_addr);
  }
  return EFI_SUCCESS;
}

efi_status get_status(efi_snp_device* snpdev, efi_undi_cdb* cdb) {
  auto* db = static_cast<efi_undi_db_get_status*>(
      block(cdb->db_addr, cdb->db_size, sizeof(efi_undi_db_get_status)));
  // Checked before the call below, because Simple Network reports a finished transmit buffer once
  // and a later refusal would lose it.
  if (!db) return EFI_INVALID_PARAMETER;
  uint32_t interrupts = 0;
  void* tx_buffer = nullptr;
  auto fn = reinterpret_cast<efi_snp_get_status_fn>(snpdev->snp.get_status);
  efi_status status = fn(&snpdev->snp, &interrupts, &tx_buffer);
  if (status != EFI_SUCCESS) return status;
  memset(db, 0, sizeof(*db));
  if (interrupts & 0x01) cdb->stat_flags |= FLAGS_RX_INTERRUPT;
  if (interrupts & 0x02) cdb->stat_flags |= FLAGS_TX_INTERRUPT;
  // At most one finished buffer is returned per command, in slot 0; a caller with several
  // outstanding has to ask again.
  if (tx_buffer) {
    db->tx_buffer[0] = reinterpret_cast<uintptr_t>(tx_buffer);
  } else {
    cdb->stat_flags |= UNDI_STATFLAGS_NO_TXBUFS_WRITTEN;
    // Equal producer and consumer counters mean that no transmit is outstanding. This is looked at
    // only when no buffer was handed back.
    if (snpdev->tx_prod == snpdev->tx_cons) cdb->stat_flags |= FLAGS_TX_QUEUE_EMPTY;
  }
  // Only peeks at the first queued frame, which stays for a later receive. With an empty queue the
  // length remains 0 from the memset.
  if (!list_empty(&snpdev->rx)) {
    io_buffer* first = list_entry(snpdev->rx.next, io_buffer, list);
    db->rx_frame_len = static_cast<uint32_t>(io_buffer_length(first));
  }
  if (!net_device_link_ok(snpdev->netdev)) cdb->stat_flags |= UNDI_STATFLAGS_NO_MEDIA;
  return EFI_SUCCESS;
}

// Builds the header in a temporary I/O buffer with the link layer's push method, then copies it to
// the caller. The device sends nothing.
efi_status fill_header(efi_snp_device* snpdev, efi_undi_cdb* cdb) {
  net_device* netdev = snpdev->netdev;
  const link_layer_protocol* ll = netdev->ll_protocol;
  size_t hlen = ll->ll_header_len;
  const uint8_t* src;
  const uint8_t* dest;
  uint16_t protocol;
  void* header;
  if (cdb->op_flags & OPFLAGS_FILL_FRAGMENTED) {
    auto* cpb = static_cast<efi_undi_cpb_fill_header_fragmented*>(
        block(cdb->cpb_addr, cdb->cpb_size, sizeof(efi_undi_cpb_fill_header_fragmented)));
    // Accepts 1 to 16 fragments, but only the first is used, so it must hold the whole header by
    // itself.
    if (!cpb || !cpb->frag_cnt || cpb->frag_cnt > array_size(cpb->frag_desc))
      return EFI_INVALID_PARAMETER;
    const efi_undi_fragment& frag = cpb->frag_desc[0];
    // The fragment length has 32 bits and block takes 16. Clamping matters: a plain cast would
    // turn 0x10000 into 0 and refuse a large enough fragment.
    header = block(frag.frag_addr, frag.frag_len > 0xffff ? 0xffff : uint16_t(frag.frag_len), hlen);
    src = cpb->src_addr;
    dest = cpb->dest_addr;
    protocol = cpb->protocol;
  } else {
    auto* cpb = static_cast<efi_undi_cpb_fill_header*>(
        block(cdb->cpb_addr, cdb->cpb_size, sizeof(efi_undi_cpb_fill_header)));
    if (!cpb) return EFI_INVALID_PARAMETER;
    header = block(cpb->media_header, cpb->media_header_len, hlen);
    src = cpb->src_addr;
    dest = cpb->dest_addr;
    protocol = cpb->protocol;
  }
  if (!header) return EFI_INVALID_PARAMETER;
  io_buffer* iobuf = io_buffer_alloc(hlen);
  if (!iobuf) return EFI_OUT_OF_RESOURCES;
  // Turns the whole buffer into headroom, since push prepends the header in front of the data.
  io_buffer_reserve(iobuf, hlen);
  int rc = ll->push(netdev, iobuf, dest, src, protocol);
  size_t len = io_buffer_length(iobuf);
  // The caller's block was checked for hlen bytes only, so no longer header may be copied.
  if (rc == 0 && len <= hlen) memcpy(header, iobuf->data, len);
  io_buffer_free(iobuf);
  return rc == 0 ? EFI_SUCCESS : efi_status_from_error(rc);
}

// A header size of 0 tells Simple Network that the frame already starts with its media header, so
// the addresses and protocol are left null. The caller must keep the frame intact until get_status
// returns its buffer.
efi_status transmit(efi_snp_device* snpdev, efi_undi_cdb* cdb) {
  auto* cpb = static_cast<efi_undi_cpb_transmit*>(
      block(cdb->cpb_addr, cdb->cpb_size, sizeof(efi_undi_cpb_transmit)));
  if (!cpb || !cpb->frame_addr) return EFI_INVALID_PARAMETER;
  auto fn = reinterpret_cast<efi_snp_transmit_fn>(snpdev->snp.transmit);
  return fn(&snpdev->snp, 0, cpb->data_len,
            reinterpret_cast<void*>(static_cast<uintptr_t>(cpb->frame_addr)), nullptr, nullptr,
            nullptr);
}

efi_status receive(efi_snp_device* snpdev, efi_undi_cdb* cdb) {
  auto* cpb = static_cast<efi_undi_cpb_receive*>(
      block(cdb->cpb_addr, cdb->cpb_size, sizeof(efi_undi_cpb_receive)));
  if (!cpb || !cpb->buffer_addr) return EFI_INVALID_PARAMETER;
  efi_undi_db_receive* db = nullptr;
  if (cdb->db_addr) {
    db = static_cast<efi_undi_db_receive*>(
        block(cdb->db_addr, cdb->db_size, sizeof(efi_undi_db_receive)));
    if (!db) return EFI_INVALID_PARAMETER;
  }
  const link_layer_protocol* ll = snpdev->netdev->ll_protocol;
  // Capacity on the way in, received length on the way out.
  uint64_t size = cpb->buffer_len;
  efi_mac_address src{}, dest{};
  uint16_t protocol = 0;
  auto fn = reinterpret_cast<efi_snp_receive_fn>(snpdev->snp.receive);
  efi_status status =
      fn(&snpdev->snp, nullptr, &size,
         reinterpret_cast<void*>(static_cast<uintptr_t>(cpb->buffer_addr)), &src, &dest, &protocol);
  // An empty queue arrives here as EFI_NOT_READY, which statcode_of reports as
  // UNDI_STATCODE_NO_DATA; the result block is left untouched.
  if (status != EFI_SUCCESS) return status;
  if (db) {
    memset(db, 0, sizeof(*db));
    memcpy(db->src_addr, src.addr, ll->ll_addr_len);
    memcpy(db->dest_addr, dest.addr, ll->ll_addr_len);
    db->frame_len = static_cast<uint32_t>(size);
    // Simple Network gives the protocol in host order, while the result block carries network
    // order: 0x0800 is stored as the bytes 08 00.
    db->protocol = to_be16(protocol);
    db->media_header_len = static_cast<uint16_t>(ll->ll_header_len);
    db->type = RX_TYPE_PROMISCUOUS;
  }
  return EFI_SUCCESS;
}

efi_status dispatch(efi_snp_device* snpdev, efi_undi_cdb* cdb) {
  efi_simple_network_protocol* snp = &snpdev->snp;
  switch (cdb->op_code) {
    // A device in neither state keeps the plain FLAGS_COMPLETE set by efi_undi_issue, which leaves
    // the state bits at 0.
    case OP_GET_STATE:
      if (snpdev->mode.state == EFI_SIMPLE_NETWORK_INITIALIZED)
        cdb->stat_flags = FLAGS_COMPLETE | FLAGS_INITIALIZED;
      else if (snpdev->mode.state == EFI_SIMPLE_NETWORK_STARTED)
        cdb->stat_flags = FLAGS_COMPLETE | FLAGS_STARTED;
      return EFI_SUCCESS;
    case UNDI_OP_START:
      return reinterpret_cast<efi_snp_start_fn>(snp->start)(snp);
    case UNDI_OP_STOP:
      return reinterpret_cast<efi_snp_stop_fn>(snp->stop)(snp);
    case UNDI_OP_GET_INIT_INFO:
      return get_init_info(snpdev, cdb);
    case UNDI_OP_INITIALIZE: {
      efi_status status = reinterpret_cast<efi_snp_initialize_fn>(snp->initialize)(snp, 0, 0);
      // A missing link does not fail the command; it only adds a flag to a successful one.
      if (status == EFI_SUCCESS && !net_device_link_ok(snpdev->netdev))
        cdb->stat_flags |= FLAGS_INIT_NO_MEDIA;
      return status;
    }
    case OP_RESET:
      return reinterpret_cast<reset_fn>(snp->reset)(snp, 0);
    case UNDI_OP_SHUTDOWN:
      return reinterpret_cast<efi_snp_shutdown_fn>(snp->shutdown)(snp);
    case UNDI_OP_RECEIVE_FILTERS:
      // The reply is fixed: the requested filters are not read and the device's are not changed.
      cdb->stat_flags = FLAGS_FILTERS_REPORTED;
      return EFI_SUCCESS;
    case UNDI_OP_STATION_ADDRESS:
      return station_address(snpdev, cdb);
    case UNDI_OP_GET_STATUS:
      return get_status(snpdev, cdb);
    case OP_FILL_HEADER:
      return fill_header(snpdev, cdb);
    case UNDI_OP_TRANSMIT:
      return transmit(snpdev, cdb);
    case UNDI_OP_RECEIVE:
      return receive(snpdev, cdb);
    case OP_GET_CONFIG_INFO:
    default:
      return EFI_UNSUPPORTED;
  }
}

}  // namespace

void EFIAPI efi_undi_issue(uint64_t cdb_addr) {
  auto* cdb = reinterpret_cast<efi_undi_cdb*>(static_cast<uintptr_t>(cdb_addr));
  // Without a descriptor block there is nowhere to write a status.
  if (!cdb) return;
  efi_snp_device* snpdev = find(cdb->if_num);
  if (!snpdev) {
    cdb->stat_code = STATCODE_INVALID_CDB;
    cdb->stat_flags = UNDI_STATFLAGS_COMMAND_FAILED;
    return;
  }
  // While the devices are claimed, commands are refused before any handler runs.
  if (efi_snp_claimed()) {
    cdb->stat_code = STATCODE_BUSY;
    cdb->stat_flags = UNDI_STATFLAGS_COMMAND_FAILED;
    return;
  }
  cdb->stat_code = STATCODE_SUCCESS;
  // Must come before dispatch, because handlers add their flags to this value.
  cdb->stat_flags = FLAGS_COMPLETE;
  efi_status status = cdb->op_code > OP_LAST ? EFI_UNSUPPORTED : dispatch(snpdev, cdb);
  if (status != EFI_SUCCESS) {
    // Replaces the completion bits with the failure mark but keeps flags a handler had already
    // added: 0xc001 is first reduced to 0x0001.
    cdb->stat_flags = static_cast<uint16_t>((cdb->stat_flags & 0x3fff) | UNDI_STATFLAGS_COMMAND_FAILED);
    cdb->stat_code = statcode_of(status);
  }
}

void efi_undi_device_init(efi_snp_device* snpdev) {
  efi_nii_protocol& nii = snpdev->nii;
  nii.revision = 0x20000;
  nii.id = reinterpret_cast<uintptr_t>(&efi_undi_structure);
  nii.image_addr = 0;
  nii.image_size = 0;
  memcpy(nii.string_id, "UNDI", 4);
  nii.type = 1;
  nii.major_ver = 3;
  nii.minor_ver = 1;
  nii.ipv6_supported = 1;
  // Net device indexes count from 1 and interface numbers from 0, so index 1 becomes interface 0.
  nii.if_num = static_cast<uint16_t>(snpdev->netdev->index - 1);

  // Set at run time because a function address cast to an integer cannot be part of a constinit
  // initializer.
  efi_undi_structure.entry_point = reinterpret_cast<uintptr_t>(&efi_undi_issue);
  // The two bytes form one 16-bit value holding the highest interface number, not the number of
  // devices. Interface 0x0102 is stored as 0x02 in if_cnt and 0x01 in if_cnt_ext, and a lower
  // number leaves both alone.
  uint32_t count = uint32_t{efi_undi_structure.if_cnt_ext} << 8 | efi_undi_structure.if_cnt;
  if (count < nii.if_num) {
    efi_undi_structure.if_cnt = static_cast<uint8_t>(nii.if_num);
    efi_undi_structure.if_cnt_ext = static_cast<uint8_t>(nii.if_num >> 8);
  }
  // Needed even when the count stays the same, since the entry point was written too.
  fill_checksum();
}

// Clears the shared fields that efi_undi_device_init writes and renews the checksum; identifiers
// already filled in for devices keep their values.
void efi_undi_reset_for_test() {
  efi_undi_structure.if_cnt = 0;
  efi_undi_structure.if_cnt_ext = 0;
  efi_undi_structure.entry_point = 0;
  fill_checksum();
}

}  // namespace zuvo
