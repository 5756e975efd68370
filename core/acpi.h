// ACPI tables and boot-table models. Each kind of boot firmware table (iBFT,
// aBFT, sBFT) has a model that collects the objects wanting to be described
// in it, builds its tables and hands each to an installer.
#pragma once

#include "core/interface.h"
#include "core/list.h"
#include "core/tables.h"

namespace zuvo {

// The standard ACPI description header.
struct acpi_header {
  uint32_t signature;
  uint32_t length;  // of the whole table
  uint8_t revision;
  uint8_t checksum;
  char oem_id[6];
  char oem_table_id[8];
  uint32_t oem_revision;
  uint32_t asl_compiler_id;
  uint32_t asl_compiler_revision;
} __attribute__((packed));
static_assert(sizeof(acpi_header) == 36);

// The OEM identifier the boot-table models write.
inline constexpr char ACPI_OEM_ID[] = "TALMIR";

// Signature from its four characters.
constexpr uint32_t acpi_signature(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

struct acpi_model;

// Embedded in a described object.
struct acpi_descriptor {
  reference_count* refcnt;  // the owner's
  acpi_model* model;
  list_links list;          // in the model's list
};

// Installs one table (the installer fills the OEM fields and the checksum).
using acpi_install_fn = int (*)(acpi_header* table);

struct acpi_model {
  list_links descs;
  // 0 when a descriptor has everything its table needs.
  int (*complete)(acpi_descriptor* desc);
  // Builds the model's tables and calls `install` for each.
  int (*install)(acpi_install_fn install);
};
static_assert(sizeof(acpi_model) == 32 || sizeof(void*) != 8);

ZT_DECLARE(acpi_model, acpi_models);
// Declares a model record and its table row.
#define ACPI_MODEL(var, key, complete_fn, install_fn)                               \
  constinit ::zuvo::acpi_model var = {LIST_HEAD_INIT(var.descs), complete_fn, install_fn}; \
  ZT_ENTRY(acpi_models, key, var)

inline void acpi_init(acpi_descriptor* desc, acpi_model* model, reference_count* refcnt) {
  desc->refcnt = refcnt;
  desc->model = model;
  list_init(&desc->list);
}

// The 8-bit sum of every byte of the table (length from its header).
uint8_t acpi_checksum(const acpi_header* table);
// Adjusts the checksum byte so the table sums to 0.
void acpi_checksum_fix(acpi_header* table);

// Operation key: the descriptor of the object behind `intf`, or none.
acpi_descriptor* acpi_describe(interface* intf);
// Appends to its model's list, holding a reference on the owner.
void acpi_descriptor_add(acpi_descriptor* desc);
// Unlinks and drops that reference; nothing when not on a list.
void acpi_descriptor_remove(acpi_descriptor* desc);

// Every model's install in table order; the first failure stops the walk.
int acpi_tables_install(acpi_install_fn install);

}  // namespace zuvo
