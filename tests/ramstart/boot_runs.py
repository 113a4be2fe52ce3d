#!/usr/bin/env python3
"""The RAM-start check booted for real, on the boot-loader road.

Damaged tree: QEMU virt, the image placed at 0x44000000 by the stand-in loader with r2 = a tree
whose root's first property length is 0xfffffff4 (libfdt's next tag would be the same tag):
the sample kernel starts at the candidate + 0x8000; the same tree undamaged moves it.

usage: boot_runs.py --tool zarvo-image [NAME...]    (--list lists the runs)
"""
import argparse
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "system"))
import zarvo_qemu as zq  # noqa: E402

SKIP = 77
class Failure(Exception):
    pass


def check(condition, message, run):
    if not condition:
        raise Failure(message + "\n" + run.describe())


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


def damaged_tree_runs():
    good = virt_tree(0x42000000)
    cases = [("undamaged", good, 0x42008000), ("wrapping-length", wrap_first_property_length(good), 0x40008000)]
    # Without a tree it can read, the sample kernel powers off through semihosting.
    runs = zq.run_all([zq.caller(zq.default_image(), 0x44000000, dtb=tree, semihosting=True) for _, tree, _ in cases],
                      timeout=20)
    failures = 0
    for (name, _, entry), run in zip(cases, runs):
        try:
            r = run.report
            check(r.done, "%s: the sample kernel did not finish its report" % name, run)
            check(r.int("entry") == entry, "%s: entered at %s, expected %#x" % (name, r.get("entry"), entry), run)
            check(r.int("r2") == 0x4f000000 and r.get("tree") == "fdt", "%s: the tree did not reach the kernel" % name,
                  run)
            print("ok: virt %s tree: entry %#x" % (name, entry))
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
    every = ["virt-damaged-tree"]
    if args.list:
        print("\n".join(every))
        return 0
    if not os.path.exists(zq.default_image()):
        print("skipped: no default image at %s" % zq.default_image())
        return SKIP
    names = args.names or every
    failures = 0
    if "virt-damaged-tree" in names:
        failures += damaged_tree_runs()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
