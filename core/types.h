// Basic types and compiler helpers shared by every module.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

namespace zuvo {

using ssize_t = ptrdiff_t;

#define ZUVO_UNUSED [[maybe_unused]]
#define ZUVO_NORETURN [[noreturn]]
#define ZUVO_NOINLINE __attribute__((noinline))
#define ZUVO_PACKED __attribute__((packed))

#define ZUVO_CAT2(a, b) a##b
#define ZUVO_CAT(a, b) ZUVO_CAT2(a, b)

// Number of elements of a fixed array.
template <typename T, size_t N>
constexpr size_t array_size(const T (&)[N]) { return N; }

// Owner of an embedded member: container_of without offsetof on
// non-standard-layout types.
#define container_of(ptr, type, member) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member)))

// Hides a pointer's provenance from the optimiser (used where the program
// walks memory between link-time markers).
template <typename T>
inline T* opaque_pointer(T* p) {
  asm volatile("" : "+r"(p));
  return p;
}

}  // namespace zuvo
