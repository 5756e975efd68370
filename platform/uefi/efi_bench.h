// Memory figures for benchmark builds (ZUVO_BENCH=ON): firmware pages in use
// and their high-water mark. In the default build the counter is empty.
#pragma once

#include "core/types.h"

namespace zuvo {

#ifdef ZUVO_BENCH
// Firmware pages taken (delta > 0) or given back (delta < 0).
void efi_bench_pages(int64_t delta);
#else
inline void efi_bench_pages(int64_t) {}
#endif

}  // namespace zuvo
