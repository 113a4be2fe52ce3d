#!/usr/bin/env python3
"""The image started as a UEFI application by EDK2 and by U-Boot's bootefi, checked through the
sample kernel's "uefi." report: the hand-off tree's "/chosen" (command line, system table, the
memory map's location and shape), the final memory map, the kernel region, the runtime
regions' virtual addresses, and the records in the system table's configuration tables.

Runs: EDK2 with -kernel and -append, with and without "efi=novamap"; EDK2 from a FAT disk
through the UEFI Shell's startup.nsh with "dtb=" naming a tree file on that disk; U-Boot's
bootefi, with and without "efi=novamap", and with "dtb=" naming a tree file that carries
memory reservations. The "dtb=" trees are QEMU's own virt tree with a model of their own (so
the report shows which tree arrived) and /memreserve/ entries, which the hand-off removes:
under UEFI the memory map alone tells the kernel what memory is taken.
"""

import functools
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "system"))
import zarvo_qemu as zq  # noqa: E402

TIMEOUT = 60.0
TREE_MODEL = "zarvo-dtb-file"
RESERVATIONS = ((0x5e000000, 0x10000), (0x5f000000, 0x2000))


class Failure(Exception):
    pass


def check(condition, message, run):
    if not condition:
        raise Failure(message + "\n" + run.describe())


def dtb_with_reservations(memory):
    """QEMU's virt tree for this memory size, with its own model and /memreserve/ entries."""
    source = zq.decompile_dtb(zq.virt_dtb(memory=memory))
    source = re.sub(r'model = "[^"]*";', 'model = "%s";' % TREE_MODEL, source, count=1)
    reserve = "".join("/memreserve/ 0x%x 0x%x;\n" % r for r in RESERVATIONS)
    source = source.replace("/dts-v1/;", "/dts-v1/;\n" + reserve, 1)
    data = zq.compile_dts(source)
    # The file really carries them: the hand-off must be what removes them.
    check_source = zq.decompile_dtb(data)
    if check_source.count("/memreserve/") != len(RESERVATIONS) or TREE_MODEL not in check_source:
        raise RuntimeError("the test tree lost its reservations or model:\n" + check_source[:2000])
    return data


# ---- cases ---------------------------------------------------------------------------------

class Case:
    def __init__(self, name, guest, bootargs, vamap, model="linux,dummy-virt", from_file=False):
        self.name = name
        self.guest = guest
        self.bootargs = bootargs  # the command line the kernel must receive
        self.vamap = vamap
        self.model = model
        self.from_file = from_file


def edk2_kernel(image, append, vamap):
    return Case("edk2 -kernel %r" % append, zq.edk2(image, append=append, timeout=TIMEOUT), append, vamap)


def edk2_disk_dtb(image, tree):
    # The Shell starts the image from the disk; its load options begin with the image's path.
    args = "dtb=\\dtbs\\tree.dtb console=ttyAMA0"
    files = {"zarvo.efi": image, "dtbs/tree.dtb": tree,
             "startup.nsh": ("fs0:\\zarvo.efi %s\r\n" % args).encode()}
    guest = zq.edk2(files=files, timeout=TIMEOUT)
    return Case("edk2 disk %r" % args, guest, "fs0:\\zarvo.efi " + args, "virtual", TREE_MODEL, True)


def uboot(image, bootargs, vamap, tree=None):
    files = {"tree.dtb": tree} if tree is not None else None
    guest = zq.uboot_bootefi(image, bootargs=bootargs, files=files, timeout=TIMEOUT)
    return Case("bootefi %r" % bootargs, guest, bootargs, vamap,
                TREE_MODEL if tree is not None else "linux,dummy-virt", tree is not None)


def verify(case):
    run = case.guest.run()
    r = run.report
    name = case.name
    check(r.done, name + ": the sample kernel did not finish its report", run)
    check(r.get("uefi.ok") == "1", name + ": uefi.error=%s" % r.get("uefi.error"), run)
    check("uefi.error" not in r, name + ": an error beside uefi.ok", run)
    check(r.int("r1") == 0xffffffff, name + ": r1 is not the UEFI machine type", run)

    # The command line, byte for byte (the report writes blanks as '?'), with its NUL.
    want = case.bootargs.replace(" ", "?")
    check(r.get("uefi.bootargs") == want, name + ": bootargs %r, expected %r" % (r.get("uefi.bootargs"), want), run)
    check(r.int("uefi.bootargs-length") == len(case.bootargs) + 1, name + ": bootargs length", run)

    for key in ("uefi.chosen", "uefi.memmap", "uefi.kernel-region", "uefi.systab",
                "uefi.memreserve-record", "uefi.cpu-state-record", "uefi.memmap-record"):
        check(r.get(key) == "ok", name + ": %s=%s" % (key, r.get(key)), run)

    # The kernel runs 0x8000 above a 2 MiB boundary.
    base = r.int("uefi.kernel_base")
    check(base % 0x200000 == 0 and r.int("entry") == base + zq.KERNEL_ENTRY_OFFSET,
          name + ": kernel base 0x%x, entry %s" % (base, r.get("entry")), run)
    check(r.int("uefi.memmap.count") > 0 and r.int("uefi.memmap.desc-size") >= 40 and
          r.int("uefi.memmap.version") == 1, name + ": memory map shape", run)
    check(r.int("uefi.memmap.size") == r.int("uefi.memmap.count") * r.int("uefi.memmap.desc-size"),
          name + ": memory map size", run)

    # Runtime regions: moved to virtual addresses, or left where they are under "novamap".
    check(r.int("uefi.runtime.count") > 0, name + ": no runtime regions in the map", run)
    check(r.get("uefi.vamap") == case.vamap, name + ": vamap=%s, expected %s" % (r.get("uefi.vamap"), case.vamap),
          run)
    check(r.int("uefi.novamap") == (1 if "novamap" in case.bootargs else 0), name + ": novamap seen", run)

    # The tree: the firmware's, or the "dtb=" file's, always without reservations.
    check(r.get("uefi.model") == case.model, name + ": model %r, expected %r" % (r.get("uefi.model"), case.model),
          run)
    check(r.int("uefi.reservations") == 0, name + ": reservations reached the kernel", run)
    source_line = "Using DTB from command line" if case.from_file else "Using DTB from configuration table"
    check("EFI stub: " + source_line in run.output, name + ": no %r" % source_line, run)
    check("Ignoring DTB" not in run.output, name + ": the stub ignored the dtb= file", run)
    return name



def main():
    prepared = zq.stub_image_for_runs(
        "zarvo-uefi-road-", files=(zq.AAVMF_CODE, zq.UBOOT_BIN),
        extra_arguments=lambda parser: parser.add_argument(
            "--only", help="run the cases whose name contains this text"))
    if prepared is None:
        return 77
    args, _work, image = prepared
    tree = dtb_with_reservations(512)
    cases = [
        edk2_kernel(image, "console=ttyAMA0 root=/dev/vda", "virtual"),
        edk2_kernel(image, "efi=novamap console=ttyAMA0", "identity"),
        edk2_disk_dtb(image, tree),
        uboot(image, "console=ttyAMA0 earlycon", "virtual"),
        uboot(image, "console=ttyAMA0 efi=debug,novamap", "identity"),
        uboot(image, "dtb=tree.dtb console=ttyAMA0", "virtual", tree),
    ]
    if args.only:
        cases = [c for c in cases if args.only in c.name]
    return zq.run_cases([functools.partial(verify, c) for c in cases], Failure)


if __name__ == "__main__":
    sys.exit(main())
