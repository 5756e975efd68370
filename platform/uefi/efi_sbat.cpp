// The ".sbat" section: the SBAT header line and the product line.
#include "core/types.h"

namespace zuvo {

__attribute__((section(".sbat"), used, aligned(1))) constinit const char efi_sbat[] =
    "sbat,1,SBAT Version,sbat,1,https://zuvo.example/sbat.md\n"
    "zuvo,1,Zuvo,zuvo.efi,1.0.0+,https://zuvo.example/\n";

}  // namespace zuvo
