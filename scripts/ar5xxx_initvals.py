#!/usr/bin/env python3
"""Converts the chip maker's AR5xxx initial-value tables into
drivers/wireless/ar5xxx_initvals_data.cpp.

Usage: scripts/ar5xxx_initvals.py /path/to/linux-source-6.1.tar.xz [out.cpp]

From Debian's linux-source-6.1 package it takes, out of the tarball, only
data: the table initialisers of initvals.c (nothing after the tables),
the RF bank and field tables of rfbuffer.h, the RF gain tables of
rfgain.h, and the register-address definitions of reg.h, which the C
preprocessor evaluates for the symbolic register names the tables use.

Shapes are converted to the driver's: the source's three mode columns
(802.11a/XR, b, g) become the five initial-value modes (a, a turbo, b,
g, g turbo) as a, a, b, g, g; RF field ids are the source's field index
less one, without the turbo field of bank 2.
"""
import os
import re
import subprocess
import sys
import tarfile
import tempfile

PACKAGE = "linux-source-6.1 (6.1.195-1)"
DIR = "drivers/net/wireless/ath/ath5k/"
FILES = ["initvals.c", "rfbuffer.h", "rfgain.h", "reg.h", "ath5k.h"]
# Names the AR5210 table takes from the driver's main header: only these
# constant definitions are taken from it.
HEADER_CONSTANTS = ["AR5K_TUNE_RSSI_THRES", "AR5K_TUNE_MIN_TX_FIFO_THRES", "AR5K_INIT_CFG"]
# Names defined outside the files taken, with the values the hardware
# description gives: the DMA-size field value 5 (128 bytes) and the BSSID
# mask registers.
KNOWN = {"AR5K_DMASIZE_128B": 5, "AR_BSSMSKL": 0x80E0, "AR_BSSMSKU": 0x80E4}


def read_tarball(path):
    out = {}
    with tarfile.open(path, "r:xz") as tar:
        for m in tar:
            for f in FILES:
                if m.name.endswith("/" + DIR + f):
                    out[f] = tar.extractfile(m).read().decode()
            if len(out) == len(FILES):
                break
    missing = [f for f in FILES if f not in out]
    if missing:
        sys.exit("not in the tarball: " + ", ".join(missing))
    return out


def strip_comments(s):
    s = re.sub(r"/\*.*?\*/", "", s, flags=re.S)
    return re.sub(r"//[^\n]*", "", s)


def licence(text):
    m = re.match(r"\s*/\*(.*?)\*/", text, re.S)
    lines = [re.sub(r"^\s*\* ?", "", l).rstrip() for l in m.group(1).splitlines()]
    while lines and not lines[0]:
        lines.pop(0)
    while lines and not lines[-1]:
        lines.pop()
    return lines


def tables(src, kinds):
    """Every 'static const struct <kind> NAME[] = { ... };' initialiser."""
    out = {}
    for m in re.finditer(r"static const struct (\w+) (\w+)\[\] = \{", src):
        if m.group(1) not in kinds:
            continue
        depth, i = 1, m.end()
        while depth:
            c = src[i]
            depth += c == "{"
            depth -= c == "}"
            i += 1
        out[m.group(2)] = (m.group(1), src[m.end():i - 1])
    return out


def entries(body):
    """Top-level brace groups of an initialiser body, as lists of items
    (a nested group stays one item, as a list)."""
    res, depth, cur, item, stack = [], 0, [], "", []
    for c in body:
        if c == "{":
            depth += 1
            if depth == 1:
                cur, item = [], ""
                continue
            if depth == 2:
                sub, subitem = [], ""
                stack = [sub]
                item = ""
                continue
        if c == "}":
            depth -= 1
            if depth == 0:
                if item.strip():
                    cur.append(item.strip())
                res.append(cur)
                continue
            if depth == 1:
                if item.strip():
                    stack[0].append(item.strip())
                cur.append(stack[0])
                item = ""
                continue
        if c == "," and depth == 1:
            if item.strip():
                cur.append(item.strip())
            item = ""
            continue
        if c == "," and depth == 2:
            if item.strip():
                stack[0].append(item.strip())
            item = ""
            continue
        if depth >= 1:
            item += c
    return res


class Evaluator:
    """Register expressions through the C preprocessor over reg.h."""

    def __init__(self, reg_h, main_h):
        defs = "".join("#define %s %d\n" % kv for kv in KNOWN.items())
        joined = main_h.replace("\\\n", " ")
        for name in HEADER_CONSTANTS:
            m = re.search(r"^#define\s+%s\s+(.*)$" % name, joined, re.M)
            if not m:
                sys.exit("no definition of " + name)
            defs += "#define %s %s\n" % (name, strip_comments(m.group(1)).strip())
        self.reg_h = reg_h + "\n" + defs

    def run(self, exprs):
        with tempfile.TemporaryDirectory() as d:
            sub = os.path.join(d, "a")
            os.mkdir(sub)
            open(os.path.join(d, "reg.h"), "w").write("")   # the common header: not needed
            open(os.path.join(sub, "reg.h"), "w").write(self.reg_h)
            src = '#include "reg.h"\n' + "".join("@@%d@@ %s\n" % (i, e) for i, e in enumerate(exprs))
            p = os.path.join(sub, "x.c")
            open(p, "w").write(src)
            out = subprocess.run(["cpp", "-P", "-I", sub, p], check=True, capture_output=True,
                                 text=True).stdout
        vals = {}
        for line in out.splitlines():
            m = re.match(r"@@(\d+)@@ (.*)", line.strip())
            if m:
                vals[int(m.group(1))] = self.value(m.group(2))
        return [vals[i] for i in range(len(exprs))]

    @staticmethod
    def value(e):
        e = re.sub(r"\b(0x[0-9a-fA-F]+|\d+)[uUlL]+\b", r"\1", e)
        if not re.fullmatch(r"[0-9a-fA-FxX()+\-*<>| ]+", e):
            raise ValueError("not a number: " + e)
        return eval(e)


def num(s):
    return int(s.replace("U", "").replace("u", ""), 0)


def main():
    tarball = sys.argv[1]
    out_path = sys.argv[2] if len(sys.argv) > 2 else os.path.join(
        os.path.dirname(__file__), "..", "drivers", "wireless", "ar5xxx_initvals_data.cpp")
    files = read_tarball(tarball)
    ev = Evaluator(files["reg.h"], files["ath5k.h"])

    # initvals.c: the table initialisers only (they all precede the writers).
    iv = strip_comments(files["initvals.c"])
    iv_tables = tables(iv, {"ath5k_ini", "ath5k_ini_mode"})
    rb = strip_comments(files["rfbuffer.h"])
    rg = strip_comments(files["rfgain.h"])

    regs = []   # expressions to evaluate

    def reg_index(expr):
        regs.append(expr)
        return len(regs) - 1

    class Lazy:
        # A value the preprocessor evaluates with the register names.
        def __init__(self, expr):
            self.i = reg_index(expr)

    def num(e):
        return Lazy(e)

    converted = {}
    for name, (kind, body) in iv_tables.items():
        rows = []
        for e in entries(body):
            if kind == "ath5k_ini":
                r = reg_index(e[0])
                rd = 1 if len(e) > 2 and e[2] == "AR5K_INI_READ" else 0
                rows.append((r, num(e[1]), rd))
            else:
                r = reg_index(e[0])
                v = [num(x) for x in e[1]]
                rows.append((r, [v[0], v[0], v[1], v[2], v[2]]))
        converted[name] = (kind, rows)
    # RF bank rows and gain rows are plain numbers.
    plain = globals()["num"]

    rf_banks = {}
    for name, (kind, body) in tables(rb, {"ath5k_ini_rfbuffer"}).items():
        rows = []
        for e in entries(body):
            v = [plain(x) for x in e[2]]
            rows.append((plain(e[0]), plain(e[1]), [v[0], v[0], v[1], v[2], v[2]]))
        rf_banks[name] = rows

    # Field macros {len, pos, col} and the field-index enum.
    macros = {}
    for m in re.finditer(r"#define\s+(AR5K_RF\w+)(\(_n\))?\s+\{\s*([^}]*)\}", rb):
        macros[m.group(1)] = (m.group(2) is not None, [x.strip() for x in m.group(3).split(",")])
    enum_body = re.search(r"enum ath5k_rf_regs_idx \{(.*?)\};", rb, re.S).group(1)
    enum = {}
    n = 0
    for item in [x.strip() for x in enum_body.split(",") if x.strip()]:
        if "=" in item:
            nm, v = [x.strip() for x in item.split("=")]
            n = int(v, 0)
        else:
            nm = item
        enum[nm] = n
        n += 1
    fields = {}
    for name, (kind, body) in tables(rb, {"ath5k_rf_reg"}).items():
        rows = []
        for m in re.finditer(r"\{\s*(\d+)\s*,\s*(AR5K_RF_\w+)\s*,\s*(AR5K_RF\w+)(?:\((\d+)\))?\s*\}", body):
            bank, idx, mac, arg = int(m.group(1)), enum[m.group(2)], m.group(3), m.group(4)
            if idx == enum["AR5K_RF_TURBO"]:
                continue
            param, parts = macros[mac]
            parts = [p.replace("_n", arg) if param else p for p in parts]
            width, first, col = [eval(p) for p in parts]
            rows.append((bank, idx - 1, width, first, col))
        fields[name] = rows

    rfgain = {}
    for name, (kind, body) in tables(rg, {"ath5k_ini_rfgain"}).items():
        rows = []
        for e in entries(body):
            rows.append((reg_index(e[0]), [plain(x) for x in e[1]]))
        rfgain[name] = rows

    addr = ev.run(regs)

    def h(v, w=8):
        if isinstance(v, Lazy):
            v = addr[v.i]
        return "0x%0*x" % (w, v & 0xFFFFFFFF)

    out = []
    w = out.append
    w("// Generated by scripts/ar5xxx_initvals.py; do not edit.")
    w("//")
    w("// AR5xxx initial-value, RF bank, RF field and RF gain tables: the chip")
    w("// maker's register data as Debian packages it, package %s," % PACKAGE)
    w("// directory " + DIR + ", files " + ", ".join(FILES[:4]) + ".")
    w("// Only the table initialisers and register addresses are taken (and,")
    w("// from ath5k.h, the definitions of " + ", ".join(HEADER_CONSTANTS) + ").")
    w("//")
    for f in FILES:
        w("// Licence notice of %s:" % f)
        for l in licence(files[f]):
            w("//   " + l if l else "//")
        w("//")
    w('#include "drivers/wireless/ar5xxx_initvals.h"')
    w("")
    w("namespace zuvo {")
    w("")
    w("namespace {")
    w("")
    for name, (kind, rows) in converted.items():
        if kind == "ath5k_ini":
            w("constexpr ar5xxx_ini %s[] = {" % name)
            for r, v, rd in rows:
                w("    {%s, %s, %d}," % (h(addr[r], 4), h(v), rd))
        else:
            w("constexpr ar5xxx_ini_mode %s[] = {" % name)
            for r, v in rows:
                w("    {%s, {%s}}," % (h(addr[r], 4), ", ".join(h(x) for x in v)))
        w("};")
        w("")
    for name, rows in rf_banks.items():
        w("constexpr ar5xxx_rf_row %s[] = {" % name)
        for bank, reg, v in rows:
            w("    {%d, %s, {%s}}," % (bank, h(reg, 4), ", ".join(h(x) for x in v)))
        w("};")
        w("")
    for name, rows in fields.items():
        w("constexpr ar5xxx_rf_field %s[] = {" % name)
        for r in rows:
            w("    {%d, 0x%02x, %d, %d, %d}," % r)
        w("};")
        w("")
    for name, rows in rfgain.items():
        w("constexpr ar5xxx_rfgain_row %s[] = {" % name)
        for r, v in rows:
            w("    {%s, {%s}}," % (h(addr[r], 4), ", ".join(h(x) for x in v)))
        w("};")
        w("")
    w("template <typename T, uint32_t N>")
    w("constexpr ar5xxx_table<T> t(const T (&rows)[N]) { return {rows, N}; }")
    w("")
    w("}  // namespace")
    w("")
    # Radio kinds: 0 RF5110, 1 RF5111, 2 RF5112, 3 RF2413, 4 RF5413,
    # 5 RF2316, 6 RF2317, 7 RF2425.
    radio_mode = ["{}", "t(rf5111_ini_mode_end)", "t(rf5112_ini_mode_end)", "t(rf2413_ini_mode_end)",
                  "t(rf5413_ini_mode_end)", "t(rf2413_ini_mode_end)", "t(rf2425_ini_mode_end)",
                  "t(rf2425_ini_mode_end)"]
    radio_common = [x.replace("mode_end", "common_end") for x in radio_mode]
    gains = ["{}", "t(rfgain_5111)", "t(rfgain_5112)", "t(rfgain_2413)", "t(rfgain_5413)",
             "t(rfgain_2316)", "t(rfgain_2425)", "t(rfgain_2425)"]
    w("constinit const ar5xxx_initvals ar5xxx_initval_tables = {")
    w("    t(ar5210_ini),")
    w("    t(ar5211_ini_mode),")
    w("    t(ar5211_ini),")
    w("    t(ar5212_ini_mode_start),")
    w("    t(ar5212_ini_common_start),")
    w("    {%s}," % ", ".join(radio_mode))
    w("    {%s}," % ", ".join(radio_common))
    w("    t(rf5111_ini_bbgain),")
    w("    t(rf5112_ini_bbgain),")
    w("    t(rfb_5111), t(rfb_5112), t(rfb_5112a), t(rfb_2413), t(rfb_5413), t(rfb_2316),")
    w("    t(rfb_2317), t(rfb_2425), t(rfb_2417),")
    w("    t(rf_regs_5111), t(rf_regs_5112), t(rf_regs_5112a), t(rf_regs_2413), t(rf_regs_5413),")
    w("    t(rf_regs_2316), t(rf_regs_2425),")
    w("    {%s}," % ", ".join(gains))
    w("};")
    w("")
    w("}  // namespace zuvo")
    with open(out_path, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
