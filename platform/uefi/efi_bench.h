// Memory figures for benchmark builds (ZUVO_BENCH=ON): firmware pages in use
// and their high-water mark. In the default build the counter is empty.
#pragma once

#include "core/types.h"

namespace zuvo {

// Cycle counters of the receive path: each stage adds the time-stamp cycles
// it took and one call; "memstat" prints and "memstat reset" clears them (benchmark builds;
// elsewhere the calls are empty).
enum efi_bench_stage : unsigned {
  BENCH_SNP_STATUS, BENCH_SNP_RECEIVE, BENCH_SNP_EMPTY, BENCH_SNP_GAP, BENCH_SNP_TRANSMIT,
  BENCH_SNP_POLL, BENCH_STAGES
};

#ifdef ZUVO_BENCH
// Firmware pages taken (delta > 0) or given back (delta < 0).
void efi_bench_pages(int64_t delta);

inline uint64_t efi_bench_cycles() {
  uint32_t lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}
void efi_bench_add(efi_bench_stage stage, uint64_t cycles);
#else
inline void efi_bench_pages(int64_t) {}
inline uint64_t efi_bench_cycles() { return 0; }
inline void efi_bench_add(efi_bench_stage, uint64_t) {}
#endif

}  // namespace zuvo
