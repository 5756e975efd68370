#!/usr/bin/env python3
"""Converts the AR5416/AR9xxx initial-value tables of Debian's linux-source-6.1
package into drivers/wireless/ar9xxx_initvals_*.cpp and ar9xxx_initvals.h.

    apt-get download linux-source-6.1
    dpkg-deb -x linux-source-6.1_VERSION_all.deb vendor
    scripts/ar9xxx_initvals.py vendor/usr/src/linux-source-6.1.tar.xz [VERSION]

Only the chip maker's register-data headers (drivers/net/wireless/ath/ath9k/
*_initvals.h) and one driver source file are taken from the tarball; nothing
else in it is opened. The AR5416/AR5418/AR9160 radio banks 0-3 and 7 are
kept as five small ISC-licensed tables in ar5008_phy.c: of that file only
its leading licence notice and exactly those five table arrays are taken
(each matched by its name), nothing else of it is read or copied. Each
table becomes an ar9xxx_ini_array over a constant row-major cell array.

The AR5008/AR9002 mode, gain and ANI tables of the package carry four mode
columns; the driver's tables carry five (the fifth a 2 GHz column that no
channel mode selects), so that column is filled with the 2 GHz 20 MHz value.
"""
import os
import re
import sys
import tarfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
OUTDIR = os.path.join(ROOT, "drivers", "wireless")
MEMBER_DIR = "drivers/net/wireless/ath/ath9k/"
PACKAGE = "linux-source-6.1"
DEFAULT_VERSION = "6.1.195-1"

# (output unit, our name, source header, source table, columns wanted, what it is)
TABLES = [
    ("ar5008", "ar5416_modes", "ar5008", "ar5416Modes", 6, "AR5416/AR5418 modes"),
    ("ar5008", "ar5416_common", "ar5008", "ar5416Common", 2, "AR5416/AR5418 common"),
    ("ar5008", "ar5416_rf_gain", "ar5008", "ar5416BB_RfGain", 3,
     "AR5416/AR5418/AR9160 baseband RF gain (5 GHz, 2 GHz)"),
    ("ar5008", "ar5416_bank6_tpc", "ar5008", "ar5416Bank6TPC", 3,
     "AR5416/AR5418/AR9160 radio bank 6 with TPC (5 GHz, 2 GHz)"),
    ("ar5008", "ar5416_addac", "ar5008", "ar5416Addac", 2, "AR5416/AR5418 ADDAC"),
    ("ar5008", "ar9160_modes", "ar9001", "ar5416Modes_9160", 6, "AR9160 modes"),
    ("ar5008", "ar9160_common", "ar9001", "ar5416Common_9160", 2, "AR9160 common"),
    ("ar5008", "ar9160_addac", "ar9001", "ar5416Addac_9160", 2, "AR9160 ADDAC"),
    ("ar5008", "ar9160_addac_rev1", "ar9001", "ar5416Addac_9160_1_1", 2,
     "AR9160 ADDAC, MAC revision 1"),
    ("ar9002", "ar9280_modes", "ar9002", "ar9280Modes_9280_2", 6, "AR9280 modes"),
    ("ar9002", "ar9280_common", "ar9002", "ar9280Common_9280_2", 2, "AR9280 common"),
    ("ar9002", "ar9280_fast_clock", "ar9002", "ar9280Modes_fast_clock_9280_2", 3,
     "AR9280 additional modes, fast clock (5 GHz 20 MHz, 5 GHz 40 MHz)"),
    ("ar9002", "ar9280_rx_gain_23db", "ar9002", "ar9280Modes_backoff_23db_rxgain_9280_2", 6,
     "AR9280 RX gain, 23 dB back-off"),
    ("ar9002", "ar9280_rx_gain_13db", "ar9002", "ar9280Modes_backoff_13db_rxgain_9280_2", 6,
     "AR9280 RX gain, 13 dB back-off"),
    ("ar9002", "ar9280_rx_gain_default", "ar9002", "ar9280Modes_original_rxgain_9280_2", 6,
     "AR9280 RX gain, default"),
    ("ar9002", "ar9280_tx_gain_high_power", "ar9002", "ar9280Modes_high_power_tx_gain_9280_2", 6,
     "AR9280 TX gain, high power"),
    ("ar9002", "ar9280_tx_gain_default", "ar9002", "ar9280Modes_original_tx_gain_9280_2", 6,
     "AR9280 TX gain, default"),
    ("ar9002", "ar9280_pcie_serdes", "ar9002", "ar9280PciePhy_clkreq_always_on_L1_9280", 2,
     "AR9280/AR9285/AR9287 PCIe SerDes"),
    ("ar9002", "ar9285_modes", "ar9002", "ar9285Modes_9285_1_2", 6, "AR9285 modes"),
    ("ar9002", "ar9285_common", "ar9002", "ar9285Common_9285_1_2", 2, "AR9285 common"),
    ("ar9002", "ar9285_tx_gain_high_power", "ar9002", "ar9285Modes_high_power_tx_gain_9285_1_2", 6,
     "AR9285/AR9271 TX gain, high power"),
    ("ar9002", "ar9285_tx_gain_high_power_xe2", "ar9002", "ar9285Modes_XE2_0_high_power", 6,
     "AR9285/AR9271 TX gain, high power, second variant"),
    ("ar9002", "ar9285_tx_gain_normal", "ar9002", "ar9285Modes_original_tx_gain_9285_1_2", 6,
     "AR9285/AR9271 TX gain, normal"),
    ("ar9002", "ar9285_tx_gain_normal_xe2", "ar9002", "ar9285Modes_XE2_0_normal_power", 6,
     "AR9285/AR9271 TX gain, normal, second variant"),
    ("ar9002", "ar9271_modes", "ar9002", "ar9271Modes_9271", 6, "AR9271 modes"),
    ("ar9002", "ar9271_common", "ar9002", "ar9271Common_9271", 2, "AR9271 common"),
    ("ar9002", "ar9271_ani", "ar9002", "ar9271Modes_9271_ANI_reg", 6, "AR9271 ANI registers"),
    ("ar9002", "ar9271_tx_gain_high_power", "ar9002", "ar9271Modes_high_power_tx_gain_9271", 6,
     "AR9271 high-power TX gain"),
    ("ar9002", "ar9271_tx_gain_normal", "ar9002", "ar9271Modes_normal_power_tx_gain_9271", 6,
     "AR9271 normal-power TX gain"),
    ("ar9002", "ar9287_modes", "ar9002", "ar9287Modes_9287_1_1", 6, "AR9287 modes"),
    ("ar9002", "ar9287_common", "ar9002", "ar9287Common_9287_1_1", 2, "AR9287 common"),
    ("ar9002", "ar9287_rx_gain", "ar9002", "ar9287Modes_rx_gain_9287_1_1", 6, "AR9287 RX gain"),
    ("ar9002", "ar9287_tx_gain", "ar9002", "ar9287Modes_tx_gain_9287_1_1", 6, "AR9287 TX gain"),
    ("ar9002", "ar9287_cck_fir_normal", "ar9002", "ar9287Common_normal_cck_fir_coeff_9287_1_1", 2,
     "AR9287 CCK FIR coefficients, normal"),
    ("ar9002", "ar9287_cck_fir_2484", "ar9002", "ar9287Common_japan_2484_cck_fir_coeff_9287_1_1", 2,
     "AR9287 CCK FIR coefficients, 2484 MHz"),
    ("ar9003", "ar9300_mac_core", "ar9003_2p2", "ar9300_2p2_mac_core", 2, "AR9300 MAC core"),
    ("ar9003", "ar9300_mac_post", "ar9003_2p2", "ar9300_2p2_mac_postamble", 5, "AR9300 MAC post"),
    ("ar9003", "ar9300_baseband_core", "ar9003_2p2", "ar9300_2p2_baseband_core", 2,
     "AR9300 baseband core"),
    ("ar9003", "ar9300_baseband_post", "ar9003_2p2", "ar9300_2p2_baseband_postamble", 5,
     "AR9300 baseband post"),
    ("ar9003", "ar9300_radio_core", "ar9003_2p2", "ar9300_2p2_radio_core", 2, "AR9300 radio core"),
    ("ar9003", "ar9300_radio_post", "ar9003_2p2", "ar9300_2p2_radio_postamble", 5,
     "AR9300 radio post"),
    ("ar9003", "ar9300_soc_pre", "ar9003_2p2", "ar9300_2p2_soc_preamble", 2,
     "AR9300 system-on-chip pre"),
    ("ar9003", "ar9300_soc_post", "ar9003_2p2", "ar9300_2p2_soc_postamble", 5,
     "AR9300 system-on-chip post"),
    ("ar9003", "ar9300_fast_clock", "ar9003_2p2", "ar9300Modes_fast_clock_2p2", 3,
     "AR9300 additional modes, fast clock"),
    ("ar9003", "ar9300_pcie_serdes", "ar9003_2p2", "ar9300PciePhy_pll_on_clkreq_disable_L1_2p2", 2,
     "AR9300 PCIe SerDes (also the low-power table)"),
    ("ar9003", "ar9300_tx_gain_type0", "ar9003_2p2", "ar9300Modes_lowest_ob_db_tx_gain_table_2p2", 5,
     "AR9300 TX gain, type 0"),
    ("ar9003", "ar9300_tx_gain_type1", "ar9003_2p2", "ar9300Modes_high_ob_db_tx_gain_table_2p2", 5,
     "AR9300 TX gain, type 1"),
    ("ar9003", "ar9300_tx_gain_type2", "ar9003_2p2", "ar9300Modes_low_ob_db_tx_gain_table_2p2", 5,
     "AR9300 TX gain, type 2"),
    ("ar9003", "ar9300_tx_gain_type3", "ar9003_2p2", "ar9300Modes_high_power_tx_gain_table_2p2", 5,
     "AR9300 TX gain, type 3"),
    ("ar9003", "ar9300_rx_gain_type1", "ar9003_2p2", "ar9300Common_wo_xlna_rx_gain_table_2p2", 2,
     "AR9300 RX gain, type 1"),
    ("ar9003", "ar9300_rx_gain", "ar9003_2p2", "ar9300Common_rx_gain_table_2p2", 2,
     "AR9300 RX gain, other types"),
    ("ar9003", "ar9485_mac_core", "ar9485", "ar9485_1_1_mac_core", 2, "AR9485 revision 1 MAC core"),
    ("ar9003", "ar9485_mac_post", "ar9330_1p1", "ar9331_1p1_mac_postamble", 5,
     "AR9485 revision 1 MAC post"),
    ("ar9003", "ar9485_baseband_pre", "ar9485", "ar9485_1_1", 2,
     "AR9485 revision 1 baseband pre"),
    ("ar9003", "ar9485_baseband_core", "ar9485", "ar9485_1_1_baseband_core", 2,
     "AR9485 revision 1 baseband core"),
    ("ar9003", "ar9485_baseband_post", "ar9485", "ar9485_1_1_baseband_postamble", 5,
     "AR9485 revision 1 baseband post"),
    ("ar9003", "ar9485_radio_core", "ar9485", "ar9485_1_1_radio_core", 2,
     "AR9485 revision 1 radio core"),
    ("ar9003", "ar9485_radio_post", "ar9485", "ar9485_1_1_radio_postamble", 2,
     "AR9485 revision 1 radio post"),
    ("ar9003", "ar9485_soc_pre", "ar9485", "ar9485_1_1_soc_preamble", 2,
     "AR9485 revision 1 system-on-chip pre"),
    ("ar9003", "ar9485_pcie_serdes", "ar9485", "ar9485_1_1_pll_on_cdr_on_clkreq_disable_L1", 2,
     "AR9485 revision 1 PCIe SerDes (also the low-power table)"),
    ("ar9003", "ar9485_tx_gain_type0", "ar9485", "ar9485Modes_low_ob_db_tx_gain_1_1", 5,
     "AR9485 revision 1 TX gain, types 0 and 2"),
    ("ar9003", "ar9485_tx_gain_type1", "ar9485", "ar9485Modes_high_ob_db_tx_gain_1_1", 5,
     "AR9485 revision 1 TX gain, type 1"),
    ("ar9003", "ar9485_tx_gain_type3", "ar9485", "ar9485Modes_high_power_tx_gain_1_1", 5,
     "AR9485 revision 1 TX gain, type 3"),
    ("ar9003", "ar9485_rx_gain", "ar9485", "ar9485_common_rx_gain_1_1", 2,
     "AR9485 revision 1 RX gain, every type"),
]

# Tables inside a driver source file: (output unit, our name, source file,
# source table, columns wanted, what it is). Only ISC- or BSD-licensed data.
SOURCE_TABLES = [
    ("ar5008", "ar5416_bank0", "ar5008_phy.c", "ar5416Bank0", 2,
     "AR5416/AR5418/AR9160 radio bank 0"),
    ("ar5008", "ar5416_bank1", "ar5008_phy.c", "ar5416Bank1", 2,
     "AR5416/AR5418/AR9160 radio bank 1"),
    ("ar5008", "ar5416_bank2", "ar5008_phy.c", "ar5416Bank2", 2,
     "AR5416/AR5418/AR9160 radio bank 2"),
    ("ar5008", "ar5416_bank3", "ar5008_phy.c", "ar5416Bank3", 3,
     "AR5416/AR5418/AR9160 radio bank 3 (5 GHz, 2 GHz)"),
    ("ar5008", "ar5416_bank7", "ar5008_phy.c", "ar5416Bank7", 2,
     "AR5416/AR5418/AR9160 radio bank 7"),
]
ISC_TEXT = "Permission to use, copy, modify, and/or distribute this software for any"

UNITS = {
    "ar5008": "AR5416, AR5418 and AR9160",
    "ar9002": "AR9280, AR9285, AR9271 and AR9287",
    "ar9003": "AR9300 and AR9485",
}

TABLE_RE = re.compile(r"static const u32 (\w+)\[\]\[(\d+)\] = \{(.*?)\n\};", re.S)
ROW_RE = re.compile(r"\{([^{}]*)\}")


def parse(text):
    tables = {}
    for name, cols, body in TABLE_RE.findall(text):
        body = re.sub(r"/\*.*?\*/", "", body, flags=re.S)
        rows = []
        for row in ROW_RE.findall(body):
            cells = [int(c, 0) for c in row.replace(" ", "").split(",") if c]
            if len(cells) != int(cols):
                sys.exit(f"{name}: row of {len(cells)} cells in a {cols}-column table")
            rows.append(cells)
        tables[name] = rows
    return tables


def extract_tables(text, names, source):
    # Exactly the named arrays of a source file, nothing around them.
    tables = {}
    for name in names:
        m = re.search(r"static const u32 " + re.escape(name) + r"\[\]\[(\d+)\] = \{(.*?)\n\};",
                      text, re.S)
        if not m:
            sys.exit(f"{source}: no table {name}")
        tables.update(parse(f"static const u32 {name}[][{m.group(1)}] = {{{m.group(2)}\n}};"))
    return tables


def notice(text):
    # The header's leading comment block: copyright lines and licence.
    m = re.match(r"\s*/\*(.*?)\*/", text, re.S)
    lines = [re.sub(r"^\s*\* ?", "", l).rstrip() for l in m.group(1).strip("\n").split("\n")]
    return lines


def widen(rows, cols):
    have = len(rows[0]) if rows else cols
    if have == cols:
        return rows
    if have == 5 and cols == 6:
        return [r + [r[4]] for r in rows]
    sys.exit(f"cannot turn {have} columns into {cols}")


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    tarball = sys.argv[1]
    version = sys.argv[2] if len(sys.argv) == 3 else DEFAULT_VERSION
    wanted = sorted({t[2] for t in TABLES})
    texts = {}
    with tarfile.open(tarball, "r:xz") as tar:
        for m in tar:
            base = os.path.basename(m.name)
            if MEMBER_DIR in m.name and base.endswith("_initvals.h") and base[:-11] in wanted:
                texts[base[:-11]] = tar.extractfile(m).read().decode()
    missing = [w for w in wanted if w not in texts]
    if missing:
        sys.exit(f"{tarball}: no {', '.join(m + '_initvals.h' for m in missing)}")
    parsed = {k: parse(v) for k, v in texts.items()}
    sources = {}  # source file: (licence notice, its named tables)
    with tarfile.open(tarball, "r:xz") as tar:
        for src in sorted({t[2] for t in SOURCE_TABLES}):
            names = [t[3] for t in SOURCE_TABLES if t[2] == src]
            member = tar.getmember(f"linux-source-6.1/{MEMBER_DIR}{src}")
            text = tar.extractfile(member).read().decode()
            n = notice(text)
            if ISC_TEXT not in " ".join(n):
                sys.exit(f"{src}: licence notice is not ISC")
            sources[src] = (n, extract_tables(text, names, src))
            del text

    header = ["// Generated by scripts/ar9xxx_initvals.py: do not edit.",
              "// Built-in initial-value tables of the AR5416/AR9xxx driver, defined in",
              "// ar9xxx_initvals_ar5008.cpp, ar9xxx_initvals_ar9002.cpp and",
              "// ar9xxx_initvals_ar9003.cpp (provenance and licence there).",
              "#pragma once", "", '#include "drivers/wireless/ar9xxx_hw.h"', "",
              "namespace zuvo {", ""]
    for unit, chips in UNITS.items():
        rows = [t for t in TABLES if t[0] == unit]
        src_rows = [t for t in SOURCE_TABLES if t[0] == unit]
        files = sorted({t[2] for t in rows})
        src_files = sorted({t[2] for t in src_rows})
        out = ["// Generated by scripts/ar9xxx_initvals.py: do not edit.",
               f"// Initial-value tables of the {chips}: the chip maker's register data.",
               f"// Source: Debian package {PACKAGE} {version}, {os.path.basename(tarball)},"]
        out += [f"//   linux-source-6.1/{MEMBER_DIR}{f}_initvals.h" for f in files]
        for f in src_files:
            named = ", ".join(t[3] for t in src_rows if t[2] == f)
            out += [f"//   linux-source-6.1/{MEMBER_DIR}{f}:",
                    f"//     only its tables {named}",
                    "//     and its licence notice were taken from it"]
        out += ["// Four-mode tables are widened to five mode columns by repeating the",
                "// 2 GHz 20 MHz value in the fifth, which no channel mode selects.", "//",
                "// Licence notice of the source files:", "//"]
        seen = []
        notices = [notice(texts[f]) for f in files] + [sources[f][0] for f in src_files]
        for n in notices:
            if n not in seen:
                if seen:
                    out.append("//")
                seen.append(n)
                out += ["// " + l if l else "//" for l in n]
        out += ["", '#include "drivers/wireless/ar9xxx_initvals.h"', "", "namespace zuvo {", ""]
        header.append(f"// {chips}.")
        entries = [(n, f"{src}_initvals.h", table, cols, what, parsed[src])
                   for _, n, src, table, cols, what in rows]
        entries += [(n, src, table, cols, what, sources[src][1])
                    for _, n, src, table, cols, what in src_rows]
        for name, src, table, cols, what, found in entries:
            if table not in found:
                sys.exit(f"{src}: no table {table}")
            cells = widen(found[table], cols)
            out.append(f"// {what}: {src} {table}, {len(cells)} x {cols}.")
            out.append(f"static constinit const uint32_t {name}_cells[] = {{")
            for r in cells:
                out.append("    " + " ".join(f"0x{c:08x}," for c in r))
            out += ["};", f"const ar9xxx_ini_array {name} = {{{name}_cells, {len(cells)}, {cols}}};", ""]
            header.append(f"extern const ar9xxx_ini_array {name};  // {what}")
        header.append("")
        out += ["}  // namespace zuvo", ""]
        path = os.path.join(OUTDIR, f"ar9xxx_initvals_{unit}.cpp")
        with open(path, "w") as fh:
            fh.write("\n".join(out))
        print(f"wrote {path}")
    header += ["}  // namespace zuvo", ""]
    path = os.path.join(OUTDIR, "ar9xxx_initvals.h")
    with open(path, "w") as fh:
        fh.write("\n".join(header))
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
