// The system's user memory is firmware pages (host tests provide their own).
#include "core/umalloc.h"
#include "platform/uefi/efi_umalloc.h"

namespace zuvo {

void* urealloc(void* old, size_t new_size) { return efi_user_memory_realloc(old, new_size); }

}  // namespace zuvo
