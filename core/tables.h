// Collected tables: records contributed by many modules, gathered at link
// time and ordered by the keys in core/table_order.h, never by link order.
//
// Every row is a constant pointer to an ordinary record placed in a section
// named after the table and the row's order key:
//   PE:   .ztab$<table>.1<key>  (lld-link sorts grouped sections by name)
//   ELF:  .ztab$<table>.1<key>  (cmake/ztab.ld sorts them by name)
// Start and end markers use the keys "0" and "2", so they sort first and last.
#pragma once

#include "core/types.h"
#include "core/table_order.h"

namespace zuvo {

#if defined(ZUVO_HOST)
#define ZT_SECTION_ATTRS(name) \
  __attribute__((section(name), used, retain, no_sanitize("address")))
#else
#define ZT_SECTION_ATTRS(name) __attribute__((section(name), used))
#endif

// A table as a span of row pointers; tests may point it at rows of their own.
template <typename T>
struct table_span {
  T* const* first;
  T* const* last;

  T* const* begin() const { return opaque_pointer(first); }
  T* const* end() const { return last; }
  size_t size() const { return static_cast<size_t>(end() - begin()); }
};

// Declares table <name> of rows of type T (in a header).
#define ZT_DECLARE(T, name)                  \
  using zt_row_##name = T;                   \
  extern table_span<T> name##_table

// Defines table <name>'s markers and span (in exactly one source file).
#define ZT_DEFINE(name)                                                              \
  ZT_SECTION_ATTRS(".ztab$" #name ".0") constinit zt_row_##name* const zt_start_##name = nullptr; \
  ZT_SECTION_ATTRS(".ztab$" #name ".2") constinit zt_row_##name* const zt_end_##name = nullptr;   \
  constinit table_span<zt_row_##name> name##_table{&zt_start_##name + 1, &zt_end_##name}

// Contributes a row to table <name> at order <key> (a string from table_order.h).
#define ZT_ENTRY(name, key, object)                                         \
  ZT_SECTION_ATTRS(".ztab$" #name ".1" key)                                 \
  constinit zt_row_##name* const ZUVO_CAT(zt_row_##name##_, __COUNTER__) = &(object)

// Walks a table in order.
#define for_each_table_entry(var, name) for (auto* var : name##_table)

}  // namespace zuvo
