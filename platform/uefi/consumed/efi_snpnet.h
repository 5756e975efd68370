// Net devices over the firmware's own network interfaces: the "SNP" record
// drives a Simple Network instance, the "NII" record (efi_nii.h) a software
// UNDI. Both take a handle only when it is not one the system provides for
// its own net devices.
#pragma once

#include "core/device.h"
#include "core/errors.h"
#include "core/iobuf.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/efi_proto_net.h"

namespace zuvo {

// Error module numbers (driver class) of the two records.
constexpr uint32_t EFI_MODULE_SNPNET = 0xd8;
constexpr uint32_t EFI_MODULE_NII = 0xd9;

// Private area of a net device over a firmware Simple Network instance.
struct efi_snp_nic {
  efi_device* efidev;
  efi_simple_network_protocol* snp;
  device_node dev;
  uint64_t max_frame_len;
  io_buffer* tx_iobuf;  // the one transmit the firmware holds
  io_buffer* rx_iobuf;  // prepared for the next Receive
  unsigned idle_polls;  // since the last GetStatus with nothing in flight
};

// With no transmit in flight, one poll in this many asks the firmware's
// GetStatus (for the link state); a poll with a transmit in flight always does.
constexpr unsigned EFI_SNP_STATUS_IDLE_POLLS = 32;

// Largest frame the records accept from a firmware's stated sizes.
constexpr uint64_t EFI_NET_MAX_FRAME_LEN = 0x10000;

// Whether `handle` is one the system provides for its own net devices (the
// Simple Network provider's lookup, efi_snp.cpp).
extern bool (*efi_net_provided_handle)(efi_handle handle);

// The records' common supported test: not a provided handle (ENOTTY), and a
// test open of `protocol` succeeds (else the converted firmware status).
int efi_net_supported(efi_handle device, const efi_guid* protocol, uint32_t module);

// A firmware status as a raw-status error of a driver module.
constexpr int32_t efi_driver_error(efi_status status, uint32_t module, uint32_t disc = 0) {
  uint32_t byte = static_cast<uint32_t>((status | (status >> 56)) & 0xff);
  return error_with_status(ZEFIRMWARE, MC_DRIVER, module, disc, byte);
}

int efi_snp_net_start(efi_device* efidev);
void efi_snp_net_stop(efi_device* efidev);

}  // namespace zuvo
