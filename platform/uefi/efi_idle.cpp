// Processor idle: halt until the next interrupt (the firmware's timer tick
// at the latest).
#include "core/timer.h"

namespace zuvo {

void cpu_idle() {
  // With interrupts masked a halt would never end; pause instead.
  uint64_t flags;
  asm volatile("pushfq; popq %0" : "=r"(flags));
  if (flags & 0x200)
    asm volatile("hlt" ::: "memory");
  else
    asm volatile("pause" ::: "memory");
}

}  // namespace zuvo
