// The system's executable memory is firmware code pages (host tests
// provide their own).
#include "core/execmem.h"
#include "platform/uefi/efi_execmem.h"

namespace zuvo {

void* execmem_alloc(size_t len) { return efi_execmem_alloc(len); }
void execmem_free(void* ptr, size_t len) { efi_execmem_free(ptr, len); }

}  // namespace zuvo
