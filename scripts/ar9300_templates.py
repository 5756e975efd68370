#!/usr/bin/env python3
"""Builds the five AR9300 calibration templates (1088-byte images) from
Debian's linux-source-6.1 package into drivers/wireless/ar9300_templates.cpp.

    apt-get install --no-install-recommends linux-source-6.1
    scripts/ar9300_templates.py [/usr/src/linux-source-6.1.tar.xz [VERSION]]

Of the tarball only two files are opened: from ar9003_eeprom.c its leading
licence notice and exactly the five template initialisers named below; from
ar9003_eeprom.h its licence notice, the structure definitions that lay the
image out and the size constants they use (each matched by its name).
Nothing else of those files is read or copied. The initialisers are
compiled on the host against those structures and dumped byte by byte;
the few macros they use (fbin coding, band-edge bytes, little-endian
fields, operating-mode bits) are this script's own. The program checks
that each image is 1088 bytes and that every field the driver reads lies
at the offset of the image layout below (FIELDS), and the script checks the
identifying bytes of each template (TEMPLATES).
"""
import os
import re
import subprocess
import sys
import tarfile
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
OUTPUT = os.path.join(ROOT, "drivers", "wireless", "ar9300_templates.cpp")
PACKAGE = "linux-source-6.1"
DEFAULT_TARBALL = "/usr/src/linux-source-6.1.tar.xz"
DEFAULT_VERSION = "6.1.195-1"
MEMBER_DIR = "linux-source-6.1/drivers/net/wireless/ath/ath9k/"
SOURCE = "ar9003_eeprom.c"
HEADER = "ar9003_eeprom.h"
IMAGE_SIZE = 1088
ISC_TEXT = "Permission to use, copy, modify, and/or distribute this software for any"

# In the driver's lookup order: (initialiser, template version, MAC address,
# board text, chain masks, operating modes, feature flags, gain-table types).
TEMPLATES = [
    ("ar9300_default", 2, "00:02:03:04:05:06", "", 0x77, 3, 0x0c, 0x00),
    ("ar9300_x112", 5, "00:03:7f:00:00:00", "x112-041-f0000", 0x77, 3, 0x0d, 0x00),
    ("ar9300_h116", 4, "00:03:7f:00:00:00", "h116-041-f0000", 0x33, 3, 0x0d, 0x10),
    ("ar9300_h112", 3, "00:03:7f:00:00:00", "h112-241-f0000", 0x77, 3, 0x0d, 0x10),
    ("ar9300_x113", 6, "00:03:7f:00:00:00", "x113-023-f0000", 0x77, 1, 0x0d, 0x21),
]

STRUCTS = ["eepFlags", "ar9300_base_eep_hdr", "ar9300_modal_eep_header",
           "ar9300_cal_data_per_freq_op_loop", "cal_tgt_pow_legacy", "cal_tgt_pow_ht",
           "cal_ctl_data_2g", "cal_ctl_data_5g", "ar9300_BaseExtension_1",
           "ar9300_BaseExtension_2", "ar9300_eeprom"]
CONSTANTS = ["AR9300_NUM_5G_CAL_PIERS", "AR9300_NUM_2G_CAL_PIERS",
             "AR9300_NUM_5G_20_TARGET_POWERS", "AR9300_NUM_5G_40_TARGET_POWERS",
             "AR9300_NUM_2G_CCK_TARGET_POWERS", "AR9300_NUM_2G_20_TARGET_POWERS",
             "AR9300_NUM_2G_40_TARGET_POWERS", "AR9300_NUM_CTLS_5G", "AR9300_NUM_CTLS_2G",
             "AR9300_NUM_BAND_EDGES_5G", "AR9300_NUM_BAND_EDGES_2G",
             "AR9300_CUSTOMER_DATA_SIZE", "AR9300_MAX_CHAINS", "MAX_BASE_EXTENSION_FUTURE",
             "AR9300_EEPMISC_LITTLE_ENDIAN", "AR9300_PWR_TABLE_OFFSET"]

# Every field the driver reads: (member of the image, offset, size).
FIELDS = [
    ("eepromVersion", 0x000, 1), ("templateVersion", 0x001, 1), ("macAddr", 0x002, 6),
    ("custData", 0x008, 20), ("baseEepHeader.regDmn", 0x01c, 4),
    ("baseEepHeader.txrxMask", 0x020, 1), ("baseEepHeader.opCapFlags.opFlags", 0x021, 1),
    ("baseEepHeader.rfSilent", 0x023, 1), ("baseEepHeader.deviceCap", 0x025, 1),
    ("baseEepHeader.params_for_tuning_caps", 0x028, 2),
    ("baseEepHeader.featureEnable", 0x02a, 1), ("baseEepHeader.miscConfiguration", 0x02b, 1),
    ("baseEepHeader.txrxgain", 0x030, 1), ("baseEepHeader.swreg", 0x031, 4),
    ("modalHeader2G", 0x035, 71), ("base_ext1", 0x07c, 14),
    ("base_ext1.ant_div_control", 0x07c, 1),
    ("calFreqPier2G", 0x08a, 3), ("calPierData2G", 0x08d, 54),
    ("calTarget_freqbin_Cck", 0x0c3, 2), ("calTarget_freqbin_2G", 0x0c5, 3),
    ("calTarget_freqbin_2GHT20", 0x0c8, 3), ("calTarget_freqbin_2GHT40", 0x0cb, 3),
    ("calTargetPowerCck", 0x0ce, 8), ("calTargetPower2G", 0x0d6, 12),
    ("calTargetPower2GHT20", 0x0e2, 42), ("calTargetPower2GHT40", 0x10c, 42),
    ("ctlIndex_2G", 0x136, 12), ("ctl_freqbin_2G", 0x142, 48), ("ctlPowerData_2G", 0x172, 48),
    ("modalHeader5G", 0x1a2, 71), ("base_ext2.tempSlopeLow", 0x1e9, 1),
    ("base_ext2.tempSlopeHigh", 0x1ea, 1), ("base_ext2.xatten1DBLow", 0x1eb, 3),
    ("base_ext2.xatten1MarginLow", 0x1ee, 3), ("base_ext2.xatten1DBHigh", 0x1f1, 3),
    ("base_ext2.xatten1MarginHigh", 0x1f4, 3), ("calFreqPier5G", 0x1f7, 8),
    ("calPierData5G", 0x1ff, 144), ("calTarget_freqbin_5G", 0x28f, 8),
    ("calTarget_freqbin_5GHT20", 0x297, 8), ("calTarget_freqbin_5GHT40", 0x29f, 8),
    ("calTargetPower5G", 0x2a7, 32), ("calTargetPower5GHT20", 0x2c7, 112),
    ("calTargetPower5GHT40", 0x337, 112), ("ctlIndex_5G", 0x3a7, 9),
    ("ctl_freqbin_5G", 0x3b0, 72), ("ctlPowerData_5G", 0x3f8, 72),
    # Within a band record and a calibration pier record.
    ("modalHeader2G.antCtrlCommon", 0x035 + 0, 4), ("modalHeader2G.antCtrlCommon2", 0x035 + 4, 4),
    ("modalHeader2G.antCtrlChain", 0x035 + 8, 6), ("modalHeader2G.xatten1DB", 0x035 + 14, 3),
    ("modalHeader2G.xatten1Margin", 0x035 + 17, 3), ("modalHeader2G.tempSlope", 0x035 + 20, 1),
    ("modalHeader2G.spurChans", 0x035 + 22, 5), ("modalHeader2G.xpaBiasLvl", 0x035 + 42, 1),
    ("modalHeader2G.antennaGain", 0x035 + 46, 1),
    ("modalHeader2G.papdRateMaskHt20", 0x035 + 53, 4),
    ("modalHeader2G.papdRateMaskHt40", 0x035 + 57, 4),
    ("modalHeader5G.antCtrlCommon", 0x1a2 + 0, 4), ("modalHeader5G.papdRateMaskHt40", 0x1a2 + 57, 4),
    ("calPierData2G[0][0].refPower", 0x08d, 1), ("calPierData2G[0][0].tempMeas", 0x08d + 2, 1),
    ("calPierData2G[0][1]", 0x08d + 6, 6), ("calPierData2G[1][0]", 0x08d + 18, 6),
    ("calPierData5G[1][0]", 0x1ff + 48, 6),
]

# The macros the initialisers use, defined from the image format: fbin
# coding (2300 + fbin MHz on 2 GHz, 4800 + 5 x fbin on 5 GHz), band-edge
# power bytes (power in bits 0-5, flag in bits 6-7), little-endian
# multi-byte fields (the host is checked to be little-endian), and the
# operating-mode bits (bit 0: 5 GHz, bit 1: 2 GHz).
PRELUDE = r"""
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
typedef uint8_t u8;
typedef uint16_t __le16;
typedef uint32_t __le32;
#define __packed __attribute__((packed))
#define AR_EEPROM_MODAL_SPURS 5
#define FREQ2FBIN(f, is_2ghz) ((is_2ghz) ? ((f) - 2300) : (((f) - 4800) / 5))
#define CTL(power, flag) ((power) | ((flag) << 6))
#define LE16(x) ((__le16)(x))
#define LE32(x) ((__le32)(x))
#define AR5416_OPFLAGS_11A 0x01
#define AR5416_OPFLAGS_11G 0x02
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error multi-byte fields are laid out in host order: a little-endian host is needed
#endif
"""


def members(tar, names):
    # One pass over the archive, stopping once the named files are found.
    texts = {}
    for m in tar:
        name = m.name[len(MEMBER_DIR):] if m.name.startswith(MEMBER_DIR) else None
        if name in names:
            texts[name] = tar.extractfile(m).read().decode()
            if len(texts) == len(names):
                return texts
    sys.exit(f"{tar.name}: no {', '.join(n for n in names if n not in texts)}")


def notice(text, source):
    # The file's leading comment block: copyright lines and licence.
    m = re.match(r"\s*/\*(.*?)\*/", text, re.S)
    if not m:
        sys.exit(f"{source}: no leading licence notice")
    lines = [re.sub(r"^\s*\* ?", "", l).rstrip() for l in m.group(1).strip("\n").split("\n")]
    if ISC_TEXT not in " ".join(lines):
        sys.exit(f"{source}: licence notice is not ISC")
    return lines


def named(pattern, text, what, source):
    m = re.search(pattern, text, re.S | re.M)
    if not m:
        sys.exit(f"{source}: no {what}")
    return m.group(0)


def program(header, source):
    parts = [PRELUDE]
    for c in CONSTANTS:
        parts.append(named(r"^#define\s+" + re.escape(c) + r"\s+[^\n]*$", header, c, HEADER))
    for s in STRUCTS:
        parts.append(named(r"^struct " + re.escape(s) + r" \{.*?^\} __packed;", header,
                           f"struct {s}", HEADER))
    for t in TEMPLATES:
        parts.append(named(r"^static const struct ar9300_eeprom " + re.escape(t[0]) +
                           r" = \{.*?^\};", source, t[0], SOURCE))
    checks = [f"_Static_assert(sizeof(struct ar9300_eeprom) == {IMAGE_SIZE}, \"image size\");",
              "#define AT(m) offsetof(struct ar9300_eeprom, m)",
              "#define SIZE(m) sizeof(((struct ar9300_eeprom*)0)->m)"]
    for f, off, size in FIELDS:
        checks.append(f"_Static_assert(AT({f}) == {off} && SIZE({f}) == {size}, \"{f}\");")
    dump = ["int main(void) {",
            "  const struct ar9300_eeprom* t[] = {" + ", ".join("&" + t[0] for t in TEMPLATES) + "};",
            "  for (size_t i = 0; i < sizeof t / sizeof t[0]; i++) {",
            "    const uint8_t* b = (const uint8_t*)t[i];",
            f"    for (size_t k = 0; k < {IMAGE_SIZE}; k++) printf(\"%02x\", b[k]);",
            "    printf(\"\\n\");", "  }", "  return 0;", "}"]
    return "\n\n".join(parts + ["\n".join(checks), "\n".join(dump)]) + "\n"


def build(code):
    with tempfile.TemporaryDirectory() as d:
        src, exe = os.path.join(d, "templates.c"), os.path.join(d, "templates")
        with open(src, "w") as fh:
            fh.write(code)
        subprocess.run(["cc", "-std=gnu11", "-Wall", "-Werror", "-o", exe, src], check=True)
        out = subprocess.run([exe], check=True, capture_output=True, text=True).stdout
    images = [bytes.fromhex(l) for l in out.split()]
    if len(images) != len(TEMPLATES) or any(len(i) != IMAGE_SIZE for i in images):
        sys.exit("the dump is not five 1088-byte images")
    return images


def check(images):
    for (name, version, mac, text, masks, modes, features, gains), b in zip(TEMPLATES, images):
        board = b[0x08:0x1c]
        got = (b[0], b[1], ":".join(f"{v:02x}" for v in b[2:8]),
               board.rstrip(b"\0").decode(), b[0x20], b[0x21], b[0x2a], b[0x30])
        want = (2, version, mac, text, masks, modes, features, gains)
        if got != want or board.rstrip(b"\0").find(b"\0") >= 0:
            sys.exit(f"{name}: identifying bytes {got}, expected {want}")


def main():
    if len(sys.argv) > 3:
        sys.exit(__doc__)
    tarball = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_TARBALL
    version = sys.argv[2] if len(sys.argv) > 2 else DEFAULT_VERSION
    with tarfile.open(tarball, "r:xz") as tar:
        texts = members(tar, [SOURCE, HEADER])
    source, header = texts[SOURCE], texts[HEADER]
    notices = [notice(source, SOURCE), notice(header, HEADER)]
    images = build(program(header, source))
    del source, header
    check(images)

    out = ["// Generated by scripts/ar9300_templates.py: do not edit.",
           "// The five AR9300 calibration templates (1088-byte images) that the",
           "// compressed blocks of a board's EEPROM or OTP patch: the chip maker's",
           "// data, in the driver's lookup order (template versions "
           + ", ".join(str(t[1]) for t in TEMPLATES) + ").",
           f"// Source: Debian package {PACKAGE} {version}, {os.path.basename(tarball)}:",
           f"//   {MEMBER_DIR}{SOURCE}:",
           "//     only its template initialisers " + ", ".join(t[0] for t in TEMPLATES[:3]) + ",",
           "//     " + ", ".join(t[0] for t in TEMPLATES[3:]) + " and its licence notice",
           f"//   {MEMBER_DIR}{HEADER}:",
           "//     only the structure definitions that lay the image out, their size",
           "//     constants and its licence notice",
           "// compiled on the host and dumped byte by byte (multi-byte fields",
           "// little-endian).", "//", "// Licence notice of the source files:", "//"]
    seen = []
    for n in notices:
        if n not in seen:
            if seen:
                out.append("//")
            seen.append(n)
            out += ["// " + l if l else "//" for l in n]
    out += ["", '#include "drivers/wireless/ar9xxx_eeprom.h"', "", "namespace zuvo {", "",
            "constinit const uint8_t ar9300_eeprom_templates[AR9300_TEMPLATES][AR9300_EEPROM_SIZE] = {"]
    for t, b in zip(TEMPLATES, images):
        out.append(f"    // {t[0]}: template version {t[1]}")
        out.append("    {")
        for i in range(0, IMAGE_SIZE, 16):
            out.append("        " + " ".join(f"0x{v:02x}," for v in b[i:i + 16]))
        out.append("    },")
    out += ["};", "", "}  // namespace zuvo", ""]
    with open(OUTPUT, "w") as fh:
        fh.write("\n".join(out))
    print(f"wrote {OUTPUT}")


if __name__ == "__main__":
    main()
