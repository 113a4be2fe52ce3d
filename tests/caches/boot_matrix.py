#!/usr/bin/env python3
"""The default image (build/zarvo.img, the sample kernel inside) booted by QEMU's own loader on
one processor model per cache routine family, and with forced main IDs for the rows that no
model has. Each run checks what the sample kernel reports:
  - the decompressed kernel is intact (checksum) and entered at the kernel address;
  - the MMU (or protection unit) and the data cache are off where the row has a disable
    routine, and the state is QEMU's own where the row only returns;
  - the section-map rows left the identity map with the row's attributes below the kernel
    address, with TTBR0 and DACR as the enable set them; the protection-unit rows left region 7's
    cacheable and bufferable bits.
QEMU models no caches: that the data reached memory cannot be seen, only that it is there.

usage: boot_matrix.py [NAME...]      (all runs when none is named; --list lists them)
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "system"))
import zarvo_qemu as zq  # noqa: E402

SKIP = 77


def board_tree(ram, uart):
    """A small tree for boards whose QEMU loader passes a tag list: RAM and the PL011."""
    return zq.compile_dts("""/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    chosen { stdout-path = "/pl011@%x"; };
    memory@%x { device_type = "memory"; reg = <0x%x 0x8000000>; };
    pl011@%x { compatible = "arm,pl011", "arm,primecell"; reg = <0x%x 0x1000>; };
};
""" % (uart, ram, ram, uart, uart))


# name: machine, cpu, RAM start, family, tree (None: the board's own hand-over)
RUNS = {
    "virt-cortex-a15": ("virt", "cortex-a15", 0x40000000, "cpuid", None),
    "virt-cortex-a7": ("virt", "cortex-a7", 0x40000000, "cpuid", None),
    "virt-cortex-a15-hyp": ("virt,virtualization=on", "cortex-a15", 0x40000000, "cpuid", None),
    "vexpress-a9": ("vexpress-a9", "cortex-a9", 0x60000000, "cpuid", (0x60000000, 0x10009000)),
    "realview-pb-a8": ("realview-pb-a8", "cortex-a8", 0x70000000, "cpuid", (0x70000000, 0x10009000)),
    "realview-eb-arm1136": ("realview-eb", "arm1136", 0, "section", None),
    "realview-eb-arm1176": ("realview-eb", "arm1176", 0, "cpuid", None),
    "versatilepb-arm926": ("versatilepb", "arm926", 0, "section", None),
    "versatilepb-arm946": ("versatilepb", "arm946", 0, "pu-split", None),
    "versatilepb-arm1026": ("versatilepb", "arm1026", 0, "section", None),
    "versatilepb-pxa250": ("versatilepb", "pxa250", 0, "section", None),
    "midr-arm720t": ("versatilepb", "arm926,midr=0x41807202", 0, "section", None),
    "midr-arm740t": ("versatilepb", "arm946,midr=0x41807400", 0, "pu-unified", None),
    "midr-marvell-69x": ("versatilepb", "arm926,midr=0x56056930", 0, "section", None),
    "midr-marvell-v1": ("versatilepb", "arm926,midr=0x56158130", 0, "section", None),
    "midr-marvell": ("versatilepb", "arm926,midr=0x56251310", 0, "section", None),
    "midr-fa526": ("versatilepb", "arm926,midr=0x66015261", 0, "section", None),
    "midr-arm920t": ("versatilepb", "arm926,midr=0x41129200", 0, "section", None),
    "midr-arm1136-r0": ("realview-eb", "arm1136,midr=0x4107b362", 0, "section", None),
    "midr-arm7": ("versatilepb", "arm926,midr=0x41007700", 0, "return", None),
    "midr-unknown": ("versatilepb", "arm926,midr=0x66015262", 0, "return", None),
}


def boot(image, machine, cpu, tree):
    board, _, options = machine.partition(",")
    guest = zq.direct(image, board, cpu, memory=512 if board == "virt" else 128, semihosting=board != "virt",
                      dtb=board_tree(*tree) if tree else None, virtualization="virtualization=on" in options)
    if board != "versatilepb" and board != "virt":
        guest.add("-audiodev", "none,id=snd0")
    return guest.run(timeout=30)


def check_run(name):
    machine, cpu, ram, family, tree = RUNS[name]
    run = boot(zq.default_image(), machine, cpu, tree)
    r = run.report
    problems = []

    def expect(condition, message):
        if not condition:
            problems.append(message)

    expect(r.done, "the sample kernel did not finish its report")
    if not r.done:
        return problems, run
    kernel = ram + 0x8000
    expect(r.get("checksum") == "ok", "kernel damaged: checksum=%s" % r.get("checksum"))
    expect(r.int("entry") == kernel, "entered at %#x, not %#x" % (r.int("entry"), kernel))
    sctlr = r.int("sctlr")
    if family == "return":
        # Caches and MMU as the loader left them: compare with the sample kernel entered directly.
        given = boot(zq.sample_kernel(), machine, cpu, tree).report
        expect(given.done and sctlr == given.int("sctlr"),
               "SCTLR %#x, the loader left %s" % (sctlr, given.get("sctlr")))
        expect(r.get("ttb.map") == "none", "a translation table below the kernel on a row that only returns")
    else:
        expect(sctlr & 0x5 == 0, "MMU or data cache on at the kernel entry: SCTLR %#x" % sctlr)
    if family in ("section", "cpuid"):
        table = (kernel - 0x4000) & ~0x3fff
        attributes = 0x0e if family == "cpuid" else 0x1e
        expect(r.get("ttb.map") == "identity", "no identity map at %#x (%s mismatches)"
               % (table, r.get("ttb.mismatches")))
        expect(r.int("ttb.table") == table and r.int("ttb.attributes") == attributes,
               "table %s with attributes %s, expected %#x with %#x"
               % (r.get("ttb.table"), r.get("ttb.attributes"), table, attributes))
        expect(r.int("ttb.ttbr0") & ~0x3fff == table, "TTBR0 %s is not the table" % r.get("ttb.ttbr0"))
        dacr = 0xfffffffd if family == "cpuid" else 0xffffffff
        expect(r.int("ttb.dacr") == dacr, "DACR %s, expected %#x" % (r.get("ttb.dacr"), dacr))
        expect(sctlr & 0x1000, "instruction cache off at the kernel entry: SCTLR %#x" % sctlr)
    if family.startswith("pu-"):
        # c2 and c3 read the protection unit's cacheable and bufferable bits: region 7 only.
        expect(r.int("ttb.ttbr0") == 0x80 and r.int("ttb.dacr") == 0x80,
               "region 7 not cacheable and bufferable: %s %s" % (r.get("ttb.ttbr0"), r.get("ttb.dacr")))
        if family == "pu-split":
            expect(sctlr & 0x1000, "instruction cache off at the kernel entry: SCTLR %#x" % sctlr)
    return problems, run


def main(argv):
    if argv[1:] == ["--list"]:
        print("\n".join(RUNS))
        return 0
    if not os.path.exists(zq.default_image()):
        print("SKIP: no default image at %s" % zq.default_image())
        return SKIP
    failed = 0
    for name in argv[1:] or list(RUNS):
        problems, run = check_run(name)
        if problems:
            failed += 1
            print("FAIL %s: %s" % (name, "; ".join(problems)))
            print(run.describe())
        else:
            print("PASS %s" % name)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
