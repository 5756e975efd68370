// Firmware driver model and PCI through the firmware, against the fake
// handle database: record order, connect with the direct-start fallback,
// stop, veto, and the "PCI" record's device over PCI I/O with its DMA.
#include <gtest/gtest.h>

#include <cstring>

#include "core/errors.h"
#include "core/init.h"
#include "core/malloc.h"
#include "drivers/bus/pci.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/efi_pci.h"
#include "tests/host/fake_pci.h"
#include "tests/host/host_platform_settings.h"

using namespace zuvo;

namespace {

int pci_probes = 0, pci_removes = 0;
int probe_ok(pci_device* pci) {
  pci_probes++;
  pci_enable_device(pci);
  return 0;
}
void remove_dev(pci_device*) { pci_removes++; }
const pci_device_id e1000_ids[] = {{"e1000", 0x8086, 0x100e, 0}};
pci_driver e1000 = {e1000_ids, 1, 0, 0, probe_ok, remove_dev};
pci_driver* const test_pci_drivers[] = {&e1000};

// A second record that takes handles carrying a marker protocol.
constexpr efi_guid marker_guid = {0x12345678, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
int marker_starts = 0, marker_stops = 0;
int marker_supported(efi_handle h) {
  return zuvo_test::current_fake_firmware()->has(h, marker_guid) ? 0 : -1;
}
int marker_start(efi_device*) { return ++marker_starts, 0; }
void marker_stop(efi_device*) { marker_stops++; }
efi_driver marker_driver = {"SNP", marker_supported, marker_start, marker_stop};

class EfiDriver : public ::testing::Test {
 protected:
  zuvo_test::fake_firmware fwr;
  zuvo_test::fake_pci_bus bus{fwr};
  table_span<pci_driver> saved_pci = pci_drivers_table;
  table_span<efi_driver> saved_efi = efi_drivers_table;
  efi_driver* rows[2] = {};
  void SetUp() override {
    efi_driver_reset_for_test();
    pci_drivers_table = {test_pci_drivers, test_pci_drivers + 1};
    rows[0] = *efi_drivers_table.begin();  // the "PCI" record
    rows[1] = &marker_driver;
    efi_drivers_table = {rows, rows + 2};
    pci_probes = pci_removes = marker_starts = marker_stops = 0;
    ASSERT_EQ(fwr.init(), EFI_SUCCESS);
    bus.add_bridge(0).end();
  }
  void TearDown() override {
    efi_driver_disconnect_all();
    efi_driver_reset_for_test();
    pci_drivers_table = saved_pci;
    efi_drivers_table = saved_efi;
  }
  zuvo_test::fake_pci_function& nic() {
    auto& f = bus.add(0, 0, 3, 0, 0x8086, 0x100e, 0x020000);
    f.set32(0x10, 0xfebc0000);
    f.bar_size[0] = 0x20000;
    f.set32(0x14, 0xc001);
    f.bar_size[1] = 0x40;
    f.set8(0x3c, 11);
    return f;
  }
};

TEST_F(EfiDriver, RecordsInDesignedOrder) {
  efi_drivers_table = saved_efi;
  std::vector<std::string> names;
  for_each_table_entry(d, efi_drivers) names.push_back(d->name);
  EXPECT_EQ(names, (std::vector<std::string>{"PCI", "NII", "SNP"}));
}

TEST_F(EfiDriver, InstallsBindingAndComponentName) {
  EXPECT_TRUE(fwr.has(fwr.image, efi_driver_binding_protocol_guid));
  EXPECT_TRUE(fwr.has(fwr.image, efi_component_name2_protocol_guid));
  EXPECT_EQ(efi_driver_binding.driver_binding_handle, fwr.image);
  auto* name2 = static_cast<efi_component_name2_protocol*>(
      fwr.find(fwr.image, efi_component_name2_protocol_guid)->iface);
  const char16_t* name = nullptr;
  EXPECT_EQ(name2->get_driver_name(name2, "fr", &name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"zuvo.efi");
  EXPECT_EQ(name2->get_controller_name(name2, fwr.loading, nullptr, "en", &name), EFI_UNSUPPORTED);
  // Unload leaves the binding off the image handle.
  EXPECT_EQ(efi_application_unload(fwr.image), EFI_SUCCESS);
  EXPECT_FALSE(fwr.has(fwr.image, efi_driver_binding_protocol_guid));
}

TEST(EfiDriverInstall, FailureUndoesSetUp) {
  zuvo_test::fake_firmware other;
  other.install_result = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(other.init(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(other.fw.events_closed, other.fw.events_created);
  EXPECT_EQ(efi_loaded_image_path, nullptr);
}

TEST_F(EfiDriver, PciRecordBuildsTheDeviceFirst) {
  auto& f = nic();
  fwr.install(f.handle, marker_guid, &marker_starts);  // also looks like an SNP handle
  EXPECT_EQ(efi_driver_connect_all(), 0);
  efi_device* efidev = efi_device_find(f.handle);
  ASSERT_NE(efidev, nullptr);
  EXPECT_STREQ(efidev->driver->name, "PCI");
  EXPECT_EQ(marker_starts, 0);
  auto* pci = &static_cast<efi_pci_device*>(efidev->priv)->pci;
  EXPECT_EQ(pci->vendor, 0x8086);
  EXPECT_EQ(pci->device, 0x100e);
  EXPECT_EQ(pci->class_code, 0x020000u);
  EXPECT_EQ(pci->membase, 0xfebc0000u);
  EXPECT_EQ(pci->ioaddr, 0xc000u);
  EXPECT_EQ(pci->irq, 11);
  EXPECT_STREQ(pci->dev.name, "0000:00:03.0");
  EXPECT_EQ(pci->dev.parent, &efidev->dev);
  EXPECT_EQ(efi_device_find_ancestor(&pci->dev), efidev);
  EXPECT_EQ(pci->dma.op, &efi_pci_dma_operations);
  EXPECT_EQ(pci_probes, 1);
  EXPECT_EQ(f.get16(0x04) & 7, 7);
  // PCI I/O is held by the system's driver, exclusively.
  auto& opens = fwr.find(f.handle, efi_pci_io_protocol_guid)->opens;
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].attributes, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
  // A second connect finds the handle already started.
  EXPECT_EQ(efi_driver_binding.supported(&efi_driver_binding, f.handle, nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(efi_driver_connect_handle(f.handle), 0);
  int count = 0;
  list_for_each_entry(d, &efi_devices, efi_device, dev.siblings) count++;
  EXPECT_EQ(count, 1);
  // Disconnecting stops the driver and releases PCI I/O.
  EXPECT_EQ(efi_driver_disconnect_all(), 0);
  EXPECT_EQ(efi_device_find(f.handle), nullptr);
  EXPECT_EQ(pci_removes, 1);
  EXPECT_TRUE(opens.empty());
}

TEST_F(EfiDriver, RefusedConnectFallsBackToDirectStart) {
  efi_handle snp = fwr.add_device(7);
  fwr.install(snp, marker_guid, &marker_starts);
  efi_handle other = fwr.add_device(8);
  fwr.refuse_connect = true;
  EXPECT_EQ(efi_driver_connect_all(), 0);
  EXPECT_NE(efi_device_find(snp), nullptr);
  EXPECT_EQ(efi_device_find(other), nullptr);
  EXPECT_EQ(marker_starts, 1);
  // The device path is copied into the record, end node included.
  efi_device* efidev = efi_device_find(snp);
  auto* dp = static_cast<uint8_t*>(fwr.find(snp, efi_device_path_protocol_guid)->iface);
  EXPECT_EQ(std::memcmp(efidev->path, dp, 10), 0);
  EXPECT_NE(static_cast<void*>(efidev->path), static_cast<void*>(dp));
}

TEST_F(EfiDriver, StartFailuresLeaveNoRecord) {
  // PCI I/O that cannot tell its location, then one with a nonsense bus.
  auto& f = nic();
  f.location_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(efi_driver_connect_all(), 0);
  EXPECT_EQ(efi_device_find(f.handle), nullptr);
  f.location_status = EFI_SUCCESS;
  f.bad_location = 0x1234;
  efi_pci_device info{};
  EXPECT_EQ(efi_pci_info(f.handle, &info), error(ZEINVAL, MC_OTHER, EFI_MODULE_PCI, 5));
  EXPECT_TRUE(fwr.find(f.handle, efi_pci_io_protocol_guid)->opens.empty());
  // Start while the system is disconnecting is refused.
  f.bad_location = 0;
  efi_driver_disconnecting = 1;
  EXPECT_EQ(efi_driver_binding.start(&efi_driver_binding, f.handle, nullptr), EFI_NOT_READY);
  efi_driver_disconnecting = 0;
  EXPECT_EQ(fwr.fw.tpl, TPL_APPLICATION);
  // Stop of a handle the system does not drive.
  EXPECT_EQ(efi_driver_binding.stop(&efi_driver_binding, f.handle, 0, nullptr), EFI_DEVICE_ERROR);
}

TEST_F(EfiDriver, ReconnectBindsFirmwareDriversAgain) {
  auto& f = nic();
  ASSERT_EQ(efi_driver_connect_all(), 0);
  fwr.log.clear();
  EXPECT_EQ(efi_driver_reconnect_all(), 0);
  size_t connects = 0;
  for (auto& line : fwr.log)
    if (line.rfind("connect ", 0) == 0 && line.find("ours") == std::string::npos) connects++;
  EXPECT_EQ(connects, fwr.handles.size());
  (void)f;
}

TEST_F(EfiDriver, TakesOverBusDriverWhoseChildIsInUse) {
  // The firmware drives the NIC through a bus driver on the PCI handle with
  // a network child that its stack keeps started; the child also looks like
  // an SNP handle to the system.
  auto& f = nic();
  zuvo_test::fake_bus_driver firmware_nic(fwr, efi_pci_io_protocol_guid, marker_guid);
  firmware_nic.bind(f.handle);
  efi_handle child = firmware_nic.child;
  ASSERT_TRUE(firmware_nic.started);
  EXPECT_EQ(efi_driver_connect_all(), 0);
  // The "PCI" record holds the function; the firmware's drivers are gone
  // from it and its child, which was not taken through the SNP record.
  efi_device* efidev = efi_device_find(f.handle);
  ASSERT_NE(efidev, nullptr);
  EXPECT_STREQ(efidev->driver->name, "PCI");
  EXPECT_EQ(pci_probes, 1);
  EXPECT_FALSE(firmware_nic.holds(f.handle));
  EXPECT_FALSE(firmware_nic.started);
  EXPECT_FALSE(fwr.has(child, marker_guid));
  EXPECT_EQ(efi_device_find(child), nullptr);
  EXPECT_EQ(marker_starts, 0);
  // Letting go and reconnecting binds the firmware's drivers again, child
  // and stack included.
  EXPECT_EQ(efi_driver_disconnect_all(), 0);
  efi_driver_binding_uninstall();
  EXPECT_EQ(efi_driver_reconnect_all(), 0);
  EXPECT_EQ(pci_removes, 1);
  EXPECT_TRUE(firmware_nic.holds(f.handle));
  EXPECT_NE(firmware_nic.child, child);
  EXPECT_TRUE(fwr.has(firmware_nic.child, marker_guid));
  EXPECT_TRUE(firmware_nic.started);
}

// A firmware driver for the veto table.
struct fake_driver {
  efi_driver_binding_protocol binding{};
  efi_component_name_protocol name{};
  efi_loaded_image_protocol loaded{};
  const char16_t* text;
  efi_handle handle;
};
fake_driver* veto_subject = nullptr;
efi_status EFIAPI driver_name(efi_component_name2_protocol*, const char* lang,
                              const char16_t** name) {
  if (std::strcmp(lang, "eng") != 0) return EFI_UNSUPPORTED;
  *name = veto_subject->text;
  return EFI_SUCCESS;
}
efi_status EFIAPI never(efi_driver_binding_protocol*, efi_handle, efi_device_path_protocol*) {
  return EFI_UNSUPPORTED;
}
efi_status EFIAPI stop_ok(efi_driver_binding_protocol*, efi_handle, uint64_t, efi_handle*) {
  return EFI_SUCCESS;
}

class EfiVeto : public EfiDriver {
 protected:
  fake_driver drv;
  void add_driver(const char16_t* text) {
    drv.text = text;
    veto_subject = &drv;
    drv.handle = fwr.add_handle();
    drv.binding = {never, never, stop_ok, 1, drv.handle, drv.handle};
    drv.name.get_driver_name = driver_name;
    fwr.install(drv.handle, efi_driver_binding_protocol_guid, &drv.binding);
    fwr.install(drv.handle, efi_component_name_protocol_guid, &drv.name);
    fwr.install(drv.handle, efi_loaded_image_protocol_guid, &drv.loaded);
  }
};

// The machine's SMBIOS table as the "smbios" settings block reads it:
// one system structure naming the maker (none: no table at all).
struct smbios_machine {
  std::vector<uint8_t> table;
  uint8_t entry[24] = {'_', 'S', 'M', '3', '_'};
  smbios_machine() {
    for_each_table_entry(fn, init_fns)
      if (std::strcmp(fn->name, "smbios_settings_init") == 0) fn->initialise();
  }
  ~smbios_machine() { zuvo_test::smbios_set_entry(nullptr, nullptr); }
  void maker(const char* name) {
    if (!name) {
      zuvo_test::smbios_set_entry(nullptr, nullptr);
      return;
    }
    table = {1, 25, 0, 1, 1};  // type 1, the maker is string 1
    table.resize(25);
    table.insert(table.end(), name, name + std::strlen(name) + 1);
    table.insert(table.end(), {0, 127, 4, 1, 1, 0, 0});
    entry[7] = 3;
    uint32_t len = static_cast<uint32_t>(table.size());
    std::memcpy(entry + 12, &len, 4);
    uint64_t address = reinterpret_cast<uintptr_t>(table.data());
    std::memcpy(entry + 16, &address, 8);
    zuvo_test::smbios_set_entry(entry, nullptr);
  }
};

TEST_F(EfiVeto, DellIp4ConfigIsUnloadedOthersStay) {
  struct {
    const char* manufacturer;
    const char16_t* name;
    bool vetoed;
  } cases[] = {
      {"Dell Inc.", u"IP4 CONFIG Network Service Driver", true},
      {"Itautec S.A.", u"IP4 CONFIG Network Service Driver", true},
      {"Dell Inc.", u"IP4 CONFIG Network Service Driver!", false},
      {"QEMU", u"IP4 CONFIG Network Service Driver", false},
      {nullptr, u"IP4 CONFIG Network Service Driver", false},
      {"HP", u"Usb Xhci Driver", false},  // no PCI record of class xHCI
  };
  add_driver(u"");
  smbios_machine machine;
  fwr.unload_result = EFI_SUCCESS;
  for (auto& c : cases) {
    machine.maker(c.manufacturer);
    drv.text = c.name;
    fwr.log.clear();
    efi_driver_veto_scan();
    bool unloaded = std::find(fwr.log.begin(), fwr.log.end(), "unload " + fwr.name(drv.handle)) !=
                    fwr.log.end();
    EXPECT_EQ(unloaded, c.vetoed) << (c.manufacturer ? c.manufacturer : "(none)");
  }
  // Every open the scan made was closed again.
  for (auto& p : fwr.handles[fwr.handles.size() - 1]->protocols) EXPECT_TRUE(p.opens.empty());
}

TEST_F(EfiVeto, DriverThatWillNotUnloadIsRemovedByForce) {
  add_driver(u"IP4 CONFIG Network Service Driver");
  smbios_machine machine;
  machine.maker("Dell Inc.");
  fwr.unload_result = EFI_UNSUPPORTED;
  // The driver holds a protocol of some controller open.
  efi_handle ctrl = fwr.add_device(9);
  fwr.find(ctrl, efi_device_path_protocol_guid)->opens.push_back(
      {drv.handle, ctrl, EFI_OPEN_PROTOCOL_BY_DRIVER});
  efi_driver_veto_scan();
  EXPECT_FALSE(fwr.has(drv.handle, efi_driver_binding_protocol_guid));
  EXPECT_TRUE(fwr.find(ctrl, efi_device_path_protocol_guid)->opens.empty());
  // Disconnects ran from the last handle to the first.
  std::vector<std::string> disconnects;
  for (auto& line : fwr.log)
    if (line.rfind("disconnect ", 0) == 0) disconnects.push_back(line);
  ASSERT_FALSE(disconnects.empty());
  EXPECT_EQ(disconnects.front(), "disconnect " + fwr.name(ctrl) + " " + fwr.name(drv.handle));
}

class EfiPciDma : public EfiDriver {};

TEST_F(EfiPciDma, RootBridgeAddressAndSelection) {
  EXPECT_EQ(efi_pci_root_bridge_address(pci_busdevfn(0, 3, 0x1f, 2), 0x10), 0x031f0210u);
  EXPECT_EQ(efi_pci_root_bridge_address(pci_busdevfn(0, 3, 0x1f, 2), 0x104),
            0x00000104031f0200ull);
  // Segment 1 has two bridges: one for buses 0-3, one without bus ranges.
  auto& narrow = bus.add_bridge(1).bus_range(0, 4).end();
  auto& wide = bus.add_bridge(1).memory_window(0x80000000, 0x10000000, 0).end();
  bus.add_config_only(1, 2, 0, 0, 0x8086, 0x100e);
  bus.add_config_only(1, 9, 0, 0, 0x8086, 0x10d3);
  pci_device pci{};
  pci.busdevfn = pci_busdevfn(1, 2, 0, 0);
  uint32_t v = 0;
  EXPECT_EQ(efi_pci_config_read(&pci, pci_where(PCI_WIDTH_DWORD, 0), &v), 0);
  EXPECT_EQ(v, 0x100e8086u);
  EXPECT_EQ(narrow.accesses, 1);
  pci.busdevfn = pci_busdevfn(1, 9, 0, 0);
  EXPECT_EQ(efi_pci_config_read(&pci, pci_where(PCI_WIDTH_WORD, 2), &v), 0);
  EXPECT_EQ(v, 0x10d3u);
  EXPECT_EQ(wide.accesses, 1);
  // No bridge on segment 2: the value is left alone.
  pci.busdevfn = pci_busdevfn(2, 0, 0, 0);
  v = 0x5a5a;
  EXPECT_EQ(efi_pci_config_read(&pci, 0, &v), error(ZENOENT, MC_OTHER, EFI_MODULE_PCI, 2));
  EXPECT_EQ(v, 0x5a5au);
  // Every bridge opened for an access was closed again.
  for (auto& b : bus.bridges)
    EXPECT_TRUE(fwr.find(b->handle, efi_pci_root_bridge_io_protocol_guid)->opens.empty());
}

TEST_F(EfiPciDma, MemoryWindowsTranslate) {
  bus.add_bridge(3).memory_window(0x80000000, 0x100000, 0x1000000000ull).end();
  pci_device pci{};
  pci.busdevfn = pci_busdevfn(3, 0, 0, 0);
  // Bus address inside the window (start = min + translation).
  EXPECT_EQ(efi_pci_map_memory(&pci, 0x1080000000ull, 0x1000),
            reinterpret_cast<void*>(0x80000000ull));
  // A range running past the window's end is returned unchanged.
  EXPECT_EQ(efi_pci_map_memory(&pci, 0x10800ff000ull, 0x2000),
            reinterpret_cast<void*>(0x10800ff000ull));
}

TEST_F(EfiPciDma, MapUnmapAllocFree) {
  auto& f = nic();
  efi_pci_device dev{};
  ASSERT_EQ(efi_pci_info(f.handle, &dev), 0);
  dev.io = &f.io;
  dma_device* dma = &dev.pci.dma;
  uint8_t buf[256];
  dma_mapping map{};
  // Zero bytes: nothing asked of the firmware.
  EXPECT_EQ(dma_map(dma, &map, buf, 0, DMA_TX), 0);
  EXPECT_EQ(f.maps, 0);
  EXPECT_EQ(map.token, 0u);
  EXPECT_EQ(dma_map(dma, &map, buf, sizeof(buf), DMA_RX), 0);
  EXPECT_EQ(dma_address(&map, buf), reinterpret_cast<uintptr_t>(buf) + f.map_offset);
  dma_unmap(&map);
  EXPECT_EQ(f.unmaps, 1);
  EXPECT_EQ(map.offset, 0);
  EXPECT_EQ(map.dma, nullptr);
  EXPECT_EQ(map.token, 0u);
  // A partial mapping is undone and refused.
  f.map_short = 16;
  EXPECT_EQ(dma_map(dma, &map, buf, sizeof(buf), DMA_TX), error(ZENOTSUP, MC_OTHER, EFI_MODULE_PCI, 7));
  EXPECT_EQ(f.unmaps, 2);
  EXPECT_EQ(map.dma, nullptr);
  // A failed map of a fresh allocation frees it again.
  EXPECT_EQ(dma_alloc(dma, &map, 100, 64), nullptr);
  EXPECT_EQ(f.allocs, f.frees);
  f.map_short = 0;
  void* ring = dma_alloc(dma, &map, 5000, 64);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(map.dma, dma);
  dma_free(&map, ring, 5000);
  EXPECT_EQ(f.allocs, f.frees);
  // Address width: dual-address cycles only for a full 64-bit mask.
  f.attribute_calls.clear();
  dma_set_mask(dma, ~0ull);
  dma_set_mask(dma, 0xffffffffull);
  ASSERT_EQ(f.attribute_calls.size(), 2u);
  EXPECT_EQ(f.attribute_calls[0].first, EFI_PCI_IO_ATTRIBUTE_ENABLE);
  EXPECT_EQ(f.attribute_calls[1].first, EFI_PCI_IO_ATTRIBUTE_DISABLE);
  EXPECT_EQ(f.attribute_calls[1].second, EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE);
}

TEST(Dma, DeviceWithoutOperations) {
  dma_device dma{nullptr};
  dma_mapping map{7, nullptr, 9};
  uint8_t buf[8];
  EXPECT_EQ(dma_map(&dma, &map, buf, sizeof(buf), DMA_TX), error(ZENODEV, MC_CORE, 0x26));
  EXPECT_EQ(map.offset, 7);
  EXPECT_EQ(map.token, 9u);
  EXPECT_EQ(dma_alloc(&dma, &map, 64, 64), nullptr);
  dma_set_mask(&dma, ~0ull);
  EXPECT_EQ(bus_address(buf + 0), reinterpret_cast<uintptr_t>(buf) >> 32 ? 0u
                                                                        : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buf)));
}

}  // namespace
