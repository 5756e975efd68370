// "cpuid": tests one processor feature bit.
#include "core/errors.h"
#include "core/lib/cpuid.h"
#include "shell/command.h"
#include "shell/options.h"

namespace zuvo {

// Answers a yes or no question about the processor through the command status alone. The two flags
// pick one of four feature words, the argument picks a bit in it, and the result is zero when the
// bit is set or an error when it is clear.
static constexpr uint32_t CPUID_COMMAND_MODULE = 128;

struct cpuid_options {
  // Both --ext and --amd set this member, so they are interchangeable.
  int32_t extended;
  int32_t ecx;
};
static constinit const option_descriptor cpuid_opts[] = {
    OPTION_DESC("ext", 'e', no_argument, cpuid_options, extended, option_parse_flag),
    OPTION_DESC("amd", 'a', no_argument, cpuid_options, extended, option_parse_flag),
    OPTION_DESC("ecx", 'c', no_argument, cpuid_options, ecx, option_parse_flag),
};
static constinit const command_descriptor cpuid_cmd =
    COMMAND_DESC(cpuid_options, cpuid_opts, 1, 1, "<bit>");

static int cpuid_exec(int argc, char** argv) {
  cpuid_options opts;
  int rc = command_options_parse(argc, argv, &cpuid_cmd, &opts);
  if (rc) return rc;
  uint32_t bit;
  rc = option_parse_integer(argv[optind], &bit);
  if (rc) return rc;

  cpu_features features;
  cpuid_read_features(&features);
  uint32_t word;
  if (opts.extended)
    word = opts.ecx ? features.extended_ecx : features.extended_edx;
  else
    word = opts.ecx ? features.standard_ecx : features.standard_edx;
  // The remainder keeps the shift below the word's width: 5 tests mask 0x20, and 37 tests the same
  // bit. A clear bit gives ENOENT without printing a message.
  return (word & (1u << (bit % 32))) ? 0 : error(ZENOENT, MC_OTHER, CPUID_COMMAND_MODULE);
}

COMMAND(cpuid_command, ZT_CMD_CPUID, "cpuid", cpuid_exec);

}  // namespace zuvo
