#!/usr/bin/env python3
"""Converts the NetXtreme II on-chip processor images of Debian's
firmware-bnx2 package into drivers/ethernet/bnx2_fw_data.cpp, and copies
the two files byte for byte (as hexadecimal text) into
tests/host/fake_bnx2_firmware_files.cpp for the device model, which parses
them with its own code.

    apt-get download firmware-bnx2   (component non-free-firmware)
    scripts/bnx2_firmware.py firmware-bnx2_VERSION_all.deb

The package's processor file (bnx2/bnx2-mips-06-*.fw) starts with five
entries of ten big-endian words, one per processor in the order com, cp,
rxp, tpat, txp: start address, then address, length and file offset of the
text, data and read-only data sections. Its buffer-descriptor processor file
(bnx2/bnx2-rv2p-06-*.fw) starts with two entries of eleven words: address,
length and file offset of the instructions (64-bit big-endian words), then
eight fix-ups: each non-zero one is the index of the 32-bit word to patch,
the low half of an instruction (the half after its high half). Fix-up 0 is
the buffer-descriptor page size: bits 0-15 of that half := descriptors per
ring page - 1. The rings are one 4096-byte page of 16-byte descriptors; the
output holds the instructions with the fix-ups applied and names each one in
a comment, and the script stops on a fix-up it does not know. The output
keeps the four processors the 5706/5708 start (com, rxp, tpat, txp) and both
instruction images, with the package's licence notice and provenance.
"""
import glob
import os
import struct
import subprocess
import sys
import tempfile

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "drivers", "ethernet",
                   "bnx2_fw_data.cpp")
ORDER = ["com", "cp", "rxp", "tpat", "txp"]
MODEL_OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "host",
                         "fake_bnx2_firmware_files.cpp")
KEEP = {"rxp": "bnx2_fw_rxp", "txp": "bnx2_fw_txp", "tpat": "bnx2_fw_tpat", "com": "bnx2_fw_com"}


RING_PAGE = 4096
BD_LEN = 16
FIXUP_PAGE_SIZE = 0
# An instruction's high half is 5 bits wide in the processor.
HIGH_HALF_MAX = 0x1f


def words(data, what):
    if len(data) % 4:
        sys.exit(f"{what}: length {len(data)} is not a whole number of words")
    return list(struct.unpack(f">{len(data) // 4}I", data))


def section(blob, addr, length, offset, what):
    if length == 0:
        return addr, []
    if offset + length > len(blob):
        sys.exit(f"{what}: section past the end of the file")
    return addr, words(blob[offset:offset + length], what)


def licence(copyright_text):
    # The paragraph naming bnx2's files, then the text of its licence.
    paras = copyright_text.split("\n\n")
    files = next(p for p in paras if p.startswith("Files:") and "bnx2/" in p.split("\n")[0])
    name = next(l.split(":", 1)[1].strip() for l in files.split("\n") if l.startswith("License:"))
    text = next(p for p in paras if p.startswith(f"License: {name}\n"))
    return files.strip() + "\n\n" + text.strip()


def rv2p_fixups(ws, fixups, what):
    """Applies the image's fix-ups to its words; returns their descriptions."""
    done = []
    for index, loc in enumerate(fixups):
        if loc == 0:
            continue
        if index != FIXUP_PAGE_SIZE:
            sys.exit(f"{what}: unknown fix-up {index} at word {loc}")
        if loc % 2 != 1 or loc >= len(ws):
            sys.exit(f"{what}: fix-up {index} at word {loc} is not the low half of an instruction")
        old = ws[loc]
        ws[loc] = (old & ~0xffff) | (RING_PAGE // BD_LEN - 1)
        done.append(f"instruction {loc // 2}: page size 0x{ws[loc] & 0xffff:x} "
                    f"(image holds 0x{old & 0xffff:x})")
    return done


def hex_file(name, blob, per_line=48):
    lines = [f"extern const char {name}[] ="]
    for i in range(0, len(blob), per_line):
        lines.append('    "' + blob[i:i + per_line].hex() + '"')
    lines[-1] += ";"
    return "\n".join(lines)


def array(name, ws, per_line=8):
    lines = [f"static constinit const uint32_t {name}[] = {{"]
    for i in range(0, len(ws), per_line):
        lines.append("    " + " ".join(f"0x{w:08x}," for w in ws[i:i + per_line]))
    lines.append("};")
    return "\n".join(lines)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    deb = sys.argv[1]
    version = subprocess.check_output(["dpkg-deb", "-f", deb, "Version"], text=True).strip()
    package = subprocess.check_output(["dpkg-deb", "-f", deb, "Package"], text=True).strip()
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.check_call(["dpkg-deb", "-x", deb, tmp])
        mips = sorted(glob.glob(os.path.join(tmp, "lib/firmware/bnx2/bnx2-mips-06-*.fw")))[-1]
        rv2p = sorted(glob.glob(os.path.join(tmp, "lib/firmware/bnx2/bnx2-rv2p-06-*.fw")))[-1]
        mips_blob = open(mips, "rb").read()
        rv2p_blob = open(rv2p, "rb").read()
        notice = licence(open(os.path.join(tmp, "usr/share/doc", package, "copyright")).read())
        mips_name = os.path.relpath(mips, os.path.join(tmp, "lib/firmware"))
        rv2p_name = os.path.relpath(rv2p, os.path.join(tmp, "lib/firmware"))

    out = ["// Generated by scripts/bnx2_firmware.py: do not edit.",
           f"// Source: Debian package {package} {version}, files /lib/firmware/{mips_name}",
           f"// and /lib/firmware/{rv2p_name}.",
           "//"]
    out += ["// " + l if l else "//" for l in notice.split("\n")]
    out += ["", '#include "drivers/ethernet/bnx2_fw.h"', "", "namespace zuvo {", ""]
    records = []
    for i, cpu in enumerate(ORDER):
        entry = struct.unpack(">10I", mips_blob[i * 40:i * 40 + 40])
        if cpu not in KEEP:
            continue
        start = entry[0]
        secs = {}
        for j, sec in enumerate(["text", "data", "rodata"]):
            addr, length, offset = entry[1 + 3 * j:4 + 3 * j]
            secs[sec] = section(mips_blob, addr, length, offset, f"{cpu} {sec}")
        fields = []
        for sec in ["text", "data", "sbss", "bss", "rodata"]:
            addr, ws = secs.get(sec, (0, []))
            if ws:
                out.append(array(f"{KEEP[cpu]}_{sec}", ws))
                fields.append(f"{{0x{addr:08x}, {len(ws) * 4}, {KEEP[cpu]}_{sec}}}")
            else:
                fields.append("{0, 0, nullptr}")
        records.append(f"constinit const bnx2_cpu_image {KEEP[cpu]} = {{\n    0x{start:08x},\n    {{" +
                       ",\n     ".join(fields) + "}};")
    for i, proc in enumerate(["bnx2_rv2p_proc1", "bnx2_rv2p_proc2"]):
        entry = struct.unpack(">11I", rv2p_blob[i * 44:i * 44 + 44])
        _, ws = section(rv2p_blob, entry[0], entry[1], entry[2], proc)
        if len(ws) % 2:
            sys.exit(f"{proc}: not a whole number of 64-bit instructions")
        # Each instruction is one big-endian 64-bit word: its high half first.
        if any(w > HIGH_HALF_MAX for w in ws[0::2]):
            sys.exit(f"{proc}: an instruction's high half is wider than 5 bits")
        for line in rv2p_fixups(ws, entry[3:], proc):
            out.append(f"// {proc} fix-up applied, {line}.")
        out.append(array(f"{proc}_words", ws))
        records.append(f"constinit const bnx2_rv2p_image {proc} = {{{proc}_words, {len(ws) // 2}}};")
    out.append("")
    out += records
    out += ["", "}  // namespace zuvo", ""]
    with open(OUT, "w") as f:
        f.write("\n".join(out))
    print(f"wrote {OUT}")

    model = ["// Generated by scripts/bnx2_firmware.py: do not edit.",
             f"// Debian package {package} {version}: /lib/firmware/{mips_name} and",
             f"// /lib/firmware/{rv2p_name} byte for byte, in hexadecimal, for the",
             "// device model's own parser.",
             "//"]
    model += ["// " + l if l else "//" for l in notice.split("\n")]
    model += ["", '#include "tests/host/fake_bnx2_firmware.h"', "", "namespace zuvo_test {", "",
              f'extern const char bnx2_mips_file_name[] = "{mips_name}";',
              f'extern const char bnx2_rv2p_file_name[] = "{rv2p_name}";',
              hex_file("bnx2_mips_file_hex", mips_blob),
              hex_file("bnx2_rv2p_file_hex", rv2p_blob),
              "", "}  // namespace zuvo_test", ""]
    with open(MODEL_OUT, "w") as f:
        f.write("\n".join(model))
    print(f"wrote {MODEL_OUT}")


if __name__ == "__main__":
    main()
