// ACPI checksums, descriptor lists and the walk over the boot-table models.
#include "core/acpi.h"

namespace zuvo {

// Descriptors queue on their model's list, each holding a reference on its owner while linked.
// Installing then runs the models in turn, passing each the same callback for its tables.
ZT_DEFINE(acpi_models);

uint8_t acpi_checksum(const acpi_header* table) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(table);
  uint8_t sum = 0;
  for (uint32_t i = 0; i < table->length; i++) sum = static_cast<uint8_t>(sum + bytes[i]);
  return sum;
}

void acpi_checksum_fix(acpi_header* table) {
  // The sum includes the old checksum byte, so its previous value does not matter: old 0x10 with
  // sum 0x30 gives 0xe0, and the total wraps to 0.
  table->checksum = static_cast<uint8_t>(table->checksum - acpi_checksum(table));
}

acpi_descriptor* acpi_describe(interface* intf) {
  return INTF_CALL(intf, acpi_describe, static_cast<acpi_descriptor*>(nullptr));
}

void acpi_descriptor_add(acpi_descriptor* desc) {
  if (!list_unlinked(&desc->list)) return;
  reference_get(desc->refcnt);
  list_insert_before(&desc->list, &desc->model->descs);
}

void acpi_descriptor_remove(acpi_descriptor* desc) {
  if (list_unlinked(&desc->list)) return;
  list_del(&desc->list);
  // Must follow the unlink: the descriptor is embedded in its owner, which the last put may
  // release.
  reference_put(desc->refcnt);
}

int acpi_tables_install(acpi_install_fn install) {
  for_each_table_entry(model, acpi_models) {
    if (int rc = model->install(install)) return rc;
  }
  return 0;
}

}  // namespace zuvo
