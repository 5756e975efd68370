// Collected tables: rows appear in the designed order, whatever the link
// order of the objects that contribute them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/device.h"
#include "infiniband/ib_device.h"
#include "infiniband/ib_mi.h"
#include "net/protocol.h"
#include "core/errors.h"
#include "core/init.h"
#include "core/open.h"
#include "core/process.h"
#include "shell/autoboot.h"
#include "core/feature.h"
#include "core/timer.h"
#include "drivers/bus/hyperv.h"
#include "drivers/bus/isa.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/vmbus.h"
#include "drivers/bus/xen.h"

namespace {

using Names = std::vector<std::string>;

// Every present name is designed, and present names keep the designed order.
void expect_designed_order(const Names& present, const Names& designed) {
  // Index of the first designed name that may still match. With designed a, b, c and present a, c,
  // it goes from 0 to 1 and then to 3; b is skipped without complaint. A missing row therefore
  // passes, as does an empty table, which is why several tests also look for a particular name.
  size_t next = 0;
  for (const auto& name : present) {
    size_t at = next;
    while (at < designed.size() && designed[at] != name) at++;
    // The search never goes back, so an early name turning up late runs off the end and fails
    // here. ASSERT leaves only this helper; the calling test goes on to its remaining checks.
    ASSERT_LT(at, designed.size()) << "\"" << name << "\" is out of order or not designed";
    // Stepping past the match makes a duplicate row fail too, unless the name is designed twice.
    next = at + 1;
  }
}

template <typename Span, typename F>
Names names_of(const Span& span, F name) {
  Names names;
  // The tables hold pointers to rows. Each result becomes a std::string, so the callback must not
  // return a null pointer.
  for (auto* row : span) names.push_back(name(row));
  return names;
}

TEST(Tables, InitFunctionsInDesignedOrder) {
  Names present = names_of(zuvo::init_fns_table, [](auto* f) { return f->name; });
  expect_designed_order(present, {"efi_console_init", "heap_init", "timer_select",
                                  "efi_loading_device_init", "pci_settings_init",
                                  "process_start_permanent", "builtin_settings_init",
                                  "smbios_settings_init", "embedded_init",
                                  "netdev_settings_init"});
  // The order check alone would accept a table without this row, so its presence is required
  // separately.
  EXPECT_NE(std::find(present.begin(), present.end(), "process_start_permanent"), present.end());
}

TEST(Tables, StartupRecordsInDesignedOrder) {
  Names present = names_of(zuvo::startup_fns_table, [](auto* r) { return r->name; });
  expect_designed_order(present, {"efi_watchdog", "heap", "efi_tick", "devices", "efi_autoexec",
                                  "rbg", "tcp", "cachedhcp"});
  EXPECT_NE(std::find(present.begin(), present.end(), "devices"), present.end());
}

TEST(Tables, RootDevicesInDesignedOrder) {
  Names present = names_of(zuvo::root_devices_table, [](auto* r) { return r->dev.name; });
  expect_designed_order(present, {"3c509", "EFI", "EISA", "Hyper-V", "ISA", "ISAPnP", "MCA", "PCI"});
}

TEST(Tables, IsaDriversInDesignedOrder) {
  Names present = names_of(zuvo::isa_drivers_table, [](auto* d) { return d->name; });
  expect_designed_order(present, {"cs89x0", "eepro", "ne", "SMC9000"});
  // Four rows, each designed and none repeated, can only be the complete list of four.
  EXPECT_EQ(present.size(), 4u);
}

TEST(Tables, TimerSourcesInDesignedOrder) {
  Names present = names_of(zuvo::timer_sources_table, [](auto* t) { return t->name; });
  // "host" is the host test builds' fake time, ahead of every real source.
  expect_designed_order(present, {"host", "Hyper-V", "efi"});
  EXPECT_NE(std::find(present.begin(), present.end(), "Hyper-V"), present.end());
}

TEST(Tables, QuiescersAndVmbusDrivers) {
  ASSERT_EQ(zuvo::quiescers_table.size(), 1u);
  // The single row is identified by its function pointer, not by a name.
  EXPECT_EQ((*zuvo::quiescers_table.begin())->quiesce, zuvo::hv_quiesce);
  Names present = names_of(zuvo::vmbus_drivers_table, [](auto* d) { return d->name; });
  // Comparing the whole list is stricter than the order check: a missing or extra driver fails as
  // well.
  EXPECT_EQ(present, Names{"netvsc"});
}

TEST(Tables, PermanentProcessesInDesignedOrder) {
  // The name belongs to the process descriptor, so it is reached through desc.
  Names present = names_of(zuvo::permanent_processes_table, [](auto* p) { return p->desc->name; });
  expect_designed_order(present, {"ib_step", "net_step", "retry_step"});
}

TEST(Tables, UriOpenersInDesignedOrder) {
  Names present = names_of(zuvo::uri_openers_table, [](auto* o) { return o->scheme; });
  expect_designed_order(present, {"file", "http", "iscsi", "tcp", "mtftp", "tftm", "tftp", "udp",
                                  "ib_srp", "aoe"});
  EXPECT_NE(std::find(present.begin(), present.end(), "udp"), present.end());
}

TEST(Tables, PciDriversInDesignedOrder) {
  // Each record by the name of its first id entry ("" for the unnamed ones).
  Names present = names_of(zuvo::pci_drivers_table, [](auto* d) {
    // A driver with no ids, or whose first id has no name, becomes "", since building a
    // std::string from a null pointer is undefined. Reordering a driver's id table changes its key
    // here, and the list below must follow.
    return std::string(d->id_count && d->ids[0].name ? d->ids[0].name : "");
  });
  // The order decides which driver gets a device that two of them list. "3c590" comes before
  // "3c556" because both claim ids such as 0x9000 and 0x9004, and the T595 and T90x tests expect
  // the FIFO driver to win those.
  expect_designed_order(
      present,
      {"3c590", "3c556", "amd8111e", "mt25218", "ath5210e", "ar5416", "atl1e_26", "BCM4401",
       "bnx2-5706", "14e4-16C0", "davicom9100", "dmfe9100", "id1029", "ena-vf", "epic100",
       "falcon", "exanic-old", "nForce", "ConnectIB", "mt25408", "hvm", "ip1000a", "igbvf",
       "dh8900cc", "82599-kx4", "x710-sfp", "xl710-vf", "82599-vf", "jme", "iba7220", "myri10ge",
       "mtd800", "dp83815", "rtl8029", "pcnet32", "nx", "pnic", "prism2_pci", "ma301", "iba7322",
       "r6040", "clone8169", "dlink-530tx", "rtl8180", "rtl8185", "SFC9120", "sis190", "",
       "sis900", "skel", "3C940", "sk9sxx", "sundance", "14e4-1644", "thunder-bgx", "thunder-pf",
       "netel10", "dc21040", "vt6122", "virtio-net", "vmxnet3", "vxge-x3100", "winbond840"});
  EXPECT_GE(present.size(), 4u);
}

TEST(Tables, XenDriversInDesignedOrder) {
  Names present = names_of(zuvo::xen_drivers_table, [](auto* d) { return d->name; });
  expect_designed_order(present, {"netfront"});
}

TEST(Tables, FeaturesInDesignedOrder) {
  Names present = names_of(zuvo::features_table, [](auto* f) { return f->name; });
  expect_designed_order(present, {"DNS", "HTTP", "iSCSI", "TFTP", "SRP", "VLAN", "AoE", "EFI", "Menu"});
}

TEST(Tables, ErrorMessagesInDesignedOrder) {
  Names present = names_of(zuvo::errortab_table, [](auto* m) {
    char code[16];
    // Zero padding keeps every key at eight digits, so code 0x0200008f becomes "0200008f", and the
    // 16-byte buffer has room to spare. The callback returns a std::string because the buffer dies
    // with the call.
    std::snprintf(code, sizeof(code), "%08x", m->code);
    return std::string(code);
  });
  // The run from "00000000" to "4c000092" is in ascending order and has seventeen entries, the
  // same number as the minimum checked below.
  expect_designed_order(
      present,
      {"1d0c6498", "1d0c6598", "1a136194", "1a136294", "1a474194", "1c1f6682", "0f1f6195",
       "0f1f6495", "0f1f6f95", "0f1f7795", "0e1f6190", "0e1f6c90", "0e1f6d90", "1a086194",
       "38086193", "1a086294", "1a086394", "00000000", "0200008f", "0b000095", "0f000095",
       "1c000082", "1d000098", "28000090", "2c000087", "2d00008e", "2e000081", "31000089",
       "3400008b", "38000093", "3c000083", "4100008f", "46000085", "4c000092", "433b6298",
       "040ee186"});
  // The generic rows are all built here.
  EXPECT_GE(present.size(), 17u);
}

TEST(Tables, InfinibandRowsInDesignedOrder) {
  Names drivers = names_of(zuvo::ib_drivers_table, [](auto* d) { return d->name; });
  EXPECT_EQ(drivers, Names{"IPoIB"});
  Names handlers = names_of(zuvo::ib_mad_handlers_table, [](auto* h) {
    char key[16];
    // The key needs all three fields, as an attribute id is not unique: 0x0015 occurs under class
    // 01 and again under class 07.
    std::snprintf(key, sizeof(key), "%02x/%d/%04x", h->mgmt_class, h->class_version, h->attr_id);
    return std::string(key);
  });
  // The match is exact, and the order is not numeric: 0x0011 comes before 0x0010, so sorting the
  // rows would break it.
  EXPECT_EQ(handlers, (Names{"01/1/0011", "01/1/0010", "01/1/0014", "01/1/0015", "01/1/0016",
                             "07/2/0013", "07/2/0015"}));
  // Unlike the two tables above, link layers may be absent here, apart from IPoIB, which is then
  // required by name.
  Names links = names_of(zuvo::link_layer_protocols_table, [](auto* l) { return l->name; });
  expect_designed_order(links, {"Ethernet", "IPoIB", "802.11"});
  EXPECT_NE(std::find(links.begin(), links.end(), "IPoIB"), links.end());
}

}  // namespace
