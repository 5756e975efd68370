// AR5xxx initial-value tables: their shapes and the generated data
// (ar5xxx_initvals_data.cpp, written by scripts/ar5xxx_initvals.py).
#pragma once

#include "core/types.h"

namespace zuvo {

// Initial-value modes: 802.11a, a turbo, b, g, g turbo.
constexpr unsigned AR5XXX_INI_MODES = 5;

struct ar5xxx_ini_mode {
  uint16_t reg;
  uint32_t value[AR5XXX_INI_MODES];
};
enum : uint32_t { AR5XXX_INI_WRITE = 0, AR5XXX_INI_READ = 1 };
struct ar5xxx_ini {
  uint16_t reg;
  uint32_t value;
  uint32_t kind;
};
struct ar5xxx_rf_row {
  uint8_t bank;
  uint16_t reg;
  uint32_t value[AR5XXX_INI_MODES];
};
struct ar5xxx_rf_field {
  uint8_t bank;
  uint8_t id;
  uint8_t width;
  uint16_t first;   // counted from 1
  uint8_t column;
};
struct ar5xxx_rfgain_row {
  uint16_t reg;
  uint32_t value[2];   // 5 GHz, 2.4 GHz
};

template <typename T>
struct ar5xxx_table {
  const T* rows;
  uint32_t count;
};

struct ar5xxx_initvals {
  ar5xxx_table<ar5xxx_ini> ar5210_common;
  ar5xxx_table<ar5xxx_ini_mode> ar5211_mode;
  ar5xxx_table<ar5xxx_ini> ar5211_common;
  ar5xxx_table<ar5xxx_ini_mode> ar5212_mode;
  ar5xxx_table<ar5xxx_ini> ar5212_common;
  // Per radio kind (index = kind; RF5110 empty).
  ar5xxx_table<ar5xxx_ini_mode> radio_mode[8];
  ar5xxx_table<ar5xxx_ini> radio_common[8];
  ar5xxx_table<ar5xxx_ini> bbgain_rf5111;
  ar5xxx_table<ar5xxx_ini> bbgain_rf5112;
  // RF bank tables.
  ar5xxx_table<ar5xxx_rf_row> rf5111, rf5112, rf5112a, rf2413, rf5413, rf2316, rf2317, rf2425,
      rf2425_late;
  // RF field tables.
  ar5xxx_table<ar5xxx_rf_field> fields_rf5111, fields_rf5112, fields_rf5112a, fields_rf2413,
      fields_rf5413, fields_rf2316, fields_rf2317;
  // RF gain tables per radio kind (index = kind).
  ar5xxx_table<ar5xxx_rfgain_row> rfgain[8];
};

extern const ar5xxx_initvals ar5xxx_initval_tables;

}  // namespace zuvo
