// Fake Simple Network and software UNDI.
#include "tests/host/fake_netfw.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tests/host/fake_efi.h"

using namespace zuvo;

namespace zuvo_test {

// --- Simple Network ---

static fake_snp* snp_of(efi_simple_network_protocol* p) { return reinterpret_cast<fake_snp*>(p); }

// Records the call; a configured failure is returned instead of the work.
static bool failing(fake_snp* f, const char* name, efi_status* status) {
  // Recorded before the failure lookup, so calls that are made to fail are listed too.
  f->calls.push_back(name);
  // The entry is not removed, so the call keeps failing until the test clears it.
  auto it = f->fail.find(name);
  if (it == f->fail.end()) return false;
  *status = it->second;
  return true;
}

// Returns from the enclosing function, so it stands before any state change: an injected failure
// leaves the fake as it was.
#define FAIL_OR(f, name)                        \
  do {                                          \
    efi_status injected;                        \
    if (failing(f, name, &injected)) return injected; \
  } while (0)

// The interface moves from stopped to started to initialized and back by the same steps; each call
// accepts just the state before its own.
static efi_status EFIAPI s_start(efi_simple_network_protocol* p) {
  // The protocol pointer is cast straight back to the fake, which works only while snp sits at the
  // start of fake_snp.
  fake_snp* f = snp_of(p);
  FAIL_OR(f, "start");
  if (f->mode.state != EFI_SIMPLE_NETWORK_STOPPED) return EFI_ALREADY_STARTED;
  f->mode.state = EFI_SIMPLE_NETWORK_STARTED;
  return EFI_SUCCESS;
}

static efi_status EFIAPI s_stop(efi_simple_network_protocol* p) {
  fake_snp* f = snp_of(p);
  FAIL_OR(f, "stop");
  // An initialized interface is refused as well, so shutdown has to come before stop.
  if (f->mode.state != EFI_SIMPLE_NETWORK_STARTED) return EFI_NOT_STARTED;
  f->mode.state = EFI_SIMPLE_NETWORK_STOPPED;
  return EFI_SUCCESS;
}

static efi_status EFIAPI s_initialize(efi_simple_network_protocol* p, uint64_t, uint64_t) {
  fake_snp* f = snp_of(p);
  FAIL_OR(f, "initialize");
  if (f->mode.state != EFI_SIMPLE_NETWORK_STARTED) return EFI_NOT_STARTED;
  f->mode.state = EFI_SIMPLE_NETWORK_INITIALIZED;
  f->inits++;
  // With media_after_inits at 2, the first initialize reports no media and the second reports it.
  // Zero leaves the flag to the test.
  if (f->media_after_inits) f->mode.media_present = f->inits >= f->media_after_inits;
  return EFI_SUCCESS;
}

static efi_status EFIAPI s_shutdown(efi_simple_network_protocol* p) {
  fake_snp* f = snp_of(p);
  FAIL_OR(f, "shutdown");
  if (f->mode.state != EFI_SIMPLE_NETWORK_INITIALIZED) return EFI_NOT_STARTED;
  f->mode.state = EFI_SIMPLE_NETWORK_STARTED;
  return EFI_SUCCESS;
}

static efi_status EFIAPI s_receive_filters(efi_simple_network_protocol* p, uint32_t enable,
                                           uint32_t, uint8_t, uint64_t, efi_mac_address*) {
  fake_snp* f = snp_of(p);
  FAIL_OR(f, "receive_filters");
  // Refused values are recorded too. A refusal matches the whole value, not single bits: refusing
  // 0x1f still lets 0x0f through.
  f->filters_tried.push_back(enable);
  if (std::count(f->filters_refused.begin(), f->filters_refused.end(), enable))
    return EFI_UNSUPPORTED;
  f->filters_accepted = enable;
  return EFI_SUCCESS;
}

static efi_status EFIAPI s_station_address(efi_simple_network_protocol* p, uint8_t,
                                           efi_mac_address* address) {
  fake_snp* f = snp_of(p);
  FAIL_OR(f, "station_address");
  // A null address changes nothing and still succeeds.
  if (address) f->mode.current_address = *address;
  return EFI_SUCCESS;
}

static efi_status EFIAPI s_get_status(efi_simple_network_protocol* p, uint32_t* irq,
                                      void** tx_buffer) {
  fake_snp* f = snp_of(p);
  FAIL_OR(f, "get_status");
  if (irq) *irq = 0;
  // Hands back one buffer per call, oldest first, or null when none is waiting. A caller that
  // passes no tx_buffer leaves the queue alone.
  if (tx_buffer) {
    *tx_buffer = nullptr;
    // Returns, once, an address that was never transmitted; real buffers stay queued for later
    // calls.
    if (f->recycle_bogus) {
      static uint8_t bogus;
      *tx_buffer = &bogus;
      f->recycle_bogus = false;
    } else if (!f->recycled.empty()) {
      *tx_buffer = f->recycled.front();
      f->recycled.pop_front();
    }
  }
  return EFI_SUCCESS;
}

static efi_status EFIAPI s_transmit(efi_simple_network_protocol* p, uint64_t header_size,
                                    uint64_t size, void* buffer, efi_mac_address*,
                                    efi_mac_address*, uint16_t*) {
  fake_snp* f = snp_of(p);
  FAIL_OR(f, "transmit");
  if (f->mode.state != EFI_SIMPLE_NETWORK_INITIALIZED) return EFI_NOT_STARTED;
  // The caller must have built the media header in the buffer itself.
  if (header_size != 0) return EFI_INVALID_PARAMETER;
  auto* bytes = static_cast<uint8_t*>(buffer);
  // The contents are copied now, while the pointer waits in recycled until get_status returns it
  // to its owner.
  f->sent.emplace_back(bytes, bytes + size);
  f->recycled.push_back(buffer);
  return EFI_SUCCESS;
}

static efi_status EFIAPI s_receive(efi_simple_network_protocol* p, uint64_t* header_size,
                                   uint64_t* size, void* buffer, efi_mac_address*,
                                   efi_mac_address*, uint16_t*) {
  fake_snp* f = snp_of(p);
  FAIL_OR(f, "receive");
  if (f->mode.state != EFI_SIMPLE_NETWORK_INITIALIZED) return EFI_NOT_STARTED;
  if (f->rx.empty()) return EFI_NOT_READY;
  frame& fr = f->rx.front();
  // The frame stays queued and the needed size is reported, so the caller can retry with a larger
  // buffer.
  if (fr.size() > *size) {
    *size = fr.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // Only the real bytes are copied. With rx_claim_len at 5000, a 60-byte frame writes 60 bytes but
  // reports 5000.
  std::memcpy(buffer, fr.data(), fr.size());
  *size = f->rx_claim_len ? f->rx_claim_len : fr.size();
  if (header_size) *header_size = f->mode.media_header_size;
  // The frame is a reference into the queue, so it is popped after its last use.
  f->rx.pop_front();
  return EFI_SUCCESS;
}

fake_snp::fake_snp() {
  snp.revision = 0x10000;
  snp.start = reinterpret_cast<void*>(s_start);
  snp.stop = reinterpret_cast<void*>(s_stop);
  snp.initialize = reinterpret_cast<void*>(s_initialize);
  snp.shutdown = reinterpret_cast<void*>(s_shutdown);
  snp.receive_filters = reinterpret_cast<void*>(s_receive_filters);
  snp.station_address = reinterpret_cast<void*>(s_station_address);
  snp.get_status = reinterpret_cast<void*>(s_get_status);
  snp.transmit = reinterpret_cast<void*>(s_transmit);
  snp.receive = reinterpret_cast<void*>(s_receive);
  // The protocol points at the fake's own mode, so state changes made by the calls or by a test
  // show through it directly.
  snp.mode = reinterpret_cast<efi_simple_network_mode_head*>(&mode);
  mode.state = EFI_SIMPLE_NETWORK_STOPPED;
  mode.hw_address_size = 6;
  mode.media_header_size = 14;
  mode.max_packet_size = 1500;
  mode.receive_filter_mask = 0x1f;
  // The two addresses differ in the last byte, 0x56 against 0x50, so a test can tell which one was
  // used.
  const uint8_t current[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  const uint8_t permanent[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x50};
  std::memcpy(mode.current_address.addr, current, 6);
  std::memcpy(mode.permanent_address.addr, permanent, 6);
  std::memset(mode.broadcast_address.addr, 0xff, 6);
}

// Held by pointer so that growing the vector does not move a fake whose address the firmware
// already has.
static std::vector<std::unique_ptr<fake_snp>> snps;

// The returned reference stays valid until fake_netfw_reset.
fake_snp& add_fake_snp(fake_firmware& fwr, uint8_t node) {
  snps.push_back(std::make_unique<fake_snp>());
  fake_snp& f = *snps.back();
  f.handle = fwr.add_device(node);
  fwr.install(f.handle, efi_simple_network_protocol_guid, &f.snp);
  return f;
}

// --- Software UNDI ---

static fake_undi* undi_current = nullptr;

using delay_cb = void(EFIAPI*)(uint64_t, uint64_t);
using block_cb = void(EFIAPI*)(uint64_t, uint32_t);
using mem_io_cb = void(EFIAPI*)(uint64_t, uint8_t, uint8_t, uint64_t, uint64_t);
using map_cb = void(EFIAPI*)(uint64_t, uint64_t, uint32_t, uint32_t, uint64_t);

// The callbacks arrive as plain 64-bit addresses in the start block and get their signature back
// here.
template <typename F>
static F cb(uint64_t addr) {
  return reinterpret_cast<F>(static_cast<uintptr_t>(addr));
}

template <typename T>
static T* at(uint64_t addr) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

// Runs one command block for the current UNDI. Results go back through the status fields and the
// data block, as there is no return value. The opcode, flags and task priority are recorded even
// for commands that then fail.
static void EFIAPI undi_entry(uint64_t cdb_addr) {
  fake_undi* u = undi_current;
  auto* cdb = at<efi_undi_cdb>(cdb_addr);
  u->ops.push_back(cdb->op_code);
  u->op_flags[cdb->op_code] = cdb->op_flags;
  u->tpl_seen = static_cast<uint16_t>(current_fake_efi()->tpl);
  // Success is assumed until fail replaces the flags. On success stat_code is not written.
  cdb->stat_flags = 0x4000;  // complete
  auto fail = [&](uint16_t code) {
    cdb->stat_code = code;
    cdb->stat_flags = UNDI_STATFLAGS_COMMAND_FAILED;
  };
  // Injected failures are taken before the switch, so the command has no other effect.
  if (auto it = u->fail.find(cdb->op_code); it != u->fail.end()) return fail(it->second);
  // These are filled by the start command; initialize insists on it before calling any of them.
  const efi_undi_cpb_start31& c = u->callbacks;
  switch (cdb->op_code) {
    case UNDI_OP_START:
      // Only the exact size of the 3.1 block is accepted, because the whole structure is copied
      // from the caller.
      if (cdb->cpb_size != sizeof(efi_undi_cpb_start31)) return fail(0x0002);
      u->callbacks = *at<efi_undi_cpb_start31>(cdb->cpb_addr);
      u->started = true;
      return;
    case UNDI_OP_STOP:
      u->started = false;
      return;
    case UNDI_OP_GET_INIT_INFO:
      if (cdb->db_size != sizeof(efi_undi_db_get_init_info)) return fail(0x0002);
      *at<efi_undi_db_get_init_info>(cdb->db_addr) = u->info;
      cdb->stat_flags |= u->init_flags;
      return;
    case UNDI_OP_INITIALIZE: {
      if (!u->started) return fail(0x0003);
      // An absent cable fails only an initialize with zero flags; a retry with nonzero flags goes
      // through.
      if (cdb->op_flags == 0 && u->cable_absent) return fail(0x0007);
      auto* cpb = at<efi_undi_cpb_initialize>(cdb->cpb_addr);
      if (cpb->memory_length < u->info.memory_required) return fail(0x0002);
      u->memory_given = cpb->memory_addr;
      std::memset(at<uint8_t>(cpb->memory_addr), 0xa5, cpb->memory_length);  // must be writable
      // Touch the card the way a driver would: a locked register write, a
      // port read and a short delay.
      cb<block_cb>(c.block)(c.unique_id, 1);
      // The callback gets the address of this local, not the value, together with the width in
      // bytes.
      uint32_t value = 0x1234;
      cb<mem_io_cb>(c.mem_io)(c.unique_id, UNDI_MEM_WRITE, 4, 0x10, reinterpret_cast<uintptr_t>(&value));
      uint16_t port = 0;
      cb<mem_io_cb>(c.mem_io)(c.unique_id, UNDI_IO_READ, 2, 0x04, reinterpret_cast<uintptr_t>(&port));
      // The lock is released before the delay, so only the two register accesses run under it.
      cb<block_cb>(c.block)(c.unique_id, 0);
      cb<delay_cb>(c.delay)(c.unique_id, 10);
      u->initialised = true;
      return;
    }
    case UNDI_OP_SHUTDOWN:
      u->initialised = false;
      return;
    case UNDI_OP_RECEIVE_FILTERS:
      return;
    case UNDI_OP_STATION_ADDRESS:
      // Setting and reading are independent, and setting comes first, so a command with both
      // blocks reads back the new address.
      if (cdb->cpb_addr) std::memcpy(u->station, at<uint8_t>(cdb->cpb_addr), 6);
      if (cdb->db_addr) {
        auto* db = at<efi_undi_db_station_address>(cdb->db_addr);
        std::memset(db, 0, sizeof(*db));
        std::memcpy(db->station_addr, u->station, 6);
        std::memset(db->broadcast_addr, 0xff, 6);
        std::memcpy(db->permanent_addr, u->permanent, 6);
      }
      return;
    case UNDI_OP_GET_STATUS: {
      if (!u->initialised) return fail(0x0003);
      auto* db = at<efi_undi_db_get_status>(cdb->db_addr);
      std::memset(db, 0, sizeof(*db));
      // Reports the device addresses from the mapping, not the frame addresses, and forgets them.
      // If the caller did not ask, they stay queued, and the flag says that none were written.
      if ((cdb->op_flags & UNDI_OPFLAGS_GET_TRANSMITTED_BUFFERS) && !u->tx_mapped.empty()) {
        for (size_t i = 0; i < u->tx_mapped.size() && i < 32; i++) db->tx_buffer[i] = u->tx_mapped[i];
        u->tx_mapped.clear();
      } else {
        cdb->stat_flags |= UNDI_STATFLAGS_NO_TXBUFS_WRITTEN;
      }
      if ((cdb->op_flags & UNDI_OPFLAGS_GET_MEDIA_STATUS) && !u->media)
        cdb->stat_flags |= UNDI_STATFLAGS_NO_MEDIA;
      return;
    }
    case UNDI_OP_TRANSMIT: {
      if (!u->initialised) return fail(0x0003);
      auto* cpb = at<efi_undi_cpb_transmit>(cdb->cpb_addr);
      // The map callback fills this in through its address. Zero still here afterwards means the
      // mapping failed, and the frame is not recorded.
      uint64_t device = 0;
      cb<map_cb>(c.map_mem)(c.unique_id, cpb->frame_addr, cpb->data_len, UNDI_DMA_TO_DEVICE,
                           reinterpret_cast<uintptr_t>(&device));
      if (!device) return fail(0x0009);
      uint8_t* bytes = at<uint8_t>(cpb->frame_addr);
      u->sent.emplace_back(bytes, bytes + cpb->data_len);
      // Kept after the unmapping below, as a token with which get status names the finished
      // buffer.
      u->tx_mapped.push_back(device);
      // The frame is copied out at once, so the mapping can go.
      cb<map_cb>(c.unmap_mem)(c.unique_id, cpb->frame_addr, cpb->data_len, UNDI_DMA_TO_DEVICE,
                             device);
      return;
    }
    case UNDI_OP_RECEIVE: {
      if (!u->initialised) return fail(0x0003);
      if (u->rx.empty()) return fail(UNDI_STATCODE_NO_DATA);
      auto* cpb = at<efi_undi_cpb_receive>(cdb->cpb_addr);
      auto* db = at<efi_undi_db_receive>(cdb->db_addr);
      frame fr = u->rx.front();
      u->rx.pop_front();
      // A frame larger than the buffer is cut but still consumed: 1514 bytes into a buffer of 1000
      // copies 1000 and, with no rx_claim_len, reports 1514.
      size_t n = std::min<size_t>(fr.size(), cpb->buffer_len);
      std::memcpy(at<uint8_t>(cpb->buffer_addr), fr.data(), n);
      std::memset(db, 0, sizeof(*db));
      db->frame_len = u->rx_claim_len ? u->rx_claim_len : static_cast<uint32_t>(fr.size());
      db->media_header_len = 14;
      return;
    }
    default:
      return fail(UNDI_STATCODE_UNSUPPORTED);
  }
}

fake_undi::fake_undi() {
  nii.revision = 0x00010000;
  nii.type = 2;  // software UNDI
  nii.major_ver = 3;
  nii.minor_ver = 1;
  pxe.signature = UNDI_PXE_SIGNATURE;
  pxe.len = sizeof(pxe);
  pxe.rev = 3;
  pxe.if_cnt = 0;
  pxe.major_ver = 3;
  pxe.minor_ver = 1;
  pxe.implementation = UNDI_IMP_VIRTUAL_ADDRESSING | UNDI_IMP_BROADCAST_RX |
                       UNDI_IMP_STATION_ADDR_SETTABLE;
  // Initialize rejects a memory block smaller than this.
  info.memory_required = 4096;
  info.frame_data_len = 1500;
  info.media_header_len = 14;
  info.hw_addr_len = 6;
  info.if_type = UNDI_IFTYPE_ETHERNET;
}

static std::vector<std::unique_ptr<fake_undi>> undis;

fake_undi& add_fake_undi(fake_firmware& fwr, fake_pci_function& pci, bool offset_entry) {
  undis.push_back(std::make_unique<fake_undi>());
  fake_undi& u = *undis.back();
  // The entry point receives nothing but the command block address, so the UNDI added last answers
  // the commands for all of them.
  undi_current = &u;
  u.pci = &pci;
  uint64_t entry = reinterpret_cast<uintptr_t>(&undi_entry);
  // Without the virtual addressing bit the entry is an offset from the pxe structure. The
  // subtraction may wrap: a function at 0x3000 and a structure at 0x5000 give 0xffffffffffffe000,
  // and adding 0x5000 returns to 0x3000.
  if (offset_entry) {
    u.pxe.implementation &= ~UNDI_IMP_VIRTUAL_ADDRESSING;
    entry -= reinterpret_cast<uintptr_t>(&u.pxe);
  }
  u.pxe.entry_point = entry;
  u.nii.id = reinterpret_cast<uintptr_t>(&u.pxe);
  u.handle = fwr.add_child_device(pci.handle, 0x77);
  fwr.install(u.handle, efi_nii31_protocol_guid, &u.nii);
  return u;
}

// Frees objects whose addresses were installed in the firmware, so none of their protocols may be
// called afterwards; undi_entry would then find no current UNDI.
void fake_netfw_reset() {
  snps.clear();
  undis.clear();
  undi_current = nullptr;
}

}  // namespace zuvo_test
