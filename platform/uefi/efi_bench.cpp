// Benchmark builds only (ZUVO_BENCH=ON): the "memstat" command prints the
// heap's use and high-water mark and the firmware pages taken for user memory
// and DMA, with their high-water mark; "memstat reset" restarts both marks
// from the current use; it also shows the image's load address. Never part of the default zuvo.efi.
#ifdef ZUVO_BENCH

#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "platform/uefi/efi_bench.h"
#include "platform/uefi/efi_init.h"
#include "shell/command.h"
#include "shell/options.h"

namespace zuvo {

static constinit int64_t bench_pages_used = 0;
static constinit int64_t bench_pages_max = 0;

void efi_bench_pages(int64_t delta) {
  bench_pages_used += delta;
  if (bench_pages_used > bench_pages_max) bench_pages_max = bench_pages_used;
}

static constinit uint64_t bench_cycles[BENCH_STAGES] = {};
static constinit uint64_t bench_calls[BENCH_STAGES] = {};
static constexpr const char* bench_stage_names[BENCH_STAGES] = {
    "snp-status", "snp-receive", "snp-empty", "snp-gap", "snp-transmit", "snp-poll"};

void efi_bench_add(efi_bench_stage stage, uint64_t cycles) {
  bench_cycles[stage] += cycles;
  bench_calls[stage]++;
}

struct no_memstat_options {};

static constinit const command_descriptor memstat_cmd = COMMAND_DESC_NO_OPTIONS(0, 1, "[reset]");

static int memstat_exec(int argc, char** argv) {
  no_memstat_options opts;
  int rc = command_options_parse(argc, argv, &memstat_cmd, &opts);
  if (rc) return rc;
  if (optind < argc) {
    if (strcmp(argv[optind], "reset") != 0) return error(ZEINVAL, MC_CORE, 2);
    system_heap.max_used_bytes = system_heap.used_bytes;
    bench_pages_max = bench_pages_used;
    memset(bench_cycles, 0, sizeof(bench_cycles));
    memset(bench_calls, 0, sizeof(bench_calls));
  }
  // The load address lets a profiler map sampled instruction pointers to
  // the image's symbols.
  printf("memstat: heap-used=%ld heap-max=%ld pages-used=%ld pages-max=%ld image-base=0x%lx\n",
         static_cast<int64_t>(system_heap.used_bytes), static_cast<int64_t>(system_heap.max_used_bytes),
         bench_pages_used, bench_pages_max,
         efi_loaded_image ? reinterpret_cast<uint64_t>(efi_loaded_image->image_base) : 0);
  for (unsigned i = 0; i < BENCH_STAGES; i++)
    if (bench_calls[i])
      printf("memstat: %s calls=%ld cycles=%ld\n", bench_stage_names[i], static_cast<int64_t>(bench_calls[i]),
             static_cast<int64_t>(bench_cycles[i]));
  return 0;
}

COMMAND(memstat_command, ZT_CMD_MEMSTAT, "memstat", memstat_exec);

}  // namespace zuvo

#endif  // ZUVO_BENCH
