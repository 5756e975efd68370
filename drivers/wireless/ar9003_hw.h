// AR9003 family pieces shared between its files.
#pragma once

#include "drivers/wireless/ar9xxx_hw.h"

namespace zuvo {

void ar9003_phy_attach(ar9xxx_hw* hw);
void ar9003_calibration_attach(ar9xxx_hw* hw);
// Writes one initial-value table, column `column` (column 1 when the table
// has no such column), pausing after every 64th row.
void ar9003_write_ini_table(ar9xxx_hw* hw, const ar9xxx_ini_array* a, uint32_t column);

}  // namespace zuvo
