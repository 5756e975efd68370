// ACPI checksums, descriptor lists and the walk over the models.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/acpi.h"
#include "core/errors.h"

using namespace zuvo;

namespace {

// Checks the checksum arithmetic, the order in which the models are asked to install, and the
// reference that a listed descriptor holds on its owner. The fixture points the global model table
// at three fake models, which note their calls in `installed`; fail_model picks the one that
// returns an error. TearDown puts the real table back, because the test of the real models walks
// that same global.
std::vector<std::string> installed;
int fail_model = -1;

int model_install(int index, acpi_install_fn install) {
  installed.push_back("model" + std::to_string(index));
  return index == fail_model ? error(ZEIO, MC_OTHER, 12) : 0;
}
int complete_ok(acpi_descriptor*) { return 0; }
int install0(acpi_install_fn f) { return model_install(0, f); }
int install1(acpi_install_fn f) { return model_install(1, f); }
int install2(acpi_install_fn f) { return model_install(2, f); }

// An empty list is a head that points to itself, so each model's initialiser names its own descs.
acpi_model models[3] = {
    {{&models[0].descs, &models[0].descs}, complete_ok, install0},
    {{&models[1].descs, &models[1].descs}, complete_ok, install1},
    {{&models[2].descs, &models[2].descs}, complete_ok, install2},
};
acpi_model* const rows[3] = {&models[0], &models[1], &models[2]};

struct model_table : ::testing::Test {
  table_span<acpi_model> saved = acpi_models_table;
  void SetUp() override {
    installed.clear();
    fail_model = -1;
    acpi_models_table.first = rows;
    acpi_models_table.last = rows + 3;
  }
  void TearDown() override { acpi_models_table = saved; }
};

int no_install(acpi_header*) { return 0; }

}  // namespace

TEST(Acpi, ChecksumFix) {
  std::vector<uint8_t> bytes(65, 0);
  auto* table = reinterpret_cast<acpi_header*>(bytes.data());
  table->length = 64;  // length bytes sum to 0x40
  // The length field already adds 0x40, so this byte becomes 0xf7 and the sum is 0x137, or 0x37 in
  // eight bits. The fix must then store 0x100 - 0x37 = 0xc9.
  bytes[40] = static_cast<uint8_t>(0x37 - 0x40);
  ASSERT_EQ(acpi_checksum(table), 0x37);
  acpi_checksum_fix(table);
  EXPECT_EQ(table->checksum, 0xc9);
  EXPECT_EQ(acpi_checksum(table), 0);
  // Bytes beyond the header's length are not counted.
  bytes[64] = 0x55;
  EXPECT_EQ(acpi_checksum(table), 0);
  EXPECT_EQ(offsetof(acpi_header, checksum), 9u);
  EXPECT_EQ(offsetof(acpi_header, oem_id), 10u);
  EXPECT_EQ(offsetof(acpi_header, oem_table_id), 16u);
  EXPECT_EQ(acpi_signature("aBFT"), 0x54464261u);
}

TEST_F(model_table, WalkStopsAtFirstFailure) {
  EXPECT_EQ(acpi_tables_install(no_install), 0);
  EXPECT_EQ(installed, (std::vector<std::string>{"model0", "model1", "model2"}));
  installed.clear();
  fail_model = 1;
  EXPECT_EQ(error_base_of(acpi_tables_install(no_install)), ZEIO);
  EXPECT_EQ(installed, (std::vector<std::string>{"model0", "model1"}));
}

TEST(Acpi, RealModelsInstallNothingWithoutDescriptors) {
  for_each_table_entry(model, acpi_models) EXPECT_TRUE(list_empty(&model->descs));
  // The installer fails whenever it is called, so a result of 0 shows that no table reached it.
  EXPECT_EQ(acpi_tables_install([](acpi_header*) { return error(ZEIO, MC_OTHER, 1); }), 0);
}

TEST_F(model_table, DescriptorsHoldTheirOwner) {
  struct owner {
    reference_count refcnt;
    acpi_descriptor desc;
  } a{}, b{};
  reference_init(&a.refcnt, reference_free_static);
  reference_init(&b.refcnt, reference_free_static);
  acpi_init(&a.desc, &models[1], &a.refcnt);
  acpi_init(&b.desc, &models[1], &b.refcnt);
  acpi_descriptor_add(&a.desc);
  acpi_descriptor_add(&b.desc);
  acpi_descriptor_add(&a.desc);  // already listed: no second reference
  EXPECT_EQ(a.refcnt.count, 1);
  EXPECT_EQ(models[1].descs.next, &a.desc.list);
  EXPECT_EQ(models[1].descs.prev, &b.desc.list);
  acpi_descriptor_remove(&a.desc);
  // A second removal must find the descriptor unlisted and not drop a reference again, or the
  // count would fall below 0.
  acpi_descriptor_remove(&a.desc);
  EXPECT_EQ(a.refcnt.count, 0);
  acpi_descriptor_remove(&b.desc);
  EXPECT_TRUE(list_empty(&models[1].descs));
}
