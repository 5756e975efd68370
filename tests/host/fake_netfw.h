// Fake firmware network interfaces for host tests: a Simple Network
// instance with a mode record, queued frames and recycled transmit buffers,
// and a software UNDI behind a Network Interface Identifier that answers
// command descriptor blocks and calls the driver's callbacks.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/uefi/efi_proto_net.h"
#include "tests/host/fake_firmware.h"
#include "tests/host/fake_pci.h"

namespace zuvo_test {

using frame = std::vector<uint8_t>;

struct fake_snp {
  zuvo::efi_simple_network_protocol snp{};  // first: the protocol pointer is the record
  zuvo::efi_simple_network_mode mode{};
  zuvo::efi_handle handle = nullptr;
  std::vector<std::string> calls;                 // method names in call order
  std::map<std::string, zuvo::efi_status> fail;   // method -> status it returns
  std::vector<uint32_t> filters_tried;            // enable masks, in order
  uint32_t filters_accepted = 0;                  // mask taken (0: none accepted)
  std::vector<uint32_t> filters_refused;          // enable masks answered UNSUPPORTED
  std::vector<frame> sent;
  std::deque<void*> recycled;   // transmitted buffers not yet reported
  bool recycle_bogus = false;   // report a recycled buffer although none was sent
  std::deque<frame> rx;
  uint64_t rx_claim_len = 0;    // non-zero: Receive reports this length
  int media_after_inits = 0;    // media appears at this Initialize (0: as the mode says)
  int inits = 0;

  // Six-byte addresses, a 1500-byte MTU, stopped.
  fake_snp();
};

// Installs a fake SNP on a new device handle of the fake firmware.
fake_snp& add_fake_snp(fake_firmware& fwr, uint8_t node);

struct fake_undi {
  zuvo::efi_nii_protocol nii{};
  alignas(16) zuvo::efi_undi_pxe pxe{};
  zuvo::efi_handle handle = nullptr;
  fake_pci_function* pci = nullptr;
  zuvo::efi_undi_cpb_start31 callbacks{};  // as given by Start
  bool started = false, initialised = false;
  zuvo::efi_undi_db_get_init_info info{};
  uint16_t init_flags = zuvo::UNDI_STATFLAGS_GET_STATUS_SUPPORTED;
  uint8_t station[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x31};
  uint8_t permanent[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x30};
  std::vector<uint16_t> ops;                // op codes in call order
  std::map<uint16_t, uint16_t> op_flags;    // last op flags per op code
  std::map<uint16_t, uint16_t> fail;        // op code -> status code it fails with
  bool cable_absent = false;                // initialise with cable detection fails
  bool media = true;
  uint64_t memory_given = 0;                // address from the last Initialize
  std::vector<frame> sent;
  std::vector<uint64_t> tx_mapped;          // device addresses of frames in flight
  std::deque<frame> rx;
  uint32_t rx_claim_len = 0;                // non-zero: Receive reports this length
  uint16_t tpl_seen = 0;                    // TPL during the last command

  fake_undi();
};

// Installs a fake UNDI on a child handle of `pci`'s device path; with
// `offset_entry`, the entry point is given relative to the "!PXE" structure.
fake_undi& add_fake_undi(fake_firmware& fwr, fake_pci_function& pci, bool offset_entry = false);

// Removes every fake network interface.
void fake_netfw_reset();

}  // namespace zuvo_test
