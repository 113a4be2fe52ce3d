#!/usr/bin/env python3
"""The RAM-start check booted for real, on the boot-loader road.

Processors: QEMU's versatilepb with sa1100 and sa1110 (ARMv4 without Thumb: libfdt's bx
returns would stop them, so the tree is not read) and ti925t and arm926 (ARMv4T, ARMv5TEJ: the
tree is read), each with a tree (-dtb) and with the tag list QEMU builds. The image wraps a
stand-in kernel built for ARMv4 (armv4_kernel.S), which prints where it runs, r1, r2 and the
first words at r2. A plain tree and the tag list leave the RAM start at the candidate (0: the
kernel at 0x8000); a tree whose "/chosen" limits memory to 16 MiB and up moves it to 16 MiB on
the processors that read it.

On QEMU virt the stand-in loader places the image at 0x44000000 with r2 = a tree whose memory
starts at 0x42000000, and the sample kernel reports where it starts:
- damaged tree: a root whose first property length is 0xfffffff4 (libfdt's next tag would be
  the same tag) leaves it at the candidate + 0x8000; the same tree undamaged moves it to
  0x42008000;
- main IDs: Cortex-A15s given the main IDs of other makers' ARMv7 processors, whose part
  numbers lie below 0x100, read the tree as well and move it there too.

usage: boot_runs.py --tool zarvo-image [NAME...]    (--list lists the runs)
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "system"))
import zarvo_qemu as zq  # noqa: E402

SKIP = 77
TAG_LIST = 0x100
ATAG_CORE = 0x54410001
TREE_MAGIC_AS_READ = 0xedfe0dd0  # d0 0d fe ed read as a little-endian word

PLAIN_TREE = """/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    chosen { };
    memory@0 { device_type = "memory"; reg = <0x0 0x8000000>; };
};
"""
# QEMU's loader replaces the memory nodes of a -dtb tree with its own; "/chosen" stays.
RANGE_TREE = PLAIN_TREE.replace("chosen { };", "chosen { zarvo,usable-memory-range = <0x1000000 0x6000000>; };")

# name: processor, tree ("plain", "range" or None for the tag list), reads the tree
PROCESSOR_RUNS = {
    "sa1100-tags": ("sa1100", None, False),
    "sa1100-tree": ("sa1100", "plain", False),
    "sa1100-range": ("sa1100", "range", False),
    "sa1110-tags": ("sa1110", None, False),
    "sa1110-tree": ("sa1110", "plain", False),
    "sa1110-range": ("sa1110", "range", False),
    "ti925t-tags": ("ti925t", None, True),
    "ti925t-tree": ("ti925t", "plain", True),
    "ti925t-range": ("ti925t", "range", True),
    "arm926-tree": ("arm926", "plain", True),
    "arm926-range": ("arm926", "range", True),
}


class Failure(Exception):
    pass


def check(condition, message, run):
    if not condition:
        raise Failure(message + "\n" + run.describe())


def armv4_image(tool, work):
    """The stand-in kernel, assembled for ARMv4, wrapped into an image."""
    obj, kernel, image = (os.path.join(work, n) for n in ("armv4-kernel.o", "armv4-kernel.bin", "armv4.img"))
    subprocess.run(["arm-none-eabi-as", "-march=armv4", "-o", obj, os.path.join(HERE, "armv4_kernel.S")],
                   check=True)
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", obj, kernel], check=True)
    subprocess.run([tool, "build", "--kernel", kernel, "-o", image], check=True, stdout=subprocess.DEVNULL)
    return kernel, image


def kernel_line(run):
    """The stand-in kernel's fields, as ints."""
    m = re.search(r"armv4-kernel: (.*)", run.output)
    if not m:
        return None
    return {k: int(v, 16) for k, v in re.findall(r"(\S+)=0x([0-9a-f]+)", m.group(1))}


def processor_runs(tool, names):
    with tempfile.TemporaryDirectory(prefix="zarvo-ramstart-") as work:
        kernel, image = armv4_image(tool, work)
        trees = {"plain": zq.compile_dts(PLAIN_TREE), "range": zq.compile_dts(RANGE_TREE)}
        # Where QEMU puts a -dtb tree, from the bare kernel entered directly.
        given = {}
        for kind, run in zip(trees, zq.run_all([zq.direct(kernel, "versatilepb", "arm926", dtb=t)
                                                for t in trees.values()])):
            fields = kernel_line(run)
            check(fields is not None and fields["at-r2"] == TREE_MAGIC_AS_READ,
                  "the bare kernel got no tree from QEMU", run)
            given[kind] = fields["r2"]
        runs = zq.run_all([zq.direct(image, "versatilepb", PROCESSOR_RUNS[n][0],
                                     dtb=trees[PROCESSOR_RUNS[n][1]] if PROCESSOR_RUNS[n][1] else None)
                           for n in names], timeout=20)
    failures = 0
    for name, run in zip(names, runs):
        cpu, tree, reads = PROCESSOR_RUNS[name]
        entry = 0x1008000 if tree == "range" and reads else 0x8000
        try:
            fields = kernel_line(run)
            check(fields is not None, "%s: the kernel did not run" % name, run)
            check(fields["entry"] == entry, "%s: entered at %#x, expected %#x" % (name, fields["entry"], entry), run)
            check(fields["r0"] == 0 and fields["r1"] == 0x183, "%s: r0/r1 %#x/%#x" % (name, fields["r0"], fields["r1"]),
                  run)
            if tree is None:
                check(fields["r2"] == TAG_LIST and fields["at-r2+4"] == ATAG_CORE, "%s: no tag list at r2" % name, run)
            else:
                check(fields["r2"] == given[tree] and fields["at-r2"] == TREE_MAGIC_AS_READ,
                      "%s: r2 %#x, QEMU put the tree at %#x" % (name, fields["r2"], given[tree]), run)
            print("ok: %s: entry %#x, r2 %#x" % (name, fields["entry"], fields["r2"]))
        except Failure as e:
            failures += 1
            print("FAIL:", e)
    return failures


def virt_tree(memory_start):
    return zq.compile_dts("""/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    chosen { stdout-path = "/pl011@9000000"; };
    psci { compatible = "arm,psci-1.0", "arm,psci-0.2", "arm,psci"; method = "hvc"; };
    memory@%x { device_type = "memory"; reg = <0x%x 0x10000000>; };
    pl011@9000000 { compatible = "arm,pl011", "arm,primecell"; reg = <0x9000000 0x1000>; };
};
""" % (memory_start, memory_start))


def wrap_first_property_length(tree):
    """The root's first property length set to 0xfffffff4."""
    data = bytearray(tree)
    struct_offset, = struct.unpack_from(">I", data, 8)
    # the root: FDT_BEGIN_NODE and its empty name, padded to a word; then its first property
    assert struct.unpack_from(">II", data, struct_offset) == (1, 0)
    assert struct.unpack_from(">I", data, struct_offset + 8) == (3,)
    struct.pack_into(">I", data, struct_offset + 12, 0xfffffff4)
    return bytes(data)


# Scorpion, Krait and Brahma-B15: ARMv7 (architecture field 0xf), part numbers below 0x100.
OTHER_MAKERS_MAIN_IDS = [0x510f00f2, 0x510f02d2, 0x510f04d0, 0x512f06f0, 0x420f00f2]


def virt_cases(names):
    """(what, tree, main ID or None for the Cortex-A15's own, expected entry) of the virt runs named."""
    good = virt_tree(0x42000000)
    cases = []
    if "virt-damaged-tree" in names:
        cases += [("undamaged tree", good, None, 0x42008000),
                  ("wrapping-length tree", wrap_first_property_length(good), None, 0x40008000)]
    if "virt-main-ids" in names:
        cases += [("main ID %#x" % m, good, m, 0x42008000) for m in OTHER_MAKERS_MAIN_IDS]
    return cases


def virt_runs(cases):
    # Without a tree it can read, the sample kernel powers off through semihosting.
    runs = zq.run_all([zq.caller(zq.default_image(), 0x44000000, dtb=tree, semihosting=True,
                                 cpu="cortex-a15,midr=%#x" % midr if midr is not None else None)
                       for _, tree, midr, _ in cases], timeout=20)
    failures = 0
    for (name, _, midr, entry), run in zip(cases, runs):
        try:
            r = run.report
            check(r.done, "%s: the sample kernel did not finish its report" % name, run)
            check(midr is None or r.int("cpu.midr") == midr, "%s: QEMU ran with main ID %s" % (name, r.get("cpu.midr")),
                  run)
            check(r.int("entry") == entry, "%s: entered at %s, expected %#x" % (name, r.get("entry"), entry), run)
            check(r.int("r2") == 0x4f000000 and r.get("tree") == "fdt", "%s: the tree did not reach the kernel" % name,
                  run)
            print("ok: virt %s: entry %#x" % (name, entry))
        except Failure as e:
            failures += 1
            print("FAIL:", e)
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default=zq.zarvo_image_tool())
    parser.add_argument("--list", action="store_true")
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    every = list(PROCESSOR_RUNS) + ["virt-damaged-tree", "virt-main-ids"]
    if args.list:
        print("\n".join(every))
        return 0
    if not os.path.exists(zq.default_image()):
        print("skipped: no default image at %s" % zq.default_image())
        return SKIP
    names = args.names or every
    failures = processor_runs(args.tool, [n for n in names if n in PROCESSOR_RUNS])
    cases = virt_cases(names)
    if cases:
        failures += virt_runs(cases)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
