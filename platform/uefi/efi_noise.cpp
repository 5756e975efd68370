// The firmware entropy source behind the core's noise-source calls.
#include "core/crypto/entropy.h"
#include "platform/uefi/efi_entropy.h"

namespace zuvo {

int entropy_enable() { return efi_entropy_start(); }
void entropy_disable() { efi_entropy_stop(); }
int get_noise(uint8_t* sample) { return efi_entropy_sample(sample); }

}  // namespace zuvo
