// Firmware set-up against fake firmware tables.
#include <gtest/gtest.h>

#include <cstring>

#include "core/init.h"
#include "platform/uefi/efi_entropy.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/efi_proto_console.h"
#include "platform/uefi/efi_proto_net.h"
#include "platform/uefi/efi_thunder_config.h"
#include "platform/uefi/provided/efi_block.h"
#include "tests/host/fake_efi.h"
#include "tests/host/fake_isa.h"

using namespace zuvo;

namespace {

// An arbitrary value that serves as the program's handle for both set-up and unload.
efi_handle image = reinterpret_cast<efi_handle>(0x42);

TEST(EfiInit, MissingSystemTablePartsEndTheEntry) {
  for (int missing = 0; missing < 4; missing++) {
    zuvo_test::fake_efi fw;
    if (missing == 0) fw.systab.con_out = nullptr;
    if (missing == 1) fw.systab.boot_services = nullptr;
    if (missing == 2) fw.systab.runtime_services = nullptr;
    efi_system_table* systab = missing == 3 ? nullptr : &fw.systab;
    EXPECT_EQ(efi_environment_init(image, systab), 0xA000000000000002ULL) << missing;
    // Both counts must be zero for the sum to be: the tables are checked before any event or
    // memory is taken, so this failure has nothing to release.
    EXPECT_EQ(fw.events_created + fw.pool_allocs, 0);
  }
}

TEST(EfiInit, SetUpWithoutOptionalProtocolsAndUnload) {
  zuvo_test::fake_efi fw;
  ASSERT_EQ(efi_environment_init(image, &fw.systab), EFI_SUCCESS);
  // A protocol the firmware lacks leaves its slot null and does not fail the set-up, as no request
  // here is marked required.
  for_each_table_entry(req, efi_protocols) EXPECT_EQ(*req->slot, nullptr);
  // The loading device path is copied including its end node.
  ASSERT_NE(efi_loaded_image_path, nullptr);
  EXPECT_EQ(std::memcmp(efi_loaded_image_path, fw.device_path.data(), fw.device_path.size()), 0);
  EXPECT_EQ(fw.loaded_image.unload, &efi_application_unload);
  EXPECT_EQ(fw.events_created, 1);
  // Unload undoes the set-up: it closes the one event and frees the copied path, as the counts
  // below show.
  EXPECT_EQ(efi_application_unload(image), EFI_SUCCESS);
  EXPECT_EQ(fw.events_closed, 1);
  EXPECT_EQ(fw.pool_frees, 1);
  EXPECT_EQ(fw.tpl, TPL_APPLICATION);
}

// Every requested protocol is offered: each answer is the GUID's own address.
efi_status EFIAPI locate_any(const efi_guid* guid, void*, void** iface) {
  *iface = const_cast<efi_guid*>(guid);
  return EFI_SUCCESS;
}

TEST(EfiInit, ProtocolRequestsInDesignedOrderFillTheirSlots) {
  const efi_guid* designed[] = {&efi_console_control_protocol_guid,
                                &efi_hii_database_protocol_guid,
                                &efi_thunder_config_protocol_guid, &efi_acpi_table_protocol_guid,
                                &efi_rng_protocol_guid};
  size_t i = 0;
  for_each_table_entry(req, efi_protocols) {
    // Stops before designed is read past its end if the table has grown; the count after the loop
    // catches a table that has shrunk.
    ASSERT_LT(i, std::size(designed));
    EXPECT_TRUE(efi_guid_equal(&req->guid, designed[i])) << "row " << i;
    EXPECT_EQ(req->required, 0u);
    i++;
  }
  EXPECT_EQ(i, std::size(designed));

  zuvo_test::fake_efi fw;
  fw.bs.locate_protocol = locate_any;
  ASSERT_EQ(efi_environment_init(image, &fw.systab), EFI_SUCCESS);
  ASSERT_NE(efi_thunder_config, nullptr);
  // The fake answer is the GUID's address, so reading the slot as a GUID tells which request
  // filled it.
  EXPECT_TRUE(efi_guid_equal(static_cast<efi_guid*>(efi_thunder_config),
                             &efi_thunder_config_protocol_guid));
  // Comparing addresses, not GUID contents, proves that each slot got the answer to its own row.
  for_each_table_entry(req, efi_protocols) EXPECT_EQ(*req->slot, &req->guid);
  EXPECT_EQ(efi_application_unload(image), EFI_SUCCESS);
  // The slots are global. Left filled, they would offer GUIDs as protocol interfaces to whatever
  // runs next.
  for_each_table_entry(req, efi_protocols) *req->slot = nullptr;
}

TEST(EfiInit, EventFailureFreesThePathCopy) {
  zuvo_test::fake_efi fw;
  // The path is copied before the event is created, so this failure comes with memory already
  // held, and the set-up must free it before passing the status on.
  fw.fail_create_event = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(efi_environment_init(image, &fw.systab), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.pool_allocs, fw.pool_frees);
}

TEST(EfiInit, ExitBootServicesShutsDownOnceAndRaisesToNotify) {
  zuvo_test::fake_efi fw;
  zuvo_test::fake_bus hw;  // the legacy bus probes see an empty machine
  zuvo_test::fake_isa_machine isa{hw};
  ASSERT_EQ(efi_environment_init(image, &fw.systab), EFI_SUCCESS);
  // Start-up has to run first, otherwise startup_done would be false below without the
  // notification having done anything.
  startup_all();
  ASSERT_NE(fw.exit_boot_services_notify, nullptr);
  // Calls the captured handler directly, in the firmware's place.
  fw.exit_boot_services_notify(nullptr, nullptr);
  EXPECT_FALSE(startup_done());
  EXPECT_EQ(efi_shutdown_in_progress, 1u);
  efi_priority_record record;
  efi_priority_raise(&record);
  // During shutdown a raise goes to TPL_NOTIFY, where it otherwise goes to TPL_CALLBACK.
  EXPECT_EQ(fw.tpl, TPL_NOTIFY);
  efi_priority_restore(&record);
  EXPECT_EQ(efi_application_unload(image), EFI_SUCCESS);
}

TEST(EfiInit, NestedPriorityRaisesRestoreInOrder) {
  zuvo_test::fake_efi fw;
  ASSERT_EQ(efi_environment_init(image, &fw.systab), EFI_SUCCESS);
  efi_priority_record outer, inner;
  efi_priority_raise(&outer);
  EXPECT_EQ(efi_saved_tpl, TPL_APPLICATION);
  efi_priority_raise(&inner);
  // The saved level is the one in force before the latest raise. The second raise starts from
  // TPL_CALLBACK, so restoring must go inner first to bring back TPL_APPLICATION as the saved
  // level.
  EXPECT_EQ(efi_saved_tpl, TPL_CALLBACK);
  efi_priority_restore(&inner);
  EXPECT_EQ(efi_saved_tpl, TPL_APPLICATION);
  efi_priority_restore(&outer);
  EXPECT_EQ(fw.tpl, TPL_APPLICATION);
}

TEST(EfiStatus, Conversions) {
  EXPECT_EQ(efi_status_from_error(0), 0u);
  // Only the low seven bits carry over: 0x82 gives 2, and the top bit is set to mark an error.
  EXPECT_EQ(efi_status_from_error(-0x1c0e2082), 0x8000000000000002ULL);  // invalid parameter
  EXPECT_EQ(efi_status_from_error(-0x2d0c208e), 0x800000000000000EULL);  // not found
  EXPECT_EQ(error_from_efi_status(EFI_NOT_FOUND, 0x12), -0x7f12e08e);
  // The arguments land in their own fields: 1 in bits 16 and up, 3 in bits 8 and up, and status 2
  // as 0x82 in the low byte.
  EXPECT_EQ(error_from_efi_status(0x8000000000000002ULL, 1, 3), -0x7f01e382);
}

}  // namespace
